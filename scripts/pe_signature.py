#!/usr/bin/env python3
"""Takes the Authenticode signature off a signed Windows program, exactly.

Signing a PE file changes three things and nothing else: it pads the file
with zeros to an 8-byte boundary, appends the certificate table (one
WIN_CERTIFICATE record holding the PKCS#7 signature), and points the
certificate-table directory entry at it and rewrites the header checksum.
The signature's own digest covers every other byte. So the unsigned file
is the signed one cut where the table starts, less the padding, with that
directory entry zeroed and the checksum recomputed; this is also what
`osslsigncode remove-signature` gives for our program. Anything else in
the file outside the digest (a second record, bytes after the table, a
checksum that is not the file's own) is refused rather than dropped, so an
exact match of the result with a rebuild leaves no byte unaccounted for.

  pe_signature.py unsign SIGNED OUT   writes OUT, prints "signed";
                                      prints "unsigned" when there is no
                                      signature (OUT is not written);
                                      prints "malformed: why" and exits 1
  pe_signature.py first-difference A B  prints where A and B first differ
"""

import struct
import sys

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class Malformed(Exception):
    pass


class Layout:
    """Where the fields that signing touches are in a PE file."""

    def __init__(self, data):
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise Malformed("not a Windows program (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise Malformed("not a Windows program (no PE header)")
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic not in (0x10B, 0x20B):
            raise Malformed("unknown optional header 0x%x" % magic)
        dirs = opt + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, dirs - 4)[0]
        if count <= SECURITY_DIRECTORY:
            raise Malformed("no certificate-table directory entry")
        self.checksum = opt + 64
        self.security = dirs + 8 * SECURITY_DIRECTORY
        self.cert_offset, self.cert_size = struct.unpack_from("<II", data, self.security)
        table = opt + opt_size
        self.sections = [struct.unpack_from("<8s8xII", data, table + 40 * i)
                         for i in range(sections)]
        # End of the last section's raw data: where an unsigned build ends.
        self.image_end = max((ptr + size for _, size, ptr in self.sections), default=0)

    def region(self, offset):
        """A reader's name for what lies at a file offset."""
        if self.checksum <= offset < self.checksum + 4:
            return "the header checksum"
        if self.security <= offset < self.security + 8:
            return "the certificate-table entry"
        for name, size, ptr in self.sections:
            if ptr <= offset < ptr + size:
                return "section " + name.rstrip(b"\0").decode("ascii", "replace")
        return "the headers" if offset < self.image_end else "the end of the file"


def pe_checksum(data, checksum_offset):
    """The PE header checksum: 16-bit one's-complement sum plus the length."""
    even = len(data) & ~1
    words = struct.unpack_from("<%dH" % (even // 2), data)
    total = sum(words) - sum(struct.unpack_from("<HH", data, checksum_offset))
    if len(data) & 1:
        total += data[-1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def der_length(data, offset):
    """Total length of the DER element at offset (tag, length and content)."""
    if data[offset] != 0x30:
        raise Malformed("the certificate record does not hold a PKCS#7 structure")
    first = data[offset + 1]
    if first < 0x80:
        return 2 + first
    n = first & 0x7F
    if not 1 <= n <= 4:
        raise Malformed("the PKCS#7 structure has an unreadable length")
    return 2 + n + int.from_bytes(data[offset + 2:offset + 2 + n], "big")


def check_table(data, layout):
    offset, size = layout.cert_offset, layout.cert_size
    if offset + size != len(data):
        raise Malformed("%d bytes follow the certificate table" % (len(data) - offset - size)
                        if offset + size < len(data) else
                        "the certificate table runs past the end of the file")
    if offset % 8 or size < 8:
        raise Malformed("the certificate table is not where signing puts it")
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise Malformed("the certificate record is not an Authenticode signature")
    if (length + 7) & ~7 != size:
        raise Malformed("the certificate table holds more than one record")
    used = 8 + der_length(data, offset + 8)
    if used > length or any(data[offset + used:]):
        raise Malformed("the certificate table holds bytes beyond the signature")
    stored = struct.unpack_from("<I", data, layout.checksum)[0]
    if stored != pe_checksum(data, layout.checksum):
        raise Malformed("the header checksum is not the file's checksum")


def unsign(data):
    """The file as it was before signing, or None when it is not signed."""
    layout = Layout(data)
    if layout.cert_offset == 0 and layout.cert_size == 0:
        return None
    check_table(data, layout)
    end = layout.cert_offset
    # Signing padded the build (which ends with its last section) with zeros
    # up to the next 8-byte boundary.
    if end == (layout.image_end + 7) & ~7 and not any(data[layout.image_end:end]):
        end = layout.image_end
    out = bytearray(data[:end])
    struct.pack_into("<II", out, layout.security, 0, 0)
    struct.pack_into("<I", out, layout.checksum, pe_checksum(out, layout.checksum))
    return bytes(out)


def first_difference(a, b):
    """Where a and b first differ, described for a person; None if equal."""
    if a == b:
        return None
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    if n == min(len(a), len(b)):
        return "it is %d bytes long, the rebuild %d" % (len(a), len(b))
    try:
        where = Layout(b).region(n)
    except Malformed:
        where = "the file"
    return "byte 0x%x (in %s) differs" % (n, where)


def main(argv):
    if len(argv) == 4 and argv[1] == "unsign":
        with open(argv[2], "rb") as f:
            data = f.read()
        try:
            plain = unsign(data)
        except (Malformed, struct.error, IndexError) as e:
            print("malformed: %s" % (e if isinstance(e, Malformed) else "unreadable headers"))
            return 1
        if plain is None:
            print("unsigned")
            return 0
        with open(argv[3], "wb") as f:
            f.write(plain)
        print("signed")
        return 0
    if len(argv) == 4 and argv[1] == "first-difference":
        with open(argv[2], "rb") as f, open(argv[3], "rb") as g:
            print(first_difference(f.read(), g.read()) or "identical")
        return 0
    print(__doc__.split("\n\n")[-1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
