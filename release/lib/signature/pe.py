"""Where signing puts things in a PE file, and the digest it signs."""

import hashlib
import struct

from . import engine, profile
from ..common.cli import cap_words
from ..common.data import MAX_TABLE, RULES, reason
from .der import Der, whole
from ..common.text import shown
from ..common.verdicts import NotAProgram, Tampered, Unreadable

WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
LAYOUT = RULES["layout"]
NOT_PLACED = "the certificate table is not where signing puts it"


# -- PE ----------------------------------------------------------------------

class Layout:
    """Where the fields that signing touches are in a PE file, read by the
    rules file's table (layout), as the check page reads it."""

    def __init__(self, data):
        values, places = read_layout(data)
        self.checksum = places["checksum"]
        self.security = places.get("security")
        self.cert_offset, self.cert_size = values.get("cert_offset", 0), values.get("cert_size", 0)
        self.sections = [(s["name"], s["raw_size"], s["raw_pointer"]) for s in values["section_table"]]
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


def read_layout(data):
    """({row's name: its value}, {row's name: its place}) of the layout
    table's rows read from data; NotAProgram, with the row's reason, where
    one does not hold."""
    values, places = {}, {}
    holds = {
        "dos-header": lambda: len(data) >= 64 and data[:2] == b"MZ",
        "pe-signature": lambda: values["signature"] == int.from_bytes(b"PE\0\0", "little"),
        "known-magic": lambda: str(values["magic"]) in LAYOUT["magics"],
        # Windows loads a program with fewer directories; without the
        # certificate-table entry it simply has no signature.
        "security": lambda: values["directory_count"] > LAYOUT["certificate_table"],
    }

    def term(t):
        if isinstance(t, int):
            return t
        if isinstance(t, dict):
            return LAYOUT["magics"][str(values[t["magics"]])]
        return places[t[1:]] if t.startswith("@") else values[t]

    def read(at, field, short):
        size = field.get("width") or field.get("bytes")
        if size is None:
            return None
        if at + size > len(data):
            raise NotAProgram(reason(short))
        return int.from_bytes(data[at:at + size], "little") if "width" in field else bytes(data[at:at + size])

    for row in LAYOUT["rows"]:
        if "when" in row and not holds[row["when"]]():
            continue
        at = places[row["name"]] = sum(map(term, row["at"]))
        short = row.get("short", LAYOUT["cut-short"])
        if "each" in row:
            values[row["name"]] = [{f["name"]: read(at + row["by"] * i + f["at"], f, short)
                                    for f in row["fields"]} for i in range(values[row["each"]])]
            continue
        values[row["name"]] = read(at, row, short)
        if "if" in row and not holds[row["if"]]():
            raise NotAProgram(reason(row["reason"], value="0x%x" % (values[row["name"]] or 0)))
    return values, places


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
        raise Tampered(NOT_PLACED)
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
        raise Tampered(NOT_PLACED)
    # Signing pads the record with zeros to 8 bytes, and writes nothing else.
    if (8 + used + 7) & ~7 != size or any(data[offset + 8 + used:]):
        raise Tampered("the certificate table holds bytes beyond the signature")


# Where the signed content states the file digest, in the profile's table.
STATED = "signedData.contentInfo.spcIndirectData.messageDigest"


def stated_digest(record):
    """(algorithm's OID, digest) of the file digest the signed content
    states, read without judging anything else of the signature; None where
    it is not where signing puts it (the full reading then says why)."""
    try:
        signature = whole(record)
        algorithm, digest = (engine.reach(profile.SIGNATURE, signature, STATED + "." + name)
                             for name in ("digestAlgorithm", "digest"))
        return algorithm.child(0).oid(), digest.content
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

