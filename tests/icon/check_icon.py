#!/usr/bin/env python3
"""Checks the logo icon file: its container layout, every PNG in it decoded
in full, and that the pictures look like the logo (clear corners, a mark
that is neither empty nor a flat square, every size the same picture).

  check_icon.py ICO_PATH [--same-as OTHER_FILE] [--regenerate]

--same-as also requires OTHER_FILE to hold the same bytes (an installed or
embedded copy). --regenerate runs tools/gen_icon.py into a temporary file
and requires the result to equal ICO_PATH byte for byte, which shows the
committed icon is what the committed art produces. Exits 0 on success, 1
with the reasons on failure.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "tools", "gen_icon.py")

# Edge in pixels and PNG size in bytes of each image, in file order.
IMAGES = [(16, 782), (24, 1327), (32, 1997), (48, 3861), (64, 6100),
          (128, 18883), (256, 57591)]
FILE_SIZE = 90659
FIRST_OFFSET = 6 + 16 * len(IMAGES)  # 118
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# Share of fully opaque pixels: below this the mark is lost or washed out,
# above it the picture is a plain square.
OPAQUE_SHARE = (0.30, 0.95)
# The lightest and darkest opaque pixels must differ this much in luma so
# the mark shows against its tile.
MIN_CONTRAST = 100
# Mean difference (0..255, per premultiplied channel) allowed between an
# image and the 256-pixel one scaled down to its size.
MAX_SCALE_DIFFERENCE = 4.0


class Bad(Exception):
    pass


def unfilter(data, width, height):
    """RGBA rows from the decompressed scanlines."""
    bpp = 4
    stride = width * bpp
    if len(data) != height * (stride + 1):
        raise Bad("decompressed data is %d bytes, %d x %d RGBA needs %d"
                  % (len(data), width, height, height * (stride + 1)))
    rows = []
    prev = bytearray(stride)
    for y in range(height):
        kind = data[y * (stride + 1)]
        line = bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 0:
            pass
        elif kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        else:
            raise Bad("row %d has filter type %d" % (y, kind))
        rows.append(bytes(line))
        prev = line
    return rows


def decode_png(png, edge):
    """RGBA rows of a PNG that must be edge x edge, 8-bit RGBA, with only
    IHDR, IDAT and IEND chunks."""
    if png[:8] != PNG_SIGNATURE:
        raise Bad("no PNG signature")
    pos = 8
    kinds = []
    ihdr = None
    idat = b""
    while pos < len(png):
        if pos + 12 > len(png):
            raise Bad("chunk header cut short at byte %d" % pos)
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        end = pos + 8 + length
        if end + 4 > len(png):
            raise Bad("chunk %s runs past the image data" % kind.decode("latin-1"))
        payload = png[pos + 8:end]
        crc = struct.unpack(">I", png[end:end + 4])[0]
        if crc != zlib.crc32(kind + payload):
            raise Bad("chunk %s has a bad CRC" % kind.decode("latin-1"))
        kinds.append(kind)
        if kind == b"IHDR":
            ihdr = payload
        elif kind == b"IDAT":
            idat += payload
        elif kind == b"IEND":
            if length:
                raise Bad("IEND is not empty")
            pos = end + 4
            break
        else:
            raise Bad("unexpected chunk %s" % kind.decode("latin-1"))
        pos = end + 4
    if pos != len(png):
        raise Bad("%d bytes follow IEND" % (len(png) - pos))
    middle = kinds[1:-1]
    if (not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND" or not middle
            or any(k != b"IDAT" for k in middle)):
        raise Bad("chunks are %s, not IHDR, IDAT..., IEND"
                  % ", ".join(k.decode("latin-1") for k in kinds))
    if len(ihdr) != 13:
        raise Bad("IHDR is %d bytes" % len(ihdr))
    w, h, depth, colour, method, filt, interlace = struct.unpack(">IIBBBBB", ihdr)
    fields = {"width": (w, edge), "height": (h, edge), "bit depth": (depth, 8),
              "colour type": (colour, 6), "compression": (method, 0),
              "filter method": (filt, 0), "interlace": (interlace, 0)}
    wrong = ["%s %d (want %d)" % (k, v, want) for k, (v, want) in fields.items()
             if v != want]
    if wrong:
        raise Bad("IHDR: " + ", ".join(wrong))
    inflater = zlib.decompressobj()
    try:
        data = inflater.decompress(idat) + inflater.flush()
    except zlib.error as e:
        raise Bad("image data does not inflate: %s" % e)
    if not inflater.eof:
        raise Bad("zlib stream is incomplete")
    if inflater.unused_data:
        raise Bad("%d bytes follow the zlib stream" % len(inflater.unused_data))
    return unfilter(data, w, h)


def read_container(blob):
    """The PNG data of each image, after checking the header and directory."""
    if len(blob) < FIRST_OFFSET:
        raise Bad("file is %d bytes, too short for the directory" % len(blob))
    reserved, kind, count = struct.unpack("<HHH", blob[:6])
    if (reserved, kind, count) != (0, 1, len(IMAGES)):
        raise Bad("header is reserved=%d type=%d count=%d, want 0, 1, %d"
                  % (reserved, kind, count, len(IMAGES)))
    problems = []
    pngs = []
    offset = FIRST_OFFSET
    for n, (edge, size) in enumerate(IMAGES):
        entry = struct.unpack("<BBBBHHII", blob[6 + 16 * n:22 + 16 * n])
        want = (edge % 256, edge % 256, 0, 0, 0, 32, size, offset)
        names = ("width", "height", "colour count", "reserved", "planes",
                 "bits per pixel", "data size", "data offset")
        for name, got, exp in zip(names, entry, want):
            if got != exp:
                problems.append("entry %d (%d px): %s is %d, want %d"
                                % (n, edge, name, got, exp))
        pngs.append(blob[offset:offset + size])
        offset += size
    if len(blob) != FILE_SIZE:
        problems.append("file is %d bytes, want %d" % (len(blob), FILE_SIZE))
    if problems:
        raise Bad("\n  ".join(problems))
    return pngs


def premultiplied(rows, edge):
    return [[rows[y][4 * x + c] * rows[y][4 * x + 3] / 255.0 if c < 3
             else float(rows[y][4 * x + 3])
             for x in range(edge) for c in range(4)] for y in range(edge)]


def downscale(pm, src, dst):
    """Area-average of a src x src premultiplied image down to dst x dst."""
    k = src / dst
    spans = []
    for i in range(dst):
        lo, hi = i * k, (i + 1) * k
        spans.append([(j, min(hi, j + 1) - max(lo, j))
                      for j in range(int(lo), min(src, int(hi) + 1))
                      if min(hi, j + 1) > max(lo, j)])
    narrow = [[sum(row[4 * j + c] * wt for j, wt in spans[x]) / k
               for x in range(dst) for c in range(4)] for row in pm]
    return [[sum(narrow[j][i] * wt for j, wt in spans[y]) / k
             for i in range(4 * dst)] for y in range(dst)]


def check_picture(rows, edge):
    problems = []
    for x, y in ((0, 0), (edge - 1, 0), (0, edge - 1), (edge - 1, edge - 1)):
        alpha = rows[y][4 * x + 3]
        if alpha:
            problems.append("corner (%d, %d) has alpha %d" % (x, y, alpha))
    opaque = [rows[y][4 * x:4 * x + 3] for y in range(edge) for x in range(edge)
              if rows[y][4 * x + 3] == 255]
    share = len(opaque) / (edge * edge)
    if not OPAQUE_SHARE[0] <= share <= OPAQUE_SHARE[1]:
        problems.append("%.0f%% of pixels are opaque, want %.0f%% to %.0f%%"
                        % (100 * share, 100 * OPAQUE_SHARE[0], 100 * OPAQUE_SHARE[1]))
    if opaque:
        luma = [(299 * r + 587 * g + 114 * b) // 1000 for r, g, b in opaque]
        if max(luma) - min(luma) < MIN_CONTRAST:
            problems.append("opaque pixels span luma %d..%d, the mark does "
                            "not stand out" % (min(luma), max(luma)))
    return problems


def check_icon(path):
    with open(path, "rb") as f:
        blob = f.read()
    pngs = read_container(blob)
    problems = []
    decoded = {}
    for (edge, _), png in zip(IMAGES, pngs):
        try:
            rows = decode_png(png, edge)
        except Bad as e:
            problems.append("%d px image: %s" % (edge, e))
            continue
        decoded[edge] = rows
        problems += ["%d px image: %s" % (edge, p) for p in check_picture(rows, edge)]
    if 256 in decoded:
        big = premultiplied(decoded[256], 256)
        for edge, rows in decoded.items():
            if edge == 256:
                continue
            ref = downscale(big, 256, edge)
            own = premultiplied(rows, edge)
            diff = sum(abs(a - b) for ra, rb in zip(ref, own)
                       for a, b in zip(ra, rb)) / (4 * edge * edge)
            if diff > MAX_SCALE_DIFFERENCE:
                problems.append("%d px image differs from the 256 px one scaled "
                                "down by %.1f on average, want at most %.1f"
                                % (edge, diff, MAX_SCALE_DIFFERENCE))
    if problems:
        raise Bad("\n  ".join(problems))
    return blob


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("ico")
    ap.add_argument("--same-as", metavar="OTHER_FILE")
    ap.add_argument("--regenerate", action="store_true")
    args = ap.parse_args(argv)
    failures = []
    try:
        blob = check_icon(args.ico)
    except Bad as e:
        failures.append("%s:\n  %s" % (args.ico, e))
        blob = None
    except OSError as e:
        failures.append("cannot read %s: %s" % (args.ico, e))
        blob = None
    if args.same_as:
        try:
            with open(args.same_as, "rb") as f:
                other = f.read()
            if blob is None:
                with open(args.ico, "rb") as f:
                    blob = f.read()
            if other != blob:
                failures.append("%s differs from %s" % (args.same_as, args.ico))
        except OSError as e:
            failures.append("cannot read %s: %s" % (args.same_as, e))
    if args.regenerate:
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "velmor.ico")
            started = time.monotonic()
            try:
                run = subprocess.run([sys.executable, GENERATOR, "--out", out],
                                     capture_output=True, text=True, timeout=120)
            except subprocess.TimeoutExpired:
                run = None
            took = time.monotonic() - started
            if run is None:
                failures.append("gen_icon.py ran past 120 s")
            elif run.returncode:
                failures.append("gen_icon.py failed (exit %d):\n%s"
                                % (run.returncode, run.stderr))
            else:
                with open(out, "rb") as f:
                    fresh = f.read()
                with open(args.ico, "rb") as f:
                    current = f.read()
                if fresh != current:
                    first = next((i for i, (a, b) in enumerate(zip(fresh, current))
                                  if a != b), min(len(fresh), len(current)))
                    failures.append("tools/gen_icon.py makes a different file "
                                    "(%d bytes, first difference at byte %d): "
                                    "rerun it and commit the icon" % (len(fresh), first))
            print("regenerated in %.1f s" % took)
    if failures:
        for f in failures:
            print("FAIL: " + f, file=sys.stderr)
        return 1
    print("ok: %s" % args.ico)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
