"""release/verify.sh's verdicts on this source's build signed as a
release is, signed by each osslsigncode a user may have (the machine's and
another version unpacked privately): one case for each verdict and for each
way it is reached (refused before the rebuild, or after it), and a refused
signed file costs no rebuild. The hostile files
(release_fixture/signed_files.py) are judged in test_judge's table of
forms: the signature's form is the judge's to tell."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import release_fixture as fx
from release_fixture import Runner, last_line, read
from release_fixture.signed_files import OUTSIDE, has_lines, inputs_by_version

from lib.signature import pe

SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="verify-test-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.runner = Runner(os.path.join(SCRATCH, "run"), [pki.password])
        # Its own, so that its log holds what the verifier ran alone.
        cls.verifier = Runner(os.path.join(SCRATCH, "verify"), [pki.password])
        cls.repo = fx.source_copy(os.path.join(SCRATCH, "src"))
        cls.versions, cls.inputs, cls.stamp_times = inputs_by_version(
            pki, os.path.join(SCRATCH, "files"))
        cls.other = cls.other_source_release()
        cls.other_unsigned = os.path.join(SCRATCH, "other-unsigned.exe")
        with open(cls.other_unsigned, "wb") as f:
            f.write(pe.unsign(read(cls.other), pe.Layout(read(cls.other))))
        cls.text = os.path.join(SCRATCH, "text.exe")
        with open(cls.text, "wb") as f:
            f.write(b"a note, not a program\n")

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

    def test_each_verdict_by_each_way_it_is_reached(self):
        ca = ["--ca", self.pki.root]
        verified = "VERIFIED: this source's build (commit "
        publisher = " plus a valid signature by /CN=Velmor Test Publisher/O=Velmor Tests"
        bad = "BAD SIGNATURE: "
        untrusted = "UNTRUSTED SIGNATURE: the signature verifies, but "
        # (file, arguments, exit status, verdict, lines the report must have).
        # A verdict given before the rebuild shows no "Rebuilt:" line. Each
        # signed by each osslsigncode...
        signed = [
            ("signed", ca, 0, verified, [publisher, "Timestamp:    none: the signature is "
                                         "valid only until the certificate expires",
                                         "Publisher: releases are not signed by a named "
                                         "publisher yet (release/publisher names none)"]),
            ("timestamped", ca, 0, verified, [publisher]),
            # --tsa-ca reaches the judge apart from --ca. A sound signature
            # under a root not trusted is judged last, after the rebuild.
            ("timestamped", ca + ["--tsa-ca", fx.SYSTEM_ROOTS], 1,
             untrusted + "the time-stamping server's certificate (/CN=Velmor Test Time Stamps/"
                         "O=Velmor Tests) leads to the root /CN=Velmor Test Root, which --tsa-ca "
                         "(%s) does not hold: if you trust that root, give --tsa-ca FILE with "
                         "it" % fx.SYSTEM_ROOTS, ["(time-stamping server)"]),
            # Without --ca, the system's roots, which are named as such.
            ("signed", [], 1, untrusted + "the signer's certificate (/CN=Velmor Test Publisher/"
                                          "O=Velmor Tests) leads to the root /CN=Velmor Test "
                                          "Root, which the system's roots (%s) do not hold: if "
                                          "you trust that root, give --ca FILE with it"
             % fx.SYSTEM_ROOTS, []),
            ("tampered", ca, 1, "TAMPERED: the file was changed after it was signed "
                                "(its digest does not match the signature)", []),
            ("appended", ca, 1, "TAMPERED: 8 bytes follow the certificate table" + OUTSIDE, []),
            ("broken-signature", ca, 1, bad + "the signature does not verify against its "
                                              "signer's key", []),
        ]
        # ...and these once: no osslsigncode of the user's made them.
        once = [
            (self.other_unsigned, ca, 1, "NOT THIS SOURCE'S BUILD: unsigned, and it differs "
                                         "from the rebuild: byte 0x", []),
            (self.other, ca, 1, "NOT THIS SOURCE'S BUILD: signed, but with the signature "
                                "taken off it differs from the rebuild: byte 0x", []),
            (self.text, ca, 1, "NOT A WINDOWS PROGRAM: no MZ header", []),
        ]
        runs = [("osslsigncode " + version, (self.inputs[version][name], *rest))
                for version, _ in self.versions for name, *rest in signed]
        runs += [("", case) for case in once]

        def verify(run):
            path, args = run[1][:2]
            started = time.monotonic()
            done = self.verifier.run(self.repo, "verify.sh", [path, *args])
            return done, time.monotonic() - started

        # Each rebuild uses every core; a few at a time keeps a small machine
        # from being swamped.
        workers = max(2, len(os.sched_getaffinity(0)) // 4)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(verify, runs))
        self.assertEqual(len(self.versions), 2, self.versions)
        table = []
        for (signer, (path, args, code, verdict, lines)), (done, seconds) in zip(runs, results):
            trust = "--ca" if args == ca else "--ca, --tsa-ca system" if args else "system"
            name = os.path.basename(path)
            table.append("%-22s | %-21s | %-18s | exit %d | %.1f s | %s" % (
                name, trust, signer, done.returncode, seconds, last_line(done.stdout)))
            with self.subTest("%s %s, %s" % (name, " ".join(args), signer)):
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                self.assertTrue(has_lines(done.stdout, lines), (lines, done.stdout))
                # What needs no rebuild is judged first, and costs none.
                refused_early = code == 1 and not verdict.startswith(("NOT THIS SOURCE",
                                                                      "UNTRUSTED"))
                self.assertEqual("\nRebuilt:" in done.stdout, not refused_early, done.stdout)
                if name == "timestamped.exe" and code == 0:
                    stamp = re.search(r"^Timestamp:    (.*) \(time-stamping server\)$",
                                      done.stdout, re.M)
                    self.assertTrue(stamp and stamp.group(1) in self.stamp_times, done.stdout)
        print("\n" + "\n".join(table))
        # The verifier runs no osslsigncode: no verdict can hang on its version.
        with open(self.verifier.argv_log) as f:
            ran = f.read()
        self.assertIn("openssl ", ran)  # the log sees what it runs
        self.assertNotIn("osslsigncode ", ran)


    def test_the_named_publisher_and_anyone_else(self):
        """release/publisher naming a throwaway identity: the signer is
        compared by its full subject and issuer, or its certificate's hash;
        a sound signature by anyone else is UNTRUSTED SIGNATURE, naming
        both, before any rebuild."""
        signed = self.inputs[self.versions[0][0]]["signed"]
        repo = fx.source_copy(os.path.join(SCRATCH, "named-src"))
        tool = fx.lib_tool("signature/publisher.py", os.path.join(repo, "release"))
        shown = subprocess.run([*tool, "show", signed], capture_output=True,
                               text=True, check=True).stdout
        own = dict(l.split(": ", 1) for l in shown.splitlines())
        self.assertEqual(own["sha256"], hashlib.sha256(
            subprocess.run(["openssl", "x509", "-in", self.pki.cert, "-outform", "DER"],
                           capture_output=True, check=True).stdout).hexdigest())

        def named(**changes):
            fields = dict(own, shown="Velmor Test Publisher", **changes)
            return "# the publisher\n" + "".join("%s: %s\n" % kv for kv in fields.items())
        someone = "/CN=Someone Else/O=Elsewhere"
        untrusted = ("UNTRUSTED SIGNATURE: the signature is sound, but by %s (issued by %s), not "
                     "by the named publisher %%s (issued by %%s, release/publisher)"
                     % (own["subject"], own["issuer"]))
        # (case, the file, exit, the verdict's start or the line publisher.py gives)
        cases = [
            ("someone else", named(subject=someone, sha256="0" * 64), 1,
             untrusted % (someone, own["issuer"])),
            ("the same subject under another issuer", named(issuer="/CN=Another Root",
                                                            sha256="0" * 64), 1,
             untrusted % (own["subject"], "/CN=Another Root")),
            ("its certificate's hash, another subject", named(subject=someone), 0,
             "Publisher: the signer is the named publisher, Velmor Test Publisher (its "
             "certificate's sha256)"),
            ("its subject and issuer, another hash", named(sha256="0" * 64), 0,
             "Publisher: the signer is the named publisher, Velmor Test Publisher (its full "
             "subject and issuer)"),
        ]
        for case, text, code, said in cases:
            with self.subTest(case):
                with open(os.path.join(repo, "release", "publisher"), "w") as f:
                    f.write(text)
                done = subprocess.run([*tool, "compare", signed],
                                      capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stderr, done.stdout),
                                 (code, "", said + "\n"))
                if code:
                    done = self.verifier.run(repo, "verify.sh", [signed, "--ca", self.pki.root])
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertEqual(last_line(done.stdout), said)
                    self.assertNotIn("\nRebuilt:", done.stdout)
        # The named publisher's own release verifies, and says so in its report
        # and its result.
        result = os.path.join(SCRATCH, "named.result")
        done = self.verifier.run(repo, "verify.sh", [signed, "--ca", self.pki.root,
                                                     "--result", result])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("\n%s\n" % cases[-1][3], done.stdout)
        self.assertIn("publisher: the named publisher\n", read(result).decode())


if __name__ == "__main__":
    unittest.main()
