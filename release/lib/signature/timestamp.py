"""The RFC 3161 token among our signature's unsigned attributes: its
imprint of our signature, its server's certificate, key and signature, the
server's path (chains.py) for time stamping, and its time, widened by its
accuracy, within both certificates' validity and not after now. Each check
binds its profile fields or returns the fault class of what it refuses."""

import datetime

from . import chains
from .algorithms import DIGESTS, SERVER, check_key
from .certificates import pem_certificates
from .der import epoch, time_shown
from .engine import bind
from .faults import (AccuracyTooLarge, LaterThanNow, NotForTimeStamping, OutsideServerValidity,
                     OutsideSignerValidity)
from .oids import OID_TIME_STAMPING
from ..common.data import CLOCK_SKEW
from ..common.verdicts import BadSignature

WHOSE = "the time-stamping server's"


def timestamp(paths, token, signer, signer_cert, tsa_ca, report):
    """The time the token proves, once every check of it passed."""
    try:
        check_token(paths, token, signer, signer_cert, tsa_ca)
    except BadSignature:
        report.append("Timestamp:    %s (time-stamping server; it does not verify)"
                      % time_shown(token.when))
        raise
    report.append("Timestamp:    %s (time-stamping server)" % time_shown(token.when))
    return token.when


def check_token(paths, token, signer, signer_cert, tsa_ca):
    bind(token.imprint_node["hashAlgorithm"])
    bind(token.imprint_node["hashedMessage"], algorithm=token.imprint_algorithm,
         value=signer.value)
    tsa, _ = token_signer(token, tsa_ca)
    check_token_signature(paths, token, tsa)
    found = chains.chain(paths, tsa, token.certs, tsa_ca, WHOSE, "tsa_ca")
    for node in token.attribute_certs:
        # Each attribute certificate by its holder (profile.held_by_path).
        bind(node, chain=found[0])
    refuse(within(token, tsa, OutsideServerValidity))
    if not tsa.allows_time_stamping():
        raise NotForTimeStamping(subject=tsa.name("subject"))
    chain, fault = chains.valid_path(paths, found, token.when, WHOSE, OID_TIME_STAMPING,
                                     "time stamping")
    refuse(fault)
    covered = chains.covered(paths, token.certs, chain, tsa_ca, token.when)
    chains.bind_carried(token.node.get("certificates"), token.certs, covered)
    named = token.tst.get("tsa")
    if named is not None:
        bind(named, tsa=tsa)
    if epoch(token.when) > paths.now + CLOCK_SKEW:
        raise LaterThanNow(when=time_shown(token.when))
    refuse(within(token, signer_cert, OutsideSignerValidity))


def refuse(fault):
    if fault is not None:
        raise fault


def within(token, cert, fault):
    """fault, filled in, where the token's time and accuracy reach outside
    cert's validity (RFC 3161 2.4.2: at both ends); else None."""
    earliest, latest = token_span(token)
    if cert.not_before <= earliest and latest <= cert.not_after:
        return None
    return fault(when=when_shown(token), start=time_shown(cert.not_before),
                 end=time_shown(cert.not_after))


def token_span(token):
    """The earliest and latest time the token's genTime and accuracy
    allow (RFC 3161 2.4.2)."""
    accuracy = token.tst.get("accuracy")
    if accuracy is None:
        return token.when, token.when
    parts = {name: accuracy[name].value if name in accuracy.kids else 0
             for name in ("seconds", "millis", "micros")}
    try:
        span = datetime.timedelta(seconds=parts["seconds"], milliseconds=parts["millis"],
                                  microseconds=parts["micros"])
        return token.when - span, token.when + span
    except OverflowError:
        raise AccuracyTooLarge()


def when_shown(token):
    if token.tst.get("accuracy") is None:
        return time_shown(token.when)
    _, latest = token_span(token)
    return "%s, accurate to %s s" % (time_shown(token.when), (latest - token.when).total_seconds())


def token_signer(token, tsa_ca):
    """The time-stamping server's certificate, from the token or else from
    the trusted file, and whether it came from the trusted file."""
    s = token.signer
    found = next(((cert, trusted) for trusted, pool in (
        (False, token.certs), (True, pem_certificates(tsa_ca))) for cert in pool
        if (s.key_id is not None and cert.key_id() == s.key_id) or
        (s.key_id is None and cert.serial == s.serial and cert.issuer == s.issuer)), None)
    bind(s.node["sid"], cert=found and found[0])
    return found


def check_token_signature(paths, token, tsa):
    s = token.signer
    check_key(SERVER, tsa)
    node = s.node
    digest = node["digestAlgorithm"]
    # One digest throughout the token, compared by algorithm: RFC 5754
    # lets each identifier be written with NULL parameters or none.
    bind(token.node["digestAlgorithms"], digest=digest)
    # The signature algorithm names the digest, or (rsaEncryption) any.
    for name in ("signatureAlgorithm", "digestAlgorithm"):
        bind(node[name], cert=tsa, algorithm=s.algorithm, digest=s.digest)
    bind(node["signature"], verified=paths.signature_verifies(tsa, s, DIGESTS[s.digest]))
    attrs = s.attrs
    bind(attrs["contentType"])
    bind(attrs["messageDigest"], digest=s.digest, content=token.tst_der)
    for name in ("signingCertificate", "signingCertificateV2"):
        if name in attrs.kids:
            bind(attrs[name], tsa=tsa)
    protection = attrs.get("algorithmProtection")
    if protection is not None:
        bind(protection, digest=digest, signature=node["signatureAlgorithm"])
