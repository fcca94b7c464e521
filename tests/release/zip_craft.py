"""Zips written field by field, and the folder that Windows' Extract All
would make of one: for the check page's table of zips, which holds the page's
verdict on each beside the command line's on that folder and on unzip's.

An entry is a dict: name (str, or bytes as they stand), data, and what
overrides a header's field: method, flags, crc, system (3: Unix), attr (the
external attributes), size and csize (both headers' sizes), packed (the
bytes stored), central_extra, local_extra, local_name, local_method,
descriptor ("sig" or "bare": bit 3 set, the local header's sums zero, a data
descriptor after the data, with or without its signature), descriptor_sums
(what the descriptor gives: CRC-32, sizes)."""

import os
import re
import stat
import struct
import subprocess
import zlib

LOCAL, CENTRAL, END, DESCRIPTOR = 0x04034B50, 0x02014B50, 0x06054B50, 0x08074B50


def deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()


def parts(e, offset):
    """(local header, data and descriptor; central entry) of an entry whose
    local header is at offset."""
    n = e["name"] if isinstance(e["name"], bytes) else e["name"].encode()
    data, method = e.get("data", b""), e.get("method", 8)
    packed = e.get("packed", deflate(data) if method == 8 else data)
    crc, flags, descriptor = e.get("crc", zlib.crc32(data)), e.get("flags", 0), e.get("descriptor")
    if descriptor:
        flags |= 8
    sums = (crc, e.get("csize", len(packed)), e.get("size", len(data)))
    lname, lextra = e.get("local_name", n), e.get("local_extra", b"")
    local = struct.pack("<IHHHHHIIIHH", LOCAL, 20, flags, e.get("local_method", method), 0, 0x21,
                        *((0, 0, 0) if descriptor else sums), len(lname), len(lextra))
    local += lname + lextra + packed
    told = e.get("descriptor_sums", sums)
    if descriptor == "sig":
        local += struct.pack("<IIII", DESCRIPTOR, *told)
    elif descriptor == "bare":
        local += struct.pack("<III", *told)
    cextra = e.get("central_extra", b"")
    central = struct.pack("<IHHHHHHIIIHHHHHII", CENTRAL, e.get("system", 0) << 8 | 20, 20, flags,
                          method, 0, 0x21, *sums, len(n), len(cextra), 0, 0, 0, e.get("attr", 0),
                          offset) + n + cextra
    return local, central


def end_record(count, size, offset, comment=b""):
    return struct.pack("<IHHHHIIH", END, 0, 0, count, count, size, offset, len(comment)) + comment


def pieces(entries):
    """(the local headers with their data, the central directory)."""
    body = central = b""
    for e in entries:
        local, entry = parts(e, len(body))
        body += local
        central += entry
    return body, central


def zip_bytes(entries, count=None, comment=b"", locator=False):
    """The zip of the entries; count overrides the end record's count of
    them, locator puts a ZIP64 end locator before it."""
    body, central = pieces(entries)
    end = struct.pack("<IIQI", 0x07064B50, 0, len(body) + len(central), 1) if locator else b""
    return body + central + end + end_record(len(entries) if count is None else count,
                                             len(central), len(body), comment)


def link(name, target):
    """A Unix link entry, stored, whose data is its target."""
    return {"name": name, "data": target, "method": 0, "system": 3,
            "attr": (stat.S_IFLNK | 0o777) << 16}


def unicode_path(central_name, name):
    """Info-ZIP's Unicode path extra field (0x7075), which names the entry
    name in place of central_name."""
    u = name.encode()
    return struct.pack("<HHBI", 0x7075, 5 + len(u), 1, zlib.crc32(central_name.encode())) + u


def unzip(data, folder):
    """The folder Info-ZIP's unzip makes of the zip, whatever it warns of."""
    os.makedirs(folder)
    path = folder + ".zip"
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["unzip", "-qq", "-o", path, "-d", folder], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=60)
    return folder


# -- Windows' Extract All, as far as its names go -----------------------------

DEVICE = re.compile(r"(?:CON|PRN|AUX|NUL|COM[1-9\u00b9\u00b2\u00b3]|LPT[1-9\u00b9\u00b2\u00b3]|"
                    r"CONIN\$|CONOUT\$)(?: *\..*)?", re.I)


class Asks(Exception):
    """Extract All would stop and ask (a file of that name is there, or a
    password): what the user answers decides, so no verdict is known."""


def upper(name):
    """NTFS's upper-case mapping, one character to one."""
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def short_name(name):
    """The first 8.3 short name that Windows gives a long name."""
    base, _, ext = name.upper().rpartition(".") if "." in name else (name.upper(), "", "")
    base = re.sub(r"[ .]", "", base)
    return base[:6] + "~1" + ("." + ext[:3] if ext else "")


def central_entries(data):
    """The entries as a reader of the central directory alone finds them
    (the last end record, its offset and count taken as they are)."""
    at = data.rfind(struct.pack("<I", END), max(0, len(data) - 22 - 65535))
    count, size, offset = struct.unpack_from("<HII", data, at + 10)
    out, p = [], offset
    for _ in range(count):
        if data[p:p + 4] != struct.pack("<I", CENTRAL):
            break
        (made, _, flags, method, _, _, crc, packed, size_, n, x, c, _, _, attr,
         local) = struct.unpack_from("<HHHHHHIIIHHHHHII", data, p + 4)
        out.append({"raw": data[p + 46:p + 46 + n], "flags": flags, "method": method,
                    "packed": packed, "local": local, "system": made >> 8, "attr": attr})
        p += 46 + n + x + c
    return out


def windows_folder(data, folder):
    """The folder Extract All would make of the zip: names from the central
    directory (UTF-8 by bit 11, else CP437), a backslash a folder's end,
    empty and "." parts dropped, trailing dots and spaces dropped, NAME::$DATA
    written as NAME, a short name ~1 written into the folder it names, names
    it cannot write (other streams, devices, reserved characters) skipped,
    names alike but for case one file or folder (the first spelling kept), a
    link written as a file holding its target. Raises Asks where it asks."""
    os.makedirs(folder)
    for e in central_entries(data):
        if e["flags"] & 1:
            raise Asks("a password")
        name = e["raw"].decode("utf-8" if e["flags"] & 0x800 else "cp437", "replace")
        name = name.split("\0")[0].replace("\\", "/")
        if name.startswith("/") or re.match(r"[A-Za-z]:", name):
            continue
        names, skip = [], False
        for part in name.split("/"):
            part = re.sub(r"::\$DATA$", "", part, flags=re.I).rstrip(". ")
            if part in ("", "."):
                continue
            if part == "..":
                names = names[:-1]
                continue
            if re.search(r'[\x00-\x1f:<>"|?*]', part) or DEVICE.fullmatch(part):
                skip = True
            names.append(part)
        if skip or not names:
            continue
        here = folder
        for i, part in enumerate(names):
            last = i == len(names) - 1 and not name.endswith("/")
            there = {upper(n): n for n in os.listdir(here)}
            there.update({short_name(n): n for n in os.listdir(here) if len(n) > 12})
            found = there.get(upper(part))
            if last and found:
                raise Asks("a file of that name is there")
            here = os.path.join(here, found or part)
            if not last and not found:
                os.mkdir(here)
        if name.endswith("/"):
            continue
        at = e["local"]
        n, x = struct.unpack_from("<HH", data, at + 26)
        packed = data[at + 30 + n + x:at + 30 + n + x + e["packed"]]
        try:
            body = zlib.decompress(packed, -15) if e["method"] == 8 else packed
        except zlib.error:
            continue
        with open(here, "wb") as f:
            f.write(body)
    return folder
