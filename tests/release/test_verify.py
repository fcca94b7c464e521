"""release/verify.sh's verdicts on this source's build signed as a
release is, and on hostile files made from it: with osslsigncode's own
options, by editing the certificate table, or with a small DER writer that
re-signs with the test key where the signer's signature must stay valid.
Every file gets the same verdict under every osslsigncode a user may have
(the machine's and another version unpacked privately), and a refused
signed file costs no rebuild."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import release_fixture as fx
from release_run import Runner, last_line, read

sys.path.insert(0, os.path.join(fx.SOURCE_ROOT, "release", "lib"))
from judge import der as asn1  # noqa: E402
from judge import pe  # noqa: E402

SCRATCH = None
OID_RFC3161 = bytes.fromhex("060a2b0601040182370303 01".replace(" ", ""))
OID_COUNTER_SIGNATURE = bytes.fromhex("06092a864886f70d010906")
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_UNKNOWN = bytes.fromhex("060a2b06010401868d1f0909")  # 1.3.6.1.4.1.99999.9.9


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="verify-test-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def der(tag, content):
    n = len(content)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + size + content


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


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.runner = Runner(os.path.join(SCRATCH, "run"), [pki.password])
        cls.versions = {version: Runner(os.path.join(SCRATCH, "run-" + version),
                                        [pki.password], tools)
                        for version, tools in fx.osslsigncode_versions()}
        cls.repo = fx.source_copy(os.path.join(SCRATCH, "src"))
        cls.files = os.path.join(SCRATCH, "files")
        os.mkdir(cls.files)
        exe = os.environ["VELMOR_EXE"]
        signed = read(fx.sign(pki, exe, cls.file("signed")))
        # Another build, timestamped: its token stamps another signature value.
        cls.write("other-build", changed(read(exe), flip_code_byte))
        brief = cls.brief_certificate(seconds=8)
        tsa = fx.TimeStampServer(pki, requests=3, lifetime=120)
        try:
            stamped = read(fx.sign(pki, exe, cls.file("timestamped"), tsa.url))
            other_stamped = read(fx.sign(pki, cls.file("other-build"),
                                         cls.file("other-stamped"), tsa.url))
            # Signed and stamped while its certificate is valid, judged after.
            subprocess.run(["osslsigncode", "sign", "-pkcs12", brief, "-readpass",
                            pki.password_file, "-h", "sha256", "-n", "Vellumore",
                            "-ts", tsa.url, "-in", exe, "-out", cls.file("expired-since")],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)
        finally:
            tsa.stop()
        cls.stamp_time = tsa.times()[0]
        cls.make_with_osslsigncode(signed)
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
            "wrong-checksum": cls.bad_checksum(signed),
            "broken-signature": changed(signed, flip_signature_byte),
            "text": b"a note, not a program\n",
            "two-tokens": rewritten(stamped, two_tokens),
            "foreign-token": rewritten(signed, token_of(other_stamped)),
            "swapped-digest": rewritten(signed, swapped_message_digest, pki.key),
            "extra-signed-attribute": rewritten(signed, extra_signed_attribute, pki.key),
            "unknown-unsigned": rewritten(signed, unknown_unsigned_attribute),
            "counter-signed": rewritten(signed, counter_signature),
            "two-signers": rewritten(signed, two_signers),
            "appended-certificate": rewritten(signed, certificate_appended(cls.stranger_cert)),
        }
        for name, data in edits.items():
            cls.write(name, data)
        cls.other = cls.other_source_release()
        cls.write("other-unsigned", pe.unsign(read(cls.other),
                                                        pe.Layout(read(cls.other))))

    @classmethod
    def brief_certificate(cls, seconds):
        """A PKCS#12 of the test key with a certificate that expires in a few
        seconds (openssl ca sets the end to the second), and the time it does."""
        pki = cls.pki
        ca = os.path.join(pki.dir, "brief-ca")
        os.makedirs(os.path.join(ca, "new"))
        fx.write(os.path.join(ca, "index.txt"), "")
        fx.write(os.path.join(ca, "serial"), "1000\n")
        config = fx.write(os.path.join(ca, "ca.cnf"), (
            "[ca]\ndefault_ca = brief\n[brief]\ndatabase = {0}/index.txt\n"
            "new_certs_dir = {0}/new\nserial = {0}/serial\ndefault_md = sha256\n"
            "policy = any\n[any]\ncommonName = supplied\norganizationName = optional\n"
            ).format(ca))
        csr = pki.path("brief.csr")
        fx.openssl("req", "-new", "-key", pki.key, "-subj", "/CN=Velmor Test Brief/O=Velmor Tests",
                   "-out", csr, cwd=pki.dir)
        now = time.time()
        cls.brief_end = now + seconds
        stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))  # noqa: E731
        ext = fx.write(pki.path("brief.ext"), fx.CODE_SIGNING)
        fx.openssl("ca", "-batch", "-config", config, "-cert", pki.root, "-keyfile",
                   pki.path("root.key"), "-in", csr, "-out", pki.path("brief.pem"), "-notext",
                   "-startdate", stamp(now - 60), "-enddate", stamp(cls.brief_end),
                   "-extfile", ext, cwd=pki.dir)
        return cls.pkcs12("brief", pki.key, pki.path("brief.pem"), pki.root)

    @classmethod
    def bad_checksum(cls, data):
        out = bytearray(data)
        layout = pe.Layout(out)
        struct.pack_into("<I", out, layout.checksum, pe.pe_checksum(out, layout.checksum)
                         ^ 1)
        return bytes(out)

    @classmethod
    def make_with_osslsigncode(cls, signed):
        """Files made with osslsigncode's own options: a nested signature by a
        stranger, an unauthenticated blob, a certificate off the chain, SHA-1,
        and a certificate that may not sign code."""
        pki, exe = cls.pki, os.environ["VELMOR_EXE"]
        stranger_key = pki.new_key("stranger")
        cls.stranger_cert = pki.path("stranger.pem")
        fx.openssl("req", "-x509", "-key", stranger_key, "-subj", "/CN=Velmor Test Stranger",
                   "-days", "30", "-out", cls.stranger_cert, cwd=pki.dir)
        stranger = cls.pkcs12("stranger", stranger_key, cls.stranger_cert)
        _, server_cert = pki.leaf("server", "Velmor Test Server", "basicConstraints = CA:false\n"
                                  "extendedKeyUsage = serverAuth\n")
        server = cls.pkcs12("server", pki.path("server.key"), server_cert, pki.root)
        _, keyenc_cert = pki.leaf("keyenc", "Velmor Test Encipherment",
                                  "basicConstraints = CA:false\nkeyUsage = keyEncipherment\n"
                                  "extendedKeyUsage = codeSigning\n")
        keyenc = cls.pkcs12("keyenc", pki.path("keyenc.key"), keyenc_cert, pki.root)
        base = ["-readpass", pki.password_file, "-n", "Vellumore"]
        runs = {
            "nested": ["sign", "-nest", "-pkcs12", stranger, "-h", "sha256", *base,
                       "-in", cls.file("signed")],
            "blob": ["add", "-addUnauthenticatedBlob", "-in", cls.file("signed")],
            "off-chain": ["sign", "-pkcs12", pki.pkcs12, "-ac", cls.stranger_cert, "-h", "sha256",
                          *base, "-in", exe],
            "sha1": ["sign", "-pkcs12", pki.pkcs12, "-h", "sha1", *base, "-in", exe],
            "server-certificate": ["sign", "-pkcs12", server, "-h", "sha256", *base, "-in", exe],
            "key-encipherment": ["sign", "-pkcs12", keyenc, "-h", "sha256", *base, "-in", exe],
        }
        for name, args in runs.items():
            done = subprocess.run(["osslsigncode", *args, "-out", cls.file(name)],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True)
            assert done.returncode == 0, (name, done.stdout, done.stderr)

    @classmethod
    def pkcs12(cls, name, key, cert, *chain):
        path = cls.pki.path(name + ".p12")
        extra = ["-certfile", chain[0]] if chain else []
        fx.openssl("pkcs12", "-export", "-inkey", key, "-in", cert, *extra,
                   "-passout", "file:" + cls.pki.password_file, "-out", path, cwd=cls.pki.dir)
        return path

    @classmethod
    def file(cls, name):
        return os.path.join(cls.files, name + ".exe")

    @classmethod
    def write(cls, name, data):
        with open(cls.file(name), "wb") as f:
            f.write(data)

    @classmethod
    def other_source_release(cls):
        """A signed release of the same tree with the web app's host changed."""
        def edit(root):
            path = os.path.join(root, "CMakeLists.txt")
            with open(path) as f:
                text = f.read()
            text, n = re.subn(r'(set\(VELMOR_APP_HOST ")[^"]+"', r'\1vellumore.example"', text)
            assert n == 1, "no VELMOR_APP_HOST default to change"
            with open(path, "w") as f:
                f.write(text)
        other = fx.source_copy(os.path.join(SCRATCH, "other-src"), edit, commit_edit=True)
        done = cls.runner.run(other, "publish.sh", ["--here"], VELMOR_SIGN_PKCS12=cls.pki.pkcs12,
                              VELMOR_SIGN_PASSWORD_FILE=cls.pki.password_file)
        assert done.returncode == 0, done.stdout + done.stderr
        # Without its record, which names a commit this checkout lacks: the
        # verifier rebuilds this source and compares.
        alone = os.path.join(SCRATCH, "other-release", "Velmor.exe")
        os.makedirs(os.path.dirname(alone))
        shutil.copy(os.path.join(other, "dist", "Velmor.exe"), alone)
        return alone

    def test_each_file_gets_its_verdict_under_every_osslsigncode(self):
        ca = ["--ca", self.pki.root]
        verified = "VERIFIED: this source's build (commit "
        publisher = " plus a valid signature by /CN=Velmor Test Publisher/O=Velmor Tests"
        stamp = "Timestamp:    %s (time-stamping server" % self.stamp_time
        outside = " (outside the part the signature's digest covers)"
        bad = "BAD SIGNATURE: "
        # (file, arguments, exit status, verdict, lines the report must have).
        # A verdict given before the rebuild shows no "Rebuilt:" line.
        cases = [
            ("signed", ca, 0, verified, [publisher, "Timestamp:    none: the signature is "
                                         "valid only until the certificate expires"]),
            ("timestamped", ca, 0, verified, [publisher, stamp + ")"]),
            # Valid when the timestamp says it was signed, expired now.
            ("expired-since", ca, 0, verified, [" plus a valid signature by /CN=Velmor Test Brief/O=Velmor Tests"]),
            ("timestamped", ca + ["--tsa-ca", fx.SYSTEM_ROOTS], 1,
             bad + "the time-stamping server's certificate leads to the root /CN=Velmor Test "
                   "Root, which --tsa-ca (%s) does not hold: if you trust it, give --tsa-ca "
                   "FILE with that root" % fx.SYSTEM_ROOTS, [stamp + "; it does not verify)"]),
            ("signed", [], 1, bad + "the signer's certificate leads to the root /CN=Velmor "
                                    "Test Root, which --ca (%s) does not hold" % fx.SYSTEM_ROOTS,
             []),
            # A private root and no --ca: the missing --ca is named, not the timestamp.
            ("timestamped", [], 1, bad + "the signer's certificate leads to the root /CN=Velmor "
                                         "Test Root, which --ca (%s) does not hold: if you trust "
                                         "it, give --ca FILE with that root" % fx.SYSTEM_ROOTS,
             []),
            ("other-unsigned", ca, 1, "NOT THIS SOURCE'S BUILD: unsigned, and it differs from "
                                      "the rebuild: byte 0x", []),
            (self.other, ca, 1, "NOT THIS SOURCE'S BUILD: signed, but with the signature "
                                "taken off it differs from the rebuild: byte 0x", []),
            # Outside the part the digest covers.
            ("tampered", ca, 1, "TAMPERED: the file was changed after it was signed "
                                "(its digest does not match the signature)", []),
            ("appended", ca, 1, "TAMPERED: 8 bytes follow the certificate table" + outside, []),
            ("nonzero-padding", ca, 1, "TAMPERED: the certificate table holds bytes beyond the "
                                       "signature" + outside, []),
            ("data-inside-entry", ca, 1, "TAMPERED: the certificate table holds bytes beyond "
                                         "the signature" + outside, []),
            ("second-record", ca, 1, "TAMPERED: the certificate table holds more than one "
                                     "record" + outside, []),
            ("short-record-length", ca, 1, "TAMPERED: the certificate table holds more than "
                                           "one record" + outside, []),
            ("zeros-inside-entry", ca, 1, "TAMPERED: the certificate table holds bytes beyond "
                                          "the signature" + outside, []),
            ("old-revision", ca, 1, "TAMPERED: the certificate record is not an Authenticode "
                                    "signature" + outside, []),
            ("long-form-length", ca, 1, "TAMPERED: the certificate record does not hold one DER "
                                        "structure" + outside, []),
            ("wrong-checksum", ca, 1, "TAMPERED: the header checksum is not the file's "
                                      "checksum" + outside, []),
            ("text", ca, 1, "NOT A WINDOWS PROGRAM: no MZ header", []),
            # In the signature.
            ("broken-signature", ca, 1, bad + "the signature does not verify against its "
                                              "signer's key", []),
            ("nested", ca, 1, bad + "it holds a second, nested signature", []),
            ("blob", ca, 1, bad + "its unsigned attributes hold one of a type that releases "
                                  "never have (1.3.6.1.4.1.42921.1.2.1)", []),
            ("unknown-unsigned", ca, 1, bad + "its unsigned attributes hold one of a type "
                                              "that releases never have (1.3.6.1.4.1.99999.9.9)",
             []),
            ("off-chain", ca, 1, bad + "it carries a root certificate that is not byte for byte "
                                       "a trusted root (/CN=Velmor Test Stranger)", []),
            ("appended-certificate", ca, 1, bad + "it carries a root certificate that is not "
                                                  "byte for byte a trusted root (/CN=Velmor Test "
                                                  "Stranger)", []),
            ("sha1", ca, 1, bad + "it is made with SHA-1, not SHA-256 as releases are", []),
            ("sha1-digest-set", ca, 1, bad + "it is made with SHA-1, not SHA-256", []),
            ("sha1-signer-digest", ca, 1, bad + "it is made with SHA-1, not SHA-256", []),
            ("sha1-file-digest", ca, 1, bad + "its file digest is SHA-1, not SHA-256", []),
            ("sha1-with-rsa", ca, 1, bad + "its signature algorithm is 1.2.840.113549.1.1.5, "
                                           "not RSA", []),
            ("signing-time-twice", ca, 1, bad + "its signed attributes hold "
                                                "1.2.840.113549.1.9.5 more than once", []),
            ("two-digest-values", ca, 1, bad + "its signed attributes hold "
                                               "1.2.840.113549.1.9.4 more than once", []),
            ("data-content-type", ca, 1, bad + "its signed attributes name another content "
                                               "type", []),
            ("token-and-unknown", ca, 1, bad + "its unsigned attributes hold one of a type that "
                                               "releases never have (1.3.6.1.4.1.99999.9.9)",
             []),
            ("key-encipherment", ca, 1, bad + "the signer's certificate does not allow code "
                                              "signing", []),
            ("server-certificate", ca, 1, bad + "the signer's certificate does not allow code "
                                                "signing", []),
            ("two-tokens", ca, 1, bad + "it holds 2 timestamps, not one", []),
            ("foreign-token", ca, 1, bad + "the timestamp does not verify",
             ["; it does not verify)"]),
            ("swapped-digest", ca, 1, bad + "its signed attributes do not hold the digest of "
                                            "the signed content", []),
            ("extra-signed-attribute", ca, 1, bad + "its signed attributes hold one of a type "
                                                    "that signing does not add "
                                                    "(1.3.6.1.4.1.99999.9.9)", []),
            ("counter-signed", ca, 1, bad + "its timestamp is an old-style counter-signature, "
                                            "which is not checked here",
             ["Timestamp:    an old-style counter-signature, not checked"]),
            ("two-signers", ca, 1, bad + "it has 2 signers, not one", []),
        ]
        runs = [(version, case) for version in sorted(self.versions) for case in cases]
        time.sleep(max(0, self.brief_end + 1 - time.time()))

        def verify(run):
            version, (name, args, *_) = run
            path = name if os.path.isabs(name) else self.file(name)
            started = time.monotonic()
            done = self.versions[version].run(self.repo, "verify.sh", [path, *args])
            return done, time.monotonic() - started

        # Each rebuild uses every core; a few at a time keeps a small machine
        # from being swamped.
        workers = max(2, len(os.sched_getaffinity(0)) // 4)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(verify, runs))
        self.assertEqual(len(self.versions), 2, self.versions)
        table = []
        for (version, (name, args, code, verdict, lines)), (done, seconds) in zip(runs, results):
            trust = "--ca" if args == ca else "--ca, --tsa-ca system" if args else "system"
            table.append("%-22s | %-21s | osslsigncode %s | exit %d | %.1f s | %s" % (
                os.path.basename(name), trust, version, done.returncode, seconds,
                last_line(done.stdout)))
            with self.subTest("%s %s, osslsigncode %s" % (os.path.basename(name),
                                                         " ".join(args), version)):
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                for line in lines:
                    self.assertTrue(any(l.startswith(line) or l.endswith(line)
                                        for l in done.stdout.splitlines()), (line, done.stdout))
                # What needs no rebuild is judged first, and costs none.
                refused_early = code == 1 and not verdict.startswith("NOT THIS SOURCE")
                self.assertEqual("\nRebuilt:" in done.stdout, not refused_early, done.stdout)
        print("\n" + "\n".join(table))
        # No verdict can hang on an osslsigncode version: the verifier runs none.
        for version, runner in self.versions.items():
            with open(runner.argv_log) as f:
                self.assertNotIn("osslsigncode ", f.read(), version)


if __name__ == "__main__":
    unittest.main()
