"""Our signature's own signer: one digest algorithm throughout, the
certificate it names, its signature over its attributes, and its unsigned
attributes (none, or one RFC 3161 token). Each check binds its profile
fields (engine.bind raises for a field that is not what it is bound to) or
returns the fault class of what it refuses."""

from . import chains
from .algorithms import DIGESTS
from .engine import NOT_DER, bind
from .faults import (NestedSignature, NoCodeSigning, OldCounterSignature, OtherUnsignedAttribute,
                     TimestampCount)
from .oids import (OID_CODE_SIGNING, OID_COUNTER_SIGNATURE, OID_NESTED_SIGNATURE,
                   OID_RFC3161_TIMESTAMP)
from ..common.text import shown
from ..common.verdicts import BadSignature

WHOSE = "the signer's"
# The report's line for a timestamp of the kind no rule here checks.
COUNTER_SIGNATURE_SEEN = "Timestamp:    an old-style counter-signature, not checked"


def check_digests(sig):
    """One digest algorithm throughout our signature, its identifiers
    compared by algorithm: each of RFC 5754's forms may be written."""
    digest = sig.signer.node["digestAlgorithm"]
    bind(sig.tree.at("signedData.digestAlgorithms"), digest=digest)
    bind(sig.stated_node, digest=digest)


def unsigned_fault(sig):
    """Why the unsigned attributes are not absent or one RFC 3161 token
    alone, or None."""
    if sig.unsigned is None:
        return None
    # The engine read them (profile.SIGNER_INFO) and compared their
    # encoding; an empty SET is not what any writer puts there.
    unsigned = sig.unsigned.attributes
    if not unsigned:
        return BadSignature(NOT_DER % sig.unsigned.path)
    oids = [oid for oid, _ in unsigned]
    tokens = token_elements(sig)
    if OID_NESTED_SIGNATURE in oids:
        return NestedSignature()
    if OID_COUNTER_SIGNATURE in oids and not tokens:
        return OldCounterSignature()
    others = [oid for oid in oids if oid != OID_RFC3161_TIMESTAMP]
    if others:
        return OtherUnsignedAttribute(oid=shown(others[0]))
    if len(tokens) != 1 or len(oids) != 1:
        return TimestampCount(count=len(tokens))
    return None


def token_elements(sig):
    """The RFC 3161 tokens among the unsigned attributes."""
    return [v.element for oid, values in sig.unsigned.attributes
            if oid == OID_RFC3161_TIMESTAMP for v in values] if sig.unsigned else []


def signer_certificate(sig):
    """The certificate whose issuer and serial number the signer names."""
    signer = sig.signer
    cert = next((c for c in sig.certs if c.serial == signer.serial and
                 c.issuer == signer.issuer), None)
    bind(signer.node["issuerAndSerialNumber"], cert=cert)
    return cert


def check_signer_signature(paths, cert, sig):
    """The signer's signature over its attributes, which must name the
    content's type and hold its digest."""
    signer = sig.signer
    bind(signer.node["signature"],
         verified=paths.signature_verifies(cert, signer, DIGESTS[signer.digest]))
    bind(signer.attrs["contentType"])
    bind(signer.attrs["messageDigest"], digest=signer.digest, content=sig.content)


def check_certificates(paths, certs, found, ca, when):
    """The signer's path for code signing (one of the paths chains.chain
    found), valid at when, and every certificate our signature carries
    accounted for; the carried ones' DER."""
    if not found[0][0].allows_code_signing():
        raise NoCodeSigning()
    links, fault = chains.valid_path(paths, found, when, WHOSE, OID_CODE_SIGNING,
                                     "code signing")
    if fault is not None:
        raise fault
    return chains.covered(paths, certs, links, ca, when)
