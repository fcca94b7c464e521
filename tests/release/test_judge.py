"""release/lib/signature/authenticode.py's judge on its own, with no rebuild: every byte of
a signed file's certificate table must be covered by a signature that
verified, or be a certificate on a path that verified. Each hostile file is
made from a genuine signature made by each osslsigncode a user may have, by
editing it, by adding a time-stamp token built here (signed with the test
time-stamping key, so only what the edit broke is wrong) or by signing
with certificates made for the case; genuine variants verify."""

import concurrent.futures
import datetime
import hashlib
import os
import resource
import shutil
import struct
import subprocess
import tempfile
import unittest

import release_fixture as fx
from release_fixture import last_line, read
from release_fixture.signed_files import (attribute, changed, der, form_cases, has_lines,
                                         inputs_by_version, replaced_attribute, rewritten,
                                         signature_parts, signature_value, signed_attributes,
                                         stamped_with, with_signed_attributes)

from lib.common import verdicts
from lib.signature import certificates, engine, keys, names, pe, profile
from lib.signature import der as asn1

JUDGE = fx.lib_tool("signature/authenticode.py")
SCRATCH = None
OID = asn1.enc_oid
NULL = b"\x05\x00"
DIGEST_OIDS = {"sha256": "2.16.840.1.101.3.4.2.1", "sha384": "2.16.840.1.101.3.4.2.2",
               "sha512": "2.16.840.1.101.3.4.2.3", "sha1": "1.3.14.3.2.26",
               "md5": "1.2.840.113549.2.5"}
RSA = "1.2.840.113549.1.1.1"
SHA256_WITH_RSA = "1.2.840.113549.1.1.11"
SHA512_WITH_RSA = "1.2.840.113549.1.1.13"
ECDSA_WITH_SHA256 = "1.2.840.10045.4.3.2"
ALGORITHM_PROTECTION = "1.2.840.113549.1.9.52"
UNKNOWN = "1.3.6.1.4.1.99999.9.9"
OUTSIDE = " (outside the part the signature's digest covers)"
BAD = "BAD SIGNATURE: "
UNCOVERED = BAD + "its signature holds bytes that no check covers"
ALGORITHM_NOT_BOUND = BAD + "the time-stamping server's certificate (/CN=Velmor Test Time " \
                            "Stamps/O=Velmor Tests) is used with "
TWO_DIGEST_FORMS = BAD + "its timestamp names its digest algorithm otherwise than its signer " \
                         "does (token.digestAlgorithms)"
NOT_DER_TIME = BAD + "its signature's token.tstInfo.genTime is not a time in its DER form"
CHANGED = "TAMPERED: the file was changed after it was signed (its digest does not match the " \
          "signature)"


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="judge-test-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def algorithm(name, null=True):
    return der(0x30, OID(DIGEST_OIDS[name]) + (NULL if null else b""))


def utc(when):
    return der(0x17, when.strftime("%y%m%d%H%M%SZ").encode())


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)


class ExponentOne:
    """An RSA public key with e = 1, a modulus of 2048 random bits: its
    "signature" of anything is the padded digest itself (RFC 8017 9.2),
    made with no private key at all."""

    def __init__(self):
        n = int.from_bytes(os.urandom(256), "big") | 1 << 2047 | 1
        self.spki = der(0x30, der(0x30, OID(RSA) + NULL) + der(0x03, b"\x00" + der(
            0x30, asn1.enc_int(n) + asn1.enc_int(1))))

    @staticmethod
    def sign(data, digest):
        info = der(0x30, algorithm(digest) + der(0x04, hashlib.new(digest, data).digest()))
        return b"\x00\x01" + b"\xff" * (256 - 3 - len(info)) + b"\x00" + info


class PublicKey:
    """A subjectPublicKeyInfo as written here, for a certificate."""

    def __init__(self, spki):
        self.spki = spki


def spki_of(key, *options):
    return subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER",
                           *options], capture_output=True, check=True).stdout


def key_id(spki):
    return hashlib.sha1(asn1.whole(spki).child(1).content[1:]).digest()


def rsa_sign(key, data, digest="sha256"):
    if isinstance(key, ExponentOne):
        return key.sign(data, digest)
    return subprocess.run(["openssl", "dgst", "-" + digest, "-sign", key], input=data,
                          capture_output=True, check=True).stdout


def cert_der(pem):
    return subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"],
                          capture_output=True, check=True).stdout


def parsed(der_bytes):
    return certificates.Certificate(asn1.whole(der_bytes))


def name(*parts):
    """A Name of (OID, tag, raw value bytes) parts, one to an RDN."""
    return der(0x30, b"".join(der(0x31, der(0x30, OID(oid) + der(tag, value)))
                              for oid, tag, value in parts))


def extension(oid, value, critical=False):
    return der(0x30, OID(oid) + (b"\x01\x01\xff" if critical else b"") + der(0x04, value))


CODE_SIGNING_EXTENSIONS = [
    extension("2.5.29.19", der(0x30, b""), critical=True),
    extension("2.5.29.15", b"\x03\x02\x07\x80", critical=True),
    extension("2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.3")))]


def certificate(subject, key, issuer_name, issuer_key, extensions, days=(-1, 30),
                named=SHA256_WITH_RSA, serial=None, ids=("2.5.29.14", "2.5.29.35"),
                serial_der=None, unique_id=b""):
    """A certificate written here, for fields that openssl's tools do not
    write (a BMPString name, an extension of any size, named as the
    signature's algorithm inside what is signed, a key that is no key); key
    is a key file, an ExponentOne or a PublicKey, issuer_key a key file or
    an ExponentOne. The key identifiers ids names are added where
    extensions hold none, each the SHA-1 of its key (RFC 5280 4.2.1.2), as
    openssl writes them; serial is random unless given (serial_der: its
    encoding as given); unique_id is written after the key."""
    spki = key.spki if isinstance(key, (ExponentOne, PublicKey)) else spki_of(key)
    issuer_spki = issuer_key.spki if isinstance(issuer_key, ExponentOne) else \
        spki if issuer_key == key else spki_of(issuer_key)
    held = {asn1.Der(e, 0).child(0).oid() for e in extensions}
    extensions = list(extensions) + [extension(oid, value) for oid, value in [
        ("2.5.29.14", der(0x04, key_id(spki))),
        ("2.5.29.35", der(0x30, der(0x80, key_id(issuer_spki))))]
        if oid not in held and oid in ids]
    start = now() + datetime.timedelta(days=days[0])
    tbs = der(0x30, der(0xA0, asn1.enc_int(2)) +
              (serial_der or asn1.enc_int(int.from_bytes(os.urandom(8), "big")
                                          if serial is None else serial)) +
              der(0x30, OID(named) + NULL) + issuer_name +
              der(0x30, utc(start) + utc(now() + datetime.timedelta(days=days[1]))) + subject +
              spki + unique_id + der(0xA3, der(0x30, b"".join(extensions))))
    return der(0x30, tbs + der(0x30, OID(SHA256_WITH_RSA) + NULL) +
               der(0x03, b"\x00" + rsa_sign(issuer_key, tbs)))


class Tsa:
    """A time-stamping key and its certificate, with the chain a token
    carries."""

    def __init__(self, key, cert_pem, chain=()):
        self.key, self.pem = key, cert_pem
        self.der = cert_der(cert_pem)
        self.chain = [cert_der(p) for p in chain]


def token(value, tsa, when, imprint="sha256", certs=None, extra_attributes=(), signers=1,
          crls=b"", unsigned=b"", version=3, ess=None, digested=None,
          content_type="1.2.840.113549.1.9.16.1.4", corrupt=False, null=True,
          signature_algorithm=None, by_key=False, gen_time=None, after=b"", signer_version=None,
          ess_id=None, digest="sha256", ess_more=b"", gen_tag=0x18):
    """An RFC 3161 token for a signature value, as a server writes one;
    ess, digested and content_type give its signed attributes other values,
    corrupt spoils its signature. null False writes digests' parameters
    absent; signature_algorithm replaces RSA's identifier; by_key names the
    signer by key identifier; gen_time replaces the time's text; after is
    TSTInfo's fields after genTime (accuracy, ordering, nonce, tsa,
    extensions), gen_tag its time's type; ess_id is the fields of the
    ESSCertIDv2 that names the server, ess_more further ESSCertIDv2s after
    it; digest is the one the server signs with (the key makes the signature as
    its type does)."""
    tst = der(0x30, asn1.enc_int(1) + OID("1.3.6.1.4.1.99999.1") +
              der(0x30, algorithm(imprint, null) +
                  der(0x04, hashlib.new(imprint, value).digest())) +
              asn1.enc_int(int.from_bytes(os.urandom(8), "big")) +
              der(gen_tag, gen_time or when.strftime("%Y%m%d%H%M%SZ").encode()) + after)
    attrs = (attribute(OID("1.2.840.113549.1.9.3"), OID(content_type)) +
             attribute(OID("1.2.840.113549.1.9.4"), der(0x04, hashlib.new(
                 digest, tst if digested is None else digested).digest())) +
             attribute(OID("1.2.840.113549.1.9.16.2.47"), der(0x30, der(0x30, der(
                 0x30, ess_id or der(0x04, hashlib.sha256(ess or tsa.der).digest())) +
                 ess_more))) +
             b"".join(extra_attributes))
    cert = parsed(tsa.der)
    signature = bytearray(rsa_sign(tsa.key, der(0x31, attrs), digest))
    signature[-1] ^= 1 if corrupt else 0
    sid = der(0x80, cert.key_id()) if by_key else der(0x30, cert.issuer + cert.serial)
    signer = der(0x30, asn1.enc_int(signer_version or (3 if by_key else 1)) + sid +
                 algorithm(digest, null) + der(0xA0, attrs) +
                 (signature_algorithm or der(0x30, OID(RSA) + NULL)) +
                 der(0x04, bytes(signature)) + unsigned)
    certs = [tsa.der] + tsa.chain if certs is None else certs
    signed = der(0x30, asn1.enc_int(version) + der(0x31, algorithm(digest, null)) +
                 der(0x30, OID("1.2.840.113549.1.9.16.1.4") + der(0xA0, der(0x04, tst))) +
                 (der(0xA0, b"".join(certs)) if certs is not False else b"") + crls +
                 der(0x31, signer * signers))
    return der(0x30, OID("1.2.840.113549.1.7.2") + der(0xA0, signed))


def the_token(data):
    """The token of a timestamped file, as its fields' bytes."""
    unsigned = asn1.Der(signature_parts(data)[1][6], 0)
    tok = unsigned.child(0).child(1).child(0)
    return [f.encoded for f in tok.child(1).child(0).children()]


def with_token_fields(data, edit):
    """data with its token's SignedData fields changed by edit(list)."""
    fields = the_token(data)
    edit(fields)
    tok = der(0x30, OID("1.2.840.113549.1.7.2") + der(0xA0, der(0x30, b"".join(fields))))
    return stamped_with(data, tok)


def token_signer_edit(edit):
    def fields_edit(fields):
        signer = [f.encoded for f in asn1.Der(fields[-1], 0).child(0).children()]
        edit(signer)
        fields[-1] = der(0x31, der(0x30, b"".join(signer)))
    return fields_edit


def outer_edit(edit):
    """An edit of the outer SignerInfo's encoded fields."""
    def fields_edit(fields, signer):
        edit(signer)
    return fields_edit


def carried_first(data, cert):
    """data with cert carried before the certificates it carries."""
    return rewritten(data, lambda fields, s: fields.__setitem__(3, der(
        0xA0, cert + asn1.Der(fields[3], 0).content)))


def replace_certificate(old, new):
    def edit(fields):
        certs = [c.encoded for c in asn1.Der(fields[3], 0).children()]
        fields[3] = der(0xA0, b"".join(new if c == old else c for c in certs))
    return edit


def signer_field(index, value):
    """An edit of the token signer's field at index, made without its key."""
    return token_signer_edit(lambda s: s.__setitem__(index, value))


def accuracy(seconds):
    return der(0x30, asn1.enc_int(seconds))


def ordering(value):
    return der(0x01, b"\xff" if value else b"\x00")


def permit(*bases):
    """A nameConstraints value permitting the subtrees of bases only."""
    return der(0x30, der(0xA0, b"".join(der(0x30, base) for base in bases)))


def exclude(*bases):
    return der(0x30, der(0xA1, b"".join(der(0x30, base) for base in bases)))


def tsa_named(name_der):
    return der(0xA0, der(0xA4, name_der))


def tst_extension(critical):
    return der(0xA1, der(0x30, OID(UNKNOWN) + (b"\x01\x01\xff" if critical else b"") +
                     der(0x04, b"x")))


def recased(name_der):
    """The same name in upper case, as UTF8Strings, with spaces doubled:
    RFC 5280 7.1 compares it equal."""
    rdns = []
    for rdn in asn1.whole(name_der).children():
        oid, value = rdn.child(0).children()
        text = value.content.upper().replace(b" ", b"  ")
        rdns.append(der(0x31, der(0x30, oid.encoded + der(0x0C, b" " + text))))
    return der(0x30, b"".join(rdns))


def algorithm_protection(signature_algorithm):
    return attribute(OID(ALGORITHM_PROTECTION), der(0x30, algorithm("sha256") + der(
        0xA1, asn1.Der(signature_algorithm, 0).content)))


RSA_NULL = der(0x30, OID(RSA) + NULL)
OTHER_PROGRAM, OTHER_URL = "Other Program", "https://other.example/"
OBSOLETE = "<<<Obsolete>>>".encode("utf-16-be")


def with_image_data(data, value, key):
    """data with its SpcPeImageData's value replaced, the message digest
    made right and the attributes signed again with key."""
    def edit(fields, signer):
        content_type, wrapped = asn1.Der(fields[2], 0).children()
        indirect = wrapped.child(0)
        image, digest = indirect.children()
        image_type = image.child(0)
        content = der(0x30, image_type.encoded + value) + digest.encoded
        fields[2] = der(0x30, content_type.encoded + der(0xA0, der(0x30, content)))
        replaced_attribute(signer, "1.2.840.113549.1.9.4", der(0x04, hashlib.sha256(
            content).digest()))
    return rewritten(data, edit, key)


# SpcSerializedObject: its class, and SHA-256 page hashes (of zeros).
PAGE_HASHES = der(0xA1, der(0x04, bytes.fromhex("a6b586d5b4a12466ae05a217da8e60d6")) + der(
    0x04, der(0x31, der(0x30, OID("1.3.6.1.4.1.311.2.3.2") + der(0x31, der(0x04, bytes(36)))))))


def image_data(flags, link):
    return der(0x30, flags + der(0xA0, link))
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
SMIME_CAPABILITIES = "1.2.840.113549.1.9.15"
SIG_POLICY_ID = "1.2.840.113549.1.9.16.2.15"
SIGNER_ATTRIBUTES = "1.2.840.113549.1.9.16.2.18"
UNTRUSTED = "UNTRUSTED SIGNATURE: the signature verifies, but "
# A path's own faults, in the judge's words.
NO_POLICY = ("no certificate policy holds along it, where a CA on it requires one (RFC 5280 "
             "6.1.3(d), 6.1.5(g))")


def gentime(when):
    return der(0x18, when.strftime("%Y%m%d%H%M%SZ").encode())


def attribute_certificate(holder, tag=0xA1, padding=0):
    """An attribute certificate as time-stamping servers' hardware carries
    one: RFC 5755's v2 form (under the v1 tag [1] as Microsoft's service
    writes it, or [2]), its holder given, its signature 256 bytes that
    verify under no key anyone has; padding bytes more in an attribute."""
    info = der(0x30, asn1.enc_int(1) + holder +
               der(0xA0, der(0x30, der(0xA4, name(("2.5.4.3", 0x0C, b"Velmor Test HSM"))))) +
               der(0x30, OID(SHA256_WITH_RSA) + NULL) + asn1.enc_int(7) +
               der(0x30, gentime(now()) + gentime(now() + datetime.timedelta(days=9))) +
               der(0x30, attribute(OID(UNKNOWN), der(0x04, bytes(padding)))))
    return der(tag, info + der(0x30, OID(SHA256_WITH_RSA) + NULL) +
               der(0x03, b"\x00" + os.urandom(256)))


def holder_digest(cert, digest="sha1"):
    """A holder naming a certificate by a digest of its DER (objectDigestInfo,
    publicKeyCert)."""
    return der(0x30, der(0xA2, b"\x0a\x01\x01" + algorithm(digest) + der(
        0x03, b"\x00" + hashlib.new(digest, cert).digest())))


def holder_issuer_serial(cert):
    """A holder naming a certificate by its issuer and serial number
    (baseCertificateID)."""
    c = parsed(cert)
    return der(0x30, der(0xA0, der(0x30, der(0xA4, c.issuer)) + c.serial))


def with_signed_attribute(oid, value):
    """An edit of our signer adding a signed attribute (sign it again with
    rewritten's key for a genuine one)."""
    def edit(fields, signer):
        with_signed_attributes(signer, [a.encoded for a in signed_attributes(signer)] +
                               [attribute(OID(oid), value)])
    return edit


class Names(unittest.TestCase):
    """Each string type is shown as what it says; two different names
    never print the same."""

    def test_each_string_type_is_decoded_as_its_type(self):
        cn = "2.5.4.3"
        cases = [
            ("UTF8String", 0x0C, "Zoë".encode(), "/CN=Zo\\xeb"),
            ("PrintableString", 0x13, b"Velmor Tests", "/CN=Velmor Tests"),
            ("IA5String", 0x16, b"a@b.example", "/CN=a@b.example"),
            ("TeletexString", 0x14, b"caf\xe9", "/CN=caf\\xe9"),
            ("BMPString spelling ASCII bytes", 0x1E, b"Velmor Tests",
             "/CN=\\u5665\\u6c6d\\u6f72\\u2054\\u6573\\u7473"),
            ("BMPString", 0x1E, "Velmor".encode("utf-16-be"), "/CN=Velmor"),
            ("UniversalString", 0x1C, "V\U0001F600".encode("utf-32-be"), "/CN=V\\U0001f600"),
            ("VisibleString", 0x1A, b"V~", "/CN=V~"),
            ("NumericString", 0x12, b"12 34", "/CN=12 34"),
            ("separators", 0x0C, b"a/O=b+c\\", "/CN=a\\x2fO\\x3db\\x2bc\\x5c"),
            ("control and bidi", 0x0C, "a\x1b[2K\u202eb".encode(), "/CN=a\\x1b[2K\\u202eb"),
        ]
        for label, tag, raw, text in cases:
            with self.subTest(label):
                self.assertEqual(certificates.name_text(asn1.whole(name((cn, tag, raw)))),
                                 text)
        self.assertEqual(certificates.name_text(asn1.whole(name(
            ("2.5.4.10", 0x13, b"O"), ("1.2.3.4", 0x0C, b"x")))), "/O=O/1.2.3.4=x")

    def test_a_string_not_of_its_type_is_refused(self):
        for label, tag, raw in [("odd BMPString", 0x1E, b"abc"), ("bad UTF-8", 0x0C, b"\xff"),
                                ("PrintableString with @", 0x13, b"a@b"),
                                ("surrogate in BMPString", 0x1E, b"\xd8\x00"),
                                ("unknown type", 0x1B, b"x")]:
            with self.subTest(label), self.assertRaises(verdicts.Unreadable):
                certificates.name_text(asn1.whole(name(("2.5.4.3", tag, raw))))

    def test_different_names_print_differently(self):
        names = [name(("2.5.4.3", 0x0C, b"a/O=b")),
                 name(("2.5.4.3", 0x0C, b"a"), ("2.5.4.10", 0x0C, b"b")),
                 name(("2.5.4.3", 0x0C, b"a\\x2fO=b")), name(("2.5.4.3", 0x0C, b"a\x00")),
                 name(("2.5.4.3", 0x0C, b"(an empty name)")), name()]
        shown = [certificates.name_text(asn1.whole(n)) for n in names]
        self.assertEqual(len(set(shown)), len(shown), shown)
        # A subject of no parts still names something a reader can see.
        self.assertEqual(shown[-1], "(an empty name)")
        # The same text in another string type is the same name.
        self.assertEqual(certificates.name_text(asn1.whole(name(("2.5.4.3", 0x1E,
                                                                         b"\x00a")))), "/CN=a")


class NameMatching(unittest.TestCase):
    """The edges of each form's subtree that the signed rows do not reach
    (RFC 5280 4.2.1.10): label boundaries, a wildcard against a deeper
    subtree, an email address's local part, a URI's host among its other
    parts, and CIDR masks."""

    def test_each_form_matches_its_subtree_and_nothing_past_it(self):
        v4 = lambda *octets: bytes(octets)  # noqa: E731
        cases = [
            (names.dns_matches, "*.velmor.example", "a.b.velmor.example", True, False),
            (names.dns_matches, "*.b.velmor.example", "b.velmor.example", True, True),
            (names.dns_matches, "*.velmor.example", "velmor.example", False, True),
            (names.dns_matches, "velmor.example", "velmor.example", False, True),
            (names.dns_matches, "xvelmor.example", "velmor.example", False, False),
            (names.email_matches, '"a@b"@velmor.example', "velmor.example", False, True),
            (names.email_matches, "a@b.velmor.example", ".velmor.example", False, True),
            (names.email_matches, "a@xvelmor.example", ".velmor.example", False, False),
            (names.email_matches, "a@velmor.example", "A@velmor.example", False, False),
            (names.uri_matches, "https://u:p@WWW.velmor.example:443/x", "www.velmor.example",
             False, True),
            (names.uri_matches, "https://velmor.example", ".velmor.example", False, False),
            (names.uri_matches, "https://velmor.example?x=a.velmor.example", ".velmor.example",
             False, False),
            (names.ip_matches, v4(10, 9, 8, 7), v4(0, 0, 0, 0, 0, 0, 0, 0), False, True),
            (names.ip_matches, v4(192, 168, 1, 1), v4(192, 168, 0, 0, 255, 255, 255, 0), False,
             False),
            (names.ip_matches, bytes(16), v4(0, 0, 0, 0, 0, 0, 0, 0), False, False)]
        for matches, value, base, excluded, expected in cases:
            with self.subTest(value=value, base=base, excluded=excluded):
                self.assertEqual(bool(matches(value, base, excluded)), expected)

    def test_a_uri_without_a_host_name_cannot_be_held_to_a_uri_constraint(self):
        for uri, host in [("https://velmor.example", "velmor.example"),
                          ("ldap://Velmor.Example:389/o=x", "velmor.example"),
                          ("https://[2001:db8::1]/", None), ("https://192.168.0.1/", None),
                          ("mailto:someone@velmor.example", None), ("https:///x", None)]:
            with self.subTest(uri):
                self.assertEqual(names.uri_host(uri), host)

    def test_a_mask_is_a_prefix_of_ones(self):
        for mask, bits in [("00000000", 0), ("fe000000", 7), ("ffffffff", 32),
                           ("ff00ff00", None), ("80000001", None), ("ff" * 8 + "00" * 8, 64),
                           ("ff" * 15 + "fe", 127)]:
            with self.subTest(mask):
                self.assertEqual(names.mask_bits(bytes.fromhex(mask)), bits)


P256_G = (0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296,
          0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5)
P384_G = (int("aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c"
              "3a545e3872760ab7", 16),
          int("3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d"
              "7a431d7c90ea0e5f", 16))


class Keys(unittest.TestCase):
    """A key's numbers at the edges of what makes it a key."""

    def test_an_rsa_key_is_an_odd_modulus_and_an_odd_exponent_below_it(self):
        n = (1 << 2047) + 12345  # odd
        rsa = lambda n, e, params=NULL: keys.rsa_fault(  # noqa: E731
            params, der(0x30, asn1.enc_int(n) + asn1.enc_int(e)))
        for label, fault, e in [("3", False, 3), ("65537", False, 65537), ("n - 2", False, n - 2),
                                ("1", True, 1), ("2", True, 2), ("65536", True, 65536),
                                ("n", True, n), ("n + 2", True, n + 2), ("-3", True, -3)]:
            with self.subTest(e=label):
                self.assertEqual(rsa(n, e) is not None, fault, rsa(n, e))
        for label, modulus, params in [("even", n + 1, NULL), ("negative", -n, NULL),
                                       ("over 16384 bits", (1 << 16384) + 1, NULL),
                                       ("parameters absent", n, None)]:
            with self.subTest(label):
                self.assertIsNotNone(rsa(modulus, 65537, params))
        with self.assertRaises(verdicts.Unreadable):  # a leading zero: not DER
            keys.rsa_fault(NULL, der(0x30, asn1.enc_int(n) + der(0x02, b"\x00\x03")))

    def test_an_ec_point_lies_on_its_curve(self):
        for curve, (x, y) in [("P-256", P256_G), ("P-384", P384_G)]:
            p, _ = keys.CURVE_NUMBERS[curve]
            size = (p.bit_length() + 7) // 8
            at = lambda x, y: b"\x04" + x.to_bytes(size, "big") + y.to_bytes(size, "big")  # noqa
            for label, point, fault in [
                    ("its generator", at(x, y), False),
                    ("its generator compressed", bytes([2 + y % 2]) + x.to_bytes(size, "big"),
                     False),
                    ("y + 1", at(x, y + 1), True),
                    ("infinity", b"\x00", True), ("a byte short", at(x, y)[:-1], True),
                    ("a coordinate of its other curve's size", b"\x04" + bytes(2 * (
                        size + 1)), True)]:
                with self.subTest(curve=curve, point=label):
                    self.assertEqual(keys.ec_point_fault(curve, point) is not None, fault)


class Profile(unittest.TestCase):
    """Every field of every table has exactly one rule, and says what it
    rests on."""

    def test_every_field_has_one_rule_what_it_rests_on_and_its_clause(self):
        primitive = {"int", "oid", "octets", "bool", "time", "whole"}
        for table, root in profile.TABLES:
            for path, field, clause in table.walk(root):
                with self.subTest(path or "(the table)"):
                    self.assertIn(field.rule, engine.RULES)
                    self.assertRegex(clause or "", r"^(RFC [0-9]{4}|Authenticode PE)",
                                     "a row that names no clause")
                    if field.rule == engine.FIXED and field.kind in primitive:
                        self.assertIsNotNone(field.value, "a fixed field without its value")
                    elif field.rule == engine.FIXED and field.kind == "alg":
                        self.assertTrue(field.forms, "a fixed algorithm without its forms")
                    elif field.rule != engine.FIXED and field.name is not None:
                        self.assertTrue(field.to, "a %s field that says not what it rests on"
                                        % field.rule)
        # Each bound field names the check that binds it, or is bound with
        # the bound field above it.
        def unchecked(field, above=False):
            here = above or field.by is not None
            if field.rule == engine.BOUND and not here:
                yield field.name
            for child in list(field.fields) + ([field.item] if field.item else []):
                yield from unchecked(child, here and child.rule == engine.BOUND)
        for table, root in profile.TABLES:
            self.assertEqual(list(unchecked(table)), [], "bound fields no check binds")
        # The table for a person: a line a row, its clause its fifth column.
        rows = [row for table, root in profile.TABLES for row in engine.table_rows(table, root)]
        printed = subprocess.run([*JUDGE, "profile"], capture_output=True,
                                 text=True, check=True).stdout.splitlines()
        self.assertEqual([line.split(" | ")[4] for line in printed], [row[4] for row in rows])
        self.assertEqual(sum(" | stricter: " in line for line in printed),
                         sum(bool(row[5]) for row in rows))
        self.assertEqual([line.split(" | bound by: ")[1] for line in printed
                          if " | bound by: " in line], [row[6] for row in rows if row[6]])

    def test_each_digest_may_be_written_with_null_parameters_or_none(self):
        """RFC 5754 2: a SHA-2 identifier wherever it stands, in either
        form; SHA-1 and MD5 are named only in refusals where they sign."""
        for table, root in profile.TABLES:
            for path, field, _ in table.walk(root):
                if field.kind != "alg" or field.forms is None:
                    continue
                for oid, forms in field.forms.items():
                    with self.subTest(path, oid=oid):
                        self.assertNotIn(oid, (DIGEST_OIDS["sha1"], DIGEST_OIDS["md5"]))
                        if oid in DIGEST_OIDS.values():
                            self.assertEqual(forms, {None, NULL})

    def test_a_bound_field_left_unbound_is_found(self):
        node = engine.read(profile.TST_INFO, asn1.whole(der(0x30, asn1.enc_int(1) + OID(
            "1.2.3") + der(0x30, algorithm("sha256") + der(0x04, bytes(32))) +
            asn1.enc_int(5) + der(0x18, b"20270102054705Z"))), "token")
        self.assertEqual(node.unbound(), ["token.tstInfo.messageImprint.hashAlgorithm",
                                          "token.tstInfo.messageImprint.hashedMessage"])
        engine.bind(node["messageImprint"]["hashAlgorithm"])
        self.assertEqual(node.unbound(), ["token.tstInfo.messageImprint.hashedMessage"])


class Forms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.backdate_root()
        cls.folder = os.path.join(SCRATCH, "files")
        os.mkdir(cls.folder)
        cls.make_certificates()
        cls.versions = fx.osslsigncode_versions()
        cls.files = {}
        tsa = fx.TimeStampServer(pki, requests=2 * len(cls.versions), lifetime=120)
        try:
            for version, tools in cls.versions:
                cls.files[version] = cls.signed_files(version, tools, tsa.url)
        finally:
            tsa.stop()

    @classmethod
    def backdate_root(cls):
        """The root again with the same name and key, valid from days ago,
        so that paths can be checked at times in the past; what the fixture
        made with the first one is made again."""
        pki = cls.pki
        old = parsed(cert_der(pki.root))
        cls.write_pem("root", certificate(old.subject, pki.path("root.key"), old.subject,
                                          pki.path("root.key"), [
            extension("2.5.29.19", der(0x30, b"\x01\x01\xff"), True),
            extension("2.5.29.15", b"\x03\x02\x01\x06", True),
            extension("2.5.29.14", der(0x04, old.key_id()))], days=(-5, 30)))
        pki.concat("tsa-chain.pem", pki.tsa_cert, pki.root)
        os.remove(pki.pkcs12)
        fx.openssl("pkcs12", "-export", "-inkey", pki.key, "-in", pki.cert, "-certfile", pki.root,
                   "-passout", "file:" + pki.password_file, "-out", pki.pkcs12, cwd=pki.dir)

    @classmethod
    def make_certificates(cls):
        pki = cls.pki
        ca = "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"
        pki.leaf("tlsca", "Velmor Test TLS CA", ca + "extendedKeyUsage = serverAuth\n")
        pki.leaf("tlsleaf", "Velmor Test Publisher", fx.CODE_SIGNING, root="tlsca")
        pki.leaf("codeca", "Velmor Test Code CA", ca + "extendedKeyUsage = codeSigning\n")
        pki.leaf("codeleaf", "Velmor Test Publisher", fx.CODE_SIGNING, root="codeca")
        pki.leaf("tsaca", "Velmor Test TSA CA", ca)
        pki.leaf("midtsa", "Velmor Test Time Stamps", fx.TIME_STAMPING, root="tsaca")
        pki.leaf("tlstsaca", "Velmor Test TLS TSA CA", ca + "extendedKeyUsage = serverAuth\n")
        pki.leaf("tlstsa", "Velmor Test Time Stamps", fx.TIME_STAMPING, root="tlstsaca")
        root_key, root_name = pki.path("root.key"), parsed(cert_der(pki.root)).subject
        cls.tsa = Tsa(pki.tsa_key, pki.tsa_cert, [pki.root])
        cls.mid_tsa = Tsa(pki.path("midtsa.key"), pki.path("midtsa.pem"), [pki.path("tsaca.pem")])
        cls.tls_tsa = Tsa(pki.path("tlstsa.key"), pki.path("tlstsa.pem"),
                          [pki.path("tlstsaca.pem")])
        # A server whose certificate is older than the tokens below, and a
        # signer whose certificate expired an hour ago.
        old = cls.write_pem("oldtsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Old Time Stamps")), pki.tsa_key, root_name,
            root_key, [extension("2.5.29.19", der(0x30, b""), True),
                       extension("2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)],
            days=(-3, 30)))
        cls.old_tsa = Tsa(pki.tsa_key, old)
        # RFC 3161 2.3's extended key usage, not marked critical (as
        # Microsoft's service's certificates were until 2017), and one that
        # allows code signing beside time stamping.
        cls.loose_tsa, cls.mixed_tsa = [Tsa(pki.tsa_key, cls.write_pem(label, certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Time Stamps " + label.encode())), pki.tsa_key,
            root_name, root_key, [extension("2.5.29.19", der(0x30, b""), True), extension(
                "2.5.29.37", der(0x30, b"".join(OID(u) for u in usages)), critical)])), [pki.root])
            for label, usages, critical in [
                ("loose", ["1.3.6.1.5.5.7.3.8"], False),
                ("mixed", ["1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.3"], True)]]
        tsaca = parsed(cert_der(pki.path("tsaca.pem")))
        cls.old_mid_tsa = Tsa(pki.tsa_key, cls.write_pem("oldmidtsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Old Time Stamps")), pki.tsa_key, tsaca.subject,
            pki.path("tsaca.key"), [extension("2.5.29.19", der(0x30, b""), True), extension(
                "2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)], days=(-3, 30))),
            [pki.path("tsaca.pem")])
        expired = cls.write_pem("expired", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Expired")), pki.key, root_name, root_key,
            CODE_SIGNING_EXTENSIONS, days=(-2, -1)))
        # The organisation as a BMPString whose bytes spell the real one's.
        bmp = cls.write_pem("bmp", certificate(
            name(("2.5.4.3", 0x13, b"Velmor Test Publisher"), ("2.5.4.10", 0x1E, b"Velmor Tests")),
            pki.key, root_name, root_key, CODE_SIGNING_EXTENSIONS))
        # A subject longer than is shown, with an escape where it is cut.
        long_name = cls.write_pem("longname", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Publisher\x1b[2K" + b"x" * 170 + b"\x07" +
                  b"y" * 100)), pki.key, root_name, root_key, CODE_SIGNING_EXTENSIONS))
        stranger_key = pki.new_key("stranger")
        cls.stranger = cert_der(cls.write_pem("stranger", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Stranger")), stranger_key,
            name(("2.5.4.3", 0x0C, b"Velmor Test Stranger")), stranger_key, [])))
        cls.stranger_leaf = certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Stranger Leaf")), pki.key,
            name(("2.5.4.3", 0x0C, b"Velmor Test Stranger")), stranger_key, [])
        # A publisher and a server under a stranger's root, sound but for
        # whom to trust.
        stranger_name = name(("2.5.4.3", 0x0C, b"Velmor Test Stranger CA"))
        stranger_ca = cls.write_pem("strangerca", certificate(
            stranger_name, stranger_key, stranger_name, stranger_key, [
                extension("2.5.29.19", der(0x30, b"\x01\x01\xff"), True),
                extension("2.5.29.15", b"\x03\x02\x01\x06", True)]))
        stranger_publisher = cls.write_pem("strangerpub", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Publisher")), pki.key, stranger_name,
            stranger_key, CODE_SIGNING_EXTENSIONS))
        cls.stranger_tsa = Tsa(pki.tsa_key, cls.write_pem("strangertsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Stranger Time Stamps")), pki.tsa_key,
            stranger_name, stranger_key, [extension("2.5.29.19", der(0x30, b""), True), extension(
                "2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)])),
            [stranger_ca])
        # The root's name and a 64 KiB extension, under a key of one's own.
        cls.fake_root = certificate(root_name, stranger_key, root_name, stranger_key, [
            extension("2.5.29.19", der(0x30, b"\x01\x01\xff"), True),
            extension("1.3.6.1.4.1.99999.7", bytes(65536))])
        cls.root = cert_der(pki.root)
        # A publisher under that twin of the root, which carries it.
        twin_root = cls.write_pem("twinroot", cls.fake_root)
        twin_publisher = cls.write_pem("twinpub", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Publisher")), pki.key, root_name, stranger_key,
            CODE_SIGNING_EXTENSIONS))
        ec_key = pki.path("ec.key")
        fx.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   ec_key, cwd=pki.dir)
        ec_signer = cls.write_pem("ec", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test EC Publisher")), ec_key, root_name, root_key,
            CODE_SIGNING_EXTENSIONS))
        cls.p12 = {
            "ec-signer": cls.pkcs12("ec", ec_key, ec_signer),
            "tls-intermediate": cls.pkcs12("tlsleaf", pki.path("tlsleaf.key"),
                                           pki.path("tlsleaf.pem"), "tlsca"),
            "code-intermediate": cls.pkcs12("codeleaf", pki.path("codeleaf.key"),
                                            pki.path("codeleaf.pem"), "codeca"),
            "expired": cls.pkcs12("expired", pki.key, expired),
            "bmp-name": cls.pkcs12("bmp", pki.key, bmp),
            "long-name": cls.pkcs12("longname", pki.key, long_name),
            "twin-root": cls.pkcs12("twinpub", pki.key, twin_publisher, root=twin_root),
            "stranger-root": cls.pkcs12("strangerpub", pki.key, stranger_publisher,
                                        root=stranger_ca)}
        cls.make_algorithm_certificates()
        cls.make_key_certificates()
        cls.make_time_certificates()
        cls.make_profile_certificates()
        cls.make_trust_certificates()
        cls.make_untrusted_environment()
        cls.tsa_trust = pki.concat("tsa-trust.pem", pki.root, pki.tsa_cert)
        cls.tsa_alone = pki.concat("tsa-alone.pem", pki.tsa_cert)

    @classmethod
    def make_algorithm_certificates(cls):
        """Twins of a TLS-only issuer's name that may sign code or stamp
        time (one with its own key identifier, one copying the issuer's),
        certificates signed with MD5 and SHA-1, and keys too weak or of
        another type."""
        pki = cls.pki
        ca = "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"
        cls.twins = {}
        for label, issuer, common_name, usage in [
                ("code", "tlsca", "Velmor Test TLS CA", "codeSigning"),
                ("time", "tlstsaca", "Velmor Test TLS TSA CA", "timeStamping")]:
            copied = parsed(cert_der(pki.path(issuer + ".pem")))
            for key_id in ("", "subjectKeyIdentifier = %s\n" % copied.key_id().hex()):
                _, twin = pki.leaf("%stwin%d" % (label, len(key_id)), common_name,
                                   ca + "extendedKeyUsage = %s\n" % usage + key_id)
                cls.twins[label, bool(key_id)] = cert_der(twin)
        cls.tls_ca = cert_der(pki.path("tlsca.pem"))
        pki.leaf("md5ca", "Velmor Test MD5 CA", ca, digest="md5")
        pki.leaf("md5leaf", "Velmor Test Publisher", fx.CODE_SIGNING, root="md5ca")
        pki.leaf("md5tsaca", "Velmor Test MD5 TSA CA", ca, digest="md5")
        pki.leaf("md5tsa", "Velmor Test Time Stamps", fx.TIME_STAMPING, root="md5tsaca")
        cls.md5_tsa = Tsa(pki.path("md5tsa.key"), pki.path("md5tsa.pem"),
                          [pki.path("md5tsaca.pem")])
        cls.sha1_root = pki.ca("sha1root", "Velmor Test SHA-1 Root", digest="sha1")
        pki.leaf("sha1leaf", "Velmor Test Publisher", fx.CODE_SIGNING, root="sha1root")
        cls.sha1_tsa = Tsa(*pki.leaf("sha1tsa", "Velmor Test SHA-1 Time Stamps",
                                     fx.TIME_STAMPING, digest="sha1"))
        pki.leaf("weak", "Velmor Test Weak Publisher", fx.CODE_SIGNING,
                 kind=("RSA", "rsa_keygen_bits:512"))
        cls.weak_tsa = Tsa(*pki.leaf("weaktsa", "Velmor Test Weak Time Stamps",
                                     fx.TIME_STAMPING, kind=("RSA", "rsa_keygen_bits:1024")))
        cls.ec_tsa = Tsa(*pki.leaf("ectsa", "Velmor Test EC Time Stamps", fx.TIME_STAMPING,
                                   kind=("EC", "ec_paramgen_curve:P-256")))
        cls.p521_tsa = Tsa(*pki.leaf("p521tsa", "Velmor Test P-521 Time Stamps",
                                     fx.TIME_STAMPING, kind=("EC", "ec_paramgen_curve:P-521")))
        root_name = parsed(cert_der(pki.root)).subject
        two_names = cls.write_pem("twonames", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Two Algorithms")), pki.key, root_name,
            pki.path("root.key"), CODE_SIGNING_EXTENSIONS, named=SHA512_WITH_RSA))
        cls.p12.update({
            "two-algorithms": cls.pkcs12("twonames", pki.key, two_names),
            "md5-intermediate": cls.pkcs12("md5leaf", pki.path("md5leaf.key"),
                                           pki.path("md5leaf.pem"), "md5ca"),
            "sha1-root": cls.pkcs12("sha1leaf", pki.path("sha1leaf.key"),
                                    pki.path("sha1leaf.pem"), root=cls.sha1_root),
            "weak-key": cls.pkcs12("weak", pki.path("weak.key"), pki.path("weak.pem"))})

    @classmethod
    def make_key_certificates(cls):
        """Keys that are no keys, in each place on both paths below the
        root: RSA with e = 1, whose signatures need no private key, and an
        EC point off its curve; sizes under the rule's, by one bit too; and
        a compressed EC point, which is a key."""
        pki = cls.pki
        ca = "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"
        root_key, root_name = pki.path("root.key"), parsed(cert_der(pki.root)).subject
        stamping = [extension("2.5.29.19", der(0x30, b""), True),
                    extension("2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)]
        e1 = ExponentOne()
        publisher = name(("2.5.4.3", 0x0C, b"Velmor Test Publisher"))
        cls.e1_signer = certificate(publisher, e1, root_name, root_key, CODE_SIGNING_EXTENSIONS)
        cls.e1_tsa = Tsa(e1, cls.write_pem("e1tsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Exponent-1 Time Stamps")), e1, root_name,
            root_key, stamping)))
        e1_ca = name(("2.5.4.3", 0x0C, b"Velmor Test Exponent-1 CA"))
        cls.write_pem("e1ca", certificate(e1_ca, e1, root_name, root_key, [
            extension("2.5.29.19", der(0x30, b"\x01\x01\xff"), True),
            extension("2.5.29.15", b"\x03\x02\x01\x06", True)]))
        e1_leaf = cls.write_pem("e1leaf", certificate(publisher, pki.key, e1_ca, e1,
                                                      CODE_SIGNING_EXTENSIONS))
        cls.under_e1_tsa = Tsa(pki.tsa_key, cls.write_pem("e1catsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Time Stamps")), pki.tsa_key, e1_ca, e1,
            stamping)), [pki.path("e1ca.pem")])
        pki.leaf("weakca", "Velmor Test Weak CA", ca, kind=("RSA", "rsa_keygen_bits:512"))
        pki.leaf("weakleaf", "Velmor Test Publisher", fx.CODE_SIGNING, root="weakca")
        pki.leaf("weaktsaca", "Velmor Test Weak TSA CA", ca,
                 kind=("RSA", "rsa_keygen_bits:1024"))
        cls.under_weak_tsa = Tsa(*pki.leaf("weakcatsa", "Velmor Test Time Stamps",
                                           fx.TIME_STAMPING, root="weaktsaca"),
                                 [pki.path("weaktsaca.pem")])
        pki.leaf("short", "Velmor Test Short Publisher", fx.CODE_SIGNING,
                 kind=("RSA", "rsa_keygen_bits:2047"))
        ec_key = pki.path("ectsa.key")
        off_curve = bytearray(spki_of(ec_key))
        off_curve[-1] ^= 1
        cls.off_curve_tsa = Tsa(ec_key, cls.write_pem("offcurve", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Off-curve Time Stamps")),
            PublicKey(bytes(off_curve)), root_name, root_key, stamping)))
        cls.compressed_tsa = Tsa(ec_key, cls.write_pem("compressed", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Compressed Time Stamps")),
            PublicKey(spki_of(ec_key, "-ec_conv_form", "compressed")), root_name, root_key,
            stamping)))
        cls.p12.update({
            "e1-intermediate": cls.pkcs12("e1leaf", pki.key, e1_leaf, "e1ca"),
            "weak-intermediate": cls.pkcs12("weakleaf", pki.path("weakleaf.key"),
                                            pki.path("weakleaf.pem"), "weakca"),
            "2047-bit key": cls.pkcs12("short", pki.path("short.key"), pki.path("short.pem"))})

    @classmethod
    def make_time_certificates(cls):
        """A server whose certificate's validity lies inside the expired
        signer's, hours from each end, so that a token can be dated at
        each end of either; and one named by a DNS name."""
        pki = cls.pki
        root_key, root_name = pki.path("root.key"), parsed(cert_der(pki.root)).subject
        stamping = [extension("2.5.29.19", der(0x30, b""), True),
                    extension("2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)]
        cls.inner_tsa = Tsa(pki.tsa_key, cls.write_pem("innertsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Inner Time Stamps")), pki.tsa_key, root_name,
            root_key, stamping, days=(-2 + 1 / 6, -1 - 1 / 6))))
        cls.dns_tsa = Tsa(pki.tsa_key, cls.write_pem("dnstsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test DNS Time Stamps")), pki.tsa_key, root_name,
            root_key, stamping + [extension("2.5.29.17", der(0x30, der(
                0x82, b"tsa.velmor.example")))])))

    @classmethod
    def make_profile_certificates(cls):
        """Certificates that break one rule of RFC 5280's profile each, made
        with the key that their class needs: the root's for the signer's
        and an intermediate's (signer's certificates keep the signer's key,
        so the file's signature still verifies), an intermediate's for the
        signer below it; with the twins that keep the rule."""
        pki = cls.pki
        root_key, root_name = pki.path("root.key"), parsed(cert_der(pki.root)).subject
        publisher = name(("2.5.4.3", 0x0C, b"Velmor Test Publisher"))
        basic, usage, eku = CODE_SIGNING_EXTENSIONS
        ca = [extension("2.5.29.19", der(0x30, b"\x01\x01\xff"), True),
              extension("2.5.29.15", b"\x03\x02\x01\x06", True)]
        policy = extension("2.5.29.32", der(0x30, der(0x30, OID("1.3.6.1.4.1.99999.5"))))
        any_policy = extension("2.5.29.32", der(0x30, der(0x30, OID("2.5.29.32.0"))))
        explicit = extension("2.5.29.36", der(0x30, der(0x80, b"\x00")), True)
        constraints = der(0x30, der(0xA0, der(0x30, der(0x82, b"velmor.example"))))
        server_auth = der(0x30, OID("1.3.6.1.5.5.7.3.1"))

        def leaf(extensions, **options):
            return certificate(publisher, pki.key, root_name, root_key, extensions, **options)

        def under(label, extensions, leaf_extensions=CODE_SIGNING_EXTENSIONS,
                  subject=publisher, **options):
            """A leaf of the signer's key under an intermediate of its own
            name, and that intermediate."""
            mid = name(("2.5.4.3", 0x0C, b"Velmor Test %s CA" % label))
            return (certificate(subject, pki.key, mid, pki.other_key, leaf_extensions),
                    certificate(mid, pki.other_key, root_name, root_key, extensions, **options))
        root_copy = ca + [extension("2.5.29.14", der(0x04, parsed(cert_der(pki.root)).key_id()))]
        # A path of RFC 5280's that a stricter builder misses, each made with
        # the keys a CA has: the root's name as a PrintableString; a key
        # rollover (the root's name, a new key, issued by the old one); and,
        # carried beside the path, an expired older intermediate and an
        # expired older copy of the root itself.
        name_rows = cls.name_constraint_rows(publisher)
        cls.name_verdicts = [(row[0], row[-1]) for row in name_rows]
        cls.printable_issuer = certificate(publisher, pki.key, name(
            ("2.5.4.3", 0x13, b"Velmor Test Root")), root_key, CODE_SIGNING_EXTENSIONS)
        cls.old_intermediate = certificate(name(("2.5.4.3", 0x0C, b"Velmor Test Old CA")),
                                           pki.other_key, root_name, root_key, ca, days=(-4, -2))
        cls.unrelated = certificate(name(("2.5.4.3", 0x0C, b"Velmor Test Unrelated")),
                                    pki.other_key, root_name, root_key,
                                    [extension(UNKNOWN, b"")])
        cls.old_root = certificate(root_name, root_key, root_name, root_key, root_copy,
                                   days=(-4, -2), ids=())
        # A root as some of ca-certificates' are: basicConstraints not
        # critical, no key usage. It anchors all the same.
        quirky = name(("2.5.4.3", 0x0C, b"Velmor Test Quirky Root"))
        cls.quirky_root = certificate(quirky, pki.other_key, quirky, pki.other_key, [
            extension("2.5.29.19", der(0x30, b"\x01\x01\xff"))])
        cls.quirky_root_pem = cls.write_pem("quirkyroot", cls.quirky_root)
        renewed = name(("2.5.4.3", 0x0C, b"Velmor Test Renewed CA"))
        renewed_leaf = certificate(publisher, pki.key, renewed, pki.other_key,
                                   CODE_SIGNING_EXTENSIONS)
        expired_ca = certificate(renewed, pki.other_key, root_name, root_key, ca, days=(-4, -2))
        # Paths that fail beside one that does not, for path building to
        # backtrack from: a cross-certificate of the root's name and key,
        # expired, trusted beside the root and listed first; a self-signed
        # twin of an intermediate (its name and key), a root nothing trusts,
        # carried before the intermediate the root issued; and an
        # intermediate whose name constraints exclude the signer's DNS name,
        # carried before its unconstrained twin.
        cls.expired_cross = cls.write_pem("expiredcross", certificate(
            root_name, root_key, name(("2.5.4.3", 0x0C, b"Velmor Test Stranger CA")),
            pki.path("stranger.key"), root_copy, days=(-4, -2), ids=()))
        cls.cross_first = pki.concat("cross-first.pem", cls.expired_cross, pki.root)
        cross_name = name(("2.5.4.3", 0x0C, b"Velmor Test Cross CA"))
        self_signed_twin = certificate(cross_name, pki.other_key, cross_name, pki.other_key, ca)
        cross_issued = certificate(cross_name, pki.other_key, root_name, root_key, ca)
        cross_leaf = certificate(publisher, pki.key, cross_name, pki.other_key,
                                 CODE_SIGNING_EXTENSIONS)
        alternate = name(("2.5.4.3", 0x0C, b"Velmor Test Alternate CA"))
        alternate_leaf = certificate(publisher, pki.key, alternate, pki.other_key,
                                     CODE_SIGNING_EXTENSIONS + [extension("2.5.29.17", der(
                                         0x30, der(0x82, b"velmor.other")))])
        constrained = certificate(alternate, pki.other_key, root_name, root_key, ca + [
            extension("2.5.29.30", constraints, True)])
        unconstrained = certificate(alternate, pki.other_key, root_name, root_key, ca)
        twin_name = name(("2.5.4.3", 0x0C, b"Velmor Test Twin CA"))
        twin_leaf = certificate(publisher, pki.key, twin_name, pki.other_key,
                                CODE_SIGNING_EXTENSIONS)
        loose_twin = certificate(twin_name, pki.other_key, root_name, root_key, [
            extension("2.5.29.19", der(0x30, b"\x01\x01\xff")), ca[1]])
        sound_twin = certificate(twin_name, pki.other_key, root_name, root_key, ca)
        # A tangle of one name: four CAs of one key, each signed by the
        # other key, and three of the other key, each signed by the first:
        # every alternating ordering of them links.
        tangle = name(("2.5.4.3", 0x0C, b"Velmor Test Tangle CA"))
        keys = (pki.other_key, pki.path("stranger.key"))
        cls.tangle = (certificate(publisher, pki.key, tangle, keys[0], CODE_SIGNING_EXTENSIONS),
                      *[certificate(tangle, keys[i], tangle, keys[1 - i], ca)
                        for i in (0, 0, 0, 0, 1, 1, 1)])
        cls.profile = {
            "tangle": cls.tangle,
            "loose twin first": (twin_leaf, loose_twin, sound_twin),
            "loose twin alone": (twin_leaf, loose_twin),
            "dead end first": (cross_leaf, self_signed_twin, cross_issued),
            "dead end alone": (cross_leaf, self_signed_twin),
            "constrained first": (alternate_leaf, constrained, unconstrained),
            "constrained alone": (alternate_leaf, constrained),
            "renewed CA": (renewed_leaf, expired_ca, certificate(
                renewed, pki.other_key, root_name, root_key, ca)),
            "expired CA": (renewed_leaf, expired_ca),
            "rollover": (certificate(publisher, pki.key, root_name, pki.other_key,
                                     CODE_SIGNING_EXTENSIONS),
                         certificate(root_name, pki.other_key, root_name, root_key, ca)),
            "printable issuer": (cls.printable_issuer,),
            "keyCertSign": (leaf([basic, extension("2.5.29.15", b"\x03\x02\x02\x84", True),
                                  eku]),),
            "no AKI": (leaf(CODE_SIGNING_EXTENSIONS, ids=("2.5.29.14",)),),
            "EE name constraints": (leaf(CODE_SIGNING_EXTENSIONS + [
                extension("2.5.29.30", constraints, True)]),),
            "EKU twice": (leaf(CODE_SIGNING_EXTENSIONS + [eku]),),
            "EKU constructed": (leaf([basic, usage, der(0x30, OID("2.5.29.37") + der(
                0x24, der(0x04, server_auth[:4]) + der(0x04, server_auth[4:])))]),),
            "critical FALSE": (leaf([basic, usage, der(0x30, OID("2.5.29.37") + b"\x01\x01\x00" +
                                                       der(0x04, der(0x30, OID(
                                                           "1.3.6.1.5.5.7.3.3"))))]),),
            "serial 0": (leaf(CODE_SIGNING_EXTENSIONS, serial=0),),
            "serial of 21 octets": (leaf(CODE_SIGNING_EXTENSIONS, serial=1 << 160),),
            "serial of 20 octets": (leaf(CODE_SIGNING_EXTENSIONS, serial=(1 << 159) - 1),),
            "negative serial": (leaf(CODE_SIGNING_EXTENSIONS, serial=-12345),),
            "serial with a leading zero": under(b"Padded", ca, serial_der=b"\x02\x02\x00\x05"),
            "unique identifier": (leaf(CODE_SIGNING_EXTENSIONS, unique_id=der(0x81, b"\x00\x01")),),
            "loose CA": under(b"Loose", [extension("2.5.29.19", der(0x30, b"\x01\x01\xff")),
                                         ca[1]]),
            "no-CA CA": under(b"Unmarked", ca[1:]),
            "BER CA": under(b"BER", [extension("2.5.29.19", der(0x30, b"\x01\x01\x01"), True),
                                     ca[1]]),
            "no-SKI CA": under(b"Nameless", ca, ids=("2.5.29.35",)),
            "loose constraints CA": under(b"Constrained", ca + [
                extension("2.5.29.30", constraints)]),
            "loose policy CA": under(b"Loose Policy", ca + [
                extension("2.5.29.36", der(0x30, der(0x80, b"\x00")))]),
            "no usage bits": (leaf([basic, extension("2.5.29.15", b"\x03\x01\x00", True), eku]),),
            "cA FALSE written": (leaf([extension("2.5.29.19", der(0x30, b"\x01\x01\x00"), True),
                                       usage, eku]),),
            "pathlen, not a CA": (leaf([extension("2.5.29.19", der(0x30, asn1.enc_int(0)), True),
                                        usage, eku]),),
            "empty SAN": (leaf(CODE_SIGNING_EXTENSIONS + [extension("2.5.29.17", der(
                0x30, b""))]),),
            "under a quirky root": (certificate(publisher, pki.key, quirky, pki.other_key,
                                                CODE_SIGNING_EXTENSIONS), cls.quirky_root),
            # Name constraints on each name form the signer's certificate
            # carries (RFC 5280 4.2.1.10), each row's names in its
            # subjectAltName (or, for an email address, its subject).
            **{"constrained %s" % label: under(b"Named", ca + [extension(
                "2.5.29.30", subtrees, True)], CODE_SIGNING_EXTENSIONS + ([extension(
                    "2.5.29.17", der(0x30, b"".join(alt)))] if alt else []), subject=subject)
               for label, subtrees, alt, subject, _ in name_rows},
            "stamping CA": under(b"Stamping", ca + [extension("2.5.29.37", der(0x30, OID(
                "1.3.6.1.5.5.7.3.8")))]),
            "empty SAN CA": under(b"Empty Names", ca + [extension("2.5.29.17", der(0x30, b""))]),
            # Each intermediate asserts anyPolicy: the leaf's policies decide.
            "explicit policy CA": under(b"Explicit Policy", ca + [explicit, any_policy]),
            "explicit policy CA, a policy": under(b"Explicit Policy", ca + [explicit, any_policy],
                                                  CODE_SIGNING_EXTENSIONS + [policy]),
            "no anyPolicy CA": under(b"No Any Policy", ca + [explicit, any_policy, extension(
                "2.5.29.54", asn1.enc_int(0), True)], CODE_SIGNING_EXTENSIONS + [any_policy]),
        }
        cls.profile.update(cls.authority_rows(leaf, under, ca))
        cls.profile.update(cls.policy_rows(under, ca))
        sub_key = pki.new_key("sub")

        def below_constrained(sub, top):
            """The signer (DNS name inside velmor.example) under a CA sub
            (ca.velmor.other, outside) under a CA top that permits only
            velmor.example."""
            return (certificate(publisher, pki.key, sub, sub_key, CODE_SIGNING_EXTENSIONS + [
                        extension("2.5.29.17", der(0x30, der(0x82, b"tsa.velmor.example")))]),
                    certificate(sub, sub_key, top, pki.other_key, ca + [
                        extension("2.5.29.17", der(0x30, der(0x82, b"ca.velmor.other")))]),
                    certificate(top, pki.other_key, root_name, root_key, ca + [extension(
                        "2.5.29.30", permit(der(0x82, b"velmor.example")), True)]))
        # The sub-CA's name breaks the constraint; but a key rollover (a
        # self-issued intermediate) is not held to them (RFC 5280
        # 6.1.3(b)), the signer below it is.
        rolled = name(("2.5.4.3", 0x0C, b"Velmor Test Rolled CA"))
        cls.profile.update({
            "constrained sub-CA": below_constrained(
                name(("2.5.4.3", 0x0C, b"Velmor Test Sub CA")),
                name(("2.5.4.3", 0x0C, b"Velmor Test Named Top CA"))),
            "constrained rollover": below_constrained(rolled, rolled)})
        stamping = [extension("2.5.29.19", der(0x30, b""), True),
                    extension("2.5.29.37", der(0x30, OID("1.3.6.1.5.5.7.3.8")), True)]
        # A server whose DNS name its intermediate's constraints exclude.
        excluding = name(("2.5.4.3", 0x0C, b"Velmor Test Named TSA CA"))
        cls.write_pem("namedtsaca", certificate(excluding, pki.other_key, root_name, root_key,
                                                ca + [extension("2.5.29.30", exclude(der(
                                                    0x82, b"velmor.example")), True)]))
        cls.named_tsa = Tsa(pki.tsa_key, cls.write_pem("namedtsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Time Stamps")), pki.tsa_key, excluding,
            pki.other_key, stamping + [extension("2.5.29.17", der(0x30, der(
                0x82, b"tsa.velmor.example")))])), [pki.path("namedtsaca.pem")])
        cls.profile_tsa = {
            critical: Tsa(pki.tsa_key, cls.write_pem("unknown%d" % critical, certificate(
                name(("2.5.4.3", 0x0C, b"Velmor Test Extended Time Stamps")), pki.tsa_key,
                root_name, root_key, stamping + [extension(UNKNOWN, der(0x04, b"x"), critical)])))
            for critical in (False, True)}
        mid = name(("2.5.4.3", 0x0C, b"Velmor Test Explicit Policy TSA CA"))
        cls.write_pem("policytsaca", certificate(mid, pki.other_key, root_name, root_key,
                                                 ca + [explicit]))
        cls.policy_tsa = Tsa(pki.tsa_key, cls.write_pem("policytsa", certificate(
            name(("2.5.4.3", 0x0C, b"Velmor Test Time Stamps")), pki.tsa_key, mid,
            pki.other_key, stamping)), [pki.path("policytsaca.pem")])

    @staticmethod
    def name_constraint_rows(publisher):
        """(label, nameConstraints value, the signer's subjectAltName names
        or None, its subject, the refusal or None where its names keep the
        constraints) of each row of name constraints, under an
        intermediate of the name Named."""
        inside = b"tsa.velmor.example"
        by_dns = permit(der(0x82, b"velmor.example"))
        by_host = permit(der(0x81, b"velmor.example"))
        by_mailbox = permit(der(0x81, b"someone@velmor.example"))
        by_domain = permit(der(0x81, b".velmor.example"))
        by_uri_host, by_uri_domain = [permit(der(0x86, base)) for base in (
            b"velmor.example", b".velmor.example")]
        by_v4 = permit(der(0x87, bytes([192, 168, 0, 0, 255, 255, 0, 0])))
        by_v6 = permit(der(0x87, bytes.fromhex("20010db8" + "00" * 12 + "ff" * 4 + "00" * 12)))
        other_name = der(0xA0, OID("1.3.6.1.4.1.99999.8") + der(0xA0, der(0x0C, b"x")))
        dns, email, uri, ip = [lambda v, t=t: der(t, v) for t in (0x82, 0x81, 0x86, 0x87)]
        with_email = name(("2.5.4.3", 0x0C, b"Velmor Test Publisher"),
                          ("1.2.840.113549.1.9.1", 0x16, b"someone@velmor.other"))
        where = {"in": "in its subjectAltName", "subject": "its subject",
                 "email": "in its subject's emailAddress"}
        above = "the name constraints of /CN=Velmor Test Named CA (RFC 5280 4.2.1.10"

        def outside(what, place="in"):
            return "holds %s (%s) outside every permitted subtree of its form in %s, " \
                   "6.1.3(b))" % (what, where[place], above)

        def excluded(what):
            return "holds %s (in its subjectAltName) inside an excluded subtree of %s, " \
                   "6.1.3(c))" % (what, above)

        def form(fault):
            return "a certificate on the signer's path (/CN=Velmor Test Named CA) holds a " \
                   "nameConstraints with %s (RFC 5280 4.2.1.10)" % fault
        dns_name, wildcard = "a DNS name", "a wildcard DNS name"
        return [(label, subtrees, alt, subject or publisher, verdict and (
                    verdict if verdict.startswith("a certificate") else "the signer's "
                    "certificate (%s) %s" % (certificates.name_text(asn1.whole(
                        subject or publisher)), verdict)))
                for label, subtrees, alt, subject, verdict in [
            ("inside", by_dns, [dns(inside)], None, None),
            ("outside", by_dns, [dns(b"velmor.other")], None, outside(dns_name)),
            ("in another case", permit(dns(b"VELMOR.example")), [dns(b"tsa.velmor.EXAMPLE")],
             None, None),
            ("past a label", by_dns, [dns(b"notvelmor.example")], None, outside(dns_name)),
            ("wildcard inside", by_dns, [dns(b"*.velmor.example")], None, None),
            ("wildcard wider", permit(dns(inside)), [dns(b"*.velmor.example")], None,
             outside(wildcard)),
            ("wildcard excluded", exclude(dns(b"bad.velmor.example")),
             [dns(b"*.bad.velmor.example")], None, excluded(wildcard)),
            ("wildcard over excluded", exclude(dns(b"bad.velmor.example")),
             [dns(b"*.velmor.example")], None, excluded(wildcard)),
            ("wildcard under excluded", exclude(dns(b"velmor.example")),
             [dns(b"*.velmor.example")], None, excluded(wildcard)),
            ("subject outside", permit(der(0xA4, name(("2.5.4.10", 0x0C, b"Velmor Elsewhere")))),
             None, None, outside("a directory name", "subject")),
            ("subject inside", permit(der(0xA4, name(("2.5.4.3", 0x13, b"VELMOR test  "
                                                      b"publisher")))), None, None, None),
            ("directory name excluded", exclude(der(0xA4, name(("2.5.4.3", 0x0C, b"Excluded")))),
             [der(0xA4, name(("2.5.4.3", 0x0C, b"Excluded"), ("2.5.4.10", 0x0C, b"Velmor")))],
             None, excluded("a directory name")),
            ("email outside", by_host, [email(b"someone@velmor.other")], None,
             outside("an email address")),
            ("email inside", by_host, [email(b"someone@VELMOR.example")], None, None),
            ("mailbox inside", by_mailbox, [email(b"someone@velmor.EXAMPLE")], None, None),
            ("mailbox of another", by_mailbox, [email(b"Someone@velmor.example")], None,
             outside("an email address")),
            ("email inside a domain", by_domain, [email(b"someone@mail.velmor.example")], None,
             None),
            ("email at the domain itself", by_domain, [email(b"someone@velmor.example")], None,
             outside("an email address")),
            ("subject email outside", by_host, None, with_email,
             outside("an email address", "email")),
            ("subject email inside", permit(email(b"velmor.other")), None, with_email, None),
            ("URI inside", by_uri_host, [uri(b"https://velmor.example/x")], None, None),
            ("URI outside", by_uri_host, [uri(b"https://www.velmor.example/x")], None,
             outside("a URI")),
            ("URI inside a domain", by_uri_domain,
             [uri(b"https://user@www.velmor.example:8443/p?q")], None, None),
            ("URI without a host", by_uri_domain, [uri(b"urn:velmor:publisher")], None,
             "holds a URI (in its subjectAltName) that %s on its form cannot be applied to (RFC "
             "5280 4.2.1.10)" % above.split(" (")[0]),
            ("IP outside", by_v4, [ip(bytes([10, 0, 0, 1]))], None, outside("an IP address")),
            ("IP inside", by_v4, [ip(bytes([192, 168, 7, 1]))], None, None),
            ("IPv6 inside", by_v6, [ip(bytes.fromhex("20010db8" + "00" * 11 + "01"))], None,
             None),
            ("IPv6 outside", by_v6, [ip(bytes.fromhex("20010db9" + "00" * 11 + "01"))], None,
             outside("an IP address")),
            ("IPv4 under IPv6", by_v6, [ip(bytes([192, 168, 7, 1]))], None,
             outside("an IP address")),
            ("IP excluded", exclude(ip(bytes([10, 0, 0, 0, 255, 0, 0, 0]))),
             [ip(bytes([10, 1, 2, 3]))], None, excluded("an IP address")),
            ("IP mask not a prefix", permit(ip(bytes([192, 168, 0, 0, 255, 0, 255, 0]))),
             [ip(bytes([192, 168, 7, 1]))], None,
             form("an IP address constraint whose mask is not a prefix's")),
            ("otherName", permit(other_name), [other_name], None,
             "holds a name of the form otherName (in its subjectAltName), on which %s impose a "
             "constraint that is not processed here (RFC 5280 4.2.1.10)" % above.split(" (")[0]),
            ("otherName, none carried", permit(other_name), [dns(inside)], None, None),
            ("malformed", by_dns, [dns(b"bad_name.velmor.example")], None,
             "holds a subjectAltName with a DNS name not in the preferred name syntax (RFC 5280 "
             "4.2.1.6)"),
            ("leading period", permit(dns(b".velmor.example")), [dns(inside)], None,
             form("a DNS name not in the preferred name syntax"))]]

    @classmethod
    def authority_rows(cls, leaf, under, ca):
        """Signers whose authorityKeyIdentifier names the issuer's issuer
        and serial number, rightly or not, under the root and under an
        intermediate, and one naming another key."""
        root = parsed(cert_der(cls.pki.root))

        def aki(issuer=root.issuer, serial=root.serial_element.content, key=root.key_id()):
            return extension("2.5.29.35", der(0x30, (der(0x80, key) if key else b"") + (
                der(0xA1, der(0xA4, issuer)) if issuer else b"") + (
                der(0x82, serial) if serial else b"")))
        rows = {label: (leaf(CODE_SIGNING_EXTENSIONS + [field]),) for label, field in [
            ("AKI issuer and serial", aki()),
            ("AKI serial of another", aki(serial=b"\x01" + root.serial_element.content)),
            ("AKI issuer of another", aki(issuer=name(("2.5.4.3", 0x0C, b"Velmor Other")))),
            ("AKI serial alone", aki(issuer=None)),
            ("AKI key of another", aki(key=bytes(20)))]}
        above = aki(serial=asn1.enc_int(4242)[2:], key=key_id(spki_of(cls.pki.other_key)))
        rows["AKI issuer and serial, under an intermediate"] = under(
            b"Serial", ca, CODE_SIGNING_EXTENSIONS + [above], serial=4242)
        return rows

    @staticmethod
    def policy_rows(under, ca):
        """Intermediates that map a policy (RFC 5280 4.2.1.5) under a
        required explicit policy, and policy extensions in forms their
        clauses do not allow."""
        mine, theirs = OID("1.3.6.1.4.1.99999.5"), OID("1.3.6.1.4.1.99999.6")
        any_policy = OID("2.5.29.32.0")
        explicit = extension("2.5.29.36", der(0x30, der(0x80, b"\x00")), True)

        def policies(*oids):
            return extension("2.5.29.32", der(0x30, b"".join(der(0x30, o) for o in oids)))

        def mapping(issuer_domain, subject_domain):
            return extension("2.5.29.33", der(0x30, der(0x30, issuer_domain + subject_domain)))
        mapped = ca + [explicit, policies(theirs), mapping(theirs, mine)]
        return {
            "mapped policy": under(b"Mapping", mapped, CODE_SIGNING_EXTENSIONS + [
                policies(mine)]),
            "mapped-from policy": under(b"Mapping", mapped, CODE_SIGNING_EXTENSIONS + [
                policies(theirs)]),
            "mapped from anyPolicy": under(b"Mapping", ca + [
                policies(any_policy), mapping(any_policy, mine)]),
            "mapped to anyPolicy": under(b"Mapping", ca + [
                policies(theirs), mapping(theirs, any_policy)]),
            "policy twice": under(b"Policies", ca + [policies(theirs, theirs)]),
            "no policies": under(b"Policies", ca + [policies()]),
        }

    @classmethod
    def make_trust_certificates(cls):
        """A server under a root of its own, and one under the code-signing
        intermediate: each path is checked against its own trusted file and
        for its own usage."""
        pki = cls.pki
        cls.tsa_root = pki.ca("tsaroot", "Velmor Test TSA Root")
        cls.both_roots = pki.concat("both-roots.pem", pki.root, cls.tsa_root)
        cls.rooted_tsa = Tsa(*pki.leaf("rootedtsa", "Velmor Test Rooted Time Stamps",
                                       fx.TIME_STAMPING, root="tsaroot"), [cls.tsa_root])
        cls.code_ca_tsa = Tsa(*pki.leaf("codecatsa", "Velmor Test Time Stamps", fx.TIME_STAMPING,
                                        root="codeca"), [pki.path("codeca.pem")])

    def without_root(self, data):
        """data without the test root among its certificates."""
        return rewritten(data, lambda fields, s: fields.__setitem__(3, der(0xA0, b"".join(
            c.encoded for c in asn1.Der(fields[3], 0).children() if c.encoded != self.root))))

    def with_signer(self, signed, label):
        """signed, its signer's certificate replaced by the profile row's
        (of the same key), with the intermediate it has."""
        leaf, *above = self.profile[label]
        cert = parsed(leaf)

        def edit(fields, signer):
            replace_certificate(cert_der(self.pki.cert), leaf)(fields)
            fields[3] = der(0xA0, asn1.Der(fields[3], 0).content + b"".join(above))
            signer[1] = der(0x30, cert.issuer + cert.serial)
        return rewritten(signed, edit)

    def validity_edges(self, expired):
        """A token dated at each end of the signer's and the server's
        certificates' validity, widened by its accuracy (100 s): its span
        reaching exactly to the end verifies, a second further does not."""
        value = signature_value(expired)
        signer, server = parsed(cert_der(self.pki.path("expired.pem"))), parsed(self.inner_tsa.der)
        rows = []
        for whose, cert, tsa in [("the signer's", signer, self.old_tsa),
                                 ("its server's", server, self.inner_tsa)]:
            for end, when in [("start", cert.not_before + datetime.timedelta(seconds=100)),
                              ("end", cert.not_after - datetime.timedelta(seconds=100))]:
                for over in (0, 1):
                    at = when + datetime.timedelta(seconds=-over if end == "start" else over)
                    rows.append((
                        "accuracy 100 s reaching %s %s of %s certificate's validity" % (
                            "a second past the" if over else "to the", end, whose),
                        stamped_with(expired, token(value, tsa, at, after=accuracy(100))),
                        [self.pki.root, self.pki.root], over,
                        BAD + "its timestamp (%s, accurate to 100.0 s) is outside %s "
                              "certificate's validity" % (asn1.time_shown(at), whose)
                        if over else ""))
        return rows

    def exponent_one_signer(self, signed):
        """signed, its signer's certificate replaced by one whose key has
        e = 1, and its signature made with that key: no private key."""
        cert = parsed(self.e1_signer)

        def edit(fields, signer):
            replace_certificate(cert_der(self.pki.cert), self.e1_signer)(fields)
            signer[1] = der(0x30, cert.issuer + cert.serial)
            signer[5] = der(0x04, ExponentOne.sign(b"\x31" + signer[3][1:], "sha256"))
        return rewritten(signed, edit)

    @classmethod
    def make_untrusted_environment(cls):
        """A root that only the environment names, as SSL_CERT_DIR and
        SSL_CERT_FILE do to openssl, a CA and a signer under it, and an
        OPENSSL_CONF with which no openssl command works: every file is
        judged with them, and none may count."""
        pki = cls.pki
        ca = "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"
        standin = pki.ca("standin", "Velmor Test Stand-in System Root")
        cls.standin_ca = cert_der(pki.leaf("standinca", "Velmor Test Stand-in CA", ca,
                                           root="standin")[1])
        key, cert = pki.leaf("standinsigner", "Velmor Test Publisher", fx.CODE_SIGNING,
                             root="standin")
        cls.p12["stand-in signer"] = cls.pkcs12("standinsigner", key, cert, root=standin)
        folder = pki.path("standin-roots")
        os.mkdir(folder)
        shutil.copy(standin, folder)
        fx.openssl("rehash", folder, cwd=pki.dir)
        config = fx.write(pki.path("no-provider.cnf"), "openssl_conf = init\n[init]\n"
                          "providers = providers\n[providers]\nvelmor_none = none\n"
                          "[none]\nactivate = 1\n")
        cls.environment = dict(os.environ, SSL_CERT_DIR=folder, SSL_CERT_FILE=standin,
                               OPENSSL_CONF=config)

    @classmethod
    def write_pem(cls, label, data):
        path = cls.pki.path(label + ".pem")
        with open(path, "wb") as f:
            f.write(subprocess.run(["openssl", "x509", "-inform", "DER"], input=data,
                                   capture_output=True, check=True).stdout)
        return path

    @classmethod
    def pkcs12(cls, label, key, cert, intermediate=None, root=None):
        chain = cls.pki.concat(label + "-chain.pem", *(
            [cls.pki.path(intermediate + ".pem")] if intermediate else []), root or cls.pki.root)
        path = cls.pki.path(label + ".p12")
        fx.openssl("pkcs12", "-export", "-inkey", key, "-in", cert, "-certfile", chain,
                   "-passout", "file:" + cls.pki.password_file, "-out", path, cwd=cls.pki.dir)
        return path

    @classmethod
    def signed_files(cls, version, tools, tsa_url):
        """{label: bytes} of what this osslsigncode signs."""
        env = dict(os.environ, PATH=os.pathsep.join(([tools] if tools else []) +
                                                    [os.environ["PATH"]]))

        def sign(p12, *extra, digest="sha256"):
            out = os.path.join(cls.folder, "%s-%d.exe" % (version, len(os.listdir(cls.folder))))
            subprocess.run(["osslsigncode", "sign", "-pkcs12", p12, "-readpass",
                            cls.pki.password_file, "-h", digest, "-n", "Vellumore", *extra,
                            "-in", os.environ["VELMOR_EXE"], "-out", out], env=env,
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)
            return read(out)
        files = {"signed": sign(cls.pki.pkcs12), "stamped": sign(cls.pki.pkcs12, "-ts", tsa_url),
                 "other opus": sign(cls.pki.pkcs12, "-n", OTHER_PROGRAM, "-i", OTHER_URL)}
        files.update({label: sign(p12) for label, p12 in cls.p12.items()})
        files.update({"sha384": sign(cls.pki.pkcs12, digest="sha384"),
                      "sha512": sign(cls.pki.pkcs12, digest="sha512")})
        return files

    def openssl_ts_token(self, value, cert_request):
        """A token straight from `openssl ts -reply`, with or without the
        query's -cert (which decides whether it carries certificates)."""
        folder = tempfile.mkdtemp(dir=SCRATCH)
        data = os.path.join(folder, "value")
        with open(data, "wb") as f:
            f.write(value)
        query = os.path.join(folder, "query")
        subprocess.run(["openssl", "ts", "-query", "-data", data, "-sha256", "-out", query] +
                       (["-cert"] if cert_request else []), check=True, capture_output=True)
        subprocess.run(["openssl", "ts", "-reply", "-config", self.pki.tsa_config, "-queryfile",
                        query, "-token_out", "-out", os.path.join(folder, "token")],
                       check=True, capture_output=True)
        return read(os.path.join(folder, "token"))

    def cases(self, files):
        """(label, file bytes, trust arguments, exit status, last line)."""
        root, tsa, pki = self.root, self.tsa, self.pki
        signed, stamped = files["signed"], files["stamped"]
        value = signature_value(signed)
        at = now()
        ca = [pki.root, pki.root]
        with_tsa = [pki.root, self.tsa_trust]
        verified = ""  # the judge's sound verdict: exit 0, no verdict line
        stamp = lambda **k: stamped_with(signed, token(value, k.pop("by", tsa),  # noqa: E731
                                                       k.pop("when", at), **k))
        expired = files["expired"]
        expired_value = signature_value(expired)
        twins = [(False, ""), (True, " copying its key identifier")]
        return [
            # Genuine ones, each its own way.
            ("signed", signed, ca, 0, verified),
            ("stamped by the server, carrying its chain and root", stamped, ca, 0, verified),
            ("a token built here", stamp(), ca, 0, verified),
            ("openssl ts token with -cert", stamped_with(
                signed, self.openssl_ts_token(value, True)), ca, 0, verified),
            ("openssl ts token without -cert, the server's certificate trusted", stamped_with(
                signed, self.openssl_ts_token(value, False)), with_tsa, 0, verified),
            ("openssl ts token without -cert, nothing holds the server's certificate",
             stamped_with(signed, self.openssl_ts_token(value, False)), ca, 1,
             BAD + "the timestamp does not carry its server's certificate, nor does --tsa-ca "
                   "hold it"),
            ("a server under an intermediate", stamp(by=self.mid_tsa), ca, 0, verified),
            ("a signer under a code-signing intermediate", files["code-intermediate"], ca, 0,
             verified),
            ("an expired signer stamped while valid", stamped_with(expired, token(
                expired_value, self.old_tsa, at - datetime.timedelta(hours=36))), ca, 0,
             verified),
            # Only the file named is trusted, whatever the environment names.
            ("a CA under a root that only the environment names, carried",
             carried_first(signed, self.standin_ca), ca, 1,
             BAD + "it carries a certificate that nothing trusted signed (/CN=Velmor Test "
                   "Stand-in CA/O=Velmor Tests)"),
            ("a signer under a root that only the environment names", files["stand-in signer"],
             ca, 5, UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher/O=Velmor "
                                "Tests) leads to the root /CN=Velmor Test Stand-in System Root, "
                                "which --ca"),
            # No key is needed to add data.
            ("64 KiB unsigned attribute in the token's signer",
             with_token_fields(stamped, token_signer_edit(lambda s: s.append(der(
                 0xA1, attribute(OID(UNKNOWN), der(0x04, bytes(65536))))))), ca, 1,
             BAD + "its timestamp's signer has unsigned attributes"),
            ("a stranger's root added to the token's certificates",
             with_token_fields(stamped, lambda f: f.__setitem__(3, der(0xA0, asn1.Der(
                 f[3], 0).content + self.stranger))), ca, 1,
             BAD + "it carries a root certificate that is not byte for byte a trusted root "
                   "(/CN=Velmor Test Stranger)"),
            ("a stranger's certificate added to the token's certificates",
             with_token_fields(stamped, lambda f: f.__setitem__(3, der(0xA0, asn1.Der(
                 f[3], 0).content + self.stranger_leaf))), ca, 1,
             BAD + "it carries a certificate that nothing trusted signed (/CN=Velmor Test "
                   "Stranger Leaf)"),
            ("a revocation list field in the token",
             with_token_fields(stamped, lambda f: f.insert(4, der(0xA1, b""))), ca, 1,
             BAD + "its timestamp holds revocation lists"),
            ("2 MiB in the token", with_token_fields(stamped, token_signer_edit(
                lambda s: s.append(der(0xA1, attribute(OID(UNKNOWN), der(0x04, bytes(2 << 20))))))),
             ca, 1, "TAMPERED: the certificate table is over 1 MiB"),
            ("the carried root swapped for one of the same name",
             rewritten(signed, lambda fields, s: replace_certificate(root, self.fake_root)(
                 fields)), ca, 1,
             BAD + "it carries a root certificate that is not byte for byte a trusted root "
                   "(/CN=Velmor Test Root)"),
            ("the token's root swapped for one of the same name",
             with_token_fields(stamped, replace_certificate(root, self.fake_root)), ca, 1,
             BAD + "it carries a root certificate that is not byte for byte a trusted root "
                   "(/CN=Velmor Test Root)"),
            ("an empty unsigned-attributes field", rewritten(
                signed, lambda fields, s: s.append(der(0xA1, b""))), ca, 1, UNCOVERED),
            # The server's word is checked like the signer's.
            ("imprint SHA-1", stamp(imprint="sha1"), ca, 1,
             BAD + "its timestamp's imprint is SHA-1, not SHA-256 or stronger"),
            ("imprint MD5", stamp(imprint="md5"), ca, 1,
             BAD + "its timestamp's imprint is MD5, not SHA-256 or stronger"),
            ("dated 20 days ahead", stamp(when=at + datetime.timedelta(days=20)), ca, 1,
             BAD + "its timestamp is dated "),
            ("dated before its server's certificate existed", stamped_with(expired, token(
                expired_value, tsa, at - datetime.timedelta(hours=36)), ), ca, 1,
             BAD + "its timestamp (%s) is outside its server's certificate's validity"
             % asn1.time_shown(at - datetime.timedelta(hours=36))),
            ("dated before the signer's certificate", stamp(
                by=self.old_tsa, when=at - datetime.timedelta(days=2)), ca, 1,
             BAD + "its timestamp (%s) is outside the signer's certificate's validity"
             % asn1.time_shown(at - datetime.timedelta(days=2))),
            ("a server whose time-stamping usage is not marked critical",
             stamp(by=self.loose_tsa), ca, 0, verified),
            ("a server whose certificate may sign code too", stamp(by=self.mixed_tsa), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Time Stamps mixed) is "
                   "not one for time stamping alone (RFC 3161 2.3)"),
            ("a server under a TLS-only intermediate", stamp(by=self.tls_tsa), ca, 1,
             BAD + "a certificate above the time-stamping server's does not allow time "
                   "stamping (/CN=Velmor Test TLS TSA CA/O=Velmor Tests)"),
            ("a token signed by a certificate that may not stamp time",
             stamp(by=Tsa(pki.key, pki.cert)), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Publisher/O=Velmor "
                   "Tests) is not one for time stamping alone (RFC 3161 2.3)"),
            # Signed attributes of any type are signed (RFC 5652 5.3): one the
            # judge does not read, added without the key, breaks the signature.
            ("a signed attribute of a type not read here, in the token, signed",
             stamp(extra_attributes=[attribute(OID(UNKNOWN), der(0x04, b"x"))]), ca, 0,
             verified),
            ("a signed attribute of a type not read here, added to the token without its key",
             with_token_fields(stamped, token_signer_edit(lambda s: s.__setitem__(3, der(
                 0xA0, asn1.Der(s[3], 0).content + attribute(OID(UNKNOWN), der(0x04, b"x")))))),
             ca, 1, BAD + "the timestamp does not verify (its server's signature is not valid)"),
            ("a countersignature as the token's signed attribute, signed", stamp(
                extra_attributes=[attribute(OID(COUNTER_SIGNATURE), der(0x30, b""))]), ca, 1,
             BAD + "its timestamp's signed attributes hold a countersignature, which RFC 5652 "
                   "11.4 forbids there"),
            ("a second contentType in the token's signed attributes", stamp(
                extra_attributes=[attribute(OID("1.2.840.113549.1.9.3"), OID(
                    "1.2.840.113549.1.9.16.1.4"))]), ca, 1,
             BAD + "its timestamp's signed attributes hold 1.2.840.113549.1.9.3 more than once"),
            ("sigPolicyId, signerAttr and signingTime signed in the token", stamp(
                extra_attributes=[attribute(OID(SIG_POLICY_ID), der(0x30, OID("1.2.3.4"))),
                                  attribute(OID(SIGNER_ATTRIBUTES), der(0x30, der(
                                      0xA0, der(0x30, b"")))),
                                  attribute(OID("1.2.840.113549.1.9.5"), utc(at))]), ca, 0,
             verified),
            ("smimeCapabilities signed in our signature, as another tool writes it", rewritten(
                signed, with_signed_attribute(SMIME_CAPABILITIES, der(0x30, der(0x30, OID(
                    "2.16.840.1.101.3.4.1.42")))), pki.key), ca, 0, verified),
            ("smimeCapabilities added to our signature without its key", rewritten(
                signed, with_signed_attribute(SMIME_CAPABILITIES, der(0x30, b""))), ca, 1,
             BAD + "the signature does not verify against its signer's key"),
            ("a countersignature as our signature's signed attribute, signed", rewritten(
                signed, with_signed_attribute(COUNTER_SIGNATURE, der(0x30, b"")), pki.key), ca,
             1, BAD + "its signed attributes hold a countersignature, which RFC 5652 11.4 "
                      "forbids there"),
            # An attribute certificate in the token (RFC 5652 10.2.2) is
            # accounted for by its holder, a certificate on the server's path.
            ("an attribute certificate under [1] whose holder digest is the server's",
             stamp(certs=[tsa.der, attribute_certificate(holder_digest(tsa.der))] + tsa.chain),
             ca, 0, verified),
            ("an attribute certificate under [2] whose holder is the server's issuer and "
             "serial", stamp(certs=[tsa.der, attribute_certificate(
                 holder_issuer_serial(tsa.der), tag=0xA2)] + tsa.chain), ca, 0, verified),
            ("an attribute certificate naming the root by SHA-256", stamp(certs=[
                tsa.der, attribute_certificate(holder_digest(root, "sha256"))] + tsa.chain), ca,
             0, verified),
            ("an attribute certificate whose holder is no certificate on the path, added",
             with_token_fields(stamped, lambda f: f.__setitem__(3, der(0xA0, asn1.Der(
                 f[3], 0).content + attribute_certificate(holder_digest(self.stranger))))), ca, 1,
             BAD + "its timestamp carries an attribute certificate whose holder is no "
                   "certificate on its server's path"),
            ("two attribute certificates, added", with_token_fields(stamped, lambda f: f.__setitem__(
                3, der(0xA0, asn1.Der(f[3], 0).content + 2 * attribute_certificate(
                    holder_digest(tsa.der))))), ca, 1,
             BAD + "its timestamp carries 2 attribute certificates; servers carry at most one"),
            ("an attribute certificate over 4 KiB, added", with_token_fields(
                stamped, lambda f: f.__setitem__(3, der(0xA0, asn1.Der(f[3], 0).content +
                                                        attribute_certificate(holder_digest(
                                                            tsa.der), padding=4096)))), ca, 1,
             BAD + "its timestamp carries an attribute certificate of "),
            ("an attribute certificate in our own signature", rewritten(
                signed, lambda fields, s: fields.__setitem__(3, der(0xA0, asn1.Der(
                    fields[3], 0).content + attribute_certificate(holder_digest(self.root))))),
             ca, 1, BAD + "its signature carries a certificate of a kind that is not read here "
                          "(an attribute certificate)"),
            ("an extended certificate in the token", with_token_fields(
                stamped, lambda f: f.__setitem__(3, der(0xA0, asn1.Der(f[3], 0).content + der(
                    0xA0, b"")))), ca, 1,
             BAD + "its signature carries a certificate of a kind that is not read here (an "
                   "extended certificate"),
            ("an attribute certificate as the ninth certificate", stamp(
                certs=[tsa.der] + [root] * 7 + [attribute_certificate(holder_digest(tsa.der))]),
             ca, 1, BAD + "it carries 9 certificates in one place; releases carry at most 8"),
            # Whom to trust is judged last: the rest of the signature first.
            ("a signer under a root not trusted, stamped", stamped_with(
                files["stranger-root"], token(signature_value(files["stranger-root"]), tsa, at)),
             ca, 5, UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher) leads to "
                                "the root /CN=Velmor Test Stranger CA, which --ca (%s) does not "
                                "hold: if you trust that root, give --ca FILE with it" % pki.root),
            ("a signer under a root not trusted, its token's signature spoilt", stamped_with(
                files["stranger-root"], token(signature_value(files["stranger-root"]), tsa, at,
                                              corrupt=True)), ca, 1,
             BAD + "the timestamp does not verify (its server's signature is not valid)"),
            # A forged chain: its end is a twin of the trusted root, named as it.
            ("a signer under a twin of the trusted root, which it carries", files["twin-root"],
             ca, 1, BAD + "the signer's path ends at a root named as a trusted one but not it "
                          "(/CN=Velmor Test Root)"),
            ("a server under a root not trusted", stamp(by=self.stranger_tsa), ca, 5,
             UNTRUSTED + "the time-stamping server's certificate (/CN=Velmor Test Stranger Time "
                         "Stamps) leads to the root /CN=Velmor Test Stranger CA, which --tsa-ca (%s) "
                         "does not hold" % pki.root),
            ("the signer's root not trusted, and no --ca given", signed,
             [fx.SYSTEM_ROOTS, fx.SYSTEM_ROOTS, "--system-ca", "--system-tsa-ca"], 5,
             UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher/O=Velmor Tests) "
                         "leads to the root /CN=Velmor Test Root, which the system's roots (%s) "
                         "do not hold: if you trust that root, give --ca FILE with it"
             % fx.SYSTEM_ROOTS),
            ("a signer whose issuer is nowhere, its root left out", rewritten(
                files["code-intermediate"], lambda fields, s: fields.__setitem__(3, der(
                    0xA0, b"".join(c.encoded for c in asn1.Der(fields[3], 0).children()
                                   if c.encoded != self.root)))), [pki.path("tlsca.pem")] * 2, 5,
             UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher/O=Velmor Tests) "
                         "leads to the root /CN=Velmor Test Root, which --ca "),
            ("two signer infos in the token", stamp(signers=2), ca, 1,
             BAD + "its timestamp has 2 signers, not one"),
            ("nine certificates in the token", stamp(certs=[tsa.der] + [root] * 8), ca, 1,
             BAD + "it carries 9 certificates in one place; releases carry at most 8"),
            ("a token of another signature value", stamped_with(signed, token(
                bytes(len(value)), tsa, at)), ca, 1,
             BAD + "the timestamp does not verify (it stamps another signature)"),
            ("a token whose server's signature is spoilt", stamp(corrupt=True), ca, 1,
             BAD + "the timestamp does not verify (its server's signature is not valid)"),
            ("a token whose signed digest is of something else", stamp(digested=b"other"), ca, 1,
             BAD + "the timestamp does not verify (its signed attributes do not hold its "
                   "time-stamp's digest)"),
            ("a token whose signed content type is another", stamp(
                content_type="1.2.840.113549.1.7.1"), ca, 1,
             BAD + "the timestamp does not verify (its signed attributes do not hold its "
                   "time-stamp's digest)"),
            ("a token naming another server certificate", stamp(ess=root), ca, 1,
             BAD + "the timestamp does not verify (it names another server certificate than "
                   "the one that signed it)"),
            ("a server whose intermediate did not exist yet", stamped_with(expired, token(
                expired_value, self.old_mid_tsa, at - datetime.timedelta(hours=36))), ca, 1,
             BAD + "the time-stamping server's path is not valid at its timestamp's time: "
                   "/CN=Velmor Test TSA CA/O=Velmor Tests is not yet valid (its validity starts "),
            ("openssl ts token without -cert, the server's certificate alone trusted",
             stamped_with(signed, self.openssl_ts_token(value, False)), [pki.root,
                                                                         self.tsa_alone], 0,
             verified),
            ("an expired signer, not stamped, claiming a signing time while valid", rewritten(
                expired, lambda fields, s: replaced_attribute(
                    s, "1.2.840.113549.1.9.5", utc(at - datetime.timedelta(hours=36))),
                pki.key), ca, 1,
             BAD + "the signer's certificate does not lead to a trusted root: /CN=Velmor Test "
                   "Expired has expired (its validity ends "),
            ("a signer under a TLS-only intermediate", files["tls-intermediate"], ca, 1,
             BAD + "a certificate above the signer's does not allow code signing "
                   "(/CN=Velmor Test TLS CA/O=Velmor Tests)"),
            ("an expired signer, not stamped", expired, ca, 1,
             BAD + "the signer's certificate does not lead to a trusted root: /CN=Velmor Test "
                   "Expired has expired (its validity ends "),
            # The chain is linked by signature, and its algorithms are ours to judge.
            *[("a code-signing twin of its TLS-only issuer's name%s, carried first" % how,
               carried_first(files["tls-intermediate"], self.twins["code", copied]), ca, 1,
               BAD + "a certificate above the signer's does not allow code signing "
                     "(/CN=Velmor Test TLS CA/O=Velmor Tests)")
              for copied, how in twins],
            *[("a time-stamping twin of its server's TLS-only issuer's name%s, carried first"
               % how, stamp(by=self.tls_tsa, certs=[self.tls_tsa.der, self.twins[
                   "time", copied]] + self.tls_tsa.chain), ca, 1,
               BAD + "a certificate above the time-stamping server's does not allow time "
                     "stamping (/CN=Velmor Test TLS TSA CA/O=Velmor Tests)")
              for copied, how in twins],
            ("a twin copying its issuer's name and key identifier, carried in its place",
             rewritten(files["tls-intermediate"], lambda fields, s: replace_certificate(
                 self.tls_ca, self.twins["code", True])(fields)), ca, 1,
             BAD + "the signer's path breaks at /CN=Velmor Test Publisher/O=Velmor Tests: no "
                   "certificate named as its issuer (/CN=Velmor Test TLS CA/O=Velmor Tests) "
                   "signed it"),
            ("a signer's certificate naming SHA-512 inside, signed with SHA-256",
             files["two-algorithms"], ca, 1,
             BAD + "the certificate /CN=Velmor Test Two Algorithms names two different "
                   "signature algorithms"),
            ("a signer under an intermediate signed with MD5", files["md5-intermediate"], ca, 1,
             BAD + "the certificate /CN=Velmor Test MD5 CA/O=Velmor Tests is signed with MD5 "
                   "with RSA, not SHA-256 or stronger"),
            ("a server under an intermediate signed with MD5", stamp(by=self.md5_tsa), ca, 1,
             BAD + "the certificate /CN=Velmor Test MD5 TSA CA/O=Velmor Tests is signed with "
                   "MD5 with RSA, not SHA-256 or stronger"),
            ("a server's certificate signed with SHA-1, under the root", stamp(by=self.sha1_tsa),
             ca, 1, BAD + "the certificate /CN=Velmor Test SHA-1 Time Stamps/O=Velmor Tests is "
                          "signed with SHA-1 with RSA, not SHA-256 or stronger"),
            # A trust anchor's own signature is not what makes it trusted.
            ("a signer under a root signed with SHA-1", files["sha1-root"],
             [self.sha1_root, pki.root], 0, verified),
            ("a server's certificate signed with SHA-1, trusted directly",
             stamp(by=self.sha1_tsa, certs=False), [pki.root, self.sha1_tsa.pem], 0, verified),
            ("a 512-bit RSA signer", files["weak-key"], ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test Weak Publisher/O=Velmor Tests) "
                   "has a 512-bit RSA key, not RSA of at least 2048 bits"),
            ("a 1024-bit RSA server", stamp(by=self.weak_tsa), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Weak Time Stamps/"
                   "O=Velmor Tests) has a 1024-bit RSA key, not RSA of at least 2048 bits or "
                   "EC P-256/P-384"),
            ("a server with an EC P-256 key", stamp(by=self.ec_tsa, signature_algorithm=der(
                0x30, OID(ECDSA_WITH_SHA256))), ca, 0, verified),
            ("a server with an EC P-521 key", stamp(by=self.p521_tsa, signature_algorithm=der(
                0x30, OID(ECDSA_WITH_SHA256))), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test P-521 Time Stamps/"
                   "O=Velmor Tests) has an EC key on P-521, not RSA of at least 2048 bits or "
                   "EC P-256/P-384"),
            ("a server signing with SHA-384", stamp(digest="sha384"), ca, 0, verified),
            ("a server signing with SHA-1", stamp(digest="sha1"), ca, 1,
             BAD + "its timestamp is signed with SHA-1, not SHA-256, SHA-384 or SHA-512"),
            # Every key below the root is a key, of a size its rule allows.
            ("an RSA signer with e = 1, the file signed with no private key",
             self.exponent_one_signer(signed), ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test Publisher) has an RSA key whose "
                   "public exponent is 1, not an odd number from 3 to n - 1 (RFC 8017 3.1)"),
            ("a server with e = 1, its token signed with no private key",
             stamp(by=self.e1_tsa), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Exponent-1 Time "
                   "Stamps) has an RSA key whose public exponent is 1, not an odd number"),
            ("a signer under an intermediate with e = 1", files["e1-intermediate"], ca, 1,
             BAD + "a certificate on the signer's path (/CN=Velmor Test Exponent-1 CA) has an "
                   "RSA key whose public exponent is 1, not an odd number"),
            ("a server under an intermediate with e = 1", stamp(by=self.under_e1_tsa), ca, 1,
             BAD + "a certificate on the time-stamping server's path (/CN=Velmor Test "
                   "Exponent-1 CA) has an RSA key whose public exponent is 1, not an odd number"),
            ("a signer under a 512-bit intermediate", files["weak-intermediate"], ca, 1,
             BAD + "a certificate on the signer's path (/CN=Velmor Test Weak CA/O=Velmor Tests) "
                   "has a 512-bit RSA key, not RSA of at least 2048 bits or EC P-256/P-384"),
            ("a server under a 1024-bit intermediate", stamp(by=self.under_weak_tsa), ca, 1,
             BAD + "a certificate on the time-stamping server's path (/CN=Velmor Test Weak TSA "
                   "CA/O=Velmor Tests) has a 1024-bit RSA key, not RSA of at least 2048 bits"),
            ("a 2047-bit RSA signer", files["2047-bit key"], ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test Short Publisher/O=Velmor Tests) "
                   "has a 2047-bit RSA key, not RSA of at least 2048 bits"),
            ("a server whose EC point is off its curve", stamp(
                by=self.off_curve_tsa, signature_algorithm=der(0x30, OID(ECDSA_WITH_SHA256))),
             ca, 1, BAD + "the time-stamping server's certificate (/CN=Velmor Test Off-curve Time "
                          "Stamps) has an EC key whose point is not on P-256 (SEC 1 3.2.2)"),
            ("a server whose EC point is compressed", stamp(
                by=self.compressed_tsa, signature_algorithm=der(0x30, OID(ECDSA_WITH_SHA256))),
             ca, 0, verified),
            # Each path against its own trusted file, for its own usage; any
            # trusted certificate anchors.
            ("revocation lists added to our signature", rewritten(
                signed, lambda fields, s: fields.__setitem__(3, fields[3] + der(0xA1, b""))),
             ca, 1, BAD + "its signature holds revocation lists, which signing never writes"),
            ("a server under a code-signing-only intermediate", stamp(by=self.code_ca_tsa), ca,
             1, BAD + "a certificate above the time-stamping server's does not allow time "
                      "stamping (/CN=Velmor Test Code CA/O=Velmor Tests)"),
            ("a signer under a time-stamping-only intermediate", self.with_signer(
                signed, "stamping CA"), ca, 1,
             BAD + "a certificate above the signer's does not allow code signing (/CN=Velmor "
                   "Test Stamping CA)"),
            ("a server under its own root, which --tsa-ca holds", stamp(by=self.rooted_tsa),
             [pki.root, self.tsa_root], 0, verified),
            ("a server under its own root, which only --ca holds", stamp(by=self.rooted_tsa),
             [self.both_roots, pki.root], 5,
             UNTRUSTED + "the time-stamping server's certificate (/CN=Velmor Test Rooted Time "
                         "Stamps/O=Velmor Tests) leads to the root /CN=Velmor Test TSA Root, "
                         "which --tsa-ca"),
            ("the signer's root, which only --tsa-ca holds", stamp(by=self.rooted_tsa),
             [self.tsa_root, self.both_roots], 5,
             UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher/O=Velmor Tests) "
                         "leads to the root /CN=Velmor Test Root, which --ca"),
            ("an intermediate in --ca anchoring the signer's path",
             self.without_root(files["code-intermediate"]), [pki.path("codeca.pem")] * 2,
             0, verified),
            ("an intermediate in --ca, the root above it carried", files["code-intermediate"],
             [pki.path("codeca.pem")] * 2, 1,
             BAD + "it carries a root certificate that is not byte for byte a trusted root "
                   "(/CN=Velmor Test Root)"),
            # The signed content's description of the program: Authenticode's forms.
            *[(label, with_image_data(signed, value, pki.key), ca, 1 if verdict else 0,
               BAD + "its signed content's description of the program " + verdict
               if verdict else verified) for label, value, verdict in [
                ("SpcPeImageData as signtool writes it (no flags, an empty file name)",
                 image_data(b"\x03\x01\x00", der(0xA2, der(0x80, b""))), None),
                ("SpcPeImageData with all three flags", image_data(
                    b"\x03\x02\x05\xe0", der(0xA2, der(0x80, OBSOLETE))), None),
                ("SpcPeImageData with a fourth flag", image_data(
                    b"\x03\x02\x04\x10", der(0xA2, der(0x80, OBSOLETE))),
                 "holds flags other than Authenticode's three"),
                ("SpcPeImageData holding SHA-256 page hashes (of zeros)", image_data(
                    b"\x03\x01\x00", PAGE_HASHES), "holds page hashes"),
                ("SpcPeImageData linking a URL in place of the file", image_data(
                    b"\x03\x01\x00", der(0x80, OTHER_URL.encode())),
                 "links a URL or another object in place of the file"),
                ("SpcPeImageData naming another file", image_data(
                    b"\x03\x01\x00", der(0xA2, der(0x80, "Other.exe".encode("utf-16-be")))),
                 "names a file other than <<<Obsolete>>>")]],
            # Paths of RFC 5280's: names compared as 7.1 has them, a
            # self-issued intermediate a member, trusted certificates tried
            # first, and what is carried beside the path signed by it.
            ("a signer whose issuer names the root as a PrintableString", self.with_signer(
                signed, "printable issuer"), ca, 0, verified),
            ("a signer under a key-rollover intermediate (self-issued)", self.with_signer(
                signed, "rollover"), ca, 0, verified),
            ("a renewed intermediate carried after an expired one of its name and key",
             self.with_signer(signed, "renewed CA"), ca, 0, verified),
            ("an expired intermediate alone", self.with_signer(signed, "expired CA"), ca, 1,
             BAD + "the signer's certificate does not lead to a trusted root: /CN=Velmor Test "
                   "Renewed CA has expired (its validity ends "),
            ("an expired older intermediate carried beside the path", carried_first(
                signed, self.old_intermediate), ca, 0, verified),
            ("an unrelated certificate with an empty extension value, carried", carried_first(
                signed, self.unrelated), ca, 0, verified),
            ("an expired older copy of the root (its key) carried first", carried_first(
                signed, self.old_root), ca, 0, verified),
            # A path that fails is left for the next: the expired
            # cross-certificate for the root, the dead end for the path the
            # root issued, an intermediate breaking the profile or excluding
            # the signer's name for its twin; with only the failing path,
            # each is refused for its own fault.
            ("an expired cross-certificate of the root trusted beside it, listed first",
             signed, [self.cross_first, pki.root], 0, verified),
            ("an expired cross-certificate of the root trusted alone", signed,
             [self.expired_cross, pki.root], 1,
             BAD + "the signer's certificate does not lead to a trusted root: /CN=Velmor Test "
                   "Root has expired (its validity ends "),
            *[row for label, key, code, verdict in [
                ("a carried self-signed twin of an intermediate (a dead end)", "dead end", 5,
                 UNTRUSTED + "the signer's certificate (/CN=Velmor Test Publisher) leads to the "
                             "root /CN=Velmor Test Cross CA, which --ca"),
                ("an intermediate breaking RFC 5280's profile", "loose twin", 1,
                 BAD + "a certificate on the signer's path (/CN=Velmor Test Twin CA) is a CA "
                       "whose basicConstraints is not marked critical (RFC 5280 4.2.1.9)"),
                ("an intermediate whose name constraints exclude the signer", "constrained", 1,
                 BAD + "the signer's certificate (/CN=Velmor Test Publisher) holds a DNS name "
                       "(in its subjectAltName) outside every permitted subtree of its form in "
                       "the name constraints of /CN=Velmor Test Alternate CA (RFC 5280 "
                       "4.2.1.10, 6.1.3(b))")]
              for row in [(label + ", before a path that holds", self.with_signer(
                  signed, key + " first"), ca, 0, verified), (label + ", alone", self.with_signer(
                      signed, key + " alone"), ca, code, verdict)]],
            ("a signer under a root whose basicConstraints is not critical",
             self.without_root(self.with_signer(signed, "under a quirky root")),
             [self.quirky_root_pem] * 2, 0, verified),
            ("a signer with a pathLenConstraint but not a CA (-x509_strict), under the root",
             self.with_signer(signed, "pathlen, not a CA"), ca, 1,
             BAD + "the signer's certificate does not lead to a trusted root: /CN=Velmor Test "
                   "Publisher has a pathLenConstraint but is not a CA that signs certificates "
                   "(RFC 5280 4.2.1.9)"),
            ("a signer with an empty subjectAltName, under the root", self.with_signer(
                signed, "empty SAN"), ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test Publisher) holds a subjectAltName "
                   "with no names (RFC 5280 4.2.1.6)"),
            # Name constraints, applied by the judge to each name form.
            *[("a signer's %s, under an intermediate's name constraints" % row,
               self.with_signer(signed, "constrained " + row), ca, 1 if verdict else 0,
               BAD + verdict if verdict else verified) for row, verdict in self.name_verdicts],
            ("a signer under a sub-CA whose DNS name breaks its issuer's name constraints",
             self.with_signer(signed, "constrained sub-CA"), ca, 1,
             BAD + "a certificate on the signer's path (/CN=Velmor Test Sub CA) holds a DNS "
                   "name (in its subjectAltName) outside every permitted subtree of its form "
                   "in the name constraints of /CN=Velmor Test Named Top CA (RFC 5280 4.2.1.10, "
                   "6.1.3(b))"),
            ("a signer under a key rollover whose DNS name is outside its issuer's name "
             "constraints", self.with_signer(signed, "constrained rollover"), ca, 0, verified),
            ("a server whose DNS name its intermediate's name constraints exclude",
             stamp(by=self.named_tsa), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Time Stamps) holds "
                   "a DNS name (in its subjectAltName) inside an excluded subtree of the name "
                   "constraints of /CN=Velmor Test Named TSA CA (RFC 5280 4.2.1.10, 6.1.3(c))"),
            # Every certificate below the anchor keeps RFC 5280's profile.
            *[(label, self.with_signer(signed, row), ca, 1 if verdict else 0,
               BAD + verdict if verdict else verified) for label, row, verdict in [
                ("a signer asserting keyCertSign, cA FALSE", "keyCertSign",
                 "the signer's certificate (/CN=Velmor Test Publisher) asserts keyCertSign "
                 "without basicConstraints cA TRUE (RFC 5280 4.2.1.3)"),
                ("a signer without authorityKeyIdentifier", "no AKI",
                 "the signer's certificate (/CN=Velmor Test Publisher) has no "
                 "authorityKeyIdentifier (RFC 5280 4.2.1.1)"),
                ("a signer holding nameConstraints", "EE name constraints",
                 "the signer's certificate (/CN=Velmor Test Publisher) holds nameConstraints "
                 "but is not a CA (RFC 5280 4.2.1.10)"),
                ("a signer's extendedKeyUsage twice", "EKU twice",
                 "the signer's certificate (/CN=Velmor Test Publisher) holds the extension "
                 "extendedKeyUsage twice (RFC 5280 4.2)"),
                ("a signer's extendedKeyUsage (TLS server) in a constructed OCTET STRING",
                 "EKU constructed", "the signer's certificate (/CN=Velmor Test Publisher) holds "
                 "the extension extendedKeyUsage with a value that is not a primitive OCTET "
                 "STRING"),
                ("a signer's extension marked critical FALSE", "critical FALSE",
                 "the signer's certificate (/CN=Velmor Test Publisher) marks its extension "
                 "extendedKeyUsage critical otherwise than as DER's TRUE"),
                ("a signer's keyUsage with no bit set", "no usage bits",
                 "the signer's certificate (/CN=Velmor Test Publisher) holds a keyUsage with no "
                 "bit set (RFC 5280 4.2.1.3)"),
                ("a signer's basicConstraints with cA FALSE written out", "cA FALSE written",
                 "the signer's certificate (/CN=Velmor Test Publisher) holds a basicConstraints "
                 "whose cA is written FALSE"),
                ("a signer's serial number zero", "serial 0",
                 "the signer's certificate (/CN=Velmor Test Publisher) has a serial number that "
                 "is zero or over 20 octets (RFC 5280 4.1.2.2)"),
                ("a signer's serial number of 21 octets", "serial of 21 octets",
                 "the signer's certificate (/CN=Velmor Test Publisher) has a serial number that "
                 "is zero or over 20 octets (RFC 5280 4.1.2.2)"),
                ("a signer's serial number of 20 octets", "serial of 20 octets", None),
                ("a signer's serial number negative", "negative serial", None),
                ("an intermediate's serial number with a leading zero",
                 "serial with a leading zero",
                 "a certificate on the signer's path (/CN=Velmor Test Padded CA) is refused: its "
                 "signature holds bytes that no check covers (certificate.tbsCertificate."
                 "serialNumber is not in its one DER form)"),
                ("a signer's certificate with an issuerUniqueID", "unique identifier",
                 "the signer's certificate (/CN=Velmor Test Publisher) is refused: a "
                 "certificate on a path holds a unique identifier (RFC 5280 4.1.2.8)"),
                ("an intermediate whose basicConstraints is not critical", "loose CA",
                 "a certificate on the signer's path (/CN=Velmor Test Loose CA) is a CA whose "
                 "basicConstraints is not marked critical (RFC 5280 4.2.1.9)"),
                ("an intermediate without basicConstraints", "no-CA CA",
                 "a certificate on the signer's path (/CN=Velmor Test Unmarked CA) issued a "
                 "certificate on the path but is not a CA"),
                ("an intermediate's basicConstraints cA written 01", "BER CA",
                 "a certificate on the signer's path (/CN=Velmor Test BER CA) holds the "
                 "extension basicConstraints in a form that is not DER (a BOOLEAN other than "
                 "00 or FF"),
                ("an intermediate without subjectKeyIdentifier", "no-SKI CA",
                 "a certificate on the signer's path (/CN=Velmor Test Nameless CA) is a CA "
                 "without a subjectKeyIdentifier (RFC 5280 4.2.1.2)"),
                ("an intermediate's nameConstraints not critical", "loose constraints CA",
                 "a certificate on the signer's path (/CN=Velmor Test Constrained CA) holds "
                 "nameConstraints not marked critical (RFC 5280 4.2.1.10)"),
                ("an intermediate's policyConstraints not critical", "loose policy CA",
                 "a certificate on the signer's path (/CN=Velmor Test Loose Policy CA) holds "
                 "policyConstraints not marked critical (RFC 5280 4.2.1.11)"),
                ("an intermediate with an empty subjectAltName", "empty SAN CA",
                 "a certificate on the signer's path (/CN=Velmor Test Empty Names CA) holds a "
                 "subjectAltName with no names (RFC 5280 4.2.1.6)"),
                ("an intermediate requiring an explicit policy, the signer asserting none",
                 "explicit policy CA", "the signer's certificate does not lead to a trusted "
                 "root: " + NO_POLICY),
                ("an intermediate requiring an explicit policy, the signer asserting one",
                 "explicit policy CA, a policy", None),
                ("anyPolicy asserted under inhibitAnyPolicy 0", "no anyPolicy CA",
                 "the signer's certificate does not lead to a trusted root: " + NO_POLICY),
                ("a policy mapped by an intermediate requiring an explicit one, asserted "
                 "below", "mapped policy", None),
                ("the policy an intermediate maps from, asserted below it", "mapped-from policy",
                 "the signer's certificate does not lead to a trusted root: " + NO_POLICY),
                *[(label, row, "a certificate on the signer's path (/CN=Velmor Test %s CA) %s"
                   % (mid, verdict)) for label, row, mid, verdict in [
                    ("an intermediate mapping anyPolicy to a policy", "mapped from anyPolicy",
                     "Mapping", "holds a policyMappings mapping to or from anyPolicy (RFC 5280 "
                                "4.2.1.5)"),
                    ("an intermediate mapping a policy to anyPolicy", "mapped to anyPolicy",
                     "Mapping", "holds a policyMappings mapping to or from anyPolicy (RFC 5280 "
                                "4.2.1.5)"),
                    ("an intermediate naming a policy twice", "policy twice", "Policies",
                     "holds a certificatePolicies naming one policy twice (RFC 5280 4.2.1.4)"),
                    ("an intermediate's certificatePolicies empty", "no policies", "Policies",
                     "holds the extension certificatePolicies in a form its clause does not "
                     "define")]],
                # authorityKeyIdentifier's issuer and serial name the
                # certificate above.
                ("a signer's authorityKeyIdentifier naming the root's issuer and serial",
                 "AKI issuer and serial", None),
                ("a signer's authorityKeyIdentifier naming its intermediate's issuer and "
                 "serial", "AKI issuer and serial, under an intermediate", None),
                *[(label, row, "the signer's certificate (/CN=Velmor Test Publisher) holds an "
                   "authorityKeyIdentifier " + verdict) for label, row, verdict in [
                    ("a signer's authorityKeyIdentifier naming another serial",
                     "AKI serial of another", "whose authorityCertSerialNumber is not the "
                     "serial number of the certificate above it (RFC 5280 4.2.1.1)"),
                    ("a signer's authorityKeyIdentifier naming another issuer",
                     "AKI issuer of another", "whose authorityCertIssuer does not name the "
                     "issuer of the certificate above it (RFC 5280 4.2.1.1)"),
                    ("a signer's authorityKeyIdentifier with a serial and no issuer",
                     "AKI serial alone", "with only one of authorityCertIssuer and "
                     "authorityCertSerialNumber (RFC 5280 4.2.1.1, A.2)"),
                    ("a signer's authorityKeyIdentifier naming another key",
                     "AKI key of another", "whose keyIdentifier is not the "
                     "subjectKeyIdentifier of the certificate above it (RFC 5280 4.2.1.1)")]]]],
            ("a server's certificate with an unknown critical extension",
             stamp(by=self.profile_tsa[True]), ca, 1,
             BAD + "the time-stamping server's certificate (/CN=Velmor Test Extended Time "
                   "Stamps) holds a critical extension that is not read here "
                   "(1.3.6.1.4.1.99999.9.9; RFC 5280 4.2)"),
            ("a server's certificate with an unknown extension, not critical",
             stamp(by=self.profile_tsa[False]), ca, 0, verified),
            ("a server under an intermediate requiring an explicit policy",
             stamp(by=self.policy_tsa), ca, 1,
             BAD + "the time-stamping server's path is not valid at its timestamp's time: " +
             NO_POLICY),
            # One field edited, the rest left: the re-encoding differs.
            ("the signer's version with a leading zero", rewritten(signed, outer_edit(
                lambda s: s.__setitem__(0, b"\x02\x02\x00\x01"))), ca, 1, UNCOVERED),
            ("the signer's serial number with a leading zero", rewritten(signed, outer_edit(
                lambda s: s.__setitem__(1, self.padded_serial(s[1])))), ca, 1, UNCOVERED),
            ("the token's version with a leading zero",
             with_token_fields(stamped, lambda f: f.__setitem__(0, b"\x02\x02\x00\x03")), ca,
             1, UNCOVERED),
            ("the token's certificates present but empty", stamp(certs=[]), with_tsa, 1,
             BAD + "its signature's token.certificates is present but empty"),
            ("the timestamp's type with a padded sub-identifier", rewritten(
                stamped, outer_edit(lambda s: s.__setitem__(6, der(0xA1, der(
                    0x30, bytes.fromhex("060b2b06010401808237030301") + der(
                        0x31, asn1.Der(s[6], 0).child(0).child(1).child(0).encoded)))))),
             ca, 1, UNCOVERED),
            ("our digestAlgorithms without its NULL", rewritten(signed, lambda fields, s: fields.
                                                                __setitem__(1, der(0x31, der(
                                                                    0x30, OID(DIGEST_OIDS[
                                                                        "sha256"]))))), ca, 0,
             verified),
            ("a long-form length below 0x80", rewritten(signed, outer_edit(
                lambda s: s.__setitem__(0, b"\x02\x81\x01\x01"))), ca, 1,
             BAD + "the signature cannot be checked (a DER length is not in its one DER form)"),
            ("the signer named by serial number, another issuer", rewritten(signed, outer_edit(
                lambda s: s.__setitem__(1, self.other_issuer(s[1])))), ca, 1,
             BAD + "the signature does not carry its signer's certificate"),
            # Each field's one rule. No key needed: the token's signer.
            ("the token signer's signatureAlgorithm ECDSA with SHA-256, an RSA key",
             with_token_fields(stamped, signer_field(4, der(0x30, OID(ECDSA_WITH_SHA256)))),
             ca, 1, ALGORITHM_NOT_BOUND + "ECDSA with SHA-256, which is not a signature of its "
                                          "RSA key with SHA-256"),
            ("the token signer's signatureAlgorithm SHA-512 with RSA, a SHA-256 digest",
             with_token_fields(stamped, signer_field(4, der(0x30, OID(SHA512_WITH_RSA) + NULL))),
             ca, 1, ALGORITHM_NOT_BOUND + "SHA-512 with RSA, which is not a signature of its "
                                          "RSA key with SHA-256"),
            ("the token signer's rsaEncryption without its NULL",
             with_token_fields(stamped, signer_field(4, der(0x30, OID(RSA)))), ca, 1,
             BAD + "its signature's token.signerInfo.signatureAlgorithm is not one of the "
                   "algorithms and forms it may hold"),
            ("the token signer's signatureAlgorithm with a padded sub-identifier",
             with_token_fields(stamped, signer_field(4, der(0x30, bytes.fromhex(
                 "060a2a864886f70d01018001") + NULL))), ca, 1,
             UNCOVERED + " (token.signerInfo.signatureAlgorithm is not in its one DER form)"),
            ("the token's SignedData version 1",
             with_token_fields(stamped, lambda f: f.__setitem__(0, asn1.enc_int(1))), ca, 1,
             BAD + "its signature's token.version is not the one value the profile allows"),
            # Digest identifiers are compared by algorithm (RFC 5754 2): each
            # form may stand anywhere; another algorithm may not.
            ("NULL dropped from the token's digestAlgorithms alone, as Certum writes it",
             with_token_fields(stamped, lambda f: f.__setitem__(1, der(0x31, algorithm(
                 "sha256", False)))), ca, 0, verified),
            ("NULL dropped from the token signer's digestAlgorithm alone",
             with_token_fields(stamped, signer_field(2, algorithm("sha256", False))), ca, 0,
             verified),
            ("the token's digestAlgorithms made SHA-512, its signer's SHA-256",
             with_token_fields(stamped, lambda f: f.__setitem__(1, der(0x31, algorithm(
                 "sha512")))), ca, 1, TWO_DIGEST_FORMS),
            ("our digestAlgorithms made SHA-384, the signer's SHA-256", rewritten(
                signed, lambda fields, s: fields.__setitem__(1, der(0x31, algorithm("sha384")))),
             ca, 1, BAD + "its signature names its digest algorithm otherwise than its signer "
                          "does (signedData.digestAlgorithms)"),
            ("NULL dropped from both of the token's digest identifiers",
             with_token_fields(with_token_fields(stamped, signer_field(2, algorithm(
                 "sha256", False))), lambda f: f.__setitem__(1, der(0x31, algorithm(
                     "sha256", False)))), ca, 0, verified),
            ("the token's signer named by key identifier, version 3",
             with_token_fields(with_token_fields(stamped, signer_field(1, der(
                 0x80, parsed(tsa.der).key_id()))), signer_field(0, asn1.enc_int(3))), ca, 0,
             verified),
            ("the token's signer named by key identifier, version 1",
             with_token_fields(stamped, signer_field(1, der(0x80, parsed(tsa.der).key_id()))),
             ca, 1, BAD + "its timestamp's signer version is 1 with a sid by key identifier"),
            ("the token's signer named by another key identifier", with_token_fields(
                with_token_fields(stamped, signer_field(1, der(0x80, bytes(20)))),
                signer_field(0, asn1.enc_int(3))), ca, 1,
             BAD + "the timestamp does not carry its server's certificate"),
            ("algorithm protection contradicted by the signer's unsigned field",
             with_token_fields(stamp(extra_attributes=[algorithm_protection(RSA_NULL)]),
                               signer_field(4, der(0x30, OID(SHA256_WITH_RSA) + NULL))), ca, 1,
             BAD + "its timestamp's algorithm protection names other algorithms than its "
                   "signer uses"),
            # Our signature's algorithm: any RFC 3370, 4055 and 5758 allow for
            # its key and digest, and no other.
            ("the outer signatureAlgorithm sha256WithRSAEncryption", rewritten(
                signed, outer_edit(lambda s: s.__setitem__(4, der(0x30, OID(
                    SHA256_WITH_RSA) + NULL)))), ca, 0, verified),
            ("the outer sha256WithRSAEncryption with its parameters absent", rewritten(
                signed, outer_edit(lambda s: s.__setitem__(4, der(0x30, OID(SHA256_WITH_RSA))))),
             ca, 0, verified),
            ("the outer signatureAlgorithm SHA-512 with RSA, a SHA-256 digest", rewritten(
                signed, outer_edit(lambda s: s.__setitem__(4, der(0x30, OID(
                    SHA512_WITH_RSA) + NULL)))), ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test Publisher/O=Velmor Tests) is "
                   "used with SHA-512 with RSA, which is not a signature of its RSA key with "
                   "SHA-256"),
            ("the outer rsaEncryption without its NULL", rewritten(
                signed, outer_edit(lambda s: s.__setitem__(4, der(0x30, OID(RSA))))), ca, 1,
             BAD + "its signature's signedData.signerInfo.signatureAlgorithm is not one of the "
                   "algorithms and forms it may hold"),
            ("a signer with an EC P-256 key", files["ec-signer"], ca, 0, verified),
            ("signed with SHA-384 throughout", files["sha384"], ca, 0, verified),
            ("signed with SHA-512 throughout", files["sha512"], ca, 0, verified),
            ("signed with SHA-384, a byte of .rdata changed", self.flipped(files["sha384"],
                                                                           b".rdata"), ca, 1,
             CHANGED),
            ("signed with SHA-384, its signer's digestAlgorithm made SHA-256", rewritten(
                files["sha384"], outer_edit(lambda s: s.__setitem__(2, algorithm("sha256")))),
             ca, 1, BAD + "its signature names its digest algorithm otherwise than its signer "
                          "does (signedData.digestAlgorithms)"),
            ("a signer with an EC key, its signatureAlgorithm made RSA's", rewritten(
                files["ec-signer"], outer_edit(lambda s: s.__setitem__(4, RSA_NULL))), ca, 1,
             BAD + "the signer's certificate (/CN=Velmor Test EC Publisher) is used with RSA, "
                   "which is not a signature of its EC key with SHA-256"),
            # Forms servers write, with the server's key.
            ("a token of sha256WithRSAEncryption",
             stamp(signature_algorithm=der(0x30, OID(SHA256_WITH_RSA) + NULL)), ca, 0, verified),
            ("a token with absent digest parameters throughout", stamp(null=False), ca, 0,
             verified),
            ("a token with a SHA-384 imprint", stamp(imprint="sha384"), ca, 0, verified),
            ("a token with a SHA-512 imprint", stamp(imprint="sha512"), ca, 0, verified),
            ("a token naming its signer by key identifier", stamp(by_key=True), ca, 0, verified),
            ("a token with algorithm protection", stamp(
                extra_attributes=[algorithm_protection(RSA_NULL)]), ca, 0, verified),
            ("a token whose version is 1 for a sid by key identifier",
             stamp(by_key=True, signer_version=1), ca, 1,
             BAD + "its timestamp's signer version is 1 with a sid by key identifier"),
            ("ESSCertIDv2 with its DEFAULT SHA-256 written out", stamp(ess_id=algorithm(
                "sha256") + der(0x04, hashlib.sha256(tsa.der).digest())), ca, 0, verified),
            ("ESSCertIDv2 by SHA-384", stamp(ess_id=algorithm("sha384") + der(
                0x04, hashlib.sha384(tsa.der).digest())), ca, 0, verified),
            ("ESSCertIDv2 with the server's issuer and serial number", stamp(
                ess_id=self.ess_id(tsa.der, parsed(tsa.der).serial)), ca, 0, verified),
            # The first ESSCertIDv2 names the server; any others are not used.
            ("two ESSCertIDv2s, the second naming a certificate not carried", stamp(
                ess_more=der(0x30, der(0x04, hashlib.sha256(self.stranger).digest()))), ca, 0,
             verified),
            ("two ESSCertIDv2s, the server's second", stamp(ess=root, ess_more=der(
                0x30, der(0x04, hashlib.sha256(tsa.der).digest()))), ca, 1,
             BAD + "the timestamp does not verify (it names another server certificate"),
            ("ESSCertIDv2 with another serial number", stamp(
                ess_id=self.ess_id(tsa.der, asn1.enc_int(7))), ca, 1,
             BAD + "the timestamp does not verify (it names another server certificate"),
            # TSTInfo as RFC 3161 has it.
            ("TSTInfo's tsa naming its server", stamp(after=tsa_named(parsed(tsa.der).subject)),
             ca, 0, verified),
            ("TSTInfo's tsa naming its server in other case and spacing",
             stamp(after=tsa_named(recased(parsed(tsa.der).subject))), ca, 0, verified),
            ("TSTInfo's tsa naming another authority",
             stamp(after=tsa_named(parsed(root).subject)), ca, 1,
             BAD + "its timestamp names another authority than its server's certificate"),
            ("TSTInfo with an unknown critical extension", stamp(after=tst_extension(True)), ca, 1,
             BAD + "its timestamp holds a critical extension (1.3.6.1.4.1.99999.9.9)"),
            ("TSTInfo with an unknown extension, not critical",
             stamp(after=tst_extension(False)), ca, 0, verified),
            ("TSTInfo's genTime with a trailing zero in its fraction", stamp(
                gen_time=at.strftime("%Y%m%d%H%M%S.50Z").encode()), ca, 1, NOT_DER_TIME),
            ("TSTInfo's genTime with an empty fraction", stamp(
                gen_time=at.strftime("%Y%m%d%H%M%S.Z").encode()), ca, 1, NOT_DER_TIME),
            ("TSTInfo's genTime in local time", stamp(
                gen_time=at.strftime("%Y%m%d%H%M%S+0000").encode()), ca, 1, NOT_DER_TIME),
            ("TSTInfo's genTime with a fraction", stamp(
                gen_time=at.strftime("%Y%m%d%H%M%S.5Z").encode()), ca, 0, verified),
            ("TSTInfo's ordering TRUE", stamp(after=ordering(True)), ca, 0, verified),
            ("TSTInfo's ordering FALSE written out", stamp(after=ordering(False)), ca, 0,
             verified),
            ("TSTInfo's accuracy reaching past the signer's validity", stamped_with(
                expired, token(expired_value, self.old_tsa, at - datetime.timedelta(hours=36),
                               after=accuracy(86400))), ca, 1,
             BAD + "its timestamp (%s, accurate to 86400.0 s) is outside the signer's "
                   "certificate's validity" % asn1.time_shown(at - datetime.timedelta(hours=36))),
            ("dated 4 minutes ahead, inside the clock allowance",
             stamp(when=at + datetime.timedelta(minutes=4)), ca, 0, verified),
            ("dated 3 days ahead", stamp(when=at + datetime.timedelta(days=3)), ca, 1,
             BAD + "its timestamp is dated "),
            ("dated 6 minutes ahead, past the clock allowance",
             stamp(when=at + datetime.timedelta(minutes=6)), ca, 1,
             BAD + "its timestamp is dated "),
            *self.validity_edges(expired),
            ("a signer stamped at its certificate's notAfter second (RFC 5280 4.1.2.5)",
             stamped_with(expired, token(expired_value, self.old_tsa, parsed(cert_der(
                 pki.path("expired.pem"))).not_after)), ca, 0, verified),
            ("a signer stamped a second after its certificate's notAfter", stamped_with(
                expired, token(expired_value, self.old_tsa, parsed(cert_der(pki.path(
                    "expired.pem"))).not_after + datetime.timedelta(seconds=1))), ca, 1,
             BAD + "its timestamp ("),
            ("TSTInfo's genTime a UTCTime", stamp(gen_time=at.strftime("%y%m%d%H%M%SZ").encode(),
                                                  gen_tag=0x17), ca, 1,
             BAD + "its timestamp's time is not a GeneralizedTime (RFC 3161 2.4.2)"),
            *[("TSTInfo's accuracy of %s" % label, stamp(after=der(0x30, fields)), ca, code,
               BAD + "its timestamp's accuracy in %s" % label.split()[-1] if code else verified)
              for label, fields, code in [
                  ("1 millis", der(0x80, b"\x01"), 0), ("999 micros", der(0x81, b"\x03\xe7"), 0),
                  ("1 s, 999 millis, 1 micros", asn1.enc_int(1) + der(0x80, b"\x03\xe7") +
                   der(0x81, b"\x01"), 0),
                  ("0 millis", der(0x80, b"\x00"), 1), ("1000 millis", der(0x80, b"\x03\xe8"), 1),
                  ("0 micros", der(0x81, b"\x00"), 1), ("-1 millis", der(0x80, b"\xff"), 1),
                  ("-5 seconds", asn1.enc_int(-5), 1)]],
            ("TSTInfo's accuracy of 10^15 seconds", stamp(after=accuracy(10 ** 15)), ca, 1,
             BAD + "its timestamp's accuracy is more seconds than a date can be widened by"),
            *[("TSTInfo's tsa the server's DNS name%s" % how, stamp(
                by=self.dns_tsa, after=der(0xA0, der(0x82, dns))), ca, code,
               BAD + "its timestamp names another authority than its server's certificate"
               if code else verified)
              for how, dns, code in [("", b"tsa.velmor.example", 0),
                                     (" in other case", b"TSA.Velmor.EXAMPLE", 0),
                                     (" with another label", b"tsb.velmor.example", 1)]],
            # The worst fault is named.
            ("a byte of .rdata changed, the checksum not made right",
             self.flipped(signed, b".rdata"), ca, 1,
             CHANGED),
            ("the last section grown into the table, the checksum made right",
             self.grown(signed), ca, 1, CHANGED),
            ("four data directories, not sixteen", self.four_directories(signed), ca, 3, None),
        ]

    @staticmethod
    def ess_id(cert, serial):
        """An ESSCertIDv2's fields for cert, with an issuerSerial of its
        issuer and serial."""
        return der(0x04, hashlib.sha256(cert).digest()) + der(0x30, der(0x30, der(
            0xA4, parsed(cert).issuer)) + serial)

    @staticmethod
    def padded_serial(issuer_and_serial):
        issuer, serial = asn1.Der(issuer_and_serial, 0).children()
        return der(0x30, issuer.encoded + der(0x02, b"\x00" + serial.content))

    def other_issuer(self, issuer_and_serial):
        _, serial = asn1.Der(issuer_and_serial, 0).children()
        return der(0x30, parsed(self.stranger).subject + serial.encoded)

    @staticmethod
    def flipped(data, section):
        out = bytearray(data)
        layout = pe.Layout(data)
        _, size, start = next(s for s in layout.sections if s[0].startswith(section))
        out[start + size // 2] ^= 0x01
        return bytes(out)

    @staticmethod
    def grown(data):
        """The last section's raw size grown by 16 bytes, into the table."""
        def edit(out, layout):
            pe = struct.unpack_from("<I", out, 0x3C)[0]
            count, opt_size = struct.unpack_from("<H12xH", out, pe + 6)
            size_at = pe + 24 + opt_size + 40 * (count - 1) + 16
            struct.pack_into("<I", out, size_at, struct.unpack_from("<I", out, size_at)[0] + 16)
        return changed(data, edit)

    @staticmethod
    def four_directories(data):
        def edit(out, layout):
            pe = struct.unpack_from("<I", out, 0x3C)[0]
            struct.pack_into("<I", out, pe + 24 + 108, 4)
        return changed(data, edit)

    def judge(self, data, trust):
        folder = tempfile.mkdtemp(dir=SCRATCH)
        path = os.path.join(folder, "Velmor.exe")
        with open(path, "wb") as f:
            f.write(data)
        done = subprocess.run([*JUDGE, "judge", path, *trust, folder],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=self.environment)
        return done, folder

    def test_every_byte_is_covered_under_every_osslsigncode(self):
        runs = [(version, case) for version, _ in self.versions
                for case in self.cases(self.files[version])]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(lambda run: self.judge(run[1][1], run[1][2]), runs))
        table = []
        for (version, (label, _, trust, code, verdict)), (done, folder) in zip(runs, results):
            table.append("%-70s | osslsigncode %s | exit %d | %s" % (
                label, version, done.returncode, last_line(done.stdout)))
            with self.subTest("%s, osslsigncode %s" % (label, version)):
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                if code == 0:
                    self.assertTrue(os.path.exists(os.path.join(folder, "signer")))
                    self.assertEqual(last_line(done.stdout)[:10], "Timestamp:", done.stdout)
                elif code == 3:
                    self.assertEqual(done.stdout, "")  # no signature: the rebuild decides
                elif code == 5:
                    # Sound but untrusted: the verdict is the caller's to give last.
                    said = verdicts.UNTRUSTED_SIGNATURE.line(read(os.path.join(
                        folder, "untrusted")).decode())
                    self.assertTrue(said.startswith(verdict), said)
                    self.assertTrue(os.path.exists(os.path.join(folder, "signer")))
                    self.assertEqual(last_line(done.stdout)[:10], "Timestamp:", done.stdout)
                elif verdict == CHANGED:
                    self.assertEqual(last_line(done.stdout), verdict, done.stdout)
                else:
                    self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
        print("\n" + "\n".join(table))

    def test_each_rule_refuses_a_change_it_does_not_allow(self):
        """One change per rule, none needing a key: a fixed field given
        another value, a refused field added, a bound field that no longer
        matches what it is bound to, a signed field changed."""
        for version, _ in self.versions:
            files = self.files[version]
            signed, stamped = files["signed"], files["stamped"]
            cases = {
                engine.FIXED: (rewritten(signed, lambda fields, s: fields.__setitem__(
                    0, asn1.enc_int(2))), BAD + "its signature's signedData.version is not the "
                                                "one value the profile allows"),
                engine.REFUSED: (with_token_fields(stamped, lambda f: f.insert(4, der(
                    0xA1, b""))), BAD + "its timestamp holds revocation lists"),
                engine.BOUND: (with_token_fields(stamped, signer_field(4, der(0x30, OID(
                    ECDSA_WITH_SHA256)))), ALGORITHM_NOT_BOUND),
                engine.SIGNED: (rewritten(signed, outer_edit(lambda s: replaced_attribute(
                    s, "1.2.840.113549.1.9.5", utc(now() - datetime.timedelta(days=1))))),
                    BAD + "the signature does not verify against its signer's key"),
            }
            self.assertEqual(set(cases), set(engine.RULES))
            for rule, (data, verdict) in cases.items():
                with self.subTest(rule=rule, osslsigncode=version):
                    done, _ = self.judge(data, [self.pki.root, self.pki.root])
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)

    def test_a_one_mebibyte_object_identifier_is_refused_in_well_under_a_second(self):
        """An OID read whole is quadratic in its length; one in an unsigned
        attribute is refused by its length before it is read."""
        long_oid = der(0x06, b"\x2b" + b"\x81" * ((1 << 20) - 16384) + b"\x01")
        for version, _ in self.versions:
            with self.subTest(osslsigncode=version):
                data = rewritten(self.files[version]["signed"], lambda fields, s: s.append(
                    der(0xA1, attribute(long_oid, der(0x04, b"x")))))
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                done, _ = self.judge(data, [self.pki.root, self.pki.root])
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                self.assertEqual(last_line(done.stdout), BAD + "the signature cannot be checked "
                                 "(an object identifier is over 128 bytes long)", done.stdout)
                self.assertLess(after.ru_utime + after.ru_stime - before.ru_utime -
                                before.ru_stime, 1.0)

    def test_a_tangle_of_certificates_of_one_name_is_searched_in_bounded_time(self):
        """Seven CAs of one name, every alternating ordering of which links:
        144 paths, which the search stops well short of (unbounded, it
        takes ten times the CPU). Each ends at the issuer's name, nowhere
        trusted."""
        for version, _ in self.versions:
            with self.subTest(osslsigncode=version):
                data = self.without_root(self.with_signer(self.files[version]["signed"],
                                                          "tangle"))
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                done, folder = self.judge(data, [self.pki.root, self.pki.root])
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                self.assertEqual(done.returncode, 5, done.stdout + done.stderr)
                self.assertIn("leads to the root /CN=Velmor Test Tangle CA, which --ca",
                              read(os.path.join(folder, "untrusted")).decode())
                self.assertLess(after.ru_utime + after.ru_stime - before.ru_utime -
                                before.ru_stime, 1.2)

    def test_the_signers_own_words_are_never_shown(self):
        """opusInfo's program name and URL are what the signer wrote: covered
        by its signature, never shown as the project's."""
        for version, _ in self.versions:
            with self.subTest(osslsigncode=version):
                done, _ = self.judge(self.files[version]["other opus"],
                                     [self.pki.root, self.pki.root])
                self.assertEqual(done.returncode, 0, done.stdout)
                for words in (OTHER_PROGRAM, OTHER_URL, "other.example"):
                    self.assertNotIn(words, done.stdout)

    def test_the_report_names_the_only_roots_trusted(self):
        stamped = self.files[self.versions[0][0]]["stamped"]
        for trust, code, line in [
                ([fx.SYSTEM_ROOTS, fx.SYSTEM_ROOTS, "--system-ca", "--system-tsa-ca"], 5,
                 "Trusting:     only the system's roots (%s)" % fx.SYSTEM_ROOTS),
                ([self.pki.root, self.tsa_trust], 0,
                 "Trusting:     only the roots in %s; for the time-stamping server only the "
                 "roots in %s" % (self.pki.root, self.tsa_trust))]:
            with self.subTest(trust[0]):
                done, _ = self.judge(stamped, trust)
                self.assertEqual(done.returncode, code, done.stdout)
                self.assertEqual(done.stdout.splitlines()[0], line, done.stdout)

    def test_a_name_that_reads_like_another_does_not_print_like_it(self):
        for version, _ in self.versions:
            with self.subTest(osslsigncode=version):
                done, folder = self.judge(self.files[version]["bmp-name"],
                                          [self.pki.root, self.pki.root])
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(read(os.path.join(folder, "signer")).decode(),
                                 "/CN=Velmor Test Publisher/O=\\u5665\\u6c6d\\u6f72\\u2054"
                                 "\\u6573\\u7473\n")

    def test_a_long_subject_is_cut_and_escaped_where_it_is_shown(self):
        # 200 characters of the name: "/CN=", then the 196 of the value up
        # to its BEL, which is escaped whole before the mark.
        subject = "/CN=Velmor Test Publisher\\x1b[2K" + "x" * 170 + "\\x07\u2026"
        for version, _ in self.versions:
            with self.subTest(osslsigncode=version):
                done, folder = self.judge(self.files[version]["long-name"],
                                          [self.pki.root, self.pki.root])
                self.assertEqual(done.returncode, 0, done.stdout)
                self.assertEqual(read(os.path.join(folder, "signer")).decode(), subject + "\n")
                self.assertIn("Signed by:    %s (issued by " % subject, done.stdout)

    def test_an_openssl_that_does_not_run_cannot_judge_and_verify_says_so_with_exit_2(self):
        """The machine's fault is never the file's: CANNOT VERIFY HERE and
        its exit code, 2, from the judge and from the verifier."""
        bin_dir = tempfile.mkdtemp(dir=SCRATCH)
        real = shutil.which("openssl")
        with open(os.path.join(bin_dir, "openssl"), "w") as f:
            # Reading the trusted file works; anything the judge asks fails.
            f.write('#!/bin/sh\ncase "$1 $2" in "x509 -in") exec %s "$@";; esac\nexit 127\n'
                    % real)
        os.chmod(os.path.join(bin_dir, "openssl"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        path = os.path.join(tempfile.mkdtemp(dir=SCRATCH), "Velmor.exe")
        with open(path, "wb") as f:
            f.write(self.files[self.versions[0][0]]["signed"])
        folder = tempfile.mkdtemp(dir=SCRATCH)
        judged = subprocess.run([*JUDGE, "judge", path, self.pki.root,
                                 self.pki.root, folder], env=env, capture_output=True, text=True)
        self.assertEqual(judged.returncode, 2, judged.stdout + judged.stderr)
        self.assertTrue(last_line(judged.stdout).startswith("CANNOT VERIFY HERE: "),
                        judged.stdout)
        verified = subprocess.run([os.path.join(fx.SOURCE_ROOT, "release", "verify.sh"), path,
                                   "--ca", self.pki.root], env=env, capture_output=True,
                                  text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(verified.returncode, 2, verified.stdout + verified.stderr)
        self.assertTrue(last_line(verified.stdout).startswith("CANNOT VERIFY HERE: "),
                        verified.stdout)


class VerifiersForms(unittest.TestCase):
    """The hostile files test_verify makes, from the signatures each
    osslsigncode makes, judged here: the signature's form decides them
    before any rebuild, so the verifier's own table keeps one of each."""

    @classmethod
    def setUpClass(cls):
        cls.pki = pki = fx.Pki(os.path.join(SCRATCH, "verifiers-pki"))
        cls.versions, cls.inputs, _ = inputs_by_version(
            pki, os.path.join(SCRATCH, "verifiers"))

    def test_each_form_is_refused_under_every_osslsigncode(self):
        runs = [(version, case) for version, _ in self.versions for case in form_cases(self.pki)]

        def judge(run):
            version, (name, trust, *_) = run
            folder = tempfile.mkdtemp(dir=SCRATCH)
            return subprocess.run([*JUDGE, "judge", self.inputs[version][name],
                                   *trust, folder], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(judge, runs))
        for (version, (name, _, verdict, lines)), done in zip(runs, results):
            with self.subTest("%s, osslsigncode %s" % (name, version)):
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                self.assertTrue(has_lines(done.stdout, lines), (lines, done.stdout))


if __name__ == "__main__":
    unittest.main()
