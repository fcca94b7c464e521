"""The rules every certificate on a path below its trust anchor is held to,
each from its clause of RFC 5280 (and X.690 for DER). The anchor is an
input, not a certificate to check (RFC 5280 6.1.1(d)): roots with quirks
(a basicConstraints not marked critical, no key usage) still anchor, so
these rules, and openssl's -x509_strict, are applied below it only.

What is read of an extension is read from its DER: a value that is not
one DER element, or is one in another encoding (a constructed OCTET
STRING, a BOOLEAN other than FF, an INTEGER with a leading zero), is
refused, never read as absent. An extension the judge or openssl acts on
has its rule; an unknown critical one is refused (RFC 5280 4.2), an
unknown non-critical one is taken as signed."""

from .algorithms import MIN_RSA_BITS, OID_RSA, PATH, SIGNING_CURVES, RSA, SIGNATURES
from .der import NULL, Der, enc_int, whole
from .engine import BOUND, FIXED, REFUSED, SIGNED, Field, bind, read
from .names import general_name_fault, name_fault, same_name
from .oids import (OID_ANY_POLICY, OID_AUTHORITY_KEY_ID, OID_EXT_KEY_USAGE, OID_KEY_USAGE,
                   OID_NAME_CONSTRAINTS, OID_SUBJECT_ALT_NAME, OID_SUBJECT_KEY_ID)
from ..common.text import shown
from ..common.verdicts import BadSignature, Unreadable

OID_BASIC_CONSTRAINTS = "2.5.29.19"
OID_POLICY_CONSTRAINTS = "2.5.29.36"
OID_INHIBIT_ANY_POLICY = "2.5.29.54"
# The extensions whose meaning a path's check acts on (here or in openssl's
# RFC 5280 6.1 checks), by OID: any may be critical.
UNDERSTOOD = {
    OID_BASIC_CONSTRAINTS: "basicConstraints", OID_KEY_USAGE: "keyUsage",
    OID_EXT_KEY_USAGE: "extendedKeyUsage", OID_SUBJECT_KEY_ID: "subjectKeyIdentifier",
    OID_AUTHORITY_KEY_ID: "authorityKeyIdentifier", OID_SUBJECT_ALT_NAME: "subjectAltName",
    OID_NAME_CONSTRAINTS: "nameConstraints", OID_POLICY_CONSTRAINTS: "policyConstraints",
    "2.5.29.32": "certificatePolicies", "2.5.29.33": "policyMappings",
    OID_INHIBIT_ANY_POLICY: "inhibitAnyPolicy",
}
# keyCertSign: the sixth bit of keyUsage's BIT STRING (RFC 5280 4.2.1.3).
KEY_CERT_SIGN = 0x04
# RFC 5280 4.1.2.2: at most 20 octets.
MOST_SERIAL = 20


def names_fault(oid, value):
    """Why a subjectAltName's or nameConstraints' names are malformed, or
    None (RFC 5280 4.2.1.6, 4.2.1.10: minimum 0, maximum absent)."""
    outer = Der(value.data, value.start, value.end)
    if oid == OID_SUBJECT_ALT_NAME:
        names = outer.children()
        if not names:
            return "no names"
        return next(filter(None, (general_name_fault(n, False) for n in names)), None)
    parts = outer.children()
    if [part.tag for part in parts] not in ([0xA0], [0xA1], [0xA0, 0xA1]):
        return "fields other than its permitted and excluded subtrees, once each in order" \
            if parts else "neither permitted nor excluded subtrees"
    for subtrees in parts:
        if not subtrees.children():
            return "an empty list of subtrees"
        for subtree in subtrees.children():
            kids = subtree.children()
            if len(kids) != 1:
                return "a subtree with a minimum or maximum (only its base is written)"
            fault = general_name_fault(kids[0], True)
            if fault:
                return fault
    return None


def der_fault(element):
    """Why element is not in DER as X.690 10 and 11 have it, beyond the
    reader's own checks of tags and lengths, or None: strings are
    primitive (10.2), a BOOLEAN is 00 or FF (11.1), an INTEGER has no
    leading zero or FF octet (8.3.2), a BIT STRING's unused bits are fewer
    than 8, and zero (11.2)."""
    tag, content = element.tag, element.content
    if tag & 0x20:
        if tag & 0xC0 == 0 and tag & 0x1F not in (0x10, 0x11):
            return "a string in its constructed form"
        return next(filter(None, (der_fault(kid) for kid in element.children())), None)
    if tag == 0x01 and content not in (b"\x00", b"\xff"):
        return "a BOOLEAN other than 00 or FF"
    if tag == 0x02 and (not content or enc_int(element.integer()) != element.encoded):
        return "an INTEGER not in its shortest form"
    if tag == 0x03 and (not content or content[0] > 7 or content[0] and len(content) == 1 or
                        len(content) > 1 and content[-1] & ((1 << content[0]) - 1)):
        return "a BIT STRING whose unused bits are not zero"
    return None


def read_extensions_of(element):
    """read_extensions of an [3] extensions element."""
    outer = element.children()
    if len(outer) != 1 or outer[0].tag != 0x30 or not outer[0].children():
        raise CertificateFault("holds an extensions field that is not one non-empty SEQUENCE "
                               "(RFC 5280 4.1)")
    return read_extensions([(kid.parts(0x30, 2, 3)[0].oid(), kid)
                            for kid in outer[0].children()])


def read_extensions(extension_list):
    """{OID: (critical, value element)} of a certificate's (OID, Extension)
    list, each once, critical written only when TRUE, each value the DER
    of one element; raises naming the first that is not."""
    out = {}
    for oid, ext in extension_list:
        name = UNDERSTOOD.get(oid, shown(oid))
        kids = ext.children()
        if oid in out:
            raise CertificateFault("holds the extension %s twice (RFC 5280 4.2)" % name)
        critical = len(kids) == 3
        if critical and (kids[1].tag != 0x01 or kids[1].content != b"\xff"):
            raise CertificateFault("marks its extension %s critical otherwise than as DER's "
                                   "TRUE (X.690 11.5: a FALSE is left out)" % name)
        value = kids[-1]
        if value.tag != 0x04:
            raise CertificateFault("holds the extension %s with a value that is not a "
                                   "primitive OCTET STRING (RFC 5280 4.1, X.690 10.2)" % name)
        if oid in UNDERSTOOD:
            try:
                inner = Der(value.data, value.start, value.end)
                fault = "bytes after its value" if inner.end != value.end else der_fault(inner)
            except Unreadable as e:
                fault = str(e)
            if fault:
                raise CertificateFault("holds the extension %s in a form that is not DER (%s; "
                                       "RFC 5280 4.1, X.690 10)" % (name, fault))
            try:
                read(EXTENSIONS[oid], inner, "certificate.extensions")
            except CertificateFault:
                raise
            except BadSignature as e:
                raise CertificateFault("holds the extension %s in a form its clause does not "
                                       "define (%s)" % (name, e))
        elif critical:
            raise CertificateFault("holds a critical extension that is not read here (%s; "
                                   "RFC 5280 4.2)" % name)
        out[oid] = (critical, value)
    return out


class CertificateFault(BadSignature):
    """A fault of one certificate; the judge names the certificate."""


def serial_rule(node):
    """RFC 5280 4.1.2.2: at most 20 octets. Negative serials are tolerated,
    as it asks of users; zero is refused, a stated stricter rule: no
    conforming CA issues one."""
    if node.value == 0 or len(node.element.content) > MOST_SERIAL:
        raise CertificateFault("has a serial number that is zero or over %d octets "
                               "(RFC 5280 4.1.2.2)" % MOST_SERIAL)


def extensions_rule(node):
    read_extensions_of(node.element)


# The issuer's signature algorithm: a SHA-2 one of the key types a path
# may hold, RSA with NULL parameters or none (RFC 4055 5), ECDSA with none
# (RFC 5758 3.2); certificate_digest names a weaker one first.
SIGNATURE_FORMS = {oid: {NULL, None} if kind == RSA else {None}
                   for oid, kind in PATH.signatures().items() if oid != OID_RSA}
BY_ISSUER = "the issuer's signature (certificate.signatureValue), verified on the path"
TIME = [Field("utcTime", SIGNED, "time", tag=0x17, to=BY_ISSUER),
        Field("generalTime", SIGNED, "time", tag=0x18, to=BY_ISSUER)]

def some_bit(node):
    """RFC 5280 4.2.1.3: a keyUsage sets at least one bit."""
    if not any(node.element.content[1:]):
        raise CertificateFault("holds a keyUsage with no bit set (RFC 5280 4.2.1.3)")


def ca_true(node):
    """cA's DEFAULT FALSE is never written in DER (X.690 11.5)."""
    if not node.value:
        raise CertificateFault("holds a basicConstraints whose cA is written FALSE (X.690 "
                               "11.5: a DEFAULT is left out)")


def not_negative(node):
    if node.value < 0:
        raise CertificateFault("holds a negative %s (RFC 5280 4.2.1.9, 4.2.1.11, 4.2.1.14)"
                               % node.field.name)


def some_constraint(node):
    """RFC 5280 4.2.1.11: at least one of the two is present."""
    if not node.kids:
        raise CertificateFault("holds an empty policyConstraints (RFC 5280 4.2.1.11)")


def policies_once(node):
    """RFC 5280 4.2.1.4: a policy's OID appears at most once."""
    held = [item["policyIdentifier"].value for item in node.items]
    if len(set(held)) != len(held):
        raise CertificateFault("holds a certificatePolicies naming one policy twice (RFC 5280 "
                               "4.2.1.4)")


def not_any_policy(node):
    """RFC 5280 4.2.1.5: policies are never mapped to or from anyPolicy."""
    if OID_ANY_POLICY in (node["issuerDomainPolicy"].value, node["subjectDomainPolicy"].value):
        raise CertificateFault("holds a policyMappings mapping to or from anyPolicy (RFC 5280 "
                               "4.2.1.5)")


def both_or_neither(node):
    """RFC 5280 A.2: authorityCertIssuer and authorityCertSerialNumber are
    both present or both absent."""
    if ("authorityCertIssuer" in node.kids) != ("authorityCertSerialNumber" in node.kids):
        raise CertificateFault("holds an authorityKeyIdentifier with only one of "
                               "authorityCertIssuer and authorityCertSerialNumber (RFC 5280 "
                               "4.2.1.1, A.2)")


def extension_row(oid, clause, kind="whole", **options):
    return Field(UNDERSTOOD[oid], SIGNED, kind, to=BY_ISSUER, clause=clause, **options)


# The checks of an authorityKeyIdentifier's bound fields, each by(node,
# issuer): the certificate above it on the path (RFC 5280 4.2.1.1).

def issuers_key_id(node, issuer, **_):
    ski = issuer.key_id()
    return None if ski is None or node.value == ski else CertificateFault(
        "holds an authorityKeyIdentifier whose keyIdentifier is not the subjectKeyIdentifier "
        "of the certificate above it (RFC 5280 4.2.1.1)")


def issuers_issuer(node, issuer, **_):
    """Every directoryName of authorityCertIssuer names the issuer's own
    issuer, as 7.1 compares names, and there is one."""
    names = [n.child(0, 0x30) for n in node.element.children() if n.tag == 0xA4]
    return None if names and all(same_name(n, issuer.issuer_name) for n in names) else \
        CertificateFault("holds an authorityKeyIdentifier whose authorityCertIssuer does not "
                         "name the issuer of the certificate above it (RFC 5280 4.2.1.1)")


def issuers_serial(node, issuer, **_):
    return None if node.element.content == issuer.serial_element.content else \
        CertificateFault("holds an authorityKeyIdentifier whose authorityCertSerialNumber is "
                         "not the serial number of the certificate above it (RFC 5280 4.2.1.1)")


# A list the clause leaves unbounded (SIZE (1..MAX)) is read up to this.
BOUNDED = "at most 64 items in each list: the clause sets no bound, and no CA writes as many"

# The value of each extension read here, its fields' rules by its clause;
# SAN's and nameConstraints' names are names_fault's and names.py's, the
# policy tree openssl's (-policy_check).
EXTENSIONS = {
    OID_BASIC_CONSTRAINTS: extension_row(OID_BASIC_CONSTRAINTS, "RFC 5280 4.2.1.9", "seq",
                                         fields=[
        Field("cA", SIGNED, "bool", optional=True, to=BY_ISSUER, check=ca_true),
        Field("pathLenConstraint", SIGNED, "int", optional=True, to=BY_ISSUER,
              check=not_negative)]),
    OID_KEY_USAGE: extension_row(OID_KEY_USAGE, "RFC 5280 4.2.1.3", tag=0x03, check=some_bit),
    OID_EXT_KEY_USAGE: extension_row(OID_EXT_KEY_USAGE, "RFC 5280 4.2.1.12", "setof", tag=0x30,
                                     counts=range(1, 65), item=Field(
                                         "keyPurposeId", SIGNED, "oid", to=BY_ISSUER)),
    OID_SUBJECT_KEY_ID: extension_row(OID_SUBJECT_KEY_ID, "RFC 5280 4.2.1.2", "octets"),
    OID_AUTHORITY_KEY_ID: extension_row(OID_AUTHORITY_KEY_ID, "RFC 5280 4.2.1.1", "seq",
                                        fields=[
        Field("keyIdentifier", BOUND, "octets", tag=0x80, optional=True, by=issuers_key_id,
              to="the subjectKeyIdentifier of the certificate above it, where it has one"),
        Field("authorityCertIssuer", BOUND, "whole", tag=0xA1, optional=True,
              by=issuers_issuer, to="the issuer of the certificate above it, as a "
                                    "directoryName (RFC 5280 7.1)"),
        Field("authorityCertSerialNumber", BOUND, "int", tag=0x82, optional=True,
              by=issuers_serial, to="the serial number of the certificate above it")],
        check=both_or_neither),
    OID_SUBJECT_ALT_NAME: extension_row(OID_SUBJECT_ALT_NAME, "RFC 5280 4.2.1.6", tag=0x30),
    OID_NAME_CONSTRAINTS: extension_row(OID_NAME_CONSTRAINTS, "RFC 5280 4.2.1.10", tag=0x30),
    OID_POLICY_CONSTRAINTS: extension_row(OID_POLICY_CONSTRAINTS, "RFC 5280 4.2.1.11", "seq",
                                          check=some_constraint, fields=[
        Field("requireExplicitPolicy", SIGNED, "int", tag=0x80, optional=True, to=BY_ISSUER,
              check=not_negative),
        Field("inhibitPolicyMapping", SIGNED, "int", tag=0x81, optional=True, to=BY_ISSUER,
              check=not_negative)]),
    "2.5.29.32": extension_row("2.5.29.32", "RFC 5280 4.2.1.4", "setof", tag=0x30,
                               counts=range(1, 65), check=policies_once, stricter=BOUNDED,
                               item=Field(
        "policyInformation", SIGNED, "seq", to=BY_ISSUER, fields=[
            Field("policyIdentifier", SIGNED, "oid", to=BY_ISSUER),
            Field("policyQualifiers", SIGNED, "setof", tag=0x30, optional=True,
                  counts=range(1, 65), to=BY_ISSUER, item=Field(
                      "policyQualifierInfo", SIGNED, "seq", to=BY_ISSUER, fields=[
                          Field("policyQualifierId", SIGNED, "oid", to=BY_ISSUER),
                          Field("qualifier", SIGNED, "whole", to=BY_ISSUER)]))])),
    "2.5.29.33": extension_row("2.5.29.33", "RFC 5280 4.2.1.5", "setof", tag=0x30,
                               counts=range(1, 65), stricter=BOUNDED, item=Field(
        "mapping", SIGNED, "seq", to=BY_ISSUER, check=not_any_policy, fields=[
            Field("issuerDomainPolicy", SIGNED, "oid", to=BY_ISSUER),
            Field("subjectDomainPolicy", SIGNED, "oid", to=BY_ISSUER)])),
    OID_INHIBIT_ANY_POLICY: extension_row(OID_INHIBIT_ANY_POLICY, "RFC 5280 4.2.1.14", "int",
                                          check=not_negative),
}
assert set(EXTENSIONS) == set(UNDERSTOOD)


# The checks of a certificate's bound fields, each by(node, cert, issuer,
# below, linked): the certificate, the one above it on the path and the
# one below (None for the leaf), and linked, (certificate's DER, its
# issuer's) of each signature that verified, None for the issuer where a
# leaf's key verified what it signed (Judge.linked).

def algorithms_agree(node, cert, **_):
    return None if cert.algorithms_agree else BadSignature(
        "names two different signature algorithms (RFC 5280 4.1.1.2)")


def names_above(node, cert, issuer, **_):
    return None if cert.issued_by(issuer) else BadSignature(
        "is not linked to the certificate above it")


def named_below(node, cert, below, linked, **_):
    return None if (below.issued_by(cert) if below else (cert.der, None) in linked) else \
        BadSignature("is not the issuer named below it, nor the signer a signature names")


def key_verified(node, cert, below, linked, **_):
    return None if (below.der if below else cert.der, cert.der if below else None) in linked \
        else BadSignature("holds a key that verified nothing on the path")


def issuers_key_type(node, cert, issuer, **_):
    return None if SIGNATURES.get(cert.signature_algorithm, (None, None))[1] == \
        issuer.key()[0] else BadSignature("is signed with an algorithm of another key type "
                                              "than its issuer's")


def signed_by_issuer(node, cert, issuer, linked, **_):
    return None if (cert.der, issuer.der) in linked else BadSignature(
        "is not signed by the certificate above it")


# Every certificate on a path below its anchor, read by the engine as the
# signature's structures are; extensions' own rules are read_extensions'
# and check_certificate's.
TBS_CERTIFICATE = Field("tbsCertificate", SIGNED, "seq", to=BY_ISSUER, fields=[
    Field("version", FIXED, "wrap", tag=0xA0, optional=True, clause="RFC 5280 4.1.2.1",
          fields=[Field("number", FIXED, "int", value=enc_int(2),
                        why="a certificate on a path is neither version 1 nor 3 (RFC "
                            "5280 4.1.2.1; version 2's unique identifiers are never "
                            "written)")]),
    Field("serialNumber", SIGNED, "int", to=BY_ISSUER, check=serial_rule,
          clause="RFC 5280 4.1.2.2", stricter="a zero serial is refused"),
    Field("signature", BOUND, "alg", forms=SIGNATURE_FORMS,
          clause="RFC 5280 4.1.2.3, RFC 4055 5, RFC 5758 3.2",
          to="certificate.signatureAlgorithm, in its encoding", by=algorithms_agree,
          why="a certificate on a path is signed with an algorithm or form that is not "
              "one of SHA-256, -384 or -512 with RSA or ECDSA (RFC 4055 5, RFC 5758 3.2)"),
    Field("issuer", BOUND, "whole", tag=0x30, clause="RFC 5280 4.1.2.4, 7.1",
          to="the subject of the certificate above it on the path", by=names_above),
    Field("validity", SIGNED, "seq", to=BY_ISSUER, clause="RFC 5280 4.1.2.5", fields=[
        Field("notBefore", SIGNED, "choice", to=BY_ISSUER, fields=TIME),
        Field("notAfter", SIGNED, "choice", to=BY_ISSUER, fields=TIME)]),
    Field("subject", BOUND, "whole", tag=0x30, clause="RFC 5280 4.1.2.6, 7.1",
          to="the issuer named below it, or the signer the signature names", by=named_below),
    Field("subjectPublicKeyInfo", BOUND, "whole", tag=0x30, clause="RFC 5280 4.1.2.7",
          to="its key's rule (keys.py, algorithms.py), the key that verified the one "
             "below", by=key_verified,
          stricter="RSA of at least %d bits or EC %s only: RFC 5280 sets no size, but a weak "
                   "key on a path forges every certificate below it"
                   % (MIN_RSA_BITS, "/".join(SIGNING_CURVES))),
    *[Field(which, REFUSED, "whole", tag=tag, optional=True, clause="RFC 5280 4.1.2.8",
            to="conforming CAs never write one",
            stricter="refused, where users should read it: a conforming CA never writes it",
            why="a certificate on a path holds a unique identifier (RFC 5280 4.1.2.8)")
      for which, tag in (("issuerUniqueID", 0x81), ("subjectUniqueID", 0x82))],
    Field("extensions", SIGNED, "whole", tag=0xA3, optional=True, to=BY_ISSUER,
          check=extensions_rule, clause="RFC 5280 4.1.2.9, 4.2",
          stricter="an authorityKeyIdentifier is required of every certificate not "
                   "self-issued, as -x509_strict has it")])
CERTIFICATE = Field("certificate", SIGNED, "seq", clause="RFC 5280 4.1", to=BY_ISSUER, fields=[
    TBS_CERTIFICATE,
    Field("signatureAlgorithm", BOUND, "alg", forms=SIGNATURE_FORMS, clause="RFC 5280 4.1.1.2",
          to="the issuer's key type, and tbsCertificate.signature", by=issuers_key_type,
          why="a certificate on a path is signed with an algorithm or form that is not one "
              "of SHA-256, -384 or -512 with RSA or ECDSA (RFC 4055 5, RFC 5758 3.2)"),
    Field("signatureValue", BOUND, "whole", tag=0x03, clause="RFC 5280 4.1.1.3",
          to="the issuer's key, which verified it over tbsCertificate", by=signed_by_issuer)])


def check_certificate(cert, is_ca):
    """The rules of RFC 5280 4.1 and 4.2 for a certificate below a path's
    anchor; is_ca: it issued the one below it on the path. Raises
    CertificateFault."""
    if cert.extension_list and cert.version != 2:
        raise CertificateFault("holds extensions but is not version 3 (RFC 5280 4.1.2.1)")
    ext = read_extensions(cert.extension_list)
    basic = ext.get(OID_BASIC_CONSTRAINTS)
    ca_flag = False
    if basic is not None:
        kids = Der(basic[1].data, basic[1].start, basic[1].end).children()
        ca_flag = bool(kids) and kids[0].tag == 0x01 and kids[0].content == b"\xff"
    if is_ca:
        if basic is None or not ca_flag:
            raise CertificateFault("issued a certificate on the path but is not a CA "
                                   "(basicConstraints cA TRUE; RFC 5280 4.2.1.9, 6.1.4(k))")
        if not basic[0]:
            raise CertificateFault("is a CA whose basicConstraints is not marked critical "
                                   "(RFC 5280 4.2.1.9)")
    usage = ext.get(OID_KEY_USAGE)
    if usage is not None:
        bits = Der(usage[1].data, usage[1].start, usage[1].end).content[1:2]
        if bits and bits[0] & KEY_CERT_SIGN and not ca_flag:
            raise CertificateFault("asserts keyCertSign without basicConstraints cA TRUE "
                                   "(RFC 5280 4.2.1.3)")
        if is_ca and not (bits and bits[0] & KEY_CERT_SIGN):
            raise CertificateFault("issued a certificate on the path but its keyUsage lacks "
                                   "keyCertSign (RFC 5280 4.2.1.3, 6.1.4(n))")
    # 4.2.1.1: every certificate a conforming CA issues names its issuer's
    # key, but a self-signed one; 4.2.1.2: every CA certificate its own.
    # Both are stated stricter rows for a verifier, as -x509_strict has them.
    authority = ext.get(OID_AUTHORITY_KEY_ID)
    if authority is None and not cert.self_issued:
        raise CertificateFault("has no authorityKeyIdentifier (RFC 5280 4.2.1.1)")
    if is_ca and OID_SUBJECT_KEY_ID not in ext:
        raise CertificateFault("is a CA without a subjectKeyIdentifier (RFC 5280 4.2.1.2)")
    for oid, clause in ((OID_AUTHORITY_KEY_ID, "4.2.1.1"), (OID_SUBJECT_KEY_ID, "4.2.1.2")):
        if oid in ext and ext[oid][0]:
            raise CertificateFault("marks its %s critical (RFC 5280 %s)" % (UNDERSTOOD[oid],
                                                                            clause))
    for oid, clause in ((OID_SUBJECT_ALT_NAME, "4.2.1.6"), (OID_NAME_CONSTRAINTS, "4.2.1.10")):
        fault = names_fault(oid, ext[oid][1]) if oid in ext else None
        if fault:
            raise CertificateFault("holds a %s with %s (RFC 5280 %s)" % (UNDERSTOOD[oid], fault,
                                                                        clause))
    constraints = ext.get(OID_NAME_CONSTRAINTS)
    if constraints is not None and (not ca_flag or not constraints[0]):
        raise CertificateFault("holds nameConstraints %s (RFC 5280 4.2.1.10)" % (
            "but is not a CA" if not ca_flag else "not marked critical"))
    for oid, clause in ((OID_POLICY_CONSTRAINTS, "4.2.1.11"), (OID_INHIBIT_ANY_POLICY,
                                                                "4.2.1.14")):
        if oid in ext and not ext[oid][0]:
            raise CertificateFault("holds %s not marked critical (RFC 5280 %s)"
                                   % (UNDERSTOOD[oid], clause))


def check_path(chain, whose, linked):
    """Every certificate of chain but its anchor (the last), read by the
    table CERTIFICATE and held to the rules above; refusals name the
    certificate and whose path it is on. The bound fields are bound by
    what the path's building checked: each link's names and signature
    (and both algorithm fields equal), linked holding (certificate's DER,
    its issuer's) for each signature that verified, None for the issuer
    where the leaf's key verified what it signed."""
    for i, cert in enumerate(chain[:-1]):
        issuer, below = chain[i + 1], chain[i - 1] if i else None
        try:
            node = read(CERTIFICATE, whole(cert.der))
            # In the order a reader meets them: the algorithms, the names,
            # the key, the issuer's signature.
            for path in ("tbsCertificate.signature", "signatureAlgorithm",
                         "tbsCertificate.issuer", "tbsCertificate.subject",
                         "tbsCertificate.subjectPublicKeyInfo", "signatureValue"):
                bind(node.at(path), cert=cert, issuer=issuer, below=below, linked=linked)
            unbound = node.unbound()
            assert not unbound, unbound
            check_certificate(cert, is_ca=i > 0)
            check_authority(cert, issuer)
        except CertificateFault as e:
            raise BadSignature("%s (%s) %s" % (certificate_named(i, whose), cert.name("subject"),
                                               e))
        except BadSignature as e:
            raise BadSignature("%s (%s) is refused: %s" % (certificate_named(i, whose),
                                                           cert.name("subject"), e))
    # Once every constraint's form has passed: their meaning.
    refused = name_fault(chain)
    if refused is not None:
        i, fault = refused
        raise BadSignature("%s (%s) %s" % (certificate_named(i, whose),
                                           chain[i].name("subject"), fault))


def check_authority(cert, issuer):
    """A certificate's authorityKeyIdentifier, where it has one, bound to
    the certificate above it on the path (for the anchor's child, the
    anchor): its key identifier, its issuer's name and serial number."""
    value = cert.extensions.get(OID_AUTHORITY_KEY_ID)
    if value is None:
        return
    node = read(EXTENSIONS[OID_AUTHORITY_KEY_ID], value, "certificate.extensions")
    for kid in node.kids.values():
        bind(kid, issuer=issuer)
    assert not node.unbound(), node.unbound()


def certificate_named(i, whose):
    return "%s certificate" % whose if i == 0 else "a certificate on %s path" % whose
