"""Signed files for the judge's tests and verify.sh's: this build signed by
each osslsigncode a user may have, and hostile files made from those by
editing the certificate table, or by re-encoding the PKCS#7 with a small
DER writer (re-signed with the test key where the signer's signature must
stay valid); with the verdict each form must give."""

import hashlib
import os
import struct
import subprocess

from lib.signature import der as asn1
from lib.signature import pe
from lib.signature.der import enc as der

from . import token_shapes
from . import files
from .files import read
from .pki import openssl
from .other_osslsigncode import osslsigncode_versions
from .tsa import TimeStampServer

OID_RFC3161 = bytes.fromhex("060a2b0601040182370303 01".replace(" ", ""))
OID_COUNTER_SIGNATURE = bytes.fromhex("06092a864886f70d010906")
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_UNKNOWN = bytes.fromhex("060a2b06010401868d1f0909")  # 1.3.6.1.4.1.99999.9.9


def fix_checksum(data):
    layout = pe.Layout(data)
    struct.pack_into("<I", data, layout.checksum,
                     pe.pe_checksum(data, layout.checksum))
    return bytes(data)


def changed(data, edit):
    """data with edit(bytearray, layout) applied and the header checksum made
    right again, as someone covering their tracks would."""
    out = bytearray(data)
    edit(out, pe.Layout(out))
    return fix_checksum(out)


def with_table(data, table):
    """data with its certificate table replaced by table (padded to 8)."""
    layout = pe.Layout(data)
    out = bytearray(data[:layout.cert_offset] + table + bytes(-len(table) % 8))
    struct.pack_into("<II", out, layout.security, layout.cert_offset, len(out) - layout.cert_offset)
    return fix_checksum(out)


def record_of(pkcs7):
    return struct.pack("<IHH", 8 + len(pkcs7) + (-(8 + len(pkcs7)) % 8), 0x0200, 0x0002) + pkcs7


def signature_parts(data):
    """(SignedData fields, SignerInfo fields) of a signed file, as bytes."""
    record = pe.signature_record(data, pe.Layout(data))
    signed = asn1.whole(record).child(1).child(0)
    fields = [f.encoded for f in signed.children()]
    signer = [f.encoded for f in signed.children()[4].child(0).children()]
    return fields, signer


def rewritten(data, edit, key=None):
    """data with its PKCS#7 re-encoded after edit(fields, signer) changed
    the lists in place; with key, the signed attributes are signed again,
    so only what edit broke is wrong. edit may set fields[4] (the signers)."""
    fields, signer = signature_parts(data)
    fields[4] = None
    edit(fields, signer)
    if key:
        signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key],
                                   input=b"\x31" + signer[3][1:], capture_output=True,
                                   check=True).stdout
        signer[5] = der(0x04, signature)
    if fields[4] is None:
        fields[4] = der(0x31, der(0x30, b"".join(signer)))
    pkcs7 = der(0x30, bytes.fromhex("06092a864886f70d010702") +
                der(0xA0, der(0x30, b"".join(fields))))
    return with_table(data, record_of(pkcs7))


def signed_attributes(signer):
    return asn1.Der(signer[3], 0).children()


def with_signed_attributes(signer, attrs):
    signer[3] = der(0xA0, b"".join(attrs))


def attribute(oid, *values):
    return der(0x30, oid + der(0x31, b"".join(values)))


# -- the hostile files, each from a genuine signed one ---------------------------

def short_record_length(data, layout):
    struct.pack_into("<I", data, layout.cert_offset, layout.cert_size - 1)


def zeros_inside_the_entry(data, layout):
    data += bytes(8)
    struct.pack_into("<I", data, layout.cert_offset, layout.cert_size + 8)
    struct.pack_into("<II", data, layout.security, layout.cert_offset, layout.cert_size + 8)


def old_revision(data, layout):
    struct.pack_into("<H", data, layout.cert_offset + 4, 0x0100)


def nonzero_padding(data):
    """The record padded with a non-zero byte (and eight bytes where it
    needs none)."""
    pkcs7 = pe.signature_record(data, pe.Layout(data))
    pad = b"\x01" + bytes(-(8 + len(pkcs7) + 1) % 8)
    return with_table(data, struct.pack("<IHH", 8 + len(pkcs7) + len(pad), 0x0200, 0x0002) +
                      pkcs7 + pad)


def data_inside_the_entry(data, layout):
    data += b"velmor!!"
    struct.pack_into("<I", data, layout.cert_offset, layout.cert_size + 8)
    struct.pack_into("<II", data, layout.security, layout.cert_offset, layout.cert_size + 8)


def second_record(data, layout):
    data += struct.pack("<IHH", 8, 0x0200, 0x0002)
    struct.pack_into("<II", data, layout.security, layout.cert_offset, layout.cert_size + 8)


def flip_code_byte(data, layout):
    _, size, start = next(s for s in layout.sections if s[0].startswith(b".text"))
    data[start + size // 2] ^= 0x01


def flip_signature_byte(data, layout):
    record = pe.signature_record(bytes(data), layout)
    data[layout.cert_offset + 8 + len(record) - 3] ^= 0x01  # in the RSA signature value


def two_tokens(fields, signer):
    (token,) = asn1.Der(signer[6], 0).child(0).child(1).children()
    signer[6] = der(0xA1, attribute(OID_RFC3161, token.encoded, token.encoded))


def token_of(other):
    def edit(fields, signer):
        signer.append(signature_parts(other)[1][6])
    return edit


def swapped_message_digest(fields, signer):
    attrs = [a.encoded if a.child(0).oid() != OID_MESSAGE_DIGEST else
             attribute(a.child(0).encoded, der(0x04, hashlib.sha256(b"other").digest()))
             for a in signed_attributes(signer)]
    with_signed_attributes(signer, attrs)


def extra_signed_attribute(fields, signer):
    attrs = [a.encoded for a in signed_attributes(signer)]
    with_signed_attributes(signer, attrs + [attribute(OID_UNKNOWN, der(0x04, b"x"))])


def unknown_unsigned_attribute(fields, signer):
    signer.append(der(0xA1, attribute(OID_UNKNOWN, der(0x04, bytes(65536)))))


def signed_counter_signature(fields, signer):
    """A countersignature among the signed attributes, which RFC 5652 11.4
    forbids there."""
    attrs = [a.encoded for a in signed_attributes(signer)]
    with_signed_attributes(signer, attrs + [attribute(OID_COUNTER_SIGNATURE, der(
        0x30, b"".join(signer)))])


def counter_signature(fields, signer):
    signer.append(der(0xA1, attribute(OID_COUNTER_SIGNATURE, der(0x30, b"".join(signer)))))


def two_signers(fields, signer):
    one = der(0x30, b"".join(signer))
    fields[4] = der(0x31, one + one)


SHA1 = der(0x30, bytes.fromhex("06052b0e03021a") + b"\x05\x00")
SHA1_WITH_RSA = der(0x30, bytes.fromhex("06092a864886f70d010105") + b"\x05\x00")
OID_ID_DATA = bytes.fromhex("06092a864886f70d010701")


def attribute_of(signer, oid):
    return next(a for a in signed_attributes(signer) if a.child(0).oid() == oid)


def replaced_attribute(signer, oid, *values):
    with_signed_attributes(signer, [
        a.encoded if a.child(0).oid() != oid else attribute(a.child(0).encoded, *values)
        for a in signed_attributes(signer)])


def sha1_digest_set(fields, signer):
    fields[1] = der(0x31, SHA1)


def sha1_signer_digest(fields, signer):
    signer[2] = SHA1


def sha1_with_rsa(fields, signer):
    signer[4] = SHA1_WITH_RSA


def sha1_file_digest(fields, signer):
    """The signed content names SHA-1 for the file digest (its bytes kept),
    and the signed attributes follow, as a signer would make them."""
    oid, explicit = asn1.Der(fields[2], 0).children()
    kind, digest_info = explicit.child(0).children()
    indirect = kind.encoded + der(0x30, SHA1 + digest_info.child(1).encoded)
    fields[2] = der(0x30, oid.encoded + der(0xA0, der(0x30, indirect)))
    replaced_attribute(signer, OID_MESSAGE_DIGEST, der(0x04, hashlib.sha256(indirect).digest()))


def signing_time_twice(fields, signer):
    attrs = [a.encoded for a in signed_attributes(signer)]
    with_signed_attributes(signer, attrs + [attribute_of(signer, "1.2.840.113549.1.9.5").encoded])


def two_digest_values(fields, signer):
    right = attribute_of(signer, OID_MESSAGE_DIGEST).child(1).child(0).encoded
    replaced_attribute(signer, OID_MESSAGE_DIGEST, right, der(0x04, bytes(32)))


def data_content_type(fields, signer):
    replaced_attribute(signer, "1.2.840.113549.1.9.3", OID_ID_DATA)


def token_and_unknown(fields, signer):
    unsigned = asn1.Der(signer[6], 0)
    signer[6] = der(0xA1, unsigned.content + attribute(OID_UNKNOWN, der(0x04, b"x")))


def long_form_length(data):
    """The PKCS#7 with its outer length in a longer form than DER's one."""
    pkcs7 = pe.signature_record(data, pe.Layout(data))
    outer = asn1.Der(pkcs7, 0)
    longer = b"\x30\x84" + len(outer.content).to_bytes(4, "big") + outer.content
    return with_table(data, record_of(longer))


def certificate_appended(pem):
    cert = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"],
                          capture_output=True, check=True).stdout

    def edit(fields, signer):
        fields[3] = der(0xA0, asn1.Der(fields[3], 0).content + cert)
    return edit


def signing_env(tools):
    """The environment that runs the osslsigncode in tools (None: the machine's)."""
    return dict(os.environ, PATH=os.pathsep.join(([tools] if tools else []) +
                                                 [os.environ["PATH"]]))


def pkcs12(pki, name, key, cert, *chain):
    path = pki.path(name + ".p12")
    extra = ["-certfile", chain[0]] if chain else []
    openssl("pkcs12", "-export", "-inkey", key, "-in", cert, *extra,
               "-passout", "file:" + pki.password_file, "-out", path, cwd=pki.dir)
    return path


def other_signers(pki):
    """PKCS#12 files for signatures no release has: a stranger's self-signed
    one, a TLS server's and one whose key may only encipher; and the
    stranger's certificate."""
    stranger_key = pki.new_key("stranger")
    stranger_cert = pki.path("stranger.pem")
    openssl("req", "-x509", "-key", stranger_key, "-subj", "/CN=Velmor Test Stranger",
               "-days", "30", "-out", stranger_cert, cwd=pki.dir)
    _, server_cert = pki.leaf("server", "Velmor Test Server", "basicConstraints = CA:false\n"
                              "extendedKeyUsage = serverAuth\n")
    _, keyenc_cert = pki.leaf("keyenc", "Velmor Test Encipherment",
                              "basicConstraints = CA:false\nkeyUsage = keyEncipherment\n"
                              "extendedKeyUsage = codeSigning\n")
    return {"stranger": pkcs12(pki, "stranger", stranger_key, stranger_cert),
            "stranger-cert": stranger_cert,
            "server": pkcs12(pki, "server", pki.path("server.key"), server_cert, pki.root),
            "keyenc": pkcs12(pki, "keyenc", pki.path("keyenc.key"), keyenc_cert, pki.root)}


def bad_checksum(data):
    out = bytearray(data)
    layout = pe.Layout(out)
    struct.pack_into("<I", out, layout.checksum, pe.pe_checksum(out, layout.checksum) ^ 1)
    return bytes(out)


def signed_inputs(pki, folder, tools, tsa_url, signers):
    """{name: path} of this build signed by the osslsigncode in tools, with
    and without a timestamp, and every hostile file made from those."""
    env = signing_env(tools)
    exe = os.environ["VELMOR_EXE"]
    os.makedirs(folder)

    def path(name):
        return os.path.join(folder, name + ".exe")

    def write(name, data):
        files.write(path(name), data)

    def osslsigncode(name, *args):
        done = subprocess.run(["osslsigncode", *args, "-out", path(name)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        assert done.returncode == 0, (name, done.stdout, done.stderr)
        return read(path(name))

    base = ["-readpass", pki.password_file, "-n", "Vellumore"]
    release = ["sign", "-pkcs12", pki.pkcs12, "-h", "sha256", *base]
    # Another build, timestamped: its token stamps another signature value.
    write("other-build", changed(read(exe), flip_code_byte))
    signed = osslsigncode("signed", *release, "-in", exe)
    stamped = osslsigncode("timestamped", *release, "-ts", tsa_url, "-in", exe)
    other_stamped = osslsigncode("other-stamped", *release, "-ts", tsa_url,
                                 "-in", path("other-build"))
    # osslsigncode's own options: a nested signature by a stranger, an
    # unauthenticated blob, a certificate off the chain, SHA-1, and
    # certificates that may not sign code.
    for name, args in {
            "nested": ["sign", "-nest", "-pkcs12", signers["stranger"], "-h", "sha256", *base,
                       "-in", path("signed")],
            "blob": ["add", "-addUnauthenticatedBlob", "-in", path("signed")],
            "off-chain": [*release, "-ac", signers["stranger-cert"], "-in", exe],
            "sha1": ["sign", "-pkcs12", pki.pkcs12, "-h", "sha1", *base, "-in", exe],
            "server-certificate": ["sign", "-pkcs12", signers["server"], "-h", "sha256", *base,
                                   "-in", exe],
            "key-encipherment": ["sign", "-pkcs12", signers["keyenc"], "-h", "sha256", *base,
                                 "-in", exe]}.items():
        osslsigncode(name, *args)
    edits = {
        "tampered": changed(signed, flip_code_byte),
        "appended": changed(signed + bytes(8), lambda d, l: None),
        "short-record-length": changed(signed, short_record_length),
        "zeros-inside-entry": changed(signed, zeros_inside_the_entry),
        "old-revision": changed(signed, old_revision),
        "long-form-length": long_form_length(signed),
        "sha1-digest-set": rewritten(signed, sha1_digest_set),
        "sha1-signer-digest": rewritten(signed, sha1_signer_digest),
        "sha1-with-rsa": rewritten(signed, sha1_with_rsa),
        "sha1-file-digest": rewritten(signed, sha1_file_digest, pki.key),
        "signing-time-twice": rewritten(signed, signing_time_twice, pki.key),
        "two-digest-values": rewritten(signed, two_digest_values, pki.key),
        "data-content-type": rewritten(signed, data_content_type, pki.key),
        "token-and-unknown": rewritten(stamped, token_and_unknown),
        "nonzero-padding": nonzero_padding(signed),
        "data-inside-entry": changed(signed, data_inside_the_entry),
        "second-record": changed(signed, second_record),
        "wrong-checksum": bad_checksum(signed),
        "broken-signature": changed(signed, flip_signature_byte),
        "two-tokens": rewritten(stamped, two_tokens),
        "foreign-token": rewritten(signed, token_of(other_stamped)),
        "swapped-digest": rewritten(signed, swapped_message_digest, pki.key),
        # Added without the key: any type is signed, so the signature breaks.
        "extra-signed-attribute": rewritten(signed, extra_signed_attribute),
        "signed-countersignature": rewritten(signed, signed_counter_signature, pki.key),
        "unknown-unsigned": rewritten(signed, unknown_unsigned_attribute),
        "counter-signed": rewritten(signed, counter_signature),
        "two-signers": rewritten(signed, two_signers),
        "appended-certificate": rewritten(signed, certificate_appended(signers["stranger-cert"])),
    }
    for name, data in edits.items():
        write(name, data)
    return {name[:-4]: os.path.join(folder, name) for name in os.listdir(folder)}


def inputs_by_version(pki, folder):
    """(osslsigncode versions, {version: signed_inputs}, the times their
    timestamps give), each in folder/VERSION."""
    versions = osslsigncode_versions()
    signers = other_signers(pki)
    tsa = TimeStampServer(pki, requests=2 * len(versions), lifetime=120)
    try:
        inputs = {version: signed_inputs(pki, os.path.join(folder, version), tools, tsa.url,
                                         signers)
                  for version, tools in versions}
    finally:
        tsa.stop()
    return versions, inputs, tsa.times()


OUTSIDE = " (outside the part the signature's digest covers)"
BAD = "BAD SIGNATURE: "


def form_cases(pki):
    """The signature's forms, for the judge's table: (file, trust, the
    verdict's start, lines the report must have). Each is refused (exit 1)."""
    ca = [pki.root, pki.root]
    return [
        ("nonzero-padding", ca, "TAMPERED: the certificate table holds bytes beyond the "
                                "signature" + OUTSIDE, []),
        ("data-inside-entry", ca, "TAMPERED: the certificate table holds bytes beyond the "
                                  "signature" + OUTSIDE, []),
        ("second-record", ca, "TAMPERED: the certificate table holds a second signature record "
                              "after the signature's, which no signature covers" + OUTSIDE, []),
        ("short-record-length", ca, "TAMPERED: the certificate record's length (", []),
        ("zeros-inside-entry", ca, "TAMPERED: the certificate table holds bytes beyond the "
                                   "signature" + OUTSIDE, []),
        ("old-revision", ca, "TAMPERED: the certificate record is not an Authenticode "
                             "signature" + OUTSIDE, []),
        ("long-form-length", ca, "TAMPERED: the certificate record does not hold one DER "
                                 "structure" + OUTSIDE, []),
        ("wrong-checksum", ca, "TAMPERED: the header checksum is not the file's checksum" +
         OUTSIDE, []),
        ("nested", ca, BAD + "it holds a second, nested signature", []),
        ("blob", ca, BAD + "its unsigned attributes hold one of a type that releases never "
                           "have (1.3.6.1.4.1.42921.1.2.1)", []),
        ("unknown-unsigned", ca, BAD + "its unsigned attributes hold one of a type that "
                                       "releases never have (1.3.6.1.4.1.99999.9.9)", []),
        ("off-chain", ca, BAD + "it carries a root certificate that is not byte for byte a "
                                "trusted root (/CN=Velmor Test Stranger)", []),
        ("appended-certificate", ca, BAD + "it carries a root certificate that is not byte for "
                                           "byte a trusted root (/CN=Velmor Test Stranger)", []),
        # SHA-1 signs nowhere: a stated stricter rule than Authenticode's.
        ("sha1", ca, BAD + "it is made with SHA-1, not SHA-256, SHA-384 or SHA-512", []),
        ("sha1-digest-set", ca, BAD + "it is made with SHA-1, not SHA-256", []),
        ("sha1-signer-digest", ca, BAD + "it is made with SHA-1, not SHA-256", []),
        ("sha1-file-digest", ca, BAD + "its file digest is SHA-1, not SHA-256", []),
        ("sha1-with-rsa", ca, BAD + "its signature algorithm is SHA-1 with RSA, not one made "
                                    "with SHA-256, SHA-384 or SHA-512", []),
        ("signing-time-twice", ca, BAD + "its signed attributes hold 1.2.840.113549.1.9.5 more "
                                         "than once", []),
        ("two-digest-values", ca, BAD + "its signature's signedData.signerInfo.signedAttrs holds "
                                        "1.2.840.113549.1.9.4 with 2 values, not one", []),
        ("data-content-type", ca, BAD + "its signed attributes name another content type", []),
        ("token-and-unknown", ca, BAD + "its unsigned attributes hold one of a type that "
                                        "releases never have (1.3.6.1.4.1.99999.9.9)", []),
        ("key-encipherment", ca, BAD + "the signer's certificate does not allow code signing",
         []),
        ("server-certificate", ca, BAD + "the signer's certificate does not allow code signing",
         []),
        ("two-tokens", ca, BAD + "it holds 2 timestamps, not one", []),
        ("foreign-token", ca, BAD + "the timestamp does not verify", ["; it does not verify)"]),
        ("swapped-digest", ca, BAD + "its signed attributes do not hold the digest of the "
                                     "signed content", []),
        ("extra-signed-attribute", ca, BAD + "the signature does not verify against its "
                                             "signer's key", []),
        ("signed-countersignature", ca, BAD + "its signed attributes hold a countersignature, "
                                              "which RFC 5652 11.4 forbids there", []),
        ("counter-signed", ca, BAD + "its timestamp is an old-style counter-signature, which is "
                                     "not checked here",
         ["Timestamp:    an old-style counter-signature, not checked"]),
        ("two-signers", ca, BAD + "it has 2 signers, not one", []),
    ]


def has_lines(text, lines):
    return all(any(l.startswith(line) or l.endswith(line) for l in text.splitlines())
               for line in lines)


def signature_value(data):
    return asn1.Der(signature_parts(data)[1][5], 0).content


def stamped_with(data, tok):
    """data (signed, not timestamped) with tok as its one timestamp."""
    def edit(fields, signer):
        del signer[6:]
        signer.append(der(0xA1, attribute(OID_RFC3161, tok)))
    return rewritten(data, edit)


def put_back(path, tokens_file):
    """The signed file at path with, as its timestamp, the last token the
    server issued (tokens_file is its log of them), in place of the one
    osslsigncode was given."""
    with open(tokens_file, "rb") as f:
        token = token_shapes.elements(f.read())[-1][1]
    files.write(path, stamped_with(read(path), token))
