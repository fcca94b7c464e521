"""scripts/verify-release.sh's verdicts, the same under every osslsigncode a
user may have (the machine's and another version unpacked privately): this
source's build signed with and without a timestamp passes, and each fault
gets its own verdict and a failing exit status."""

import concurrent.futures
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

import release_fixture as fx
from release_run import Runner, last_line, read

sys.path.insert(0, os.path.join(fx.SOURCE_ROOT, "scripts"))
import authenticode  # noqa: E402
import pe_signature  # noqa: E402

SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="verify-test-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def changed(data, edit):
    """data with edit(bytearray) applied and the header checksum made right
    again, as someone covering their tracks would."""
    out = bytearray(data)
    edit(out)
    layout = pe_signature.Layout(out)
    struct.pack_into("<I", out, layout.checksum, pe_signature.pe_checksum(out, layout.checksum))
    return bytes(out)


def flip_code_byte(data):
    layout = pe_signature.Layout(data)
    _, size, start = next(s for s in layout.sections if s[0].startswith(b".text"))
    data[start + size // 2] ^= 0x01


def flip_signature_byte(data):
    layout = pe_signature.Layout(data)
    end = layout.cert_offset + 8 + pe_signature.der_length(data, layout.cert_offset + 8)
    data[end - 3] ^= 0x01  # in the RSA signature value, the structure's last field


def der(tag, content):
    n = len(content)
    size = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + size + content


def with_counter_signature(data):
    """data (signed, no unsigned attributes) with an old-style Authenticode
    counter-signature added where a signer keeps it. The digest and the
    signer's signature do not cover that place, so both stay valid."""
    layout = pe_signature.Layout(data)
    record = data[layout.cert_offset + 8:]
    info = authenticode.Der(record, 0, pe_signature.der_length(record, 0))
    oid, explicit = info.children()
    signed = explicit.child(0)
    *head, signers = signed.children()
    signer = signers.child(0)
    assert signer.children()[-1].tag == 0x04, "the signer already has unsigned attributes"
    counter_oid = bytes.fromhex("06092a864886f70d010906")  # 1.2.840.113549.1.9.6
    attribute = der(0x30, counter_oid + der(0x31, signer.encoded))
    signer = der(0x30, signer.content + der(0xA1, attribute))
    signed = der(0x30, b"".join(h.encoded for h in head) + der(0x31, signer))
    pkcs7 = der(0x30, oid.encoded + der(0xA0, signed))
    table = struct.pack("<IHH", 8 + len(pkcs7), 0x0200, 0x0002) + pkcs7
    table += bytes(-len(table) % 8)
    out = bytearray(data[:layout.cert_offset] + table)
    struct.pack_into("<II", out, layout.security, layout.cert_offset, len(table))
    return changed(out, lambda _: None)


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.runner = Runner(os.path.join(SCRATCH, "run"), [cls.pki.password])
        cls.versions = {version: Runner(os.path.join(SCRATCH, "run-" + version),
                                        [cls.pki.password], tools)
                        for version, tools in fx.osslsigncode_versions()}
        cls.repo = fx.source_copy(os.path.join(SCRATCH, "src"))
        cls.files = os.path.join(SCRATCH, "files")
        os.mkdir(cls.files)
        signed = read(fx.sign(cls.pki, os.environ["VELMOR_EXE"], cls.file("signed")))
        tsa = fx.TimeStampServer(cls.pki, requests=1, lifetime=120)
        try:
            fx.sign(cls.pki, os.environ["VELMOR_EXE"], cls.file("timestamped"), tsa.url)
        finally:
            tsa.stop()
        cls.stamp_time, = tsa.times()
        tampered = bytearray(signed)
        flip_code_byte(tampered)
        cls.write("tampered", tampered)
        cls.write("appended", signed + bytes(8))
        cls.write("broken-signature", changed(signed, flip_signature_byte))
        cls.write("text", b"a note, not a program\n")
        cls.write("counter-signed", with_counter_signature(signed))
        cls.other = cls.other_source_release()
        cls.write("other-unsigned", pe_signature.unsign(read(cls.other)))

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
        other = fx.source_copy(os.path.join(SCRATCH, "other-src"), edit)
        done = cls.runner.run(other, "release.sh", VELMOR_SIGN_PKCS12=cls.pki.pkcs12,
                           VELMOR_SIGN_PASSWORD_FILE=cls.pki.password_file)
        assert done.returncode == 0, done.stdout + done.stderr
        return os.path.join(other, "dist", "Velmor.exe")

    def test_each_file_gets_its_verdict_under_every_osslsigncode(self):
        ca = ["--ca", self.pki.root]
        verified = "VERIFIED: this source's build (commit "
        publisher = " plus a valid signature by /CN=Velmor Test Publisher/O=Velmor Tests"
        stamp = "Timestamp:    %s (time-stamping server" % self.stamp_time
        # (file, arguments, exit status, verdict, lines the report must have)
        cases = [
            ("signed", ca, 0, verified, [publisher, "Timestamp:    none: the signature is "
                                         "valid only until the certificate expires"]),
            ("timestamped", ca, 0, verified, [publisher, stamp + ")"]),
            ("timestamped", ca + ["--tsa-ca", fx.SYSTEM_ROOTS], 1,
             "BAD SIGNATURE: the timestamp does not verify", [stamp + "; it does not verify)"]),
            ("tampered", ca, 1, "TAMPERED: the file was changed after it was signed "
                                "(its digest does not match the signature)", []),
            ("appended", ca, 1, "TAMPERED: 8 bytes follow the certificate table (outside the "
                                "part the signature's digest covers)", []),
            ("broken-signature", ca, 1, "BAD SIGNATURE: the signature does not verify "
                                        "against its signer's key", []),
            ("signed", [], 1, "BAD SIGNATURE: the signer's certificate does not lead to a "
                              "trusted root", []),
            ("counter-signed", ca, 1, "BAD SIGNATURE: its timestamp is an old-style "
                                      "counter-signature, which is not checked here",
             ["Timestamp:    an old-style counter-signature, not checked"]),
            ("other-unsigned", ca, 1, "NOT THIS SOURCE'S BUILD: unsigned, and it differs from "
                                      "the rebuild: byte 0x", []),
            (self.other, ca, 1, "NOT THIS SOURCE'S BUILD: signed, but with the signature "
                                "taken off it differs from the rebuild: byte 0x", []),
            ("text", ca, 1, "NOT A WINDOWS PROGRAM: ", []),
        ]
        runs = [(version, case) for version in sorted(self.versions) for case in cases]

        def verify(run):
            version, (name, args, *_) = run
            path = name if os.path.isabs(name) else self.file(name)
            return self.versions[version].run(self.repo, "verify-release.sh", [path, *args])

        # Each run rebuilds the program; a few at a time, each build using
        # every core, keeps a small machine from being swamped.
        workers = max(2, len(os.sched_getaffinity(0)) // 4)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(verify, runs))
        self.assertEqual(len(self.versions), 2, self.versions)
        for (version, (name, args, code, verdict, lines)), done in zip(runs, results):
            with self.subTest("%s %s, osslsigncode %s" % (os.path.basename(name),
                                                         " ".join(args), version)):
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                for line in lines:
                    self.assertTrue(any(l.startswith(line) or l.endswith(line)
                                        for l in done.stdout.splitlines()), (line, done.stdout))


if __name__ == "__main__":
    unittest.main()
