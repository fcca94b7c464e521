"""Every algorithm the judge accepts, in one table, and the checks that
read it: which keys and digests each signer may use, and what every
certificate on a path must be signed with."""

from .keys import key_fault
from ..common.text import shown
from ..common.verdicts import BadSignature

OID_SHA1 = "1.3.14.3.2.26"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
OID_SHA384 = "2.16.840.1.101.3.4.2.2"
OID_SHA512 = "2.16.840.1.101.3.4.2.3"
OID_MD5 = "1.2.840.113549.2.5"
# Digests by OID: (the name shown, hashlib's and openssl's name, or None
# for one that is only ever named in a refusal).
DIGEST_TABLE = {OID_SHA256: ("SHA-256", "sha256"), OID_SHA384: ("SHA-384", "sha384"),
                OID_SHA512: ("SHA-512", "sha512"), OID_SHA1: ("SHA-1", None),
                OID_MD5: ("MD5", None)}
DIGESTS = {oid: code for oid, (_, code) in DIGEST_TABLE.items() if code}
DIGEST_NAMES = {oid: text for oid, (text, _) in DIGEST_TABLE.items()}

RSA, EC = "RSA", "EC"
OID_RSA = "1.2.840.113549.1.1.1"
KEY_TYPES = {OID_RSA: RSA, "1.2.840.10045.2.1": EC}
CURVES = {"1.2.840.10045.3.1.7": "P-256", "1.3.132.0.34": "P-384", "1.3.132.0.35": "P-521"}

# Signature algorithms by OID: (the name shown, the key type it is made
# with, the digest it names; None where the digest is the one named beside
# it, as for plain rsaEncryption in a SignerInfo).
SIGNATURES = {
    OID_RSA: ("RSA", RSA, None),
    "1.2.840.113549.1.1.11": ("SHA-256 with RSA", RSA, OID_SHA256),
    "1.2.840.113549.1.1.12": ("SHA-384 with RSA", RSA, OID_SHA384),
    "1.2.840.113549.1.1.13": ("SHA-512 with RSA", RSA, OID_SHA512),
    "1.2.840.113549.1.1.5": ("SHA-1 with RSA", RSA, OID_SHA1),
    "1.2.840.113549.1.1.4": ("MD5 with RSA", RSA, OID_MD5),
    "1.2.840.10045.4.3.2": ("ECDSA with SHA-256", EC, OID_SHA256),
    "1.2.840.10045.4.3.3": ("ECDSA with SHA-384", EC, OID_SHA384),
    "1.2.840.10045.4.3.4": ("ECDSA with SHA-512", EC, OID_SHA512),
    "1.2.840.10045.4.1": ("ECDSA with SHA-1", EC, OID_SHA1),
}


class Rule:
    """What one kind of signer may use: RSA keys of at least rsa_bits, EC
    keys on the curves named, and the digests named."""

    def __init__(self, what, rsa_bits, curves, digests):
        self.what, self.rsa_bits, self.curves, self.digests = what, rsa_bits, curves, digests

    def keys_said(self):
        return either(["RSA of at least %d bits" % self.rsa_bits] +
                      ["EC %s" % "/".join(self.curves)] * bool(self.curves))

    def digests_said(self):
        return either([DIGEST_NAMES[d] for d in self.digests])

    def signatures(self):
        """The signature algorithms this rule's keys and digests make, by
        OID, each with its key type."""
        kinds = {RSA} | ({EC} if self.curves else set())
        return {oid: kind for oid, (_, kind, digest) in SIGNATURES.items()
                if kind in kinds and digest in (None,) + self.digests}


def either(choices):
    return " or ".join(filter(None, [", ".join(choices[:-1]), choices[-1]]))


# The one place the judge's algorithms are decided. Public CAs issue code
# signing keys as RSA of 2048 to 4096 bits or EC on P-256 or P-384; SHA-1
# and MD5 never sign (a stated stricter rule than Authenticode's: both are
# broken for signatures).
MIN_RSA_BITS, SIGNING_CURVES = 2048, ("P-256", "P-384")
STRONG_DIGESTS = (OID_SHA256, OID_SHA384, OID_SHA512)
PUBLISHER = Rule("the signer's certificate", MIN_RSA_BITS, SIGNING_CURVES, STRONG_DIGESTS)
SERVER = Rule("the time-stamping server's certificate", MIN_RSA_BITS, SIGNING_CURVES, STRONG_DIGESTS)
# What every certificate on a path but the trust anchor is signed with.
CERTIFICATE_DIGESTS = STRONG_DIGESTS
# The hash of an ESSCertID (RFC 2634: SHA-1, which only names a certificate
# there, never signs) and an ESSCertIDv2's DEFAULT (RFC 5035).
ESS_CERT_ID_HASH, ESS_CERT_ID_V2_HASH = "sha1", DIGESTS[OID_SHA256]
# The digests an attribute certificate's holder may name a certificate by
# (RFC 5755 4.2.2's objectDigestInfo: SHA-1 as servers write it, which
# names there and never signs).
HOLDER_DIGESTS = {OID_SHA1: "sha1", **DIGESTS}


def signature_name(oid):
    return SIGNATURES[oid][0] if oid in SIGNATURES else shown(oid)


# What every other certificate on a path but the trust anchor may hold:
# the keys a server may have. The sizes are stricter than RFC 5280 and
# 8017, which set none: a weak issuer's key makes every certificate under
# it forgeable, so it is held to what a signer's is.
PATH = Rule("a certificate on the path", MIN_RSA_BITS, SIGNING_CURVES, CERTIFICATE_DIGESTS)


def check_key(rule, cert, what=None):
    """The certificate's key is a key of its kind (keys.py), of a type and
    size the rule allows; what names the certificate where the rule's own
    words do not."""
    kind, size = cert.key()
    fault = key_fault(cert.public_key, kind, size)
    if fault is None and (kind == RSA and size >= rule.rsa_bits or
                          kind == EC and size in rule.curves):
        return
    have = fault or "a %d-bit RSA key" % size if kind == RSA else \
        fault or "an EC key on %s" % size if kind == EC else "a key of type %s" % shown(size)
    raise BadSignature("%s (%s) has %s%s" % (what or rule.what, cert.name("subject"), have,
                                            "" if fault else ", not " + rule.keys_said()))


def signature_fault(rule, cert, algorithm, digest):
    """Why a signature made with cert's key under algorithm, over digest,
    is refused, or None: the algorithm must be one for that key's type, and
    name no other digest."""
    kind, _ = cert.key()
    _, made_with, named = SIGNATURES.get(algorithm, (None, None, None))
    if made_with == kind and named in (None, digest):
        return None
    return ("%s (%s) is used with %s, which is not a signature of its %s key with %s"
            % (rule.what, cert.name("subject"), signature_name(algorithm), kind or "unknown",
               DIGEST_NAMES.get(digest, shown(digest))))


def certificate_digest(cert):
    """The digest cert's issuer signed it with, refused unless it is
    SHA-256 or stronger."""
    if not cert.algorithms_agree:
        raise BadSignature("the certificate %s names two different signature algorithms"
                           % cert.name("subject"))
    _, _, digest = SIGNATURES.get(cert.signature_algorithm, (None, None, None))
    if digest not in CERTIFICATE_DIGESTS:
        raise BadSignature("the certificate %s is signed with %s, not SHA-256 or stronger"
                           % (cert.name("subject"), signature_name(cert.signature_algorithm)))
    return DIGESTS[digest]
