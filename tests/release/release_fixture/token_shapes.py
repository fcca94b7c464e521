"""Time-stamp tokens in the shapes that public time-stamping services give,
written field by field, so that a release is proven against what real
servers send and not only against `openssl ts -reply`. Each shape is a row
of SHAPES; the token is signed with the fixture's throwaway key, as the
server's own would be. It imports nothing of its package (the judge's DER
encoder only): the server (tsa.py, run as a script) loads it beside itself.

What each row holds, as those services write it (tests/release/corpus
holds their genuine signatures):
- certum: SHA-384; the SignedData's digest list with the parameters absent,
  the SignerInfo's with NULL (RFC 5754 2 allows both); a `tsa` name; 1 s
  accuracy; signingTime; an ESSCertIDv2 and an ESSCertID with issuerSerial;
  its path through a cross-signed root, which it carries.
- microsoft-service: among the certificates, an attribute certificate from
  the time-stamping hardware, tagged [1] but an RFC 5755 v2 one, its holder
  the server (by name, and by the SHA-1 of its certificate), naming the
  server's issuer as its own, signed by a key that no certificate carries;
  two ESSCertIDv2, the server's and the attribute certificate's (the
  SHA-256 of it as a SEQUENCE); millisecond time, 500 ms accuracy.
- microsoft-authority: sigPolicyId (implied: NULL) and signerAttr (that
  attribute certificate, as certified attributes) and signingTime among the
  signed attributes; 500 ms accuracy.
- digicert: an ESSCertID (v1, SHA-1) alone, without issuerSerial; no
  accuracy.
Every shape also carries the test root: a real server's root is in the
system's roots, the test root is not, and publish.sh trusts a root only
from there or from what the signature carries."""

import base64
import datetime
import hashlib
import os
import subprocess

from lib.signature.der import enc as der, enc_int, enc_oid

DIGEST_OIDS = {"sha1": "1.3.14.3.2.26", "sha256": "2.16.840.1.101.3.4.2.1",
               "sha384": "2.16.840.1.101.3.4.2.2"}
SIGNATURE_OIDS = {"rsa": "1.2.840.113549.1.1.1", "sha256": "1.2.840.113549.1.1.11"}
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_TST_INFO = "1.2.840.113549.1.9.16.1.4"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
OID_SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
OID_SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
OID_SIG_POLICY_ID = "1.2.840.113549.1.9.16.2.15"
OID_SIGNER_ATTR = "1.2.840.113549.1.9.16.2.18"
TEST_ARC = "1.3.6.1.4.1.99999"
NULL = b"\x05\x00"

# The shapes, one a row. digests: the SignedData's list and the SignerInfo's
# own, each "null" (parameters NULL) or "absent"; signature: the
# SignerInfo's signatureAlgorithm (rsaEncryption, or the digest's with RSA,
# which must then be the row's digest);
# ess: each attribute, v1 or v2, with the entries it holds (what each
# names, and whether with issuerSerial); accuracy: (seconds, millis);
# carried: the token's certificates, in order.
SHAPES = {
    "certum": dict(
        chain="cross", digest="sha384", digests=("absent", "null"), signature="rsa",
        signing_time=True, ess=[("v2", [("server", False)]), ("v1", [("server", True)])],
        accuracy=(1, None), fraction=False, tsa_name=True, extra=[],
        carried=["server", "issuer", "cross", "root"]),
    "microsoft-service": dict(
        chain="direct", digest="sha256", digests=("null", "null"), signature="sha256",
        signing_time=False,
        ess=[("v2", [("server", True), ("attribute-certificate", False)])],
        accuracy=(None, 500), fraction=True, tsa_name=True, extra=[],
        carried=["server", "issuer", "attribute-certificate", "root"]),
    "microsoft-authority": dict(
        chain="direct", digest="sha256", digests=("null", "null"), signature="rsa",
        signing_time=True, ess=[("v2", [("server", True)])],
        accuracy=(None, 500), fraction=True, tsa_name=True, extra=["sigPolicyId", "signerAttr"],
        carried=["issuer", "server", "root"]),
    "digicert": dict(
        chain="direct", digest="sha256", digests=("null", "null"), signature="rsa",
        signing_time=True, ess=[("v1", [("server", False)])],
        accuracy=None, fraction=False, tsa_name=False, extra=[],
        carried=["server", "issuer", "root"]),
}


# -- DER: the judge's encoder (one DER form of each value); reading is ours ---

def seq(*parts):
    return der(0x30, *parts)


def set_of(*parts):
    """A DER SET OF: its elements in the order of their encodings."""
    return der(0x31, *sorted(parts))


integer, oid = enc_int, enc_oid


def algorithm(dotted, parameters):
    return seq(oid(dotted), NULL if parameters == "null" else b"")


def attribute(dotted, *values):
    return seq(oid(dotted), set_of(*values))


def generalized_time(when, fraction):
    """GeneralizedTime in DER: a fraction without trailing zeros, or none."""
    text = when.strftime("%Y%m%d%H%M%S")
    digits = ("%03d" % (when.microsecond // 1000)).rstrip("0") if fraction else ""
    return der(0x18, (text + ("." + digits if digits else "") + "Z").encode())


def elements(data):
    """The (tag, whole encoding, content) of each element in data."""
    out, at = [], 0
    while at < len(data):
        tag, first = data[at], data[at + 1]
        start, length = at + 2, first
        if first & 0x80:
            start = at + 2 + (first & 0x7F)
            length = int.from_bytes(data[at + 2:start], "big")
        out.append((tag, data[at:start + length], data[start:start + length]))
        at = start + length
    return out


def content_of(encoded):
    return elements(encoded)[0][2]


# -- the parts a token names ---------------------------------------------------

def pem_der(path):
    with open(path) as f:
        text = f.read()
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END", 1)[0]
    return base64.b64decode("".join(body.split()))


class Cert:
    """A certificate's DER and the fields a token names it by."""

    def __init__(self, path):
        self.der = pem_der(path)
        tbs = elements(content_of(self.der))[0][2]
        fields = elements(tbs)
        if fields[0][0] == 0xA0:
            fields = fields[1:]
        self.serial, self.issuer, self.subject = fields[0][1], fields[2][1], fields[4][1]


def sign(key, data, digest):
    return subprocess.run(["openssl", "dgst", "-" + digest, "-sign", key], input=data,
                          capture_output=True, check=True).stdout


def ess_cert_id(der_bytes, issuer, serial, v2):
    """ESSCertID (RFC 2634: SHA-1) or ESSCertIDv2 (RFC 5035: its DEFAULT
    SHA-256, so no hashAlgorithm) of an encoding; with issuer, an
    issuerSerial."""
    digest = hashlib.sha256(der_bytes) if v2 else hashlib.sha1(der_bytes)
    named = seq(seq(der(0xA4, issuer)), serial) if issuer else b""
    return seq(der(0x04, digest.digest()), named)


def attribute_certificate(server, hardware_key, now):
    """What Microsoft's time-stamping hardware adds: an RFC 5755 v2
    attribute certificate (as a SEQUENCE) whose holder is the server, by
    name and by the SHA-1 of its certificate (objectDigestInfo,
    publicKeyCert); it names the server's issuer as its own, but is signed
    by the hardware's key, which no certificate of the token carries."""
    holder = seq(der(0xA1, der(0xA4, server.subject)),
                 der(0xA2, der(0x0A, b"\x01"), seq(oid(DIGEST_OIDS["sha1"])),
                     der(0x03, b"\x00" + hashlib.sha1(server.der).digest())))
    info = seq(integer(1), holder, der(0xA0, seq(der(0xA4, server.issuer))),
               algorithm(SIGNATURE_OIDS["sha256"], "null"),
               integer(int.from_bytes(os.urandom(4), "big")),
               seq(generalized_time(now - datetime.timedelta(days=1), False),
                   generalized_time(now + datetime.timedelta(days=1), False)),
               seq(attribute(TEST_ARC + ".7.1", seq(integer(500), integer(0)))))
    return seq(info, algorithm(SIGNATURE_OIDS["sha256"], "null"),
               der(0x03, b"\x00" + sign(hardware_key, info, "sha256")))


def signed_attributes(shape, tst, certs, attribute_cert, now):
    """The signed attributes of a shape, for a TSTInfo."""
    digest = shape["digest"]
    attrs = [attribute(OID_CONTENT_TYPE, oid(OID_TST_INFO)),
             attribute(OID_MESSAGE_DIGEST, der(0x04, hashlib.new(digest, tst).digest()))]
    if shape["signing_time"]:
        attrs.append(attribute(OID_SIGNING_TIME,
                               der(0x17, now.strftime("%y%m%d%H%M%SZ").encode())))
    for kind, entries in shape["ess"]:
        v2 = kind == "v2"
        ids = [ess_cert_id(attribute_cert, None, None, v2) if name == "attribute-certificate"
               else ess_cert_id(certs[name].der, certs[name].issuer if issuer_serial else None,
                                certs[name].serial, v2)
               for name, issuer_serial in entries]
        attrs.append(attribute(OID_SIGNING_CERTIFICATE_V2 if v2 else OID_SIGNING_CERTIFICATE,
                               seq(seq(*ids))))
    if "sigPolicyId" in shape["extra"]:
        # signaturePolicyImplied (RFC 5126 5.8.1)
        attrs.append(attribute(OID_SIG_POLICY_ID, NULL))
    if "signerAttr" in shape["extra"]:
        # certifiedAttributes [1] (RFC 5126 5.11.3)
        attrs.append(attribute(OID_SIGNER_ATTR, seq(der(0xA1, attribute_cert))))
    return set_of(*attrs)


def read_request(query):
    """(messageImprint, reqPolicy or None, nonce or None) of a TimeStampReq."""
    fields = elements(content_of(query))
    policy = next((f[1] for f in fields[2:] if f[0] == 0x06), None)
    nonce = next((f[1] for f in fields[2:] if f[0] == 0x02), None)
    return fields[1][1], policy, nonce


CA = "basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n"


def make_material(pki, time_stamping):
    """The keys and certificates the shapes sign with, made in pki: for
    "direct", a server under a time-stamping CA under the test root; for
    "cross", one under a CA under a second root that the test root
    cross-signed; and the key of Microsoft's time-stamping hardware."""
    hardware = pki.new_key("tss-hardware")
    _, issuer = pki.leaf("ts-ca", "Velmor Test Timestamping CA", CA)
    key, server = pki.leaf("ts-direct", "Velmor Test Time Stamps Direct", time_stamping,
                           root="ts-ca")
    direct = {"key": key, "server": server, "issuer": issuer, "root": pki.root,
              "hardware-key": hardware}
    _, cross = pki.leaf("root2-cross", "Velmor Test Root 2", CA)
    _, issuer = pki.leaf("ts-ca2", "Velmor Test Timestamping CA 2", CA, root="root2-cross")
    key, server = pki.leaf("ts-cross", "Velmor Test Time Stamps Cross", time_stamping,
                           root="ts-ca2")
    return {"direct": direct, "cross": dict(key=key, server=server, issuer=issuer, cross=cross,
                                            root=pki.root)}


def reply(name, material, query, readable=False):
    """A TimeStampResp granting query, its token of the shape named (with
    readable, only what OpenSSL reads of it); the token whole; and the time
    it states."""
    shape = SHAPES[name]
    paths = material[shape["chain"]]
    certs = {n: Cert(paths[n]) for n in ("server", "issuer", "cross", "root") if n in paths}
    server = certs["server"]
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    imprint, policy, nonce = read_request(query)
    seconds, millis = shape["accuracy"] or (None, None)
    accuracy = b"" if shape["accuracy"] is None else seq(
        integer(seconds) if seconds else b"", der(0x80, integer(millis)[2:]) if millis else b"")
    tst = seq(integer(1), policy or oid(TEST_ARC + ".1"), imprint,
              integer(int.from_bytes(os.urandom(8), "big")),
              generalized_time(now, shape["fraction"]), accuracy, nonce or b"",
              der(0xA0, der(0xA4, server.subject)) if shape["tsa_name"] else b"")
    attribute_cert = attribute_certificate(server, paths["hardware-key"], now) \
        if "hardware-key" in paths else None
    attrs = signed_attributes(shape, tst, certs, attribute_cert, now)
    digest = shape["digest"]
    listed, own = shape["digests"]
    signer = seq(integer(1), seq(server.issuer, server.serial),
                 algorithm(DIGEST_OIDS[digest], own), der(0xA0, content_of(attrs)),
                 algorithm(SIGNATURE_OIDS[shape["signature"]], "null"),
                 der(0x04, sign(paths["key"], attrs, digest)))
    # The attribute certificate is carried tagged [1] (CertificateChoices'
    # v1AttrCert), as Microsoft's are, though its shape is RFC 5755's v2.
    carried = [b"\xa1" + attribute_cert[1:] if n == "attribute-certificate" else certs[n].der
               for n in shape["carried"]]

    def token(certificates):
        return seq(oid(OID_SIGNED_DATA), der(0xA0, seq(
            integer(3), der(0x31, algorithm(DIGEST_OIDS[digest], listed)),
            seq(oid(OID_TST_INFO), der(0xA0, der(0x04, tst))),
            der(0xA0, *certificates), der(0x31, signer))))
    # OpenSSL reads a token's certificates as X.509 ones only, so neither
    # osslsigncode takes one that holds an attribute certificate: readable
    # leaves it out of the reply (no signature covers the list), for the
    # test to put back into the signed file.
    sent = [c for c in carried if c[0] == 0x30] if readable else carried
    return seq(seq(integer(0)), token(sent)), token(carried), now
