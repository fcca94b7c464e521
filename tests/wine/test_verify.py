"""scripts/verify-release.sh on files that are not this source's build plus
a valid signature: each gets its own verdict and a failing exit status.
(The files that pass are checked where test_release makes them.)"""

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


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.runner = Runner(os.path.join(SCRATCH, "run"), [cls.pki.password])
        cls.repo = fx.source_copy(os.path.join(SCRATCH, "src"))
        cls.files = os.path.join(SCRATCH, "files")
        os.mkdir(cls.files)
        signed = read(fx.sign(cls.pki, os.environ["VELMOR_EXE"], cls.file("signed")))
        tsa = fx.TimeStampServer(cls.pki, requests=1, lifetime=120)
        try:
            fx.sign(cls.pki, os.environ["VELMOR_EXE"], cls.file("timestamped"), tsa.url)
        finally:
            tsa.stop()
        tampered = bytearray(signed)
        flip_code_byte(tampered)
        cls.write("tampered", tampered)
        cls.write("appended", signed + bytes(8))
        cls.write("broken-signature", changed(signed, flip_signature_byte))
        cls.write("text", b"a note, not a program\n")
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

    def test_each_fault_gets_its_own_verdict(self):
        ca = ["--ca", self.pki.root]
        cases = [
            ("tampered", ca, "TAMPERED: the file was changed after it was signed "
                             "(its digest does not match the signature)"),
            ("appended", ca, "TAMPERED: 8 bytes follow the certificate table (outside the "
                             "part the signature's digest covers)"),
            ("broken-signature", ca, "BAD SIGNATURE: the signature does not verify against "
                                     "its signer's key"),
            ("signed", [], "BAD SIGNATURE: the signer's certificate does not lead to a "
                           "trusted root"),
            ("timestamped", ca + ["--tsa-ca", fx.SYSTEM_ROOTS],
             "BAD SIGNATURE: the timestamp does not verify"),
            ("other-unsigned", ca, "NOT THIS SOURCE'S BUILD: unsigned, and it differs from the "
                                   "rebuild: byte 0x"),
            (self.other, ca, "NOT THIS SOURCE'S BUILD: signed, but with the signature taken "
                             "off it differs from the rebuild: byte 0x"),
            ("text", ca, "NOT A WINDOWS PROGRAM: "),
        ]

        def verify(case):
            name, args, _ = case
            path = name if os.path.isabs(name) else self.file(name)
            return self.runner.run(self.repo, "verify-release.sh", [path, *args])

        # Each run rebuilds the program; a few at a time, each build using
        # every core, keeps a small machine from being swamped.
        workers = max(2, len(os.sched_getaffinity(0)) // 4)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(verify, cases))
        for (name, _, verdict), done in zip(cases, results):
            with self.subTest(os.path.basename(name)):
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)


if __name__ == "__main__":
    unittest.main()
