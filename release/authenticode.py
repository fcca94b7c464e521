#!/usr/bin/env python3
"""Judges a signed Windows program's Authenticode signature, the one place
that does, without relying on any osslsigncode version.

It accepts exactly the shape that publish.sh makes and refuses any other
with its reason:
- the certificate table: one record (revision 2.0, PKCS#7 signed data),
  padded with zeros to 8 bytes, nothing after it, and the header checksum
  right for the file. Signing touches nothing else, so the file with the
  table cut off, the padding dropped, the directory entry zeroed and the
  checksum recomputed is the unsigned build, byte for byte;
- one signer, SHA-256 throughout, the signed content's digest equal to the
  file's digest computed here;
- signed attributes: content type, message digest, signing time, and the
  statement type and opus info that signing adds; the signer's signature
  over them checked with openssl;
- certificates: the signer's and those on its path to a trusted root, the
  path checked with openssl at the time a valid timestamp proves (else
  now), the signer's certificate allowed to sign code;
- unsigned attributes: none, or one RFC 3161 token (Microsoft's
  1.3.6.1.4.1.311.3.3.1) that stamps the signer's signature value and
  verifies against the time-stamping roots.
Faults outside the part the digest covers are TAMPERED, faults in the
signature BAD SIGNATURE.

  authenticode.py judge FILE CA TSA_CA DIR [--carried-roots]
      prints the report lines for a person (who signed, when); writes the
      unsigned file to DIR/unsigned.exe and the signer's subject to
      DIR/signer. Exits 0 when the signature is sound; 3 when FILE has no
      signature; 1 when it is refused and 4 when it cannot be judged here,
      its last line then the verdict.
      --carried-roots also trusts the self-signed roots that the signature
      carries: the publisher's check of its own output, where the form is
      the question and whom to trust is the verifier's.
  authenticode.py first-difference A B
      prints where A and B first differ, or "identical"
"""

import base64
import calendar
import datetime
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002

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
OID_EXT_KEY_USAGE = "2.5.29.37"
OID_KEY_USAGE = "2.5.29.15"
OID_CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
DIGEST_NAMES = {"1.3.14.3.2.26": "SHA-1", "1.2.840.113549.2.5": "MD5",
                OID_SHA256: "SHA-256", "2.16.840.1.101.3.4.2.2": "SHA-384",
                "2.16.840.1.101.3.4.2.3": "SHA-512"}
# What the signer's signature value may be: RSA (PKCS #1 v1.5), stated
# plainly or with SHA-256, as signing writes it.
SIGNATURE_ALGORITHMS = {"1.2.840.113549.1.1.1": "RSA", "1.2.840.113549.1.1.11": "RSA with SHA-256"}
SIGNED_ATTRIBUTES = {OID_CONTENT_TYPE, OID_MESSAGE_DIGEST, OID_SIGNING_TIME,
                     OID_STATEMENT_TYPE, OID_OPUS_INFO}


class NotAProgram(Exception):
    pass


class Tampered(Exception):
    """A fault outside the part the signature's digest covers."""


class BadSignature(Exception):
    pass


class Unreadable(BadSignature):
    """DER that is not what a signature holds."""


def shown(text):
    """Text from a file or a certificate, safe on a terminal: anything but
    printable ASCII is escaped."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) for c in text)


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


def whole(data):
    """The one DER element that data is, with nothing after it."""
    element = Der(data, 0)
    if element.end != len(data):
        raise Unreadable("bytes follow a DER structure")
    return element


def algorithm(identifier):
    """The OID of an AlgorithmIdentifier (with absent or NULL parameters)."""
    kids = identifier.parts(0x30, 1, 2)
    if len(kids) == 2 and kids[1].encoded != b"\x05\x00":
        raise Unreadable("an algorithm has parameters that a digest never has")
    return kids[0].oid()


def attributes(element):
    """[(oid, [value elements])] of a SET OF Attribute ([0] or [1] implicit)."""
    out = []
    for attr in element.children():
        oid, values = attr.parts(0x30, 2)
        out.append((oid.oid(), values.parts(0x31, *range(0, 256))))
    return out


def der_time(element):
    """UTCTime or GeneralizedTime as a UTC datetime."""
    text = element.content.decode("ascii", "replace")
    if not text.endswith("Z"):
        raise Unreadable("a time is not in UTC")
    text = text[:-1]
    if element.tag == 0x17:
        text = ("19" if int(text[:2]) >= 50 else "20") + text
    elif element.tag != 0x18:
        raise Unreadable("a time was expected")
    return datetime.datetime.strptime(text.split(".")[0], "%Y%m%d%H%M%S")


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
        if count <= SECURITY_DIRECTORY:
            raise NotAProgram("no certificate-table directory entry")
        self.checksum = opt + 64
        self.security = dirs + 8 * SECURITY_DIRECTORY
        self.cert_offset, self.cert_size = struct.unpack_from("<II", data, self.security)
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
        if self.security <= offset < self.security + 8:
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
    stored = struct.unpack_from("<I", data, layout.checksum)[0]
    if stored != pe_checksum(data, layout.checksum):
        raise Tampered("the header checksum is not the file's checksum")
    return body[:used]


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


# -- Certificates --------------------------------------------------------------

class Certificate:
    def __init__(self, element):
        self.der = element.encoded
        tbs = element.parts(0x30, 3)[0]
        fields = tbs.parts(0x30, *range(6, 11))
        at = 1 if fields[0].tag == 0xA0 else 0  # the optional version
        self.serial, self.issuer = fields[at].encoded, fields[at + 2].encoded
        self.subject = fields[at + 4].encoded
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
        """Subject or issuer as openssl prints it (/CN=.../O=...), escaped."""
        done = openssl("x509", "-inform", "DER", "-noout", "-" + which, "-nameopt", "compat",
                       data=self.der)
        return shown(done.stdout.decode("utf-8", "replace").strip().split("=", 1)[-1])

    def allows_code_signing(self):
        usage = self.extensions.get(OID_EXT_KEY_USAGE)
        if usage is not None and OID_CODE_SIGNING not in [k.oid() for k in usage.children()]:
            return False
        bits = self.extensions.get(OID_KEY_USAGE)
        # digitalSignature is the first bit of the BIT STRING's first byte.
        return bits is None or (len(bits.content) > 1 and bits.content[1] & 0x80 != 0)


def signer_path(certs, signer):
    """The signer's certificate and those above it that the signature
    carries, by issuer name, up to a self-issued root or the first issuer
    it lacks."""
    path, rest = [signer], [c for c in certs if c is not signer]
    while not path[-1].self_issued:
        issuer = next((c for c in rest if c.subject == path[-1].issuer), None)
        if issuer is None:
            break
        path.append(issuer)
        rest.remove(issuer)
    return path, rest


# -- The judge -----------------------------------------------------------------

def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True)


class Judge:
    def __init__(self, path, ca, tsa_ca, folder, carried_roots=False):
        with open(path, "rb") as f:
            self.data = f.read()
        self.ca, self.tsa_ca, self.dir = ca, tsa_ca, folder
        self.carried_roots = carried_roots
        self.report = []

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
        self.file("unsigned.exe", unsign(self.data, layout))
        signed_data, signer = self.structure(record)
        content, stated = self.content(signed_data[2])
        if stated != pe_digest(self.data, layout):
            raise Tampered("the file was changed after it was signed (its digest does not "
                           "match the signature)")
        certs = [Certificate(c) for c in
                 (signed_data[3].children() if signed_data[3].tag == 0xA0 else [])]
        cert = self.signer_certificate(certs, signer[1])
        subject = cert.name("subject")
        self.report.append("Signed by:    %s (issued by %s)" % (subject, cert.name("issuer")))
        attrs = dict(self.signed_attributes(signer[3]))
        if OID_SIGNING_TIME in attrs:
            self.report.append("Signing time: %s (the signer's own clock)"
                               % time_shown(der_time(attrs[OID_SIGNING_TIME][0])))
        self.check_signer_signature(cert, signer, attrs, content)
        stamped = self.timestamp(signer)
        self.check_certificates(certs, cert, stamped)
        return subject

    def structure(self, record):
        """SignedData's fields and its one SignerInfo's, in the form signing
        gives them."""
        oid, explicit = whole(record).parts(0x30, 2)
        if oid.oid() != OID_SIGNED_DATA:
            raise Unreadable("the certificate record does not hold PKCS#7 signed data")
        signed_data = explicit.parts(0xA0, 1)[0].parts(0x30, 5)
        version, digests, _, certs, signers = signed_data
        if version.encoded != b"\x02\x01\x01" or certs.tag != 0xA0:
            raise Unreadable("the signed data is not in the form signing gives it")
        digests = [algorithm(d) for d in digests.parts(0x31, *range(0, 256))]
        if digests != [OID_SHA256]:
            raise BadSignature("it is made with %s, not SHA-256 as releases are"
                               % " and ".join(DIGEST_NAMES.get(d, d) for d in digests))
        if signers.tag != 0x31 or len(signers.children()) != 1:
            raise BadSignature("it has %d signers, not one" % len(signers.children()))
        signer = signers.child(0).parts(0x30, 6, 7)
        if signer[0].encoded != b"\x02\x01\x01" or signer[3].tag != 0xA0 or \
                signer[5].tag != 0x04 or (len(signer) == 7 and signer[6].tag != 0xA1):
            raise Unreadable("the signer is not in the form signing gives it")
        used = algorithm(signer[2])
        if used != OID_SHA256:
            raise BadSignature("it is made with %s, not SHA-256 as releases are"
                               % DIGEST_NAMES.get(used, used))
        used = algorithm(signer[4])
        if used not in SIGNATURE_ALGORITHMS:
            raise BadSignature("its signature algorithm is %s, not RSA as releases' is"
                               % SIGNATURE_ALGORITHMS.get(used, shown(used)))
        return signed_data, signer

    def content(self, info):
        """The signed content's bytes and the file digest it states."""
        oid, explicit = info.parts(0x30, 2)
        if oid.oid() != OID_SPC_INDIRECT_DATA:
            raise Unreadable("the signed content is not a program's digest")
        indirect = explicit.parts(0xA0, 1)[0]
        kind, digest_info = indirect.parts(0x30, 2)
        if kind.parts(0x30, 1, 2)[0].oid() != OID_SPC_PE_IMAGE_DATA:
            raise Unreadable("the signed content is not a program's digest")
        used, stated = digest_info.parts(0x30, 2)
        used = algorithm(used)
        if used != OID_SHA256:
            raise BadSignature("its file digest is %s, not SHA-256 as releases have"
                               % DIGEST_NAMES.get(used, used))
        if stated.tag != 0x04:
            raise Unreadable("the signed content is not a program's digest")
        return indirect.content, stated.content

    @staticmethod
    def signer_certificate(certs, signer_id):
        """The certificate whose issuer and serial number the signer names."""
        issuer, serial = signer_id.parts(0x30, 2)
        for cert in certs:
            if cert.serial == serial.encoded and cert.issuer == issuer.encoded:
                return cert
        raise BadSignature("the signature does not carry its signer's certificate")

    @staticmethod
    def signed_attributes(element):
        attrs = attributes(element)
        oids = [oid for oid, _ in attrs]
        for oid, values in attrs:
            if oid not in SIGNED_ATTRIBUTES:
                raise BadSignature("its signed attributes hold one of a type that signing "
                                   "does not add (%s)" % shown(oid))
            if oids.count(oid) != 1 or len(values) != 1:
                raise BadSignature("its signed attributes hold %s more than once" % oid)
        for oid in (OID_CONTENT_TYPE, OID_MESSAGE_DIGEST):
            if oid not in oids:
                raise BadSignature("its signed attributes lack %s" % oid)
        return attrs

    def check_signer_signature(self, cert, signer, attrs, content):
        """The signer's signature over its attributes, which must name the
        content's type and hold its digest."""
        key = self.file("signer-key.pem", openssl("x509", "-inform", "DER", "-noout", "-pubkey",
                                                  data=cert.der).stdout)
        value = self.file("signature.bin", signer[5].content)
        as_set = b"\x31" + signer[3].encoded[1:]
        if openssl("dgst", "-sha256", "-verify", key, "-signature", value,
                   data=as_set).returncode != 0:
            raise BadSignature("the signature does not verify against its signer's key")
        if attrs[OID_CONTENT_TYPE][0].oid() != OID_SPC_INDIRECT_DATA:
            raise BadSignature("its signed attributes name another content type")
        message_digest = attrs[OID_MESSAGE_DIGEST][0]
        if message_digest.tag != 0x04 or message_digest.content != hashlib.sha256(
                content).digest():
            raise BadSignature("its signed attributes do not hold the digest of the signed "
                               "content")

    def timestamp(self, signer):
        """The time a valid RFC 3161 token proves, or None without a token."""
        unsigned = attributes(signer[6]) if len(signer) == 7 else []
        if not unsigned:
            self.report.append("Timestamp:    none: the signature is valid only until the "
                               "certificate expires")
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
        if len(tokens) != 1:
            raise BadSignature("it holds %d timestamps, not one" % len(tokens))
        token = self.file("token.der", tokens[0].encoded)
        when = self.token_time(tokens[0])
        anchors = self.anchors(self.tsa_ca, self.token_certificates(tokens[0]))
        # The token's message imprint must be the digest of this signer's
        # signature value, and the token's signer must lead to a trusted root.
        verified = openssl("ts", "-verify", "-token_in", "-in", token,
                           "-data", os.path.join(self.dir, "signature.bin"),
                           "-CAfile", anchors).returncode == 0
        stamp = "time-stamping server" + ("" if verified else "; it does not verify")
        self.report.append("Timestamp:    %s (%s)" % (time_shown(when), stamp))
        if not verified:
            raise BadSignature("the timestamp does not verify (is its root in --tsa-ca?)")
        return when

    @staticmethod
    def token_info(token):
        oid, explicit = token.parts(0x30, 2)
        if oid.oid() != OID_SIGNED_DATA:
            raise Unreadable("the timestamp is not PKCS#7 signed data")
        return explicit.parts(0xA0, 1)[0].parts(0x30, 4, 5, 6)

    def token_time(self, token):
        content = self.token_info(token)[2]
        tst = whole(content.child(1, 0xA0).child(0, 0x04).content)
        return der_time(tst.child(4, 0x18))

    def token_certificates(self, token):
        fields = self.token_info(token)
        return [Certificate(c) for f in fields[3:] if f.tag == 0xA0 for c in f.children()]

    def anchors(self, trusted, carried):
        """The trusted roots, and with --carried-roots the self-signed
        certificates the signature brings."""
        if not self.carried_roots:
            return trusted
        with open(trusted) as f:
            text = f.read()
        return self.file("anchors-%d.pem" % len(os.listdir(self.dir)),
                         text + "".join(c.pem() for c in carried if c.self_issued))

    def check_certificates(self, certs, signer, when):
        path, foreign = signer_path(certs, signer)
        if foreign:
            raise BadSignature("it carries a certificate that is not on its signer's path to "
                               "a root (%s)" % foreign[0].name("subject"))
        if not signer.allows_code_signing():
            raise BadSignature("the signer's certificate does not allow code signing")
        self.file("signer.pem", signer.pem())
        self.file("chain.pem", "".join(c.pem() for c in path[1:]))
        args = ["verify", "-CAfile", self.anchors(self.ca, path)]
        if len(path) > 1:
            args += ["-untrusted", os.path.join(self.dir, "chain.pem")]
        if when is not None:
            # A valid timestamp proves the signature was made at that time.
            args += ["-attime", str(calendar.timegm(when.timetuple()))]
        done = openssl(*args, os.path.join(self.dir, "signer.pem"))
        if done.returncode != 0:
            why = next((line.split("lookup: ", 1)[1] for line in
                        done.stdout.decode(errors="replace").splitlines() +
                        done.stderr.decode(errors="replace").splitlines()
                        if " depth lookup: " in line), "openssl refused it")
            raise BadSignature("the signer's certificate does not lead to a trusted root (%s)"
                               % shown(why))


def judge(argv):
    path, ca, tsa_ca, folder = argv[:4]
    judge = Judge(path, ca, tsa_ca, folder, carried_roots="--carried-roots" in argv[4:])
    try:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            judge.dir = scratch
            subject = judge.run()
            for name in ("unsigned.exe",):
                if os.path.exists(os.path.join(scratch, name)):
                    os.replace(os.path.join(scratch, name), os.path.join(folder, name))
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
    except OSError as e:
        # This machine's fault (openssl missing, say), not the file's.
        print("CANNOT VERIFY HERE: the signature could not be judged: %s" % shown(str(e)))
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


def main(argv):
    if len(argv) in (6, 7) and argv[1] == "judge" and argv[6:] in ([], ["--carried-roots"]):
        return judge(argv[2:])
    if len(argv) == 4 and argv[1] == "first-difference":
        with open(argv[2], "rb") as f, open(argv[3], "rb") as g:
            print(first_difference(f.read(), g.read()) or "identical")
        return 0
    print(__doc__.split("\n\n")[-1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
