"""Where signing puts things in a PE file, and the digest it signs."""

import hashlib
import struct

from ..common.cli import cap_words
from ..common.data import MAX_TABLE
from .der import Der, whole
from ..common.text import shown
from ..common.verdicts import NotAProgram, Tampered, Unreadable

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


# -- PE ----------------------------------------------------------------------

class Layout:
    """Where the fields that signing touches are in a PE file."""

    def __init__(self, data):
        try:
            self._read(data)
        except struct.error:
            raise NotAProgram("its headers are cut short")

    def _read(self, data):
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise NotAProgram("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotAProgram("no PE header")
        sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic not in (0x10B, 0x20B):
            raise NotAProgram("unknown optional header 0x%x" % magic)
        dirs = opt + (112 if magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, dirs - 4)[0]
        self.checksum = opt + 64
        struct.unpack_from("<I", data, self.checksum)
        # Windows loads a program with fewer directories; without the
        # certificate-table entry it simply has no signature.
        if count > SECURITY_DIRECTORY:
            self.security = dirs + 8 * SECURITY_DIRECTORY
            self.cert_offset, self.cert_size = struct.unpack_from("<II", data, self.security)
        else:
            self.security, self.cert_offset, self.cert_size = None, 0, 0
        table = opt + opt_size
        self.sections = [struct.unpack_from("<8s8xII", data, table + 40 * i)
                         for i in range(sections)]
        # End of the last section's raw data: where an unsigned build ends.
        self.image_end = max((ptr + size for _, size, ptr in self.sections), default=0)

    @property
    def signed(self):
        return (self.cert_offset, self.cert_size) != (0, 0)

    def region(self, offset):
        """A reader's name for what lies at a file offset."""
        if self.checksum <= offset < self.checksum + 4:
            return "the header checksum"
        if self.security is not None and self.security <= offset < self.security + 8:
            return "the certificate-table entry"
        for name, size, ptr in self.sections:
            if ptr <= offset < ptr + size:
                return "section " + shown(name.rstrip(b"\0").decode("latin-1"))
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


def pe_digest(data, layout, name="sha256"):
    """The Authenticode digest (hashlib's name): the file up to its
    certificate table, less the header checksum and the certificate-table
    entry."""
    h = hashlib.new(name)
    h.update(data[:layout.checksum])
    h.update(data[layout.checksum + 4:layout.security])
    h.update(data[layout.security + 8:layout.cert_offset])
    return h.digest()


def signature_record(data, layout):
    """The PKCS#7 bytes of the one certificate record, once the table is
    exactly as signing writes it."""
    record = read_record(data, layout)
    check_placement(data, layout, len(record))
    return record


def read_record(data, layout):
    """The PKCS#7 bytes of the certificate record, checked only as far as
    reading them needs: where the table is and what it holds beside them
    is checked once the signed digest has been compared (check_placement)."""
    offset, size = layout.cert_offset, layout.cert_size
    if offset + size != len(data):
        raise Tampered("%d bytes follow the certificate table" % (len(data) - offset - size)
                       if offset + size < len(data) else
                       "the certificate table runs past the end of the file")
    if size < 8 or offset < layout.security + 8:
        raise Tampered("the certificate table is not where signing puts it")
    if size > MAX_TABLE:
        raise Tampered("the certificate table is over %s; a release's is about 10 KiB"
                       % cap_words(MAX_TABLE))
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise Tampered("the certificate record is not an Authenticode signature")
    if length < size and (offset + length + 7) & ~7 <= len(data) - 8 and struct.unpack_from(
            "<HH", data, ((offset + length + 7) & ~7) + 4) == (WIN_CERT_REVISION_2_0,
                                                              WIN_CERT_TYPE_PKCS_SIGNED_DATA):
        raise Tampered("the certificate table holds a second signature record after the "
                       "signature's, which no signature covers")
    if length != size:
        raise Tampered("the certificate record's length (%d bytes) is not the certificate "
                       "table's (%d bytes)" % (length, size))
    body = data[offset + 8:]
    try:
        used = Der(body, 0).end
    except Unreadable:
        raise Tampered("the certificate record does not hold one DER structure")
    return body[:used]


def check_placement(data, layout, used):
    """The table where signing puts it, after the image, and nothing in it
    but the record and its padding."""
    offset, size = layout.cert_offset, layout.cert_size
    if offset % 8 or offset < layout.image_end:
        raise Tampered("the certificate table is not where signing puts it")
    # Signing pads the record with zeros to 8 bytes, and writes nothing else.
    if (8 + used + 7) & ~7 != size or any(data[offset + 8 + used:]):
        raise Tampered("the certificate table holds bytes beyond the signature")


def stated_digest(record):
    """(algorithm's OID, digest) of the file digest the signed content
    states, read without judging anything else of the signature; None where
    it is not where signing puts it (the full reading then says why)."""
    try:
        digest_info = whole(record).child(1).child(0).child(2).child(1).child(0).child(1)
        return digest_info.child(0).child(0).oid(), digest_info.child(1).content
    except Unreadable:
        return None


def check_checksum(data, layout):
    stored = struct.unpack_from("<I", data, layout.checksum)[0]
    if stored != pe_checksum(data, layout.checksum):
        raise Tampered("the header checksum is not the file's checksum")


def unsign(data, layout):
    """The file as it was before signing."""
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
    except NotAProgram:
        where = "the file"
    return "byte 0x%x (in %s) differs" % (n, where)


# -- Names and certificates ------------------------------------------------------

