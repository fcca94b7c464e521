#!/usr/bin/env python3
"""Judges a signed Windows program's Authenticode signature, the one place
that does, without relying on any osslsigncode version.

Every byte of the certificate table must be accounted for. The table is one
record (revision 2.0, PKCS#7 signed data) padded with zeros to 8 bytes; its
signed data is read into a model of exactly the fields that signing and
RFC 3161 time-stamping servers write, and the model is encoded again: a
table that is not that encoding byte for byte is refused, so a field,
attribute or alternative encoding that the model does not hold never
passes. Certificates are taken whole: each is covered by the signature of
a certificate that leads to a trusted root, or is byte for byte a trusted
root. In the model:
- one signer, SHA-256 throughout, RSA; the signed content's digest equal to
  the file's digest computed here; signed attributes only content type,
  message digest, signing time, statement type and opus info, each once,
  checked against the signer's key with openssl;
- the signer's path to a trusted root valid at the time a valid timestamp
  proves (else now), every certificate on it allowed to sign code;
- unsigned attributes: none, or one RFC 3161 token (Microsoft's
  1.3.6.1.4.1.311.3.3.1) whose imprint is SHA-256/384/512 of the signer's
  signature value, signed by one time-stamping server whose path is valid
  at the token's time and allowed to stamp time, dated within the signer
  certificate's validity and not after now.
Faults outside the part the digest covers are TAMPERED, faults in the
signature BAD SIGNATURE; the file digest is judged before the checksum, so
a changed program is always "changed after it was signed".

  authenticode.py judge FILE CA TSA_CA DIR [--carried-roots]
      prints the report lines for a person (who signed, when); writes the
      unsigned file to DIR/unsigned.exe and the signer's subject to
      DIR/signer. Exits 0 when the signature is sound; 3 when FILE has no
      signature; 1 when it is refused and 4 when it cannot be judged here,
      its last line then the verdict.
      --carried-roots also trusts the self-signed roots that the signature
      carries and that issued another certificate it carries: the
      publisher's check of its own output, where the form is the question
      and whom to trust is the verifier's.
  authenticode.py first-difference A B
      prints where A and B first differ, or "identical"
"""

import base64
import calendar
import datetime
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# A release's table is about 10 KiB; nothing bigger is read.
MAX_TABLE = 1024 * 1024
MAX_CERTIFICATES = 8
# How far a time-stamping server's clock may run ahead of ours.
CLOCK_SKEW = 300

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
OID_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
OID_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
OID_RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
OID_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
OID_TST_INFO = "1.2.840.113549.1.9.16.1.4"
OID_SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
OID_SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
OID_ALGORITHM_PROTECTION = "1.2.840.113549.1.9.52"
OID_EXT_KEY_USAGE = "2.5.29.37"
OID_KEY_USAGE = "2.5.29.15"
OID_SUBJECT_KEY_ID = "2.5.29.14"
OID_ANY_USAGE = "2.5.29.37.0"
OID_CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
OID_TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
OID_SHA1 = "1.3.14.3.2.26"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
DIGESTS = {OID_SHA256: "sha256", "2.16.840.1.101.3.4.2.2": "sha384",
           "2.16.840.1.101.3.4.2.3": "sha512"}
DIGEST_NAMES = {OID_SHA1: "SHA-1", "1.2.840.113549.2.5": "MD5", OID_SHA256: "SHA-256",
                "2.16.840.1.101.3.4.2.2": "SHA-384", "2.16.840.1.101.3.4.2.3": "SHA-512"}
# What the signer's signature value may be: RSA (PKCS #1 v1.5), stated
# plainly or with SHA-256, as signing writes it.
SIGNATURE_ALGORITHMS = {"1.2.840.113549.1.1.1": "RSA", "1.2.840.113549.1.1.11": "RSA with SHA-256"}
# A time-stamping server's: RSA or ECDSA, with the digest it names.
TOKEN_SIGNATURE_ALGORITHMS = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11",
                              "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
                              "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"}
SIGNED_ATTRIBUTES = {OID_CONTENT_TYPE, OID_MESSAGE_DIGEST, OID_SIGNING_TIME,
                     OID_STATEMENT_TYPE, OID_OPUS_INFO}
# What RFC 3161 and RFC 5816 servers sign beside the token's content.
TOKEN_ATTRIBUTES = {OID_CONTENT_TYPE, OID_MESSAGE_DIGEST, OID_SIGNING_CERTIFICATE,
                    OID_SIGNING_CERTIFICATE_V2, OID_SIGNING_TIME, OID_ALGORITHM_PROTECTION}
NAME_KEYS = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
             "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.9": "street", "2.5.4.4": "SN",
             "2.5.4.42": "GN", "2.5.4.12": "title", "2.5.4.97": "organizationIdentifier",
             "2.5.4.15": "businessCategory", "1.2.840.113549.1.9.1": "emailAddress",
             "0.9.2342.19200300.100.1.25": "DC", "0.9.2342.19200300.100.1.1": "UID",
             "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC"}


class NotAProgram(Exception):
    pass


class Tampered(Exception):
    """A fault outside the part the signature's digest covers."""


class BadSignature(Exception):
    pass


class Unreadable(BadSignature):
    """DER that is not what a signature holds."""


class CannotJudge(Exception):
    """This machine's fault (openssl missing, say), not the file's."""


def shown(text):
    """Text from a file or a certificate, safe on a terminal: anything but
    printable ASCII is escaped."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
                   for c in text)


# -- DER ---------------------------------------------------------------------

class Der:
    """One DER element: tag, where its content is, and the bytes around it.
    Only definite, minimal lengths are read: DER has no other kind."""

    def __init__(self, data, offset=0, end=None):
        end = len(data) if end is None else end
        if offset + 2 > end:
            raise Unreadable("a DER element runs past its container")
        self.data, self.offset, self.tag = data, offset, data[offset]
        if self.tag & 0x1F == 0x1F:
            raise Unreadable("multi-byte DER tags are not used in signatures")
        first = data[offset + 1]
        if first < 0x80:
            self.start, length = offset + 2, first
        else:
            n = first & 0x7F
            self.start = offset + 2 + n
            length = int.from_bytes(data[offset + 2:self.start], "big")
            if not 1 <= n <= 4 or self.start > end or length < 0x80 or \
                    length >> (8 * (n - 1)) == 0:
                raise Unreadable("a DER length is not in its one DER form")
        self.end = self.start + length
        if self.end > end:
            raise Unreadable("a DER element runs past its container")

    @property
    def content(self):
        return self.data[self.start:self.end]

    @property
    def encoded(self):
        return self.data[self.offset:self.end]

    def children(self):
        out, at = [], self.start
        while at < self.end:
            child = Der(self.data, at, self.end)
            out.append(child)
            at = child.end
        return out

    def parts(self, tag, *counts):
        """The children, when this element has the tag and one of the
        counts of children."""
        kids = self.children()
        if self.tag != tag or len(kids) not in counts:
            raise Unreadable("the signature's structure is not Authenticode's")
        return kids

    def child(self, index, tag=None):
        kids = self.children()
        if index >= len(kids) or (tag is not None and kids[index].tag != tag):
            raise Unreadable("the signature's structure is not Authenticode's")
        return kids[index]

    def oid(self):
        if self.tag != 0x06 or not self.content or self.content[-1] & 0x80:
            raise Unreadable("an object identifier was expected")
        parts, value = [], 0
        for byte in self.content:
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                parts.append(value)
                value = 0
        first = min(parts[0] // 40, 2)
        return ".".join(map(str, [first, parts[0] - 40 * first] + parts[1:]))

    def integer(self):
        if self.tag != 0x02 or not self.content:
            raise Unreadable("an integer was expected")
        return int.from_bytes(self.content, "big", signed=True)


def whole(data):
    """The one DER element that data is, with nothing after it."""
    element = Der(data, 0)
    if element.end != len(data):
        raise Unreadable("bytes follow a DER structure")
    return element


# The encoder that the model is written back with: each of these gives the
# one DER form of its value.
def enc(tag, *parts):
    content = b"".join(parts)
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def enc_int(value):
    return enc(0x02, value.to_bytes(((value if value >= 0 else ~value).bit_length() + 8) // 8,
                                    "big", signed=True))


def enc_oid(dotted):
    numbers = [int(n) for n in dotted.split(".")]
    body = b""
    for number in [numbers[0] * 40 + numbers[1]] + numbers[2:]:
        chunk = [number & 0x7F]
        number >>= 7
        while number:
            chunk.append(0x80 | (number & 0x7F))
            number >>= 7
        body += bytes(reversed(chunk))
    return enc(0x06, body)


NULL = b"\x05\x00"


def algorithm(identifier, null=None):
    """(OID, its encoding again) of an AlgorithmIdentifier with absent or
    NULL parameters, as digests and RSA have. Signing always writes NULL;
    time-stamping servers differ, so the encoding again keeps theirs."""
    kids = identifier.parts(0x30, 1, 2)
    if len(kids) == 2 and kids[1].encoded != NULL:
        raise Unreadable("an algorithm has parameters that a digest never has")
    oid = kids[0].oid()
    null = len(kids) == 2 if null is None else null
    return oid, enc(0x30, enc_oid(oid), NULL if null else b"")


def attributes(element):
    """[(oid, [value elements])] of a SET OF Attribute ([0] or [1] implicit),
    and its encoding again, each value whole."""
    out, again = [], []
    for attr in element.children():
        oid, values = attr.parts(0x30, 2)
        kids = values.parts(0x31, *range(0, 256))
        out.append((oid.oid(), kids))
        again.append(enc(0x30, enc_oid(oid.oid()), enc(0x31, *[v.encoded for v in kids])))
    return out, enc(element.tag, *again)


def der_time(element):
    """UTCTime or GeneralizedTime as a UTC datetime (fractions dropped)."""
    text = element.content.decode("ascii", "replace")
    if not text.endswith("Z"):
        raise Unreadable("a time is not in UTC")
    text = text[:-1]
    if element.tag == 0x17:
        text = ("19" if text[:2].isdigit() and int(text[:2]) >= 50 else "20") + text
    elif element.tag != 0x18:
        raise Unreadable("a time was expected")
    whole_seconds, _, fraction = text.partition(".")
    if not re.fullmatch(r"[0-9]{14}", whole_seconds) or not re.fullmatch(r"[0-9]*", fraction):
        raise Unreadable("a time is not in its DER form")
    try:
        return datetime.datetime.strptime(whole_seconds, "%Y%m%d%H%M%S")
    except ValueError:
        raise Unreadable("a time is not a real date")


def epoch(when):
    return calendar.timegm(when.timetuple())


def time_shown(when):
    """openssl's and osslsigncode's style, e.g. "Jan  5 10:00:00 2027 GMT"."""
    return when.strftime("%b ") + "%2d" % when.day + when.strftime(" %H:%M:%S %Y GMT")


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


def pe_digest(data, layout):
    """The Authenticode digest: the file up to its certificate table, less
    the header checksum and the certificate-table entry."""
    h = hashlib.sha256()
    h.update(data[:layout.checksum])
    h.update(data[layout.checksum + 4:layout.security])
    h.update(data[layout.security + 8:layout.cert_offset])
    return h.digest()


def signature_record(data, layout):
    """The PKCS#7 bytes of the one certificate record, once the table is
    exactly as signing writes it."""
    offset, size = layout.cert_offset, layout.cert_size
    if offset + size != len(data):
        raise Tampered("%d bytes follow the certificate table" % (len(data) - offset - size)
                       if offset + size < len(data) else
                       "the certificate table runs past the end of the file")
    if offset % 8 or size < 8 or offset < layout.image_end:
        raise Tampered("the certificate table is not where signing puts it")
    if size > MAX_TABLE:
        raise Tampered("the certificate table is over 1 MiB; a release's is about 10 KiB")
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
        raise Tampered("the certificate record is not an Authenticode signature")
    if length != size:
        raise Tampered("the certificate table holds more than one record")
    body = data[offset + 8:]
    try:
        used = Der(body, 0).end
    except Unreadable:
        raise Tampered("the certificate record does not hold one DER structure")
    # Signing pads the record with zeros to 8 bytes, and writes nothing else.
    if (8 + used + 7) & ~7 != size or any(body[used:]):
        raise Tampered("the certificate table holds bytes beyond the signature")
    return body[:used]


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

# Each string type decoded as what it is, so that bytes of one type never
# print as another's text (a BMPString whose bytes spell ASCII, say).
STRING_TYPES = {0x0C: "utf-8", 0x13: "printable", 0x16: "ia5", 0x1A: "visible",
                0x12: "numeric", 0x14: "latin-1", 0x1E: "utf-16-be", 0x1C: "utf-32-be"}
PRINTABLE = re.compile(r"[A-Za-z0-9 '()+,\-./:=?]*")


def string_value(element):
    kind = STRING_TYPES.get(element.tag)
    raw = element.content
    try:
        if kind in ("printable", "ia5", "visible", "numeric"):
            text = raw.decode("ascii")
            if kind == "printable" and not PRINTABLE.fullmatch(text) or \
                    kind == "visible" and not all(" " <= c <= "~" for c in text) or \
                    kind == "numeric" and not re.fullmatch(r"[0-9 ]*", text):
                raise ValueError
            return text
        if kind == "utf-16-be":
            text = raw.decode("utf-16-be")
            # A BMPString holds the Basic Multilingual Plane only.
            if any(ord(c) > 0xFFFF or 0xD800 <= ord(c) <= 0xDFFF for c in text):
                raise ValueError
            return text
        if kind:
            return raw.decode(kind)
    except ValueError:
        raise Unreadable("a name in a certificate is not a valid string of its type")
    raise Unreadable("a name in a certificate is of a string type that is not read here "
                     "(tag 0x%02x)" % element.tag)


def name_value_shown(text):
    """A name's value with the characters that separate a name's parts
    escaped too, so that two different names never print the same."""
    return "".join("\\x%02x" % ord(c) if c in "\\/=+" else shown(c) for c in text)


def name_text(element):
    """A Name as /CN=.../O=..., each value decoded by its type and escaped."""
    out = []
    for rdn in element.parts(0x30, *range(0, 64)):
        parts = []
        for atv in rdn.parts(0x31, *range(1, 16)):
            oid, value = atv.parts(0x30, 2)
            key = NAME_KEYS.get(oid.oid(), oid.oid())
            parts.append("%s=%s" % (key, name_value_shown(string_value(value))))
        out.append("/" + "+".join(parts))
    return "".join(out)


class Certificate:
    """A certificate taken whole: its bytes are covered by its issuer's
    signature, so only the fields the checks need are read from it."""

    def __init__(self, element):
        self.der = element.encoded
        tbs = element.parts(0x30, 3)[0]
        fields = tbs.parts(0x30, *range(6, 11))
        at = 1 if fields[0].tag == 0xA0 else 0  # the optional version
        self.serial, self.issuer = fields[at].encoded, fields[at + 2].encoded
        self.subject = fields[at + 4].encoded
        self.issuer_name, self.subject_name = fields[at + 2], fields[at + 4]
        not_before, not_after = fields[at + 3].parts(0x30, 2)
        self.not_before, self.not_after = der_time(not_before), der_time(not_after)
        self.extensions = {}
        for field in fields[at + 6:]:
            if field.tag == 0xA3:
                for ext in field.child(0, 0x30).children():
                    kids = ext.parts(0x30, 2, 3)
                    self.extensions[kids[0].oid()] = Der(kids[-1].content, 0) \
                        if kids[-1].tag == 0x04 else None

    @property
    def self_issued(self):
        return self.subject == self.issuer

    def pem(self):
        text = base64.b64encode(self.der).decode()
        body = "\n".join(text[i:i + 64] for i in range(0, len(text), 64))
        return "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % body

    def name(self, which):
        """Subject or issuer as /CN=.../O=..., escaped."""
        return name_text(self.subject_name if which == "subject" else self.issuer_name)

    def key_id(self):
        ski = self.extensions.get(OID_SUBJECT_KEY_ID)
        return ski.content if ski is not None and ski.tag == 0x04 else None

    def usages(self):
        stated = self.extensions.get(OID_EXT_KEY_USAGE)
        return None if stated is None else {k.oid() for k in stated.children()}

    def allows(self, usage):
        """Whether a CA's extended key usage, where it states one, lets the
        certificates under it be used for usage."""
        usages = self.usages()
        return usages is None or bool({usage, OID_ANY_USAGE} & usages)

    def allows_code_signing(self):
        usages = self.usages()
        if usages is not None and OID_CODE_SIGNING not in usages:
            return False
        bits = self.extensions.get(OID_KEY_USAGE)
        # digitalSignature is the first bit of the BIT STRING's first byte.
        return bits is None or (len(bits.content) > 1 and bits.content[1] & 0x80 != 0)


def pem_certificates(path):
    """The certificates of a PEM file, each whole."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii", "replace")
    out = []
    for body in re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text,
                           re.S):
        try:
            out.append(Certificate(whole(base64.b64decode("".join(body.split())))))
        except (ValueError, BadSignature):
            continue  # not ours to judge: openssl reads the trusted file itself
    return out


# -- The model: the signature read into exactly its allowed fields ---------------

class Signer:
    """One SignerInfo's fields."""


def read_signer(element, token=False):
    """A SignerInfo in the form signing (or, with token, a time-stamping
    server) gives it, and its encoding again."""
    kids = element.parts(0x30, 6, 7)
    s = Signer()
    s.version = kids[0].integer()
    again = [enc_int(s.version)]
    s.issuer = s.serial = s.key_id = None
    if s.version == 1:
        issuer, serial = kids[1].parts(0x30, 2)
        issuer.parts(0x30, *range(0, 64))
        s.issuer, s.serial = issuer.encoded, enc_int(serial.integer())
        again.append(enc(0x30, s.issuer, s.serial))
    elif s.version == 3 and token and kids[1].tag == 0x80:
        s.key_id = kids[1].content
        again.append(enc(0x80, s.key_id))
    else:
        raise Unreadable("the signer is not in the form signing gives it")
    null = None if token else True
    s.digest, digest_again = algorithm(kids[2], null)
    if kids[3].tag != 0xA0 or kids[5].tag != 0x04:
        raise Unreadable("the signer is not in the form signing gives it")
    s.attrs, attrs_again = attributes(kids[3])
    s.attrs_der = kids[3].encoded
    s.algorithm, algorithm_again = algorithm(kids[4], null)
    s.value = kids[5].content
    again += [digest_again, attrs_again, algorithm_again, enc(0x04, s.value)]
    s.unsigned = None
    if len(kids) == 7:
        if kids[6].tag != 0xA1:
            raise Unreadable("the signer is not in the form signing gives it")
        s.unsigned, _ = attributes(kids[6])
    return s, again


def certificates(element):
    """The certificates of a [0] IMPLICIT SET OF Certificate, each whole."""
    kids = element.children()
    if len(kids) > MAX_CERTIFICATES:
        raise BadSignature("it carries %d certificates in one place; releases carry at most %d"
                           % (len(kids), MAX_CERTIFICATES))
    return [Certificate(c) for c in kids], enc(0xA0, *[c.encoded for c in kids])


class SignedData:
    """The outer signature's fields."""


def read_signed_data(record):
    """The record's signed data, its one signer and the encoding again of
    all but the signer's unsigned attributes (the token is read apart)."""
    oid, explicit = whole(record).parts(0x30, 2)
    if oid.oid() != OID_SIGNED_DATA:
        raise Unreadable("the certificate record does not hold PKCS#7 signed data")
    version, digests, content, certs, signers = explicit.parts(0xA0, 1)[0].parts(0x30, 5)
    if version.encoded != b"\x02\x01\x01" or certs.tag != 0xA0:
        raise Unreadable("the signed data is not in the form signing gives it")
    read = [algorithm(d, True) for d in digests.parts(0x31, *range(0, 256))]
    if [oid for oid, _ in read] != [OID_SHA256]:
        raise BadSignature("it is made with %s, not SHA-256 as releases are"
                           % " and ".join(DIGEST_NAMES.get(d, d) for d, _ in read))
    if signers.tag != 0x31 or len(signers.children()) != 1:
        raise BadSignature("it has %d signers, not one" % len(signers.children()))
    sd = SignedData()
    sd.signer, signer_again = read_signer(signers.child(0))
    if sd.signer.digest != OID_SHA256:
        raise BadSignature("it is made with %s, not SHA-256 as releases are"
                           % DIGEST_NAMES.get(sd.signer.digest, sd.signer.digest))
    if sd.signer.algorithm not in SIGNATURE_ALGORITHMS:
        raise BadSignature("its signature algorithm is %s, not RSA as releases' is"
                           % shown(sd.signer.algorithm))
    sd.content, sd.stated, content_again = read_content(content)
    sd.certs, certs_again = certificates(certs)
    sd.head = [enc_int(1), enc(0x31, read[0][1]), content_again, certs_again]
    sd.signer_again = signer_again
    return sd


def where_differs(read, again):
    """The offset in the record of the innermost element that its encoding
    again does not reproduce."""
    if read.tag == again.tag and read.tag & 0x20:
        try:
            pairs = list(zip(read.children(), again.children()))
        except Unreadable:
            return read.offset
        for x, y in pairs:
            if x.encoded != y.encoded:
                return where_differs(x, y)
    return read.offset


def encode_signed_data(sd, unsigned_again):
    signer = enc(0x30, *sd.signer_again, unsigned_again)
    return enc(0x30, enc_oid(OID_SIGNED_DATA),
               enc(0xA0, enc(0x30, *sd.head, enc(0x31, signer))))


def read_content(info):
    """The signed content's bytes, the file digest it states, and its
    encoding again. Its inner fields are covered by the signed attributes'
    message digest, which the signer's signature covers."""
    oid, explicit = info.parts(0x30, 2)
    if oid.oid() != OID_SPC_INDIRECT_DATA:
        raise Unreadable("the signed content is not a program's digest")
    indirect = explicit.parts(0xA0, 1)[0]
    kind, digest_info = indirect.parts(0x30, 2)
    kind_kids = kind.parts(0x30, 1, 2)
    if kind_kids[0].oid() != OID_SPC_PE_IMAGE_DATA:
        raise Unreadable("the signed content is not a program's digest")
    used, stated = digest_info.parts(0x30, 2)
    used, used_again = algorithm(used, True)
    if used != OID_SHA256:
        raise BadSignature("its file digest is %s, not SHA-256 as releases have"
                           % DIGEST_NAMES.get(used, used))
    if stated.tag != 0x04:
        raise Unreadable("the signed content is not a program's digest")
    again = enc(0x30, enc(0x30, enc_oid(OID_SPC_PE_IMAGE_DATA),
                          *[k.encoded for k in kind_kids[1:]]),
                enc(0x30, used_again, enc(0x04, stated.content)))
    return indirect.content, stated.content, enc(0x30, enc_oid(OID_SPC_INDIRECT_DATA),
                                                 enc(0xA0, again))


class Token:
    """An RFC 3161 time-stamp token's fields."""


def read_token(element):
    """A token in the form RFC 3161 servers give it, and its encoding again:
    its TSTInfo, one signer with no unsigned attributes, at most a few
    certificates and no revocation lists."""
    oid, explicit = element.parts(0x30, 2)
    if oid.oid() != OID_SIGNED_DATA:
        raise Unreadable("the timestamp is not PKCS#7 signed data")
    kids = explicit.parts(0xA0, 1)[0].parts(0x30, 4, 5, 6)
    t = Token()
    version = kids[0].integer()
    if version not in (1, 3):
        raise Unreadable("the timestamp is not in the form time-stamping servers give it")
    if any(k.tag == 0xA1 for k in kids[3:-1]) or (len(kids) == 6) or \
            (len(kids) == 5 and kids[3].tag != 0xA0):
        raise BadSignature("its timestamp holds revocation lists or another field that "
                           "time-stamping servers do not write")
    digests = [algorithm(d) for d in kids[1].parts(0x31, 1)]
    content_type, content = kids[2].parts(0x30, 2)
    if content_type.oid() != OID_TST_INFO:
        raise Unreadable("the timestamp does not hold a time-stamp")
    t.tst = content.parts(0xA0, 1)[0]
    if t.tst.tag != 0x04:
        raise Unreadable("the timestamp does not hold a time-stamp")
    t.tst_der = t.tst.content
    tst_again = read_tst_info(t, whole(t.tst_der))
    t.certs, certs_again = certificates(kids[3]) if len(kids) == 5 else ([], b"")
    if len(kids) == 5 and not t.certs:
        certs_again = b""  # present but empty: not a form a server writes
    signers = kids[-1]
    if signers.tag != 0x31:
        raise Unreadable("the timestamp is not in the form time-stamping servers give it")
    if len(signers.children()) != 1:
        raise BadSignature("its timestamp has %d signers, not one" % len(signers.children()))
    t.signer, signer_again = read_signer(signers.child(0), token=True)
    if t.signer.unsigned is not None:
        raise BadSignature("its timestamp's signer has unsigned attributes, which "
                           "time-stamping servers do not write")
    if [d for d, _ in digests] != [t.signer.digest]:
        raise Unreadable("the timestamp names other digests than its signer uses")
    t.again = enc(0x30, enc_oid(OID_SIGNED_DATA), enc(0xA0, enc(
        0x30, enc_int(version), enc(0x31, digests[0][1]),
        enc(0x30, enc_oid(OID_TST_INFO), enc(0xA0, enc(0x04, tst_again))),
        certs_again, enc(0x31, enc(0x30, *signer_again)))))
    return t


# TSTInfo's optional fields after genTime, in their order: accuracy,
# ordering, nonce, tsa and extensions. They are covered by the server's
# signature over the TSTInfo, so they are taken whole.
TST_OPTIONAL = [0x30, 0x01, 0x02, 0xA0, 0xA1]


def read_tst_info(t, tst):
    kids = tst.children()
    if tst.tag != 0x30 or len(kids) < 5:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    version, policy, imprint, serial, gen_time = kids[:5]
    if version.integer() != 1 or gen_time.tag != 0x18:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    hash_algorithm, hashed = imprint.parts(0x30, 2)
    t.imprint_algorithm, imprint_algorithm_again = algorithm(hash_algorithm)
    if hashed.tag != 0x04:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    t.imprint = hashed.content
    t.when = der_time(gen_time)
    tags = [k.tag for k in kids[5:]]
    if tags != [tag for tag in TST_OPTIONAL if tag in tags]:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    return enc(0x30, enc_int(1), enc_oid(policy.oid()),
               enc(0x30, imprint_algorithm_again, enc(0x04, t.imprint)),
               enc_int(serial.integer()), enc(0x18, gen_time.content),
               *[k.encoded for k in kids[5:]])


# -- The judge -----------------------------------------------------------------

def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if done.returncode in (126, 127) or done.returncode < 0:
        raise CannotJudge("openssl did not run (exit %d)" % done.returncode)
    return done


def digest_of(oid, data):
    return hashlib.new(DIGESTS[oid], data).digest()


class Judge:
    def __init__(self, path, ca, tsa_ca, folder, carried_roots=False):
        with open(path, "rb") as f:
            self.data = f.read()
        self.ca, self.tsa_ca, self.dir = ca, tsa_ca, folder
        self.carried_roots = carried_roots
        self.report = []
        self.now = time.time()

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def run(self):
        """None when unsigned; raises when refused; else the signer's subject."""
        layout = Layout(self.data)
        if not layout.signed:
            return None
        record = signature_record(self.data, layout)
        sd = read_signed_data(record)
        token_element = self.token_element(sd.signer)
        token = read_token(token_element) if token_element is not None else None
        unsigned_again = b"" if token is None else enc(0xA1, enc(
            0x30, enc_oid(OID_RFC3161_TIMESTAMP), enc(0x31, token.again)))
        again = encode_signed_data(sd, unsigned_again)
        if again != record:
            raise BadSignature("its signature holds bytes that no check covers (at byte %d of "
                               "the signature)" % where_differs(whole(record), whole(again)))
        # The worst fault first: a changed program, then a changed checksum.
        if sd.stated != pe_digest(self.data, layout):
            raise Tampered("the file was changed after it was signed (its digest does not "
                           "match the signature)")
        check_checksum(self.data, layout)
        self.file("unsigned.exe", unsign(self.data, layout))
        cert = self.signer_certificate(sd.certs, sd.signer)
        subject = cert.name("subject")
        self.report.append("Signed by:    %s (issued by %s)" % (subject, cert.name("issuer")))
        attrs = self.signed_attributes(sd.signer)
        if OID_SIGNING_TIME in attrs:
            self.report.append("Signing time: %s (the signer's own clock)"
                               % time_shown(der_time(attrs[OID_SIGNING_TIME][0])))
        self.check_signer_signature(cert, sd.signer, attrs, sd.content)
        self.check_reaches_trusted(cert, sd.certs, self.ca, "the signer's", "--ca")
        stamped = None
        if token is None:
            self.report.append("Timestamp:    none: the signature is valid only until the "
                               "certificate expires")
        else:
            stamped = self.timestamp(token, sd.signer, cert)
        self.check_certificates(sd.certs, cert, stamped)
        return subject

    def token_element(self, signer):
        """The one RFC 3161 token among the unsigned attributes, or None."""
        unsigned = signer.unsigned or []
        if not unsigned:
            return None
        oids = [oid for oid, _ in unsigned]
        tokens = [v for oid, values in unsigned if oid == OID_RFC3161_TIMESTAMP for v in values]
        if OID_NESTED_SIGNATURE in oids:
            raise BadSignature("it holds a second, nested signature, which releases never have")
        if OID_COUNTER_SIGNATURE in oids and not tokens:
            self.report.append("Timestamp:    an old-style counter-signature, not checked")
            raise BadSignature("its timestamp is an old-style counter-signature, which is not "
                               "checked here (releases are timestamped with RFC 3161)")
        others = [oid for oid in oids if oid != OID_RFC3161_TIMESTAMP]
        if others:
            raise BadSignature("its unsigned attributes hold one of a type that releases never "
                               "have (%s)" % shown(others[0]))
        if len(tokens) != 1 or len(oids) != 1:
            raise BadSignature("it holds %d timestamps, not one" % len(tokens))
        return tokens[0]

    @staticmethod
    def signer_certificate(certs, signer):
        """The certificate whose issuer and serial number the signer names."""
        for cert in certs:
            if cert.serial == signer.serial and cert.issuer == signer.issuer:
                return cert
        raise BadSignature("the signature does not carry its signer's certificate")

    @staticmethod
    def signed_attributes(signer):
        oids = [oid for oid, _ in signer.attrs]
        for oid, values in signer.attrs:
            if oid not in SIGNED_ATTRIBUTES:
                raise BadSignature("its signed attributes hold one of a type that signing "
                                   "does not add (%s)" % shown(oid))
            if oids.count(oid) != 1 or len(values) != 1:
                raise BadSignature("its signed attributes hold %s more than once" % oid)
        for oid in (OID_CONTENT_TYPE, OID_MESSAGE_DIGEST):
            if oid not in oids:
                raise BadSignature("its signed attributes lack %s" % oid)
        return {oid: values for oid, values in signer.attrs}

    def signature_verifies(self, cert, signer, digest):
        """Whether signer's signature over its signed attributes verifies
        against cert's key."""
        key = self.file("key.pem", openssl("x509", "-inform", "DER", "-noout", "-pubkey",
                                           data=cert.der).stdout)
        value = self.file("signature.bin", signer.value)
        as_set = b"\x31" + signer.attrs_der[1:]
        return openssl("dgst", "-" + digest, "-verify", key, "-signature", value,
                       data=as_set).returncode == 0

    def check_signer_signature(self, cert, signer, attrs, content):
        """The signer's signature over its attributes, which must name the
        content's type and hold its digest."""
        if not self.signature_verifies(cert, signer, "sha256"):
            raise BadSignature("the signature does not verify against its signer's key")
        if attrs[OID_CONTENT_TYPE][0].oid() != OID_SPC_INDIRECT_DATA:
            raise BadSignature("its signed attributes name another content type")
        message_digest = attrs[OID_MESSAGE_DIGEST][0]
        if message_digest.tag != 0x04 or message_digest.content != hashlib.sha256(
                content).digest():
            raise BadSignature("its signed attributes do not hold the digest of the signed "
                               "content")

    # -- the timestamp --

    def timestamp(self, token, signer, signer_cert):
        """The time the token proves, once every check of it passed."""
        try:
            self.check_token(token, signer, signer_cert)
        except BadSignature:
            self.report.append("Timestamp:    %s (time-stamping server; it does not verify)"
                               % time_shown(token.when))
            raise
        self.report.append("Timestamp:    %s (time-stamping server)" % time_shown(token.when))
        return token.when

    def check_token(self, token, signer, signer_cert):
        used = token.imprint_algorithm
        if used not in DIGESTS:
            raise BadSignature("its timestamp's imprint is %s, not SHA-256 or stronger"
                               % DIGEST_NAMES.get(used, shown(used)))
        if token.imprint != digest_of(used, signer.value):
            raise BadSignature("the timestamp does not verify (it stamps another signature)")
        tsa, trusted = self.token_signer(token)
        self.check_token_signature(token, tsa)
        if not trusted:
            self.check_reaches_trusted(tsa, token.certs, self.tsa_ca,
                                       "the time-stamping server's", "--tsa-ca")
        if not tsa.not_before <= token.when <= tsa.not_after:
            raise BadSignature("its timestamp (%s) is outside its server's certificate's "
                               "validity (%s to %s)" % (time_shown(token.when),
                                                        time_shown(tsa.not_before),
                                                        time_shown(tsa.not_after)))
        if not self.path_verifies(tsa, self.tsa_ca, token.certs, token.when,
                                  "timestampsign", partial=trusted):
            raise BadSignature("the timestamp does not verify (is its root in --tsa-ca?)")
        if not self.path_allows(tsa, token.certs, self.tsa_ca, OID_TIME_STAMPING):
            raise BadSignature("a certificate above the time-stamping server's does not allow "
                               "time stamping (%s)" % self.blocked_by.name("subject"))
        self.check_covered(token.certs, tsa, self.tsa_ca, token.when)
        if epoch(token.when) > self.now + CLOCK_SKEW:
            raise BadSignature("its timestamp is dated %s, later than now"
                               % time_shown(token.when))
        if not signer_cert.not_before <= token.when <= signer_cert.not_after:
            raise BadSignature("its timestamp (%s) is outside the signer's certificate's "
                               "validity (%s to %s)" % (time_shown(token.when),
                                                        time_shown(signer_cert.not_before),
                                                        time_shown(signer_cert.not_after)))

    def token_signer(self, token):
        """The time-stamping server's certificate, from the token or else
        from the trusted file, and whether it came from the trusted file."""
        s = token.signer
        for trusted, pool in ((False, token.certs), (True, pem_certificates(self.tsa_ca))):
            for cert in pool:
                if (s.key_id is not None and cert.key_id() == s.key_id) or \
                        (s.key_id is None and cert.serial == s.serial and
                         cert.issuer == s.issuer):
                    return cert, trusted
        raise BadSignature("the timestamp does not carry its server's certificate, nor does "
                           "--tsa-ca hold it")

    def check_token_signature(self, token, tsa):
        s = token.signer
        if s.digest not in DIGESTS or s.algorithm not in TOKEN_SIGNATURE_ALGORITHMS:
            raise BadSignature("its timestamp is signed with %s, which is not checked here"
                               % DIGEST_NAMES.get(s.digest, shown(s.algorithm)))
        attrs = {}
        for oid, values in s.attrs:
            if oid not in TOKEN_ATTRIBUTES:
                raise BadSignature("its timestamp's signed attributes hold one of a type that "
                                   "time-stamping servers do not add (%s)" % shown(oid))
            if oid in attrs or len(values) != 1:
                raise BadSignature("its timestamp's signed attributes hold %s more than once"
                                   % oid)
            attrs[oid] = values[0]
        if OID_CONTENT_TYPE not in attrs or OID_MESSAGE_DIGEST not in attrs or \
                not {OID_SIGNING_CERTIFICATE, OID_SIGNING_CERTIFICATE_V2} & set(attrs):
            raise BadSignature("its timestamp's signed attributes lack one that RFC 3161 "
                               "requires")
        if not self.signature_verifies(tsa, s, DIGESTS[s.digest]):
            raise BadSignature("the timestamp does not verify (its server's signature is "
                               "not valid)")
        if attrs[OID_CONTENT_TYPE].oid() != OID_TST_INFO or \
                attrs[OID_MESSAGE_DIGEST].tag != 0x04 or \
                attrs[OID_MESSAGE_DIGEST].content != digest_of(s.digest, token.tst_der):
            raise BadSignature("the timestamp does not verify (its signed attributes do not "
                               "hold its time-stamp's digest)")
        for oid in (OID_SIGNING_CERTIFICATE, OID_SIGNING_CERTIFICATE_V2):
            if oid in attrs and not self.names_certificate(attrs[oid], tsa,
                                                           oid == OID_SIGNING_CERTIFICATE_V2):
                raise BadSignature("the timestamp does not verify (it names another server "
                                   "certificate than the one that signed it)")

    @staticmethod
    def names_certificate(attribute, cert, v2):
        """Whether a signing-certificate attribute's first ESSCertID hashes
        cert."""
        first = attribute.child(0, 0x30).child(0, 0x30).children()
        if v2 and first and first[0].tag == 0x30:
            oid, _ = algorithm(first[0])
            if oid not in DIGESTS:
                return False
            name, first = DIGESTS[oid], first[1:]
        else:
            name = "sha256" if v2 else "sha1"
        return bool(first) and first[0].tag == 0x04 and \
            first[0].content == hashlib.new(name, cert.der).digest()

    # -- certificates --

    def anchors(self, trusted, carried):
        """The trusted roots, and with --carried-roots the self-signed
        certificates the signature brings that issued another it brings (a
        root that issued nothing there would be refused by any verifier)."""
        if not self.carried_roots:
            return trusted
        with open(trusted) as f:
            text = f.read()
        roots = [c for c in carried if c.self_issued and
                 any(o.issuer == c.subject and not o.self_issued for o in carried)]
        return self.file("anchors-%d.pem" % len(os.listdir(self.dir)),
                         text + "".join(c.pem() for c in roots))

    def check_reaches_trusted(self, leaf, carried, trusted, whose, option):
        """By name, the root that leaf's path reaches must be a trusted one;
        else the refusal names that root and the option that trusts it.
        Whether the path holds is openssl's to say, after this."""
        held = pem_certificates(self.anchors(trusted, carried))
        pool = held + carried
        at, seen = leaf, {leaf.der}
        while not at.self_issued:
            above = next((c for c in pool if c.subject == at.issuer and c.der not in seen), None)
            if above is None:
                break
            at = above
            seen.add(above.der)
        if at.self_issued and at.der in {c.der for c in held}:
            return
        root = at.name("subject") if at.self_issued else at.name("issuer")
        raise BadSignature("%s certificate leads to the root %s, which %s (%s) does not hold: "
                           "if you trust it, give %s FILE with that root"
                           % (whose, root, option, shown(trusted), option))

    def path_verifies(self, cert, trusted, carried, when, purpose=None, partial=False):
        """Whether openssl finds cert a path to a trusted root, through the
        carried certificates, valid at when."""
        others = [c for c in carried if c.der != cert.der]
        args = ["verify", "-CAfile", self.anchors(trusted, carried),
                "-attime", str(epoch(when) if when is not None else int(self.now))]
        if others:
            args += ["-untrusted", self.file("untrusted.pem", "".join(c.pem() for c in others))]
        if purpose:
            args += ["-purpose", purpose]
        if partial:
            args += ["-partial_chain"]
        done = openssl(*args, self.file("leaf.pem", cert.pem()))
        self.last_refusal = next((line.split("lookup: ", 1)[1] for line in
                                  done.stdout.decode(errors="replace").splitlines() +
                                  done.stderr.decode(errors="replace").splitlines()
                                  if " depth lookup: " in line), "openssl refused it")
        return done.returncode == 0

    def path_allows(self, leaf, carried, trusted, usage):
        """Whether every certificate above leaf, on its path by name through
        the carried and trusted ones, allows usage where it states an
        extended key usage."""
        pool = carried + pem_certificates(trusted)
        at, seen = leaf, {leaf.der}
        while not at.self_issued:
            above = next((c for c in pool if c.subject == at.issuer and c.der not in seen), None)
            if above is None:
                return True
            if not above.allows(usage):
                self.blocked_by = above
                return False
            at = above
            seen.add(above.der)
        return True

    def check_covered(self, carried, leaf, trusted, when):
        """Every carried certificate is byte for byte a trusted one, or
        signed by a certificate that leads to a trusted root."""
        anchors = {c.der for c in pem_certificates(self.anchors(trusted, carried))}
        for cert in carried:
            if cert.der == leaf.der or cert.der in anchors:
                continue
            if cert.self_issued:
                raise BadSignature("it carries a root certificate that is not byte for byte a "
                                   "trusted root (%s)" % cert.name("subject"))
            if not self.path_verifies(cert, trusted, carried, when):
                raise BadSignature("it carries a certificate that nothing trusted signed (%s)"
                                   % cert.name("subject"))

    def check_certificates(self, certs, signer, when):
        if not signer.allows_code_signing():
            raise BadSignature("the signer's certificate does not allow code signing")
        if not self.path_verifies(signer, self.ca, certs, when):
            raise BadSignature("the signer's certificate does not lead to a trusted root (%s)"
                               % shown(self.last_refusal))
        if not self.path_allows(signer, certs, self.ca, OID_CODE_SIGNING):
            raise BadSignature("a certificate above the signer's does not allow code signing "
                               "(%s)" % self.blocked_by.name("subject"))
        self.check_covered(certs, signer, self.ca, when)


def judge(path, ca, tsa_ca, folder, carried_roots=False):
    judge = Judge(path, ca, tsa_ca, folder, carried_roots)
    try:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            judge.dir = scratch
            subject = judge.run()
            if os.path.exists(os.path.join(scratch, "unsigned.exe")):
                os.replace(os.path.join(scratch, "unsigned.exe"),
                           os.path.join(folder, "unsigned.exe"))
    except NotAProgram as e:
        verdict = "NOT A WINDOWS PROGRAM: %s" % e
    except Tampered as e:
        verdict = "TAMPERED: %s" % e
        if "digest does not match" not in str(e):
            verdict += " (outside the part the signature's digest covers)"
    except Unreadable as e:
        verdict = "BAD SIGNATURE: the signature cannot be checked (%s)" % e
    except BadSignature as e:
        verdict = "BAD SIGNATURE: %s" % e
    except (OSError, CannotJudge) as e:
        print("CANNOT VERIFY HERE: the signature could not be judged: %s"
              % shown(str(e.strerror if isinstance(e, OSError) and e.strerror else e)))
        return 4
    except Exception:  # noqa: BLE001 - any other surprise is a file we cannot read
        verdict = ("BAD SIGNATURE: the signature cannot be checked (the signature's "
                   "structure is not Authenticode's)")
    else:
        if judge.report:
            print("\n".join(judge.report))
        if subject is None:
            return 3
        with open(os.path.join(folder, "signer"), "w") as f:
            f.write(subject + "\n")
        return 0
    print("\n".join(judge.report + [verdict]))
    return 1


def run_first_difference(args):
    with open(args.a, "rb") as f, open(args.b, "rb") as g:
        print(first_difference(f.read(), g.read()) or "identical")
    return 0


def main(argv):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import cli
    tool = cli.Tool("authenticode.py", "Judges a Windows program's Authenticode signature.")
    c = tool.command("judge", "judges FILE: exit 0 sound, 3 unsigned, 1 refused (the verdict "
                     "last), 4 cannot be judged here",
                     lambda a: judge(a.file, a.ca, a.tsa_ca, a.dir, a.carried_roots))
    c.argument("file", metavar="FILE", help="the program")
    c.argument("ca", metavar="CA", help="PEM roots trusted for the signer")
    c.argument("tsa_ca", metavar="TSA_CA", help="PEM roots trusted for the time-stamping server")
    c.argument("dir", metavar="DIR", help="where unsigned.exe and signer are written")
    c.argument("--carried-roots", action="store_true",
               help="also trust the roots it carries that issued another it carries "
                    "(publishing's check of its own output)")
    c = tool.command("first-difference", "prints where A and B first differ, or identical",
                     run_first_difference)
    c.argument("a", metavar="A", help="a file")
    c.argument("b", metavar="B", help="the file to compare it with")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
