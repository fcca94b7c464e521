"""The profile: every structure the judge reads, as field tables, each
field with its one rule (engine.py says what the rules mean) and the clause
it is written from. SIGNATURE is the certificate record's signed data as
Authenticode and the RFCs it rests on allow a signing tool to write it (our
osslsigncode 2.5 and 2.9, signtool, sbsign); TOKEN is an RFC 3161
time-stamp token as RFC 3161, 5652, 5816 and 6211 allow a server to write
it. A row stricter than its clause says why."""

import hashlib

from .algorithms import (DIGESTS, DIGEST_NAMES, ESS_CERT_ID_HASH, ESS_CERT_ID_V2_HASH,
                         HOLDER_DIGESTS, OID_RSA, PUBLISHER, RSA, SERVER, signature_fault,
                         signature_name)
from .certificates import holder
from .names import names_match
from ..common.data import MAX_CERTIFICATES
from .der import NULL, enc_int, enc_oid, whole
from .engine import BOUND, FIXED, REFUSED, SIGNED, Field, bind
from .oids import (OID_ALGORITHM_PROTECTION, OID_CONTENT_TYPE, OID_COUNTER_SIGNATURE,
                   OID_MESSAGE_DIGEST,
                   OID_OPUS_INFO, OID_SIGNED_DATA, OID_SIGNING_CERTIFICATE,
                   OID_SIGNING_CERTIFICATE_V2, OID_SIGNING_TIME, OID_SPC_INDIRECT_DATA,
                   OID_SPC_PE_IMAGE_DATA, OID_STATEMENT_TYPE, OID_TST_INFO)
from .spc import check_pe_image_data
from ..common.text import shown
from .x509 import CERTIFICATE, EXTENSIONS
from ..common.verdicts import BadSignature, Changed

# -- The checks bound fields name --------------------------------------------
# Each is by(node, **facts): None where the field equals the fact it is
# bound to, else the fault, with its reason; engine.bind calls it with the
# facts the judge verified.

CHANGED = "the file was changed after it was signed (its digest does not match the signature)"
OID_SUBJECT_ALT_NAME = "2.5.29.17"


def same_algorithm(a, b):
    """Whether two algorithm identifiers' nodes name one algorithm: RFC
    5754 2 lets a digest's parameters be NULL or absent, so the encodings
    may differ and are not compared."""
    return a.value[0] == b.value[0]


def digest_of(oid, data):
    return hashlib.new(DIGESTS[oid], data).digest()


def named_check(name, check):
    check.__name__ = name
    return check


def signers_digest(template):
    """An algorithm (or a set of one) that is the signer's digest
    algorithm (its node: digest); template may name the field's path."""
    def check(node, digest):
        held = node.item if node.field.kind == "setof" else node
        if not same_algorithm(held, digest):
            return BadSignature(template % node.path if "%s" in template else template)
        return None
    return named_check("signers_digest", check)


def file_digest(node, computed):
    """The file digest the signed content states: the one computed here."""
    return Changed(CHANGED) if node.value != computed else None


def content_type(value, template):
    """A contentType attribute: the type of the content signed (value)."""
    def check(node):
        return BadSignature(template) if node.value != value else None
    return named_check("content_type", check)


def digest_of_content(template):
    """A messageDigest: the signer's digest (digest) of content."""
    def check(node, digest, content):
        return BadSignature(template) if node.value != digest_of(digest, content) else None
    return named_check("digest_of_content", check)


def names_certificate(template):
    """A signer's identifier: the certificate found by it (cert), or none."""
    def check(node, cert):
        return BadSignature(template) if cert is None else None
    return named_check("names_certificate", check)


def fits_key(rule):
    """A signature algorithm (or the digest it names) for cert's key type
    and digest, as rule allows (algorithms.signature_fault)."""
    def check(node, cert, algorithm, digest):
        fault = signature_fault(rule, cert, algorithm, digest)
        return BadSignature(fault) if fault else None
    return named_check("fits_key", check)


def verified_by(template):
    """A signature value that openssl verified (verified) under the key
    its row names."""
    def check(node, verified):
        return None if verified else BadSignature(template)
    return named_check("verified_by", check)


def token_judged(node, token):
    """Our signature's unsigned attributes: the one token, judged whole,
    its imprint bound to our signature."""
    return None if token.imprint_node["hashedMessage"].bound else \
        BadSignature("its timestamp is not checked here")


def accounted_for(node, certs, covered):
    """A certificates field: each X.509 certificate accounted for (covered,
    Judge.check_covered's), each attribute certificate by its holder."""
    if {c.der for c in certs} <= covered and all(
            item["attributeCertificate"].bound for item in node.items
            if "attributeCertificate" in item.kids):
        return None
    return BadSignature("it carries a certificate that is not accounted for")


def held_by_path(node, chain):
    """An attribute certificate, accounted for when its holder names a
    certificate on the server's path that verified: by a digest of its DER,
    or by its issuer and serial number. Its own signature is not checked
    (servers' verify under no key they carry), and nothing else of it is
    used or shown."""
    named = False
    for kind, *what in holder(node.element):
        for cert in chain:
            if kind == "digest" and what[0] in HOLDER_DIGESTS:
                named |= hashlib.new(HOLDER_DIGESTS[what[0]], cert.der).digest() == what[1]
            elif kind == "issuerSerial":
                named |= what[1] == cert.serial and any(
                    n.tag == 0xA4 and names_match(whole(n.content), cert.issuer_name)
                    for n in what[0])
    return None if named else BadSignature("its timestamp carries an attribute certificate "
                                           "whose holder is no certificate on its server's "
                                           "path")


def names_server_certificate(v2):
    """The first ESSCertID(v2) hashes the server's certificate (tsa), and
    its issuerSerial, where there is one, names it (RFC 5035 5.4); the
    others may name any certificate, and are not used."""
    def check(node, tsa):
        first = node["certs"].items[0]
        algorithm = first.get("hashAlgorithm")
        name = DIGESTS[algorithm.value[0]] if algorithm else \
            ESS_CERT_ID_V2_HASH if v2 else ESS_CERT_ID_HASH
        serial = first.get("issuerSerial")
        names = serial["issuer"].element.children() if serial is not None else []
        if hashlib.new(name, tsa.der).digest() == first["certHash"].value and (
                serial is None or len(names) == 1 and names[0].tag == 0xA4 and
                names_match(whole(names[0].content), tsa.issuer_name) and
                serial["serialNumber"].element.encoded == tsa.serial):
            return None
        return BadSignature("the timestamp does not verify (it names another server "
                            "certificate than the one that signed it)")
    return named_check("names_server_certificate", check)


def protects(node, digest, signature):
    """RFC 6211's attribute names the algorithms the signer uses."""
    stated = node.get("signatureAlgorithm")
    if same_algorithm(node["digestAlgorithm"], digest) and stated is not None and \
            same_algorithm(stated, signature):
        return None
    return BadSignature("its timestamp's algorithm protection names other algorithms than "
                        "its signer uses")


def follows_sid(node, sid):
    """A SignerInfo's version follows its sid's form (RFC 5652 5.3)."""
    by_key = "subjectKeyIdentifier" in sid.kids
    if node.value == (3 if by_key else 1):
        return None
    return BadSignature("its timestamp's signer version is %d with a sid by %s"
                        % (node.value, "key identifier" if by_key else
                           "issuer and serial number"))


def weak_imprint(used):
    """Why an imprint of that digest is refused, or None: the judge computes
    only those algorithms.py holds."""
    return None if used in DIGESTS else ("its timestamp's imprint is %s, not SHA-256 or "
                                         "stronger" % DIGEST_NAMES.get(used, shown(used)))


def computed_here(node):
    """The imprint's digest: one the judge computes (algorithms.py)."""
    why = weak_imprint(node.value[0])
    return why and BadSignature(why)


def stamps(node, algorithm, value):
    """The imprint: that digest (algorithm) of our signature's value."""
    return None if node.value == digest_of(algorithm, value) else BadSignature(
        "the timestamp does not verify (it stamps another signature)")


def names_server(general_name, cert):
    """Whether a TSTInfo's tsa GeneralName is the server certificate's
    subject, or an entry of its subjectAltName (RFC 3161 2.4.2)."""
    def same(a, b):
        if a.tag == 0xA4 and b.tag == 0xA4:
            return names_match(whole(a.content), whole(b.content))
        if a.tag == b.tag == 0x82:  # a DNS name: case does not count
            return a.content.lower() == b.content.lower()
        return a.encoded == b.encoded
    if general_name.tag == 0xA4 and names_match(whole(general_name.content), cert.subject_name):
        return True
    alt = cert.extensions.get(OID_SUBJECT_ALT_NAME)
    return alt is not None and any(same(general_name, entry) for entry in alt.children())


def is_server(node, tsa):
    """A TSTInfo's tsa: the server's certificate's subject or an entry of
    its subjectAltName."""
    return None if names_server(node["name"].element, tsa) else BadSignature(
        "its timestamp names another authority than its server's certificate (%s)"
        % tsa.name("subject"))


# The clauses rows are written from, as the rows name them.
CMS = "RFC 5652"
TSP = "RFC 3161 2.4.2, RFC 5816"
PE = "Authenticode PE"
DIGEST_IDS = "RFC 5754 2"
SIGNATURE_IDS = "RFC 3370 3.2, RFC 4055 5, RFC 5758 3.2"
ESS = "RFC 2634 5.4, RFC 5035 5.4"
WEAK = ("SHA-1 and MD5 are refused wherever they sign: both are broken for signatures "
        "(algorithms.py)")
SIGNATURE_WEAK = WEAK + "; RSASSA-PSS (RFC 4056) is not judged here"
UNCOVERED = "no writer puts one here, and its bytes would be covered by no signature"

# The algorithms are algorithms.py's; the forms are their clauses'. Digests
# with absent or NULL parameters (RFC 5754 2: both MUST be accepted);
# rsaEncryption with NULL (RFC 3370 3.2), RSA with a digest with NULL or
# absent (RFC 4055 5), ECDSA with none (RFC 5758 3.2).
DIGEST_FORMS = {oid: {None, NULL} for oid in DIGESTS}
SIGNING_DIGEST_FORMS = {oid: {None, NULL} for oid in PUBLISHER.digests}
SERVER_DIGEST_FORMS = {oid: {None, NULL} for oid in SERVER.digests}


def signature_forms(rule):
    return {oid: {NULL} if oid == OID_RSA else {None, NULL} if kind == RSA else {None}
            for oid, kind in rule.signatures().items()}


SIGNING_SIGNATURE_FORMS = signature_forms(PUBLISHER)
TOKEN_SIGNATURE_FORMS = signature_forms(SERVER)


def digest_kind(rule, template):
    """A digest of a kind the rule does not allow is named; one of its
    kinds in a form its clause does not allow is a form the profile does
    not hold."""
    def why(value, path):
        if value is not None and value[0] not in rule.digests:
            return template % (DIGEST_NAMES.get(value[0], shown(value[0])), rule.digests_said())
        return None
    return why


server_digest = digest_kind(SERVER, "its timestamp is signed with %s, not %s")
signing_digest = digest_kind(PUBLISHER, "it is made with %s, not %s")


def signature_kind(rule, template):
    def why(value, path):
        if value is not None and value[0] not in rule.signatures():
            return template % (signature_name(value[0]), rule.digests_said())
        return None
    return why


def count(template):
    return lambda n, path: template % n


# Another kind of certificate than X.509 (RFC 5652 10.2.2): an attribute
# certificate, taken whole, at most one in a token and of this size.
MAX_ATTRIBUTE_CERTIFICATE = 4096


def one_attribute_certificate(node):
    held = [item for item in node.items if "attributeCertificate" in item.kids]
    if len(held) > 1:
        raise BadSignature("its timestamp carries %d attribute certificates; servers carry at "
                           "most one" % len(held))


def attribute_certificate_size(node):
    if len(node.element.encoded) > MAX_ATTRIBUTE_CERTIFICATE:
        raise BadSignature("its timestamp carries an attribute certificate of %d bytes; "
                           "servers' are under %d" % (len(node.element.encoded),
                                                       MAX_ATTRIBUTE_CERTIFICATE))


OTHER_CERTIFICATE = ("its signature carries a certificate of a kind that is not read here "
                     "(%s)")


def certificates(path_name, rule_to, attribute_certificates):
    """The certificates field (RFC 5652 10.2.2's CertificateChoices): X.509
    ones, and in a token an attribute certificate, as time-stamping
    servers' hardware adds one (RFC 5755, under the v1 tag [1] or the v2
    tag [2])."""
    kinds = [Field("certificate", SIGNED, "whole", tag=0x30, clause="RFC 5280 4.1",
                   to="its issuer's signature, on a path that verified"),
             Field("extendedCertificate", REFUSED, "whole", tag=0xA0, to="obsolete (PKCS #6)",
                   why=OTHER_CERTIFICATE % "an extended certificate, obsolete since PKCS #6"),
             Field("otherCertificate", REFUSED, "whole", tag=0xA3, to="no writer uses it",
                   stricter=UNCOVERED, why=OTHER_CERTIFICATE % "another format")]
    held = [Field("attributeCertificate", BOUND, "whole", tag=tag, clause="RFC 5755 4.1",
                  check=attribute_certificate_size, by=held_by_path,
                  to="its holder: a certificate on the server's path that verified, by "
                     "SHA-1 or SHA-2 of its DER or its issuer and serial number; its own "
                     "signature is not checked and its content never used")
            for tag in (0xA1, 0xA2)]
    if not attribute_certificates:
        held = [Field("attributeCertificate", REFUSED, "whole", tag=tag, to="signing writes none",
                      stricter="signing tools carry X.509 certificates only: one would be "
                               "bytes no check covers",
                      why=OTHER_CERTIFICATE % "an attribute certificate") for tag in (0xA1, 0xA2)]
    return Field(path_name, BOUND, "setof", tag=0xA0, optional=True, clause="RFC 5652 5.1",
                 counts=range(1, MAX_CERTIFICATES + 1), to=rule_to, by=accounted_for,
                 check=one_attribute_certificate if attribute_certificates else None,
                 stricter="at most %d, so that a table carries no bulk, and not present but "
                          "empty, which no writer does" % MAX_CERTIFICATES,
                 why=lambda n, path: "it carries %d certificates in one place; releases carry "
                 "at most %d" % (n, MAX_CERTIFICATES) if n else
                 "its signature's %s is present but empty" % path,
                 item=Field(None, SIGNED, "choice", clause="RFC 5652 10.2.2",
                            fields=kinds[:1] + held[:1] + held[1:] + kinds[1:]))


def issuer_and_serial(rule, to, clause=None, by=None):
    return Field("issuerAndSerialNumber", rule, "seq", to=to, clause=clause, by=by, fields=[
        Field("issuer", rule, "whole", tag=0x30, to=to),
        Field("serialNumber", rule, "int", to=to)])


def signed_data(name, why, fields):
    """A ContentInfo that holds SignedData (RFC 5652 3 and 5.1)."""
    return Field(None, FIXED, "seq", clause="RFC 5652 3", fields=[
        Field("contentType", FIXED, "oid", value=enc_oid(OID_SIGNED_DATA), why=why),
        Field(None, FIXED, "wrap", tag=0xA0, fields=[Field(name, FIXED, "seq", fields=fields,
                                                           clause="RFC 5652 5.1")])])


def signing_time(by):
    """A signer's own clock, shown, never relied on."""
    return Field("signingTime", SIGNED, "choice", oid=OID_SIGNING_TIME, optional=True, to=by,
                 clause="RFC 5652 11.3", fields=[
                     Field("utcTime", SIGNED, "time", tag=0x17, to=by),
                     Field("generalTime", SIGNED, "time", tag=0x18, to=by)])


def counter_signature(whose):
    """RFC 5652 11.4: a countersignature MUST NOT be a signed attribute."""
    return Field("countersignature", REFUSED, "whole", oid=OID_COUNTER_SIGNATURE, optional=True,
                 to="RFC 5652 11.4 forbids it here", clause="RFC 5652 11.4",
                 why="%s signed attributes hold a countersignature, which RFC 5652 11.4 "
                     "forbids there" % whose)


def other_attribute(by):
    """An attribute of a type the judge does not read (RFC 5652 5.3 allows
    any): covered by the signature, never shown and never used."""
    return Field("attribute", SIGNED, "whole", to=by + "; never shown, never used",
                 clause="RFC 5652 5.3")


def algorithm_protection_check(node):
    if "macAlgorithm" in node.kids:
        raise BadSignature("its timestamp's algorithm protection names a MAC")


# -- Our signature -------------------------------------------------------------

BY_SIGNER = "signedData.signerInfo.signature"
NOT_A_PROGRAMS_DIGEST = "the signed content is not a program's digest"
BY_DIGEST = "signedData.signerInfo.signedAttrs.messageDigest"
SIGNING_DIGEST = "signedData.signerInfo.digestAlgorithm's algorithm"

SPC_INDIRECT_DATA = Field("spcIndirectData", SIGNED, "seq", clause=PE,
                          to=BY_DIGEST, fields=[
    Field("data", SIGNED, "seq", to=BY_DIGEST, fields=[
        Field("type", FIXED, "oid", value=enc_oid(OID_SPC_PE_IMAGE_DATA),
              why=NOT_A_PROGRAMS_DIGEST),
        # Flags and link: osslsigncode 2.5 and 2.9 write them differently,
        # signtool otherwise again; spc.py holds each to Authenticode's forms.
        Field("value", SIGNED, "whole", tag=0x30, to=BY_DIGEST, check=check_pe_image_data,
              clause=PE, stricter="page hashes are refused: signing writes none")]),
    Field("messageDigest", SIGNED, "seq", to=BY_DIGEST, fields=[
        Field("digestAlgorithm", BOUND, "alg", forms=SIGNING_DIGEST_FORMS, stricter=WEAK,
              clause=PE + ", " + DIGEST_IDS, to=SIGNING_DIGEST + ", the file digest computed "
              "here", why=digest_kind(PUBLISHER, "its file digest is %s, not %s"),
              by=signers_digest("its file digest is made with another algorithm than its "
                                "signer's")),
        Field("digest", BOUND, "octets", to="the file's digest, computed here",
              by=file_digest)])])

SIGNER_ATTRIBUTES = Field("signedAttrs", SIGNED, "attrs", tag=0xA0, to=BY_SIGNER,
                          clause="RFC 5652 5.3", item=other_attribute(BY_SIGNER),
                          why={"twice": "its signed attributes hold %s more than once",
                               "lacks": "its signed attributes lack %s"}, fields=[
    Field("contentType", BOUND, "oid", oid=OID_CONTENT_TYPE, clause="RFC 5652 11.1",
          to="signedData.contentInfo.contentType",
          by=content_type(OID_SPC_INDIRECT_DATA, "its signed attributes name another content "
                                                 "type")),
    Field("messageDigest", BOUND, "octets", oid=OID_MESSAGE_DIGEST, clause="RFC 5652 11.2",
          to="the digest (" + SIGNING_DIGEST + ") of signedData.contentInfo.spcIndirectData",
          by=digest_of_content("its signed attributes do not hold the digest of the signed "
                               "content")),
    signing_time(BY_SIGNER),
    counter_signature("its"),
    Field("statementType", SIGNED, "whole", tag=0x30, oid=OID_STATEMENT_TYPE, optional=True,
          to=BY_SIGNER, clause=PE),
    Field("opusInfo", SIGNED, "whole", tag=0x30, oid=OID_OPUS_INFO, optional=True,
          to=BY_SIGNER, clause=PE)])

SIGNER_INFO = Field("signerInfo", FIXED, "seq", clause=PE, fields=[
    Field("version", FIXED, "int", value=enc_int(1), clause=PE + ", RFC 5652 5.3"),
    issuer_and_serial(BOUND, "the signer's certificate, which verified the signature",
                      clause=PE, by=names_certificate("the signature does not carry its "
                                                      "signer's certificate")),
    Field("digestAlgorithm", FIXED, "alg", forms=SIGNING_DIGEST_FORMS, clause=DIGEST_IDS,
          stricter=WEAK, why=signing_digest),
    SIGNER_ATTRIBUTES,
    Field("signatureAlgorithm", BOUND, "alg", forms=SIGNING_SIGNATURE_FORMS,
          clause=SIGNATURE_IDS, stricter=SIGNATURE_WEAK,
          to="the signer's key type and " + SIGNING_DIGEST, by=fits_key(PUBLISHER),
          why=signature_kind(PUBLISHER, "its signature algorithm is %s, not one made with %s "
                                        "by an RSA or EC key")),
    Field("signature", BOUND, "octets",
          to="the signer's certificate's key, over signedAttrs",
          by=verified_by("the signature does not verify against its signer's key")),
    # Each attribute's values are read whole; the judge finds the one
    # token among them and refuses any other (Judge.token_element).
    Field("unsignedAttrs", BOUND, "attrs", tag=0xA1, optional=True, clause=PE,
          stricter="only one RFC 3161 token is read: another attribute (a nested signature, "
                   "an old-style counter-signature) is covered by no check here",
          to="one RFC 3161 token (TOKEN), its imprint bound to " + BY_SIGNER, by=token_judged,
          item=Field("attribute", BOUND, "whole", clause="RFC 5652 5.3",
                     to="the one attribute, its one value the token (TOKEN)"))])

SIGNATURE = signed_data("signedData", "the certificate record does not hold PKCS#7 signed "
                                      "data", [
            Field("version", FIXED, "int", value=enc_int(1), clause=PE),
            Field("digestAlgorithms", BOUND, "setof", counts=(1,), clause=PE, to=SIGNING_DIGEST,
                  by=signers_digest("its signature names its digest algorithm otherwise than "
                                    "its signer does (%s)"),
                  why=count("its signature names %d digest algorithms, not one"),
                  item=Field("digestAlgorithm", BOUND, "alg", forms=SIGNING_DIGEST_FORMS,
                             clause=DIGEST_IDS, stricter=WEAK, to=SIGNING_DIGEST,
                             why=signing_digest)),
            Field("contentInfo", FIXED, "seq", clause=PE, fields=[
                Field("contentType", FIXED, "oid", value=enc_oid(OID_SPC_INDIRECT_DATA),
                      why=NOT_A_PROGRAMS_DIGEST),
                Field(None, FIXED, "wrap", tag=0xA0, fields=[SPC_INDIRECT_DATA])]),
            certificates("certificates", "each a trusted root, or on the signer's path "
                                         "that verified", False),
            Field("crls", REFUSED, "whole", tag=0xA1, optional=True, clause=PE,
                  to="signing writes none",
                  why="its signature holds revocation lists, which signing never writes"),
            Field("signerInfos", FIXED, "setof", counts=(1,), clause=PE,
                  why=count("it has %d signers, not one"), item=SIGNER_INFO)])


# -- The time-stamp token --------------------------------------------------------

BY_SERVER = "token.signerInfo.signature"
TOKEN_DIGEST = "token.signerInfo.digestAlgorithm's algorithm"


def ess_cert_ids(name, v2):
    """SigningCertificate(V2): the first ESSCertID(v2) names the server's
    certificate, and is checked against it (RFC 2634 5.4, RFC 5035 5.4);
    any others may name other certificates (its chain, an attribute
    certificate): signed, never used."""
    by = BY_SERVER + "; the first checked against the server's certificate"
    fields = [Field("certHash", SIGNED, "octets", to=by)]
    if v2:
        # DEFAULT sha256 may be written out: it is kept as signed.
        fields.insert(0, Field("hashAlgorithm", SIGNED, "alg", optional=True, forms=DIGEST_FORMS,
                               to=by, stricter="an ESSCertIDv2 names by SHA-2 here; SHA-1 "
                                               "names by ESSCertID"))
    fields.append(Field("issuerSerial", SIGNED, "seq", optional=True, to=by, fields=[
        Field("issuer", SIGNED, "whole", tag=0x30, to=by),
        Field("serialNumber", SIGNED, "int", to=by)]))
    return Field(name, BOUND, "seq", oid=OID_SIGNING_CERTIFICATE_V2 if v2 else
                 OID_SIGNING_CERTIFICATE, optional=True, clause=ESS,
                 by=names_server_certificate(v2),
                 to="the server's certificate, by its first ESSCertID", fields=[
        Field("certs", SIGNED, "setof", tag=0x30, counts=range(1, MAX_CERTIFICATES + 1),
              to=BY_SERVER, item=Field("essCertID", SIGNED, "seq", to=by, fields=fields)),
        Field("policies", SIGNED, "whole", tag=0x30, optional=True,
              to=BY_SERVER + "; never used")])


UNSIGNED_DIGEST = ("the timestamp does not verify (its signed attributes do not hold its "
                   "time-stamp's digest)")

TOKEN_ATTRIBUTES = Field("signedAttrs", SIGNED, "attrs", tag=0xA0, to=BY_SERVER,
                         clause="RFC 5652 5.3, " + TSP, item=other_attribute(BY_SERVER),
                         why={"twice": "its timestamp's signed attributes hold %s more than "
                                       "once",
                              "lacks": "its timestamp's signed attributes lack %s, which RFC "
                                       "3161 requires"}, fields=[
    Field("contentType", BOUND, "oid", oid=OID_CONTENT_TYPE, clause="RFC 5652 11.1",
          to="token.encapContentInfo.eContentType",
          by=content_type(OID_TST_INFO, UNSIGNED_DIGEST)),
    Field("messageDigest", BOUND, "octets", oid=OID_MESSAGE_DIGEST, clause="RFC 5652 11.2",
          to="the digest (token.signerInfo.digestAlgorithm) of token.tstInfo",
          by=digest_of_content(UNSIGNED_DIGEST)),
    signing_time(BY_SERVER),
    counter_signature("its timestamp's"),
    ess_cert_ids("signingCertificate", False),
    ess_cert_ids("signingCertificateV2", True),
    Field("algorithmProtection", BOUND, "seq", oid=OID_ALGORITHM_PROTECTION, optional=True,
          clause="RFC 6211 2", check=algorithm_protection_check, by=protects,
          to="the algorithms the signer uses (RFC 6211)", fields=[
              Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS,
                    to=TOKEN_DIGEST),
              Field("signatureAlgorithm", BOUND, "alg", tag=0xA1, optional=True,
                    forms=TOKEN_SIGNATURE_FORMS,
                    to="token.signerInfo.signatureAlgorithm's algorithm"),
              Field("macAlgorithm", REFUSED, "whole", tag=0xA2, optional=True,
                    to="a signature has no MAC")])])


def token_signer_check(node):
    """The version follows the sid's form (RFC 5652 5.3); the signer names
    its certificate in one of RFC 5035's attributes."""
    by_key = "subjectKeyIdentifier" in node["sid"].kids
    bind(node["version"], sid=node["sid"])
    attrs = node["signedAttrs"].kids
    if "signingCertificate" not in attrs and "signingCertificateV2" not in attrs:
        raise BadSignature("its timestamp's signed attributes lack one that RFC 3161 requires")


TOKEN_SIGNER_INFO = Field("signerInfo", FIXED, "seq", check=token_signer_check,
                          clause="RFC 5652 5.3", fields=[
    Field("version", BOUND, "int", by=follows_sid,
          to="the sid's form: 1 issuerAndSerialNumber, 3 subjectKeyIdentifier (RFC 5652 5.3)"),
    Field("sid", BOUND, "choice", to="the server's certificate, which verified the token",
          by=names_certificate("the timestamp does not carry its server's certificate, nor "
                               "does --tsa-ca hold it"),
          fields=[issuer_and_serial(BOUND, "the server's certificate"),
                  Field("subjectKeyIdentifier", BOUND, "octets", tag=0x80,
                        to="the server's certificate's subject key identifier")]),
    Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS, why=server_digest,
          clause=DIGEST_IDS, stricter=WEAK, by=fits_key(SERVER),
          to="token.signerInfo.signatureAlgorithm's digest"),
    TOKEN_ATTRIBUTES,
    Field("signatureAlgorithm", BOUND, "alg", forms=TOKEN_SIGNATURE_FORMS, clause=SIGNATURE_IDS,
          stricter=SIGNATURE_WEAK, by=fits_key(SERVER),
          to="the server's key type and token.signerInfo.digestAlgorithm"),
    Field("signature", BOUND, "octets", to="the server's certificate's key, over signedAttrs",
          by=verified_by("the timestamp does not verify (its server's signature is not "
                         "valid)")),
    Field("unsignedAttrs", REFUSED, "whole", tag=0xA1, optional=True,
          to="servers write none", stricter=UNCOVERED,
          why="its timestamp's signer has unsigned attributes, which time-stamping servers "
              "do not write")])


def no_critical_extension(node):
    if node.get("critical") is not None and node["critical"].value:
        raise BadSignature("its timestamp holds a critical extension (%s), which is not "
                           "understood here" % shown(node["extnID"].value))


def accuracy_bounds(node):
    """RFC 3161 2.4.2: millis and micros are 1 to 999, and a deviation
    is not negative (a negative one would narrow the time's span)."""
    for name in ("millis", "micros"):
        if name in node.kids and not 1 <= node[name].value <= 999:
            raise BadSignature("its timestamp's accuracy in %s is not 1 to 999" % name)
    if "seconds" in node.kids and node["seconds"].value < 0:
        raise BadSignature("its timestamp's accuracy in seconds is negative (RFC 3161 2.4.2)")


def generalized_time(node):
    if node.element.tag != 0x18:
        raise BadSignature("its timestamp's time is not a GeneralizedTime (RFC 3161 2.4.2)")


BY_TOKEN = "token.signerInfo.signature (its messageDigest)"

TST_INFO = Field("tstInfo", SIGNED, "seq", to=BY_TOKEN, clause=TSP, fields=[
    Field("version", FIXED, "int", value=enc_int(1)),
    Field("policy", SIGNED, "oid", to=BY_TOKEN),
    Field("messageImprint", SIGNED, "seq", to=BY_TOKEN, fields=[
        Field("hashAlgorithm", BOUND, "alg", forms=DIGEST_FORMS, clause=DIGEST_IDS, stricter=WEAK,
              why=lambda v, path: weak_imprint(v[0]) if v else None,
              to="the digest the imprint is computed with here", by=computed_here),
        Field("hashedMessage", BOUND, "octets", to="that digest of " + BY_SIGNER,
              by=stamps)]),
    Field("serialNumber", SIGNED, "int", to=BY_TOKEN),
    # Any tag, so that a time of another type is named as such.
    Field("genTime", SIGNED, "time", to=BY_TOKEN, check=generalized_time,
          clause="RFC 3161 2.4.2, X.690 11.7"),
    Field("accuracy", SIGNED, "seq", optional=True, to=BY_TOKEN, check=accuracy_bounds,
          fields=[Field("seconds", SIGNED, "int", optional=True, to=BY_TOKEN),
                  Field("millis", SIGNED, "int", tag=0x80, optional=True, to=BY_TOKEN),
                  Field("micros", SIGNED, "int", tag=0x81, optional=True, to=BY_TOKEN)]),
    # DEFAULT FALSE may be written out: it is kept as signed. Tokens are
    # never ordered here, so what it claims is never used.
    Field("ordering", SIGNED, "bool", optional=True, to=BY_TOKEN + "; never used"),
    Field("nonce", SIGNED, "int", optional=True, to=BY_TOKEN),
    Field("tsa", BOUND, "wrap", tag=0xA0, optional=True, by=is_server,
          to="the server's certificate's subject or an entry of its subjectAltName", fields=[
              Field("name", BOUND, "whole", to="the server's certificate")]),
    Field("extensions", SIGNED, "setof", tag=0xA1, optional=True, to=BY_TOKEN,
          item=Field("extension", SIGNED, "seq", to=BY_TOKEN, check=no_critical_extension,
                     clause="RFC 5280 4.2 (a critical one not understood is refused)",
                     fields=[Field("extnID", SIGNED, "oid", to=BY_TOKEN),
                             Field("critical", SIGNED, "bool", optional=True, to=BY_TOKEN),
                             Field("extnValue", SIGNED, "octets", to=BY_TOKEN)]))])

TOKEN = signed_data("token", "the timestamp is not PKCS#7 signed data", [
            # RFC 5652 5.1: 3, as its content is not id-data.
            Field("version", FIXED, "int", value=enc_int(3)),
            Field("digestAlgorithms", BOUND, "setof", counts=(1,),
                  stricter="one signer, so one digest",
                  by=signers_digest("its timestamp names its digest algorithm otherwise than "
                                    "its signer does (%s)"),
                  to=TOKEN_DIGEST,
                  why=count("its timestamp names %d digest algorithms, not one"),
                  item=Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS,
                             why=server_digest, clause=DIGEST_IDS, stricter=WEAK,
                             to="token.signerInfo.digestAlgorithm's algorithm (in either "
                                "form)")),
            Field("encapContentInfo", FIXED, "seq", clause=TSP, fields=[
                Field("eContentType", FIXED, "oid", value=enc_oid(OID_TST_INFO),
                      why="the timestamp does not hold a time-stamp"),
                Field(None, FIXED, "wrap", tag=0xA0, fields=[
                    Field("eContent", SIGNED, "octets", to=BY_TOKEN)])]),
            certificates("certificates", "each a trusted root, or on the server's path "
                                         "that verified", True),
            Field("crls", REFUSED, "whole", tag=0xA1, optional=True, to="servers write none",
                  stricter=UNCOVERED,
                  why="its timestamp holds revocation lists or another field that "
                      "time-stamping servers do not write"),
            Field("signerInfos", FIXED, "setof", counts=(1,), clause=TSP,
                  why=count("its timestamp has %d signers, not one"),
                  item=TOKEN_SIGNER_INFO)])

# Each table and the path its fields are named under.
TABLES = [(SIGNATURE, ""), (TOKEN, ""), (TST_INFO, "token"), (CERTIFICATE, "")] + [
    (table, "certificate.extensions") for table in EXTENSIONS.values()]
