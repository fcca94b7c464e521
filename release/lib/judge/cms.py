"""The signature read into exactly its allowed fields: the outer signed
data, its signer and content, and the time-stamp token."""

from .certificates import Certificate
from .data import MAX_CERTIFICATES
from .algorithms import DIGEST_NAMES, OID_SHA256, SIGNATURE_ALGORITHMS
from .der import algorithm, attributes, der_time, enc, enc_int, enc_oid, whole
from .oids import OID_SIGNED_DATA, OID_SPC_INDIRECT_DATA, OID_SPC_PE_IMAGE_DATA, OID_TST_INFO
from .text import shown
from .verdicts import BadSignature, Unreadable

# -- The model: the signature read into exactly its allowed fields ---------------

class Signer:
    """One SignerInfo's fields."""


def read_signer(element, token=False):
    """A SignerInfo in the form signing (or, with token, a time-stamping
    server) gives it, and its encoding again."""
    kids = element.parts(0x30, 6, 7)
    s = Signer()
    s.version = kids[0].integer()
    again = [enc_int(s.version)]
    s.issuer = s.serial = s.key_id = None
    if s.version == 1:
        issuer, serial = kids[1].parts(0x30, 2)
        issuer.parts(0x30, *range(0, 64))
        s.issuer, s.serial = issuer.encoded, enc_int(serial.integer())
        again.append(enc(0x30, s.issuer, s.serial))
    elif s.version == 3 and token and kids[1].tag == 0x80:
        s.key_id = kids[1].content
        again.append(enc(0x80, s.key_id))
    else:
        raise Unreadable("the signer is not in the form signing gives it")
    null = None if token else True
    s.digest, digest_again = algorithm(kids[2], null)
    if kids[3].tag != 0xA0 or kids[5].tag != 0x04:
        raise Unreadable("the signer is not in the form signing gives it")
    s.attrs, attrs_again = attributes(kids[3])
    s.attrs_der = kids[3].encoded
    s.algorithm, algorithm_again = algorithm(kids[4], null)
    s.value = kids[5].content
    again += [digest_again, attrs_again, algorithm_again, enc(0x04, s.value)]
    s.unsigned = None
    if len(kids) == 7:
        if kids[6].tag != 0xA1:
            raise Unreadable("the signer is not in the form signing gives it")
        s.unsigned, _ = attributes(kids[6])
    return s, again


def certificates(element):
    """The certificates of a [0] IMPLICIT SET OF Certificate, each whole."""
    kids = element.children()
    if len(kids) > MAX_CERTIFICATES:
        raise BadSignature("it carries %d certificates in one place; releases carry at most %d"
                           % (len(kids), MAX_CERTIFICATES))
    return [Certificate(c) for c in kids], enc(0xA0, *[c.encoded for c in kids])


class SignedData:
    """The outer signature's fields."""


def read_signed_data(record):
    """The record's signed data, its one signer and the encoding again of
    all but the signer's unsigned attributes (the token is read apart)."""
    oid, explicit = whole(record).parts(0x30, 2)
    if oid.oid() != OID_SIGNED_DATA:
        raise Unreadable("the certificate record does not hold PKCS#7 signed data")
    version, digests, content, certs, signers = explicit.parts(0xA0, 1)[0].parts(0x30, 5)
    if version.encoded != b"\x02\x01\x01" or certs.tag != 0xA0:
        raise Unreadable("the signed data is not in the form signing gives it")
    read = [algorithm(d, True) for d in digests.parts(0x31, *range(0, 256))]
    if [oid for oid, _ in read] != [OID_SHA256]:
        raise BadSignature("it is made with %s, not SHA-256 as releases are"
                           % " and ".join(DIGEST_NAMES.get(d, d) for d, _ in read))
    if signers.tag != 0x31 or len(signers.children()) != 1:
        raise BadSignature("it has %d signers, not one" % len(signers.children()))
    sd = SignedData()
    sd.signer, signer_again = read_signer(signers.child(0))
    if sd.signer.digest != OID_SHA256:
        raise BadSignature("it is made with %s, not SHA-256 as releases are"
                           % DIGEST_NAMES.get(sd.signer.digest, sd.signer.digest))
    if sd.signer.algorithm not in SIGNATURE_ALGORITHMS:
        raise BadSignature("its signature algorithm is %s, not RSA as releases' is"
                           % shown(sd.signer.algorithm))
    sd.content, sd.stated, content_again = read_content(content)
    sd.certs, certs_again = certificates(certs)
    sd.head = [enc_int(1), enc(0x31, read[0][1]), content_again, certs_again]
    sd.signer_again = signer_again
    return sd


def where_differs(read, again):
    """The offset in the record of the innermost element that its encoding
    again does not reproduce."""
    if read.tag == again.tag and read.tag & 0x20:
        try:
            pairs = list(zip(read.children(), again.children()))
        except Unreadable:
            return read.offset
        for x, y in pairs:
            if x.encoded != y.encoded:
                return where_differs(x, y)
    return read.offset


def encode_signed_data(sd, unsigned_again):
    signer = enc(0x30, *sd.signer_again, unsigned_again)
    return enc(0x30, enc_oid(OID_SIGNED_DATA),
               enc(0xA0, enc(0x30, *sd.head, enc(0x31, signer))))


def read_content(info):
    """The signed content's bytes, the file digest it states, and its
    encoding again. Its inner fields are covered by the signed attributes'
    message digest, which the signer's signature covers."""
    oid, explicit = info.parts(0x30, 2)
    if oid.oid() != OID_SPC_INDIRECT_DATA:
        raise Unreadable("the signed content is not a program's digest")
    indirect = explicit.parts(0xA0, 1)[0]
    kind, digest_info = indirect.parts(0x30, 2)
    kind_kids = kind.parts(0x30, 1, 2)
    if kind_kids[0].oid() != OID_SPC_PE_IMAGE_DATA:
        raise Unreadable("the signed content is not a program's digest")
    used, stated = digest_info.parts(0x30, 2)
    used, used_again = algorithm(used, True)
    if used != OID_SHA256:
        raise BadSignature("its file digest is %s, not SHA-256 as releases have"
                           % DIGEST_NAMES.get(used, used))
    if stated.tag != 0x04:
        raise Unreadable("the signed content is not a program's digest")
    again = enc(0x30, enc(0x30, enc_oid(OID_SPC_PE_IMAGE_DATA),
                          *[k.encoded for k in kind_kids[1:]]),
                enc(0x30, used_again, enc(0x04, stated.content)))
    return indirect.content, stated.content, enc(0x30, enc_oid(OID_SPC_INDIRECT_DATA),
                                                 enc(0xA0, again))


class Token:
    """An RFC 3161 time-stamp token's fields."""


def read_token(element):
    """A token in the form RFC 3161 servers give it, and its encoding again:
    its TSTInfo, one signer with no unsigned attributes, at most a few
    certificates and no revocation lists."""
    oid, explicit = element.parts(0x30, 2)
    if oid.oid() != OID_SIGNED_DATA:
        raise Unreadable("the timestamp is not PKCS#7 signed data")
    kids = explicit.parts(0xA0, 1)[0].parts(0x30, 4, 5, 6)
    t = Token()
    version = kids[0].integer()
    if version not in (1, 3):
        raise Unreadable("the timestamp is not in the form time-stamping servers give it")
    if any(k.tag == 0xA1 for k in kids[3:-1]) or (len(kids) == 6) or \
            (len(kids) == 5 and kids[3].tag != 0xA0):
        raise BadSignature("its timestamp holds revocation lists or another field that "
                           "time-stamping servers do not write")
    digests = [algorithm(d) for d in kids[1].parts(0x31, 1)]
    content_type, content = kids[2].parts(0x30, 2)
    if content_type.oid() != OID_TST_INFO:
        raise Unreadable("the timestamp does not hold a time-stamp")
    t.tst = content.parts(0xA0, 1)[0]
    if t.tst.tag != 0x04:
        raise Unreadable("the timestamp does not hold a time-stamp")
    t.tst_der = t.tst.content
    tst_again = read_tst_info(t, whole(t.tst_der))
    t.certs, certs_again = certificates(kids[3]) if len(kids) == 5 else ([], b"")
    if len(kids) == 5 and not t.certs:
        certs_again = b""  # present but empty: not a form a server writes
    signers = kids[-1]
    if signers.tag != 0x31:
        raise Unreadable("the timestamp is not in the form time-stamping servers give it")
    if len(signers.children()) != 1:
        raise BadSignature("its timestamp has %d signers, not one" % len(signers.children()))
    t.signer, signer_again = read_signer(signers.child(0), token=True)
    if t.signer.unsigned is not None:
        raise BadSignature("its timestamp's signer has unsigned attributes, which "
                           "time-stamping servers do not write")
    if [d for d, _ in digests] != [t.signer.digest]:
        raise Unreadable("the timestamp names other digests than its signer uses")
    t.again = enc(0x30, enc_oid(OID_SIGNED_DATA), enc(0xA0, enc(
        0x30, enc_int(version), enc(0x31, digests[0][1]),
        enc(0x30, enc_oid(OID_TST_INFO), enc(0xA0, enc(0x04, tst_again))),
        certs_again, enc(0x31, enc(0x30, *signer_again)))))
    return t


# TSTInfo's optional fields after genTime, in their order: accuracy,
# ordering, nonce, tsa and extensions. They are covered by the server's
# signature over the TSTInfo, so they are taken whole.
TST_OPTIONAL = [0x30, 0x01, 0x02, 0xA0, 0xA1]


def read_tst_info(t, tst):
    kids = tst.children()
    if tst.tag != 0x30 or len(kids) < 5:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    version, policy, imprint, serial, gen_time = kids[:5]
    if version.integer() != 1 or gen_time.tag != 0x18:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    hash_algorithm, hashed = imprint.parts(0x30, 2)
    t.imprint_algorithm, imprint_algorithm_again = algorithm(hash_algorithm)
    if hashed.tag != 0x04:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    t.imprint = hashed.content
    t.when = der_time(gen_time)
    tags = [k.tag for k in kids[5:]]
    if tags != [tag for tag in TST_OPTIONAL if tag in tags]:
        raise Unreadable("the time-stamp is not in the form RFC 3161 gives it")
    return enc(0x30, enc_int(1), enc_oid(policy.oid()),
               enc(0x30, imprint_algorithm_again, enc(0x04, t.imprint)),
               enc_int(serial.integer()), enc(0x18, gen_time.content),
               *[k.encoded for k in kids[5:]])


# -- The judge -----------------------------------------------------------------
