"""Certificates, taken whole, and the names in them."""

import base64
import re

from .algorithms import CURVES, KEY_TYPES, RSA
from .der import der_time, whole
from .engine import placed
from .names import same_name, string_value
from .oids import (OID_ANY_USAGE, OID_AUTHORITY_KEY_ID, OID_CODE_SIGNING, OID_EXT_KEY_USAGE,
                   OID_KEY_USAGE, OID_SUBJECT_KEY_ID, OID_TIME_STAMPING)
from ..common.text import shown
from ..common.verdicts import BadSignature, Unreadable
from .x509 import CERTIFICATE, TBS_CERTIFICATE

NAME_KEYS = {"2.5.4.3": "CN", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST", "2.5.4.10": "O",
             "2.5.4.11": "OU", "2.5.4.5": "serialNumber", "2.5.4.9": "street", "2.5.4.4": "SN",
             "2.5.4.42": "GN", "2.5.4.12": "title", "2.5.4.97": "organizationIdentifier",
             "2.5.4.15": "businessCategory", "1.2.840.113549.1.9.1": "emailAddress",
             "0.9.2342.19200300.100.1.25": "DC", "0.9.2342.19200300.100.1.1": "UID",
             "1.3.6.1.4.1.311.60.2.1.3": "jurisdictionC"}


# A certificate's name is shown whole up to this many of its characters:
# it is what a signature vouches for, but a verdict line stays readable.
MOST_SHOWN = 200


def name_value_pieces(text):
    """A name's value, a piece for each character, with the characters
    that separate a name's parts escaped too, so that two different names
    never print the same."""
    return ["\\x%02x" % ord(c) if c in "\\/=+" else shown(c) for c in text]


def name_text(element, most=None):
    """A Name as /CN=.../O=..., each value decoded by its type and escaped;
    given most, only its first most characters, with "…" where it was cut
    (never inside an escape)."""
    pieces = []
    for rdn in element.parts(0x30, *range(0, 64)):
        pieces.append("/")
        for i, atv in enumerate(rdn.parts(0x31, *range(1, 16))):
            oid, value = atv.parts(0x30, 2)
            pieces += (["+"] if i else []) + list(NAME_KEYS.get(oid.oid(), oid.oid())) + ["="]
            pieces += name_value_pieces(string_value(value))
    # An empty subject would leave "signed by" naming no one.
    if not pieces:
        return "(an empty name)"
    if most is not None and len(pieces) > most:
        return "".join(pieces[:most]) + "\u2026"
    return "".join(pieces)


class Certificate:
    """A certificate taken whole: its bytes are covered by its issuer's
    signature, so only the fields the checks need are read from it."""

    def __init__(self, element):
        self.der = element.encoded
        element.parts(0x30, 3)
        # Its fields by the table a certificate on a path is read with
        # (x509.py), placed only: nothing of it is judged here.
        outer = placed(CERTIFICATE, element)
        tbs = outer["tbsCertificate"]
        tbs.parts(0x30, *range(6, 11))
        fields = placed(TBS_CERTIFICATE, tbs)
        signed_with, value = outer["signatureAlgorithm"], outer["signatureValue"]
        # What the issuer's signature covers and is, for linking a path by
        # signature; the algorithm is named twice, and both must agree.
        self.tbs = tbs.encoded
        self.signature_algorithm = signed_with.parts(0x30, 1, 2)[0].oid()
        self.algorithms_agree = fields["signature"].encoded == signed_with.encoded
        if value.tag != 0x03 or value.content[:1] != b"\x00":
            raise Unreadable("a certificate's signature is not a whole-byte BIT STRING")
        self.signature = value.content[1:]
        self.public_key = fields["subjectPublicKeyInfo"]
        self.serial_element = fields["serialNumber"]
        self.serial, self.issuer = fields["serialNumber"].encoded, fields["issuer"].encoded
        self.subject = fields["subject"].encoded
        self.issuer_name, self.subject_name = fields["issuer"], fields["subject"]
        not_before, not_after = fields["validity"].parts(0x30, 2)
        self.not_before, self.not_after = der_time(not_before), der_time(not_after)
        version = fields.get("version")
        self.version = version.child(0, 0x02).integer() if version is not None else 0
        # Each extension as written, (OID, its Extension element), for the
        # rules a certificate on a path is held to (x509.py); and by OID the
        # first of each whose value is one DER element, as the checks read
        # it. A value that is not is left out here, never guessed at: a
        # certificate off the paths is not the worse for it, and one on a
        # path is refused for it.
        self.extension_list, self.extensions = [], {}
        if "extensions" in fields:
            for ext in fields["extensions"].child(0, 0x30).children():
                kids = ext.parts(0x30, 2, 3)
                oid = kids[0].oid()
                self.extension_list.append((oid, ext))
                if kids[-1].tag == 0x04 and oid not in self.extensions:
                    try:
                        self.extensions[oid] = whole(kids[-1].content)
                    except Unreadable:
                        pass

    @property
    def self_issued(self):
        """Whether its subject and issuer are one name, as RFC 5280 7.1
        compares names."""
        return self.subject == self.issuer or same_name(self.subject_name, self.issuer_name)

    def issued_by(self, other):
        """Whether this certificate names other's subject as its issuer
        (RFC 5280 7.1: strings of other types, case and spaces aside)."""
        return self.issuer == other.subject or same_name(self.issuer_name, other.subject_name)

    def pem(self):
        return pem("CERTIFICATE", self.der)

    def key_pem(self):
        return pem("PUBLIC KEY", self.public_key.encoded)

    def key(self):
        """(RSA, its modulus's bits), (EC, its curve's name) or (None, the
        key's algorithm), read from the subject's public key."""
        identifier, bits = self.public_key.parts(0x30, 2)
        kids = identifier.parts(0x30, 1, 2)
        kind = KEY_TYPES.get(kids[0].oid())
        if bits.tag != 0x03 or bits.content[:1] != b"\x00":
            raise Unreadable("a certificate's public key is not a whole-byte BIT STRING")
        if kind == RSA:
            modulus = whole(bits.content[1:]).parts(0x30, 2)[0].integer()
            return kind, modulus.bit_length()
        if kind is not None and len(kids) == 2 and kids[1].tag == 0x06:
            curve = kids[1].oid()
            return kind, CURVES.get(curve, shown(curve))
        return None, shown(kids[0].oid())

    def name(self, which):
        """Subject or issuer as /CN=.../O=..., escaped and cut."""
        return name_text(self.subject_name if which == "subject" else self.issuer_name,
                         MOST_SHOWN)

    def key_id(self):
        ski = self.extensions.get(OID_SUBJECT_KEY_ID)
        return ski.content if ski is not None and ski.tag == 0x04 else None

    def issuer_key_id(self):
        """The key identifier this certificate says its issuer has: a hint
        for ordering candidates, never proof of which one signed it."""
        aki = self.extensions.get(OID_AUTHORITY_KEY_ID)
        if aki is None or aki.tag != 0x30:
            return None
        return next((k.content for k in aki.children() if k.tag == 0x80), None)

    def usages(self):
        stated = self.extensions.get(OID_EXT_KEY_USAGE)
        return None if stated is None else {k.oid() for k in stated.children()}

    def allows(self, usage):
        """Whether a CA's extended key usage, where it states one, lets the
        certificates under it be used for usage."""
        usages = self.usages()
        return usages is None or bool({usage, OID_ANY_USAGE} & usages)

    def allows_time_stamping(self):
        """Whether this is a time-stamping server's certificate as RFC 3161
        2.3 has it: an extended key usage of time stamping alone, and a key
        usage, where it states one, of signatures only. 2.3 also asks the CA
        to mark the extended key usage critical; it is read here either
        way, so the mark adds nothing (and Microsoft's service's
        certificates before 2018 lack it)."""
        if self.usages() != {OID_TIME_STAMPING}:
            return False
        bits = self.extensions.get(OID_KEY_USAGE)
        if bits is None:
            return True
        # digitalSignature and nonRepudiation are the first two bits.
        used = bits.content[1:]
        return bool(used) and used[0] & 0xC0 != 0 and used[0] & 0x3F == 0 and not any(used[1:])

    def allows_code_signing(self):
        usages = self.usages()
        if usages is not None and OID_CODE_SIGNING not in usages:
            return False
        bits = self.extensions.get(OID_KEY_USAGE)
        # digitalSignature is the first bit of the BIT STRING's first byte.
        return bits is None or (len(bits.content) > 1 and bits.content[1] & 0x80 != 0)


def pem(label, data):
    text = base64.b64encode(data).decode()
    body = "\n".join(text[i:i + 64] for i in range(0, len(text), 64))
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, body, label)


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




def holder(element):
    """What an attribute certificate (RFC 5755 4.1, under the v1 tag [1]
    or the v2 tag [2], read as SIGNED{info}) says it belongs to, from its
    holder (4.2.2): ("digest", OID, digest) for an objectDigestInfo of a
    certificate, ("issuerSerial", [GeneralName elements], serial's DER)
    for a baseCertificateID; nothing else of it is read."""
    info = element.parts(element.tag, 3)[0]
    kids = info.parts(0x30, *range(6, 10))
    at = 1 if kids[0].tag == 0x02 else 0  # the version, absent in a v1 one
    held = []
    for part in kids[at].parts(0x30, 1, 2, 3):
        if part.tag == 0xA2:
            kind, *rest = part.children()
            if kind.tag != 0x0A or kind.content != b"\x01" or len(rest) != 2:
                continue  # a digest of a public key or another object: no certificate
            algorithm, digest = rest
            if digest.tag != 0x03 or digest.content[:1] != b"\x00":
                raise Unreadable("an attribute certificate's holder digest is not a whole-byte "
                                 "BIT STRING")
            held.append(("digest", algorithm.parts(0x30, 1, 2)[0].oid(), digest.content[1:]))
        elif part.tag == 0xA0:
            names, serial = part.parts(0xA0, 2, 3)[:2]
            held.append(("issuerSerial", names.parts(0x30, *range(1, 16)), serial.encoded))
    return held
