#!/usr/bin/env python3
# Writes assets/velmor.ico, the program's logo icon, from the vector art in
# assets/logo.svg: seven PNG images (16 to 256 pixels square, 8-bit RGBA,
# straight alpha) in one icon file. Rerun after editing the art and commit
# both files:
#   python3 tools/gen_icon.py [--svg SVG] [--out ICO] [--preview DIR]
# --preview DIR also writes enlarged views over light and dark backgrounds.
#
# The output is the same bytes on every machine: the SVG subset is parsed and
# filled here (curves flattened, coverage summed over 16 sub-scanlines with
# exact horizontal coverage), and deflate is done here too, because zlib
# builds (zlib-ng, vendor forks) compress the same data to different bytes.
# Each image has a fixed byte size so that the icon file's layout never moves;
# the deflate stream compresses the top of the image and stores the rest
# as it is, splitting where the total comes out exactly at that size.

import argparse
import math
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SVG = os.path.join(ROOT, "assets", "logo.svg")
DEFAULT_ICO = os.path.join(ROOT, "assets", "velmor.ico")

# Image edge -> PNG size in bytes, ascending. The sizes are fixed so the icon
# file stays 90659 bytes, whatever the art.
PNG_SIZES = [(16, 782), (24, 1327), (32, 1997), (48, 3861), (64, 6100),
             (128, 18883), (256, 57591)]

SUBSAMPLES = 16           # sub-scanlines per pixel row
FLATTEN_TOLERANCE = 0.05  # pixels between a curve and its chords
KAPPA = 0.5522847498307936  # cubic control offset for a quarter circle


class ArtError(Exception):
    pass


# ---------------------------------------------------------------- SVG subset

def parse_colour(text):
    text = text.strip().lower()
    if text == "none":
        return None
    m = re.fullmatch(r"#([0-9a-f]{3}|[0-9a-f]{6})", text)
    if not m:
        raise ArtError("unsupported colour %r (use #rgb or #rrggbb)" % text)
    h = m.group(1)
    if len(h) == 3:
        h = "".join(c * 2 for c in h)
    return tuple(int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def numbers(text):
    return [float(t) for t in re.findall(
        r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", text)]


def path_segments(d):
    """Subpaths of an absolute M/L/H/V/C/Q/Z path as lists of segments:
    ('L', p1), ('C', c1, c2, p1), ('Q', c1, p1), each from the previous point."""
    tokens = re.findall(
        r"[A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", d)
    subpaths = []
    cur = None
    pos = (0.0, 0.0)
    i = 0
    cmd = None
    arity = {"M": 2, "L": 2, "H": 1, "V": 1, "C": 6, "Q": 4, "Z": 0}
    while i < len(tokens):
        t = tokens[i]
        if t.isalpha():
            if t not in arity:
                raise ArtError("unsupported path command %r (absolute "
                               "M L H V C Q Z only)" % t)
            cmd = t
            i += 1
            if cmd == "Z":
                if cur is not None:
                    subpaths.append(cur)
                    pos = cur[0]
                    cur = None
                continue
        elif cmd is None or cmd == "Z":
            raise ArtError("path data starts with a number: %r" % d)
        args = tokens[i:i + arity[cmd]]
        if len(args) < arity[cmd] or any(a.isalpha() for a in args):
            raise ArtError("path command %s lacks numbers in %r" % (cmd, d))
        v = [float(a) for a in args]
        i += arity[cmd]
        if cmd == "M":
            if cur is not None:
                subpaths.append(cur)
            pos = (v[0], v[1])
            cur = [pos]
            cmd = "L"  # further pairs are lines
            continue
        if cur is None:
            cur = [pos]
        if cmd == "L":
            pos = (v[0], v[1])
            cur.append(("L", pos))
        elif cmd == "H":
            pos = (v[0], pos[1])
            cur.append(("L", pos))
        elif cmd == "V":
            pos = (pos[0], v[0])
            cur.append(("L", pos))
        elif cmd == "C":
            pos = (v[4], v[5])
            cur.append(("C", (v[0], v[1]), (v[2], v[3]), pos))
        elif cmd == "Q":
            pos = (v[2], v[3])
            cur.append(("Q", (v[0], v[1]), pos))
    if cur is not None:
        subpaths.append(cur)
    return subpaths


def rect_segments(x, y, w, h, rx, ry):
    if rx <= 0 or ry <= 0:
        return [[(x, y), ("L", (x + w, y)), ("L", (x + w, y + h)),
                 ("L", (x, y + h))]]
    rx = min(rx, w / 2)
    ry = min(ry, h / 2)
    kx, ky = rx * KAPPA, ry * KAPPA
    r, b = x + w, y + h
    return [[(x + rx, y),
             ("L", (r - rx, y)), ("C", (r - rx + kx, y), (r, y + ry - ky), (r, y + ry)),
             ("L", (r, b - ry)), ("C", (r, b - ry + ky), (r - rx + kx, b), (r - rx, b)),
             ("L", (x + rx, b)), ("C", (x + rx - kx, b), (x, b - ry + ky), (x, b - ry)),
             ("L", (x, y + ry)), ("C", (x, y + ry - ky), (x + rx - kx, y), (x + rx, y))]]


def ellipse_segments(cx, cy, rx, ry):
    kx, ky = rx * KAPPA, ry * KAPPA
    return [[(cx + rx, cy),
             ("C", (cx + rx, cy + ky), (cx + kx, cy + ry), (cx, cy + ry)),
             ("C", (cx - kx, cy + ry), (cx - rx, cy + ky), (cx - rx, cy)),
             ("C", (cx - rx, cy - ky), (cx - kx, cy - ry), (cx, cy - ry)),
             ("C", (cx + kx, cy - ry), (cx + rx, cy - ky), (cx + rx, cy))]]


def load_art(path):
    """The viewBox edge and the shapes in paint order:
    (subpaths, (r, g, b), opacity, even_odd)."""
    root = ET.parse(path).getroot()

    def tag(el):
        return el.tag.rsplit("}", 1)[-1]

    if tag(root) != "svg":
        raise ArtError("%s: root element is not <svg>" % path)
    vb = numbers(root.get("viewBox", ""))
    if len(vb) != 4 or vb[0] != 0 or vb[1] != 0 or vb[2] != vb[3]:
        raise ArtError("viewBox must be square and start at 0 0")
    shapes = []

    def walk(el, style):
        if el.get("transform"):
            raise ArtError("transforms are not supported")
        if el.get("stroke") not in (None, "none"):
            raise ArtError("strokes are not supported; draw them as fills")
        style = dict(style)
        for key in ("fill", "fill-opacity", "fill-rule"):
            if el.get(key) is not None:
                style[key] = el.get(key)
        if el.get("opacity") is not None:
            style["group-opacity"] = style.get("group-opacity", 1.0) * float(el.get("opacity"))
        t = tag(el)
        f = lambda k, dflt=0.0: float(el.get(k, dflt))
        segs = None
        if t in ("svg", "g"):
            for child in el:
                walk(child, style)
            return
        if t == "path":
            segs = path_segments(el.get("d", ""))
        elif t == "rect":
            rx = el.get("rx")
            ry = el.get("ry")
            rx = float(rx if rx is not None else (ry or 0))
            ry = float(ry if ry is not None else rx)
            segs = rect_segments(f("x"), f("y"), f("width"), f("height"), rx, ry)
        elif t == "circle":
            segs = ellipse_segments(f("cx"), f("cy"), f("r"), f("r"))
        elif t == "ellipse":
            segs = ellipse_segments(f("cx"), f("cy"), f("rx"), f("ry"))
        elif t == "polygon":
            v = numbers(el.get("points", ""))
            pts = list(zip(v[0::2], v[1::2]))
            segs = [[pts[0]] + [("L", p) for p in pts[1:]]]
        elif t in ("title", "desc", "metadata", "defs"):
            return
        else:
            raise ArtError("unsupported element <%s>" % t)
        colour = parse_colour(style.get("fill", "#000"))
        if colour is None:
            return
        opacity = float(style.get("fill-opacity", 1)) * style.get("group-opacity", 1.0)
        shapes.append((segs, colour, opacity, style.get("fill-rule") == "evenodd"))

    walk(root, {})
    return vb[2], shapes


# --------------------------------------------------------------- rasterising

def length(dx, dy):
    # Not math.hypot: its rounding has changed between Python versions, and
    # sqrt is exactly rounded everywhere.
    return math.sqrt(dx * dx + dy * dy)


def flatten(subpaths, scale):
    """Closed polygons in pixel units."""
    polys = []
    for sp in subpaths:
        x, y = sp[0]
        pts = [(x * scale, y * scale)]
        for seg in sp[1:]:
            p0 = pts[-1]
            ctrl = [(px * scale, py * scale) for px, py in seg[1:]]
            if seg[0] == "L":
                pts.append(ctrl[0])
                continue
            if seg[0] == "Q":
                (x1, y1), (x2, y2) = ctrl
                dd = length(p0[0] - 2 * x1 + x2, p0[1] - 2 * y1 + y2)
                # Chord error of n uniform steps is at most |B''| / (8 n^2).
                n = max(1, math.ceil(math.sqrt(2 * dd / (8 * FLATTEN_TOLERANCE))))
                for k in range(1, n + 1):
                    t = k / n
                    u = 1 - t
                    pts.append((u * u * p0[0] + 2 * u * t * x1 + t * t * x2,
                                u * u * p0[1] + 2 * u * t * y1 + t * t * y2))
            else:
                (x1, y1), (x2, y2), (x3, y3) = ctrl
                dd = max(length(p0[0] - 2 * x1 + x2, p0[1] - 2 * y1 + y2),
                         length(x1 - 2 * x2 + x3, y1 - 2 * y2 + y3))
                n = max(1, math.ceil(math.sqrt(6 * dd / (8 * FLATTEN_TOLERANCE))))
                for k in range(1, n + 1):
                    t = k / n
                    u = 1 - t
                    a, b, c, e = u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t
                    pts.append((a * p0[0] + b * x1 + c * x2 + e * x3,
                                a * p0[1] + b * y1 + c * y2 + e * y3))
        polys.append(pts)
    return polys


def coverage(polys, size, even_odd):
    """Per-pixel coverage (0..1), row-major."""
    edges = []
    for pts in polys:
        for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
            if y0 == y1:
                continue
            d = 1
            if y0 > y1:
                x0, y0, x1, y1, d = x1, y1, x0, y0, -1
            edges.append((y0, y1, x0, (x1 - x0) / (y1 - y0), d))
    edges.sort()
    out = [0.0] * (size * size)
    w = 1.0 / SUBSAMPLES
    active = []
    ei = 0
    for row in range(size):
        part = [0.0] * (size + 1)
        full = [0.0] * (size + 1)  # differences: runs of wholly covered pixels
        for k in range(SUBSAMPLES):
            sy = row + (k + 0.5) / SUBSAMPLES
            while ei < len(edges) and edges[ei][0] <= sy:
                active.append(edges[ei])
                ei += 1
            active = [e for e in active if e[1] > sy]
            if not active:
                continue
            xs = sorted((e[2] + (sy - e[0]) * e[3], e[4]) for e in active)
            wind = 0
            for j in range(len(xs) - 1):
                wind += xs[j][1]
                inside = (wind & 1) if even_odd else wind
                if not inside:
                    continue
                xa = min(max(xs[j][0], 0.0), size)
                xb = min(max(xs[j + 1][0], 0.0), size)
                if xb <= xa:
                    continue
                ia, ib = int(xa), int(xb)
                if ia == ib:
                    part[ia] += (xb - xa) * w
                    continue
                part[ia] += (ia + 1 - xa) * w
                full[ia + 1] += w
                full[ib] -= w
                part[ib] += (xb - ib) * w
        run = 0.0
        base = row * size
        for x in range(size):
            run += full[x]
            c = run + part[x]
            out[base + x] = 1.0 if c > 1.0 else (0.0 if c < 0.0 else c)
    return out


def render(viewbox, shapes, size):
    """Straight-alpha RGBA rows as bytes."""
    scale = size / viewbox
    n = size * size
    r, g, b, a = [0.0] * n, [0.0] * n, [0.0] * n, [0.0] * n  # premultiplied
    for subpaths, (cr, cg, cb), opacity, even_odd in shapes:
        cov = coverage(flatten(subpaths, scale), size, even_odd)
        for i in range(n):
            s = cov[i] * opacity
            if s == 0.0:
                continue
            t = 1.0 - s
            r[i] = cr * s + r[i] * t
            g[i] = cg * s + g[i] * t
            b[i] = cb * s + b[i] * t
            a[i] = s + a[i] * t
    rows = []
    for y in range(size):
        row = bytearray(4 * size)
        for x in range(size):
            i = y * size + x
            alpha = int(a[i] * 255 + 0.5)
            if alpha == 0:
                continue  # fully clear pixels stay 0,0,0,0
            inv = 1.0 / a[i]
            row[4 * x:4 * x + 4] = bytes((
                min(255, int(r[i] * inv * 255 + 0.5)),
                min(255, int(g[i] * inv * 255 + 0.5)),
                min(255, int(b[i] * inv * 255 + 0.5)),
                alpha))
        rows.append(bytes(row))
    return rows


# ------------------------------------------------------------------- PNG data

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows):
    """Scanlines with a filter byte each, picking per row the filter whose
    output has the smallest sum of magnitudes (the usual heuristic)."""
    bpp = 4
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        left = bytes(bpp) + row[:-bpp]
        upleft = bytes(bpp) + prev[:-bpp]
        cands = [
            row,
            bytes((row[i] - left[i]) & 255 for i in range(n)),
            bytes((row[i] - prev[i]) & 255 for i in range(n)),
            bytes((row[i] - ((left[i] + prev[i]) >> 1)) & 255 for i in range(n)),
            bytes((row[i] - paeth(left[i], prev[i], upleft[i])) & 255 for i in range(n)),
        ]
        best = min(range(5), key=lambda f: (sum(v if v < 128 else 256 - v for v in cands[f]), f))
        out.append(best)
        out += cands[best]
        prev = row
    return bytes(out)


# -------------------------------------------------------------------- deflate

# Length codes 257..285: (base length, extra bits); distance codes likewise.
LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43,
               51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385,
             513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9,
              10, 10, 11, 11, 12, 12, 13, 13]

LENGTH_CODE = [0] * 259
for _c in range(29):
    for _l in range(LENGTH_BASE[_c], LENGTH_BASE[_c] + (1 << LENGTH_EXTRA[_c])):
        if _l <= 258:
            LENGTH_CODE[_l] = _c
LENGTH_CODE[258] = 28


def dist_code(d):
    c = 0
    while c < 29 and DIST_BASE[c + 1] <= d:
        c += 1
    return c


def fixed_litlen(sym):
    """(code, bit count) of the fixed Huffman literal/length code."""
    if sym < 144:
        return 0x30 + sym, 8
    if sym < 256:
        return 0x190 + sym - 144, 9
    if sym < 280:
        return sym - 256, 7
    return 0xC0 + sym - 280, 8


def literal_bits(byte):
    return 8 if byte < 144 else 9


def match_bits(length, dist):
    c = LENGTH_CODE[length]
    return (7 if c < 23 else 8) + LENGTH_EXTRA[c] + 5 + DIST_EXTRA[dist_code(dist)]


WINDOW = 32768
MAX_CHAIN = 48


def lz77(data):
    """Greedy matches over hash chains: a list of (length, distance), with
    distance 0 for a literal byte."""
    n = len(data)
    head = {}
    prev = [-1] * n
    tokens = []
    i = 0
    while i < n:
        best, best_d = 0, 0
        if i + 3 <= n:
            key = data[i:i + 3]
            j = head.get(key, -1)
            limit = min(258, n - i)
            chain = MAX_CHAIN
            while j >= 0 and i - j <= WINDOW and chain:
                chain -= 1
                # Only a longer match than the best so far is of interest.
                if data[j:j + best + 1] == data[i:i + best + 1]:
                    if data[j:j + limit] == data[i:i + limit]:
                        best, best_d = limit, i - j
                        break
                    lo, hi = best + 1, limit  # common prefix length in [lo, hi)
                    while hi - lo > 1:
                        mid = (lo + hi) // 2
                        if data[j:j + mid] == data[i:i + mid]:
                            lo = mid
                        else:
                            hi = mid
                    if lo > best:
                        best, best_d = lo, i - j
                j = prev[j]
        step = best if best >= 3 else 1
        tokens.append((step, best_d) if best >= 3 else (1, 0))
        for p in range(i, min(i + step, n - 2)):
            key = data[p:p + 3]
            prev[p] = head.get(key, -1)
            head[key] = p
        i += step
    return tokens


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0

    def bits(self, value, count):
        """Writes count bits of value, least significant first."""
        self.acc |= value << self.nbits
        self.nbits += count
        while self.nbits >= 8:
            self.out.append(self.acc & 255)
            self.acc >>= 8
            self.nbits -= 8

    def code(self, value, count):
        """Writes a Huffman code, most significant bit first."""
        rev = 0
        for _ in range(count):
            rev = (rev << 1) | (value & 1)
            value >>= 1
        self.bits(rev, count)

    def align(self):
        if self.nbits:
            self.out.append(self.acc & 255)
        self.acc = 0
        self.nbits = 0


def write_symbols(bw, data, start, tokens):
    pos = start
    for length, dist in tokens:
        if dist == 0:
            bw.code(*fixed_litlen(data[pos]))
        else:
            c = LENGTH_CODE[length]
            bw.code(*fixed_litlen(257 + c))
            bw.bits(length - LENGTH_BASE[c], LENGTH_EXTRA[c])
            dc = dist_code(dist)
            bw.code(dc, 5)
            bw.bits(dist - DIST_BASE[dc], DIST_EXTRA[dc])
        pos += length


def deflate_exact(data, size):
    """A deflate stream of exactly size bytes for data: data[:p] in one
    fixed-Huffman block, data[p:] in stored blocks. Where no split comes out
    exact by itself, empty fixed-Huffman blocks (10 bits each) before the
    stored part, or one empty stored block (5 bytes), make up the rest."""
    tokens = lz77(data)
    n = len(data)
    starts = []
    cum = [0]
    pos = 0
    for length, dist in tokens:
        starts.append(pos)
        cum.append(cum[-1] + (literal_bits(data[pos]) if dist == 0
                              else match_bits(length, dist)))
        pos += length

    def last_token(p):
        """Index of the last token starting at or before p."""
        lo, hi = 0, len(tokens)
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if starts[mid] <= p:
                lo = mid
            else:
                hi = mid
        return lo

    def prefix_bits(p):
        """Bits for data[:p], the token running over p cut short."""
        i = last_token(p)
        cut = p - starts[i]
        if cut >= 3 and tokens[i][1]:
            return cum[i] + match_bits(cut, tokens[i][1])
        return cum[i] + sum(literal_bits(b) for b in data[starts[i]:p])

    def prefix_tokens(p):
        i = last_token(p)
        cut = p - starts[i]
        if cut >= 3 and tokens[i][1]:
            return tokens[:i] + [(cut, tokens[i][1])]
        return tokens[:i] + [(1, 0)] * cut

    def layouts(p):
        """(padding bits, empty fixed blocks, extra stored blocks) that make
        the stream exactly size bytes with the split at p."""
        bits = 3 + prefix_bits(p) + 7 if p else 0
        tail = n - p
        blocks = (tail + 65534) // 65535
        for empties in range(4):
            head = (bits + 10 * empties + 3 + 7) // 8 + 4
            left = size - head - tail - 5 * (blocks - 1)
            if left in (0, 5):
                yield 10 * empties + 8 * left, empties, left // 5

    # Moving the split down a byte adds about a byte, so the exact fits lie in
    # a short stretch below the first split that fits at all. Of those, take
    # the one with the least padding, then the highest split.
    best = None
    for p in range(n - 1, -1, -1):
        if p and (3 + prefix_bits(p) + 7 + 7) // 8 + (n - p) > size:
            break
        for cost, empties, extra in layouts(p):
            if best is None or cost < best[0]:
                best = (cost, p, empties, extra)
        if best and best[0] == 0:
            break
    if not best:
        raise ArtError("the art does not compress into %d bytes at this size; "
                       "simplify it" % size)
    _, p, empties, extra = best
    bw = BitWriter()
    if p:
        bw.bits(0b010, 3)  # not final, fixed Huffman
        write_symbols(bw, data, 0, prefix_tokens(p))
        bw.code(*fixed_litlen(256))
    for _ in range(empties):
        bw.bits(0b010, 3)
        bw.code(*fixed_litlen(256))
    tail = data[p:]
    chunks = [tail[i:i + 65535] for i in range(0, len(tail), 65535)]
    chunks = [b""] * extra + chunks
    for k, chunk in enumerate(chunks):
        bw.bits(1 if k == len(chunks) - 1 else 0, 3)  # stored
        bw.align()
        bw.out += struct.pack("<HH", len(chunk), 0xFFFF ^ len(chunk)) + chunk
    assert len(bw.out) == size, (len(bw.out), size)
    return bytes(bw.out), {"compressed_bytes": (cum[-1] + 3 + 7 + 7) // 8,
                           "split": p, "stored": n - p,
                           "empty_fixed": empties, "empty_stored": extra}


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload)))


def encode_png(rows, size, total):
    raw = filter_rows(rows)
    overhead = 8 + 25 + 12 + 12 + 2 + 4
    body, info = deflate_exact(raw, total - overhead)
    stream = b"\x78\x9c" + body + struct.pack(">I", zlib.adler32(raw))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
           png_chunk(b"IDAT", stream) + png_chunk(b"IEND", b""))
    assert len(png) == total
    assert zlib.decompress(stream) == raw
    return png, info


def build_ico(pngs):
    out = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    for size, png in pngs:
        edge = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 0, 32, len(png), offset)
        offset += len(png)
    return out + b"".join(png for _, png in pngs)


# ------------------------------------------------------------------- previews

def simple_png(width, height, rgb_rows):
    raw = b"".join(b"\0" + r for r in rgb_rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def write_previews(folder, images):
    """One sheet per background: every size enlarged (nearest neighbour) on
    the top band, and at its real size underneath."""
    os.makedirs(folder, exist_ok=True)
    gap = 16
    scaled = [(size, rows, max(2, 128 // size)) for size, rows in images]
    width = gap + sum(s * k + gap for s, _, k in scaled)
    top = max(s * k for s, _, k in scaled)
    height = gap + top + gap + 256 + gap
    for name, bg in (("light", (255, 255, 255)), ("dark", (32, 32, 36))):
        canvas = [bytearray(bytes(bg) * width) for _ in range(height)]

        def put(x, y, px):
            a = px[3] / 255.0
            row = canvas[y]
            for c in range(3):
                row[3 * x + c] = int(px[c] * a + row[3 * x + c] * (1 - a) + 0.5)

        x0 = gap
        for size, rows, k in scaled:
            for y in range(size * k):
                src = rows[y // k]
                for x in range(size * k):
                    put(x0 + x, gap + y, src[4 * (x // k):4 * (x // k) + 4])
            for y in range(size):
                for x in range(size):
                    put(x0 + x, 2 * gap + top + y, rows[y][4 * x:4 * x + 4])
            x0 += size * k + gap
        with open(os.path.join(folder, "icon-%s.png" % name), "wb") as f:
            f.write(simple_png(width, height, [bytes(r) for r in canvas]))


def main(argv):
    ap = argparse.ArgumentParser(description="Builds the logo icon from its SVG.")
    ap.add_argument("--svg", default=DEFAULT_SVG)
    ap.add_argument("--out", default=DEFAULT_ICO)
    ap.add_argument("--preview", metavar="DIR")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    try:
        viewbox, shapes = load_art(args.svg)
        images, pngs = [], []
        for size, total in PNG_SIZES:
            rows = render(viewbox, shapes, size)
            png, info = encode_png(rows, size, total)
            images.append((size, rows))
            pngs.append((size, png))
            if args.verbose:
                print("%3d px: %d bytes; deflate alone would be %d; stored tail "
                      "%d bytes, empty fixed blocks %d, empty stored blocks %d"
                      % (size, total, info["compressed_bytes"], info["stored"],
                         info["empty_fixed"], info["empty_stored"]))
    except (ArtError, ET.ParseError, ValueError) as e:
        sys.exit("gen_icon: %s" % e)
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(build_ico(pngs))
    os.replace(tmp, args.out)
    if args.preview:
        write_previews(args.preview, images)


if __name__ == "__main__":
    main(sys.argv[1:])
