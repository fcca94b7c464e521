"""The profile: every structure the judge reads, as field tables, each
field with its one rule (engine.py says what the rules mean). SIGNATURE is
the certificate record's signed data as our signing writes it (osslsigncode
2.5 and 2.9, from a key file and from a token: all write the same form);
TOKEN is an RFC 3161 time-stamp token as RFC 3161, 5652, 5816 and 6211
allow a server to write it."""

from .algorithms import DIGESTS, DIGEST_NAMES, OID_RSA, PUBLISHER, RSA, SERVER
from .data import MAX_CERTIFICATES
from .der import NULL, enc, enc_int, enc_oid
from .engine import BOUND, FIXED, REFUSED, SIGNED, Field
from .oids import (OID_ALGORITHM_PROTECTION, OID_CONTENT_TYPE, OID_MESSAGE_DIGEST,
                   OID_OPUS_INFO, OID_SIGNED_DATA, OID_SIGNING_CERTIFICATE,
                   OID_SIGNING_CERTIFICATE_V2, OID_SIGNING_TIME, OID_SPC_INDIRECT_DATA,
                   OID_SPC_PE_IMAGE_DATA, OID_STATEMENT_TYPE, OID_TST_INFO)
from .text import shown
from .verdicts import BadSignature

# The algorithms are algorithms.py's; the forms are the profile's. Digests
# with absent or NULL parameters (RFC 5754 allows both); RSA with NULL (RFC
# 4055), ECDSA with none (RFC 5758). Our signing writes one digest, NULL.
(SIGNING_DIGEST,) = PUBLISHER.digests
DIGEST_FORMS = {oid: {None, NULL} for oid in DIGESTS}
SERVER_DIGEST_FORMS = {oid: {None, NULL} for oid in SERVER.digests}
TOKEN_SIGNATURE_FORMS = {oid: {NULL} if kind == RSA else {None}
                         for oid, kind in SERVER.signatures().items()}
SIGNING_FORMS = {SIGNING_DIGEST: {NULL}}
SIGNING_DIGEST_NULL = enc(0x30, enc_oid(SIGNING_DIGEST), NULL)
RSA_NULL = enc(0x30, enc_oid(OID_RSA), NULL)


def server_digest(value, path):
    """A token digest of a kind the server's rule does not allow is named;
    one of its kinds in another form is a form the profile does not hold."""
    if value is not None and value[0] not in SERVER.digests:
        return "its timestamp is signed with %s, not %s" % (
            DIGEST_NAMES.get(value[0], shown(value[0])), SERVER.digests_said())
    return None


def made_with(template):
    """A fixed algorithm's refusal: template names another algorithm; the
    right one in another form is a form the profile does not hold."""
    def why(value, path):
        if value is not None and value[0] != SIGNING_DIGEST:
            return template % DIGEST_NAMES.get(value[0], shown(value[0]))
        return "its signature's %s is not the one form signing writes" % path
    return why


def count(template):
    return lambda n, path: template % n


def certificates(path_name, rule_to):
    return Field(path_name, BOUND, "setof", tag=0xA0, optional=True,
                 counts=range(1, MAX_CERTIFICATES + 1), to=rule_to,
                 why=lambda n, path: "it carries %d certificates in one place; releases carry "
                 "at most %d" % (n, MAX_CERTIFICATES) if n else
                 "its signature's %s is present but empty" % path,
                 item=Field("certificate", SIGNED, "whole", tag=0x30,
                            to="its issuer's signature, on a path that verified"))


def issuer_and_serial(rule, to):
    return Field("issuerAndSerialNumber", rule, "seq", to=to, fields=[
        Field("issuer", rule, "whole", tag=0x30, to=to),
        Field("serialNumber", rule, "int", to=to)])


def signed_data(name, why, fields):
    """A ContentInfo that holds SignedData (RFC 5652 3 and 5.1)."""
    return Field(None, FIXED, "seq", fields=[
        Field("contentType", FIXED, "oid", value=enc_oid(OID_SIGNED_DATA), why=why),
        Field(None, FIXED, "wrap", tag=0xA0, fields=[Field(name, FIXED, "seq", fields=fields)])])


def signing_time(by):
    """A signer's own clock, shown, never relied on."""
    return Field("signingTime", SIGNED, "choice", oid=OID_SIGNING_TIME, optional=True, to=by,
                 fields=[Field("utcTime", SIGNED, "time", tag=0x17, to=by),
                         Field("generalTime", SIGNED, "time", tag=0x18, to=by)])


def algorithm_protection_check(node):
    if "macAlgorithm" in node.kids:
        raise BadSignature("its timestamp's algorithm protection names a MAC")


# -- Our signature -------------------------------------------------------------

BY_SIGNER = "signedData.signerInfo.signature"
BY_DIGEST = "signedData.signerInfo.signedAttrs.messageDigest"

SPC_INDIRECT_DATA = Field("spcIndirectData", SIGNED, "seq",
                          to=BY_DIGEST, fields=[
    Field("data", SIGNED, "seq", to=BY_DIGEST, fields=[
        Field("type", FIXED, "oid", value=enc_oid(OID_SPC_PE_IMAGE_DATA),
              why="the signed content is not a program's digest"),
        # Flags and link: osslsigncode 2.5 and 2.9 write them differently.
        Field("value", SIGNED, "whole", tag=0x30, optional=True,
              to=BY_DIGEST)]),
    Field("messageDigest", SIGNED, "seq", to=BY_DIGEST, fields=[
        Field("digestAlgorithm", FIXED, "alg", forms=SIGNING_FORMS, value=SIGNING_DIGEST_NULL,
              why=made_with("its file digest is %s, not SHA-256 as releases have")),
        Field("digest", BOUND, "octets", to="the file's digest, computed here")])])

SIGNER_ATTRIBUTES = Field("signedAttrs", SIGNED, "attrs", tag=0xA0, to=BY_SIGNER,
                          why={"unknown": "its signed attributes hold one of a type that "
                                          "signing does not add (%s)",
                               "twice": "its signed attributes hold %s more than once",
                               "lacks": "its signed attributes lack %s"}, fields=[
    Field("contentType", BOUND, "oid", oid=OID_CONTENT_TYPE,
          to="signedData.contentInfo.contentType"),
    Field("messageDigest", BOUND, "octets", oid=OID_MESSAGE_DIGEST,
          to="SHA-256 of signedData.contentInfo.spcIndirectData"),
    signing_time(BY_SIGNER),
    Field("statementType", SIGNED, "whole", tag=0x30, oid=OID_STATEMENT_TYPE, optional=True,
          to=BY_SIGNER),
    Field("opusInfo", SIGNED, "whole", tag=0x30, oid=OID_OPUS_INFO, optional=True,
          to=BY_SIGNER)])

SIGNER_INFO = Field("signerInfo", FIXED, "seq", fields=[
    Field("version", FIXED, "int", value=enc_int(1)),
    issuer_and_serial(BOUND, "the signer's certificate, which verified the signature"),
    Field("digestAlgorithm", FIXED, "alg", forms=SIGNING_FORMS, value=SIGNING_DIGEST_NULL,
          why=made_with("it is made with %s, not SHA-256 as releases are")),
    SIGNER_ATTRIBUTES,
    Field("signatureAlgorithm", FIXED, "alg", forms={OID_RSA: {NULL}}, value=RSA_NULL,
          why=lambda v, path: "its signature algorithm is %s, not RSA as releases' is"
          % shown(v[0]) if v and v[0] != OID_RSA else
          "its signature's %s is not the one form signing writes" % path),
    Field("signature", BOUND, "octets",
          to="the signer's certificate's key, over signedAttrs"),
    Field("unsignedAttrs", BOUND, "whole", tag=0xA1, optional=True,
          to="one RFC 3161 token (TOKEN), its imprint bound to "
             "signedData.signerInfo.signature")])

SIGNATURE = signed_data("signedData", "the certificate record does not hold PKCS#7 signed "
                                      "data", [
            Field("version", FIXED, "int", value=enc_int(1)),
            Field("digestAlgorithms", FIXED, "setof", counts=(1,), why=count(
                "its signature names %d digest algorithms, not one"),
                  item=Field("digestAlgorithm", FIXED, "alg", forms=SIGNING_FORMS,
                             value=SIGNING_DIGEST_NULL,
                             why=made_with("it is made with %s, not SHA-256 as releases are"))),
            Field("contentInfo", FIXED, "seq", fields=[
                Field("contentType", FIXED, "oid", value=enc_oid(OID_SPC_INDIRECT_DATA),
                      why="the signed content is not a program's digest"),
                Field(None, FIXED, "wrap", tag=0xA0, fields=[SPC_INDIRECT_DATA])]),
            certificates("certificates", "each a trusted root, or on the signer's path "
                                         "that verified"),
            Field("crls", REFUSED, "whole", tag=0xA1, optional=True,
                  to="signing writes none",
                  why="its signature holds revocation lists, which signing never writes"),
            Field("signerInfos", FIXED, "setof", counts=(1,),
                  why=count("it has %d signers, not one"), item=SIGNER_INFO)])


# -- The time-stamp token --------------------------------------------------------

def ess_cert_ids(name, v2):
    """SigningCertificate(V2): the first ESSCertID(v2) names the server's
    certificate (RFC 2634, 5035); others may name the rest of its chain."""
    fields = [Field("certHash", BOUND, "octets", to="the hash of the certificate it names")]
    if v2:
        # DEFAULT sha256 may be written out: it is kept as signed.
        fields.insert(0, Field("hashAlgorithm", BOUND, "alg", optional=True, forms=DIGEST_FORMS,
                               to="the hash that certHash is checked with"))
    fields.append(Field("issuerSerial", BOUND, "seq", optional=True,
                        to="the issuer and serial number of the certificate it names", fields=[
        Field("issuer", BOUND, "whole", tag=0x30, to="the named certificate's issuer"),
        Field("serialNumber", BOUND, "int", to="the named certificate's serial number")]))
    return Field(name, BOUND, "seq", oid=OID_SIGNING_CERTIFICATE_V2 if v2 else
                 OID_SIGNING_CERTIFICATE, optional=True, to="the server's certificate", fields=[
        Field("certs", SIGNED, "setof", tag=0x30, counts=range(1, MAX_CERTIFICATES + 1),
              to="token.signerInfo.signature",
              item=Field("essCertID", BOUND, "seq", to="a certificate the token carries or "
                         "--tsa-ca holds; the first the server's", fields=fields)),
        Field("policies", REFUSED, "whole", tag=0x30, optional=True,
              to="servers write none",
              why="its timestamp's signing-certificate attribute names policies")])


TOKEN_ATTRIBUTES = Field("signedAttrs", SIGNED, "attrs", tag=0xA0,
                         to="token.signerInfo.signature",
                         why={"unknown": "its timestamp's signed attributes hold one of a type "
                                         "that time-stamping servers do not add (%s)",
                              "twice": "its timestamp's signed attributes hold %s more than "
                                       "once",
                              "lacks": "its timestamp's signed attributes lack %s, which RFC "
                                       "3161 requires"}, fields=[
    Field("contentType", BOUND, "oid", oid=OID_CONTENT_TYPE,
          to="token.encapContentInfo.eContentType"),
    Field("messageDigest", BOUND, "octets", oid=OID_MESSAGE_DIGEST,
          to="the digest (token.signerInfo.digestAlgorithm) of token.tstInfo"),
    signing_time("token.signerInfo.signature"),
    ess_cert_ids("signingCertificate", False),
    ess_cert_ids("signingCertificateV2", True),
    Field("algorithmProtection", BOUND, "seq", oid=OID_ALGORITHM_PROTECTION, optional=True,
          to="the algorithms the signer uses (RFC 6211)", check=algorithm_protection_check,
          fields=[
              Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS,
                    to="token.signerInfo.digestAlgorithm"),
              Field("signatureAlgorithm", BOUND, "alg", tag=0xA1, optional=True,
                    forms=TOKEN_SIGNATURE_FORMS, to="token.signerInfo.signatureAlgorithm"),
              Field("macAlgorithm", REFUSED, "whole", tag=0xA2, optional=True,
                    to="a signature has no MAC")])])


def token_signer_check(node):
    """The version follows the sid's form (RFC 5652 5.3); the signer names
    its certificate in one of RFC 5035's attributes."""
    by_key = "subjectKeyIdentifier" in node["sid"].kids
    node["version"].bind(node["version"].value == (3 if by_key else 1),
                         "its timestamp's signer version is %d with a sid by %s"
                         % (node["version"].value, "key identifier" if by_key else
                            "issuer and serial number"))
    attrs = node["signedAttrs"].kids
    if "signingCertificate" not in attrs and "signingCertificateV2" not in attrs:
        raise BadSignature("its timestamp's signed attributes lack one that RFC 3161 requires")


TOKEN_SIGNER_INFO = Field("signerInfo", FIXED, "seq", check=token_signer_check, fields=[
    Field("version", BOUND, "int", to="the sid's form: 1 issuerAndSerialNumber, 3 "
                                       "subjectKeyIdentifier (RFC 5652 5.3)"),
    Field("sid", BOUND, "choice", to="the server's certificate, which verified the token",
          fields=[issuer_and_serial(BOUND, "the server's certificate"),
                  Field("subjectKeyIdentifier", BOUND, "octets", tag=0x80,
                        to="the server's certificate's subject key identifier")]),
    Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS, why=server_digest,
          to="token.digestAlgorithms, token.signerInfo.signatureAlgorithm's digest"),
    TOKEN_ATTRIBUTES,
    Field("signatureAlgorithm", BOUND, "alg", forms=TOKEN_SIGNATURE_FORMS,
          to="the server's key type and token.signerInfo.digestAlgorithm"),
    Field("signature", BOUND, "octets", to="the server's certificate's key, over signedAttrs"),
    Field("unsignedAttrs", REFUSED, "whole", tag=0xA1, optional=True,
          to="servers write none",
          why="its timestamp's signer has unsigned attributes, which time-stamping servers "
              "do not write")])


def no_critical_extension(node):
    if node.get("critical") is not None and node["critical"].value:
        raise BadSignature("its timestamp holds a critical extension (%s), which is not "
                           "understood here" % shown(node["extnID"].value))


def ordering_false(node):
    if node.value:
        raise BadSignature("its timestamp says its time orders it (ordering TRUE), which "
                           "releases' servers do not claim")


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

TST_INFO = Field("tstInfo", SIGNED, "seq", to=BY_TOKEN, fields=[
    Field("version", FIXED, "int", value=enc_int(1)),
    Field("policy", SIGNED, "oid", to=BY_TOKEN),
    Field("messageImprint", SIGNED, "seq", to=BY_TOKEN, fields=[
        Field("hashAlgorithm", BOUND, "alg", forms=DIGEST_FORMS,
              why=lambda v, path: "its timestamp's imprint is %s, not SHA-256 or stronger"
              % DIGEST_NAMES.get(v[0], shown(v[0])) if v and v[0] not in DIGESTS else None,
              to="the digest the imprint is computed with here"),
        Field("hashedMessage", BOUND, "octets", to="that digest of " + BY_SIGNER)]),
    Field("serialNumber", SIGNED, "int", to=BY_TOKEN),
    # Any tag, so that a time of another type is named as such.
    Field("genTime", SIGNED, "time", to=BY_TOKEN, check=generalized_time),
    Field("accuracy", SIGNED, "seq", optional=True, to=BY_TOKEN, check=accuracy_bounds,
          fields=[Field("seconds", SIGNED, "int", optional=True, to=BY_TOKEN),
                  Field("millis", SIGNED, "int", tag=0x80, optional=True, to=BY_TOKEN),
                  Field("micros", SIGNED, "int", tag=0x81, optional=True, to=BY_TOKEN)]),
    # DEFAULT FALSE may be written out: it is kept as signed.
    Field("ordering", SIGNED, "bool", optional=True, to=BY_TOKEN, check=ordering_false),
    Field("nonce", SIGNED, "int", optional=True, to=BY_TOKEN),
    Field("tsa", BOUND, "wrap", tag=0xA0, optional=True,
          to="the server's certificate's subject or an entry of its subjectAltName", fields=[
              Field("name", BOUND, "whole", to="the server's certificate")]),
    Field("extensions", SIGNED, "setof", tag=0xA1, optional=True, to=BY_TOKEN,
          item=Field("extension", SIGNED, "seq", to=BY_TOKEN, check=no_critical_extension,
                     fields=[Field("extnID", SIGNED, "oid", to=BY_TOKEN),
                             Field("critical", SIGNED, "bool", optional=True, to=BY_TOKEN),
                             Field("extnValue", SIGNED, "octets", to=BY_TOKEN)]))])

TOKEN = signed_data("token", "the timestamp is not PKCS#7 signed data", [
            # RFC 5652 5.1: 3, as its content is not id-data.
            Field("version", FIXED, "int", value=enc_int(3)),
            Field("digestAlgorithms", BOUND, "setof", counts=(1,),
                  to="token.signerInfo.digestAlgorithm, in its form",
                  why=count("its timestamp names %d digest algorithms, not one"),
                  item=Field("digestAlgorithm", BOUND, "alg", forms=SERVER_DIGEST_FORMS,
                             why=server_digest,
                             to="token.signerInfo.digestAlgorithm, in its form")),
            Field("encapContentInfo", FIXED, "seq", fields=[
                Field("eContentType", FIXED, "oid", value=enc_oid(OID_TST_INFO),
                      why="the timestamp does not hold a time-stamp"),
                Field(None, FIXED, "wrap", tag=0xA0, fields=[
                    Field("eContent", SIGNED, "octets", to=BY_TOKEN)])]),
            certificates("certificates", "each a trusted root, or on the server's path "
                                         "that verified"),
            Field("crls", REFUSED, "whole", tag=0xA1, optional=True, to="servers write none",
                  why="its timestamp holds revocation lists or another field that "
                      "time-stamping servers do not write"),
            Field("signerInfos", FIXED, "setof", counts=(1,),
                  why=count("its timestamp has %d signers, not one"),
                  item=TOKEN_SIGNER_INFO)])

# Each table and the path its fields are named under.
TABLES = [(SIGNATURE, ""), (TOKEN, ""), (TST_INFO, "token")]
