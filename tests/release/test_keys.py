"""A key is counted by what it is: release/lib/attest/attestations.py reads the key
of a signature and of each signers line itself, counts a key once whatever
encoding its blob takes, refuses a signers file that gives a key anyone can
sign for, refuses an Ed25519 signature with S not below the group order
(ssh-keygen takes it), and checks a new rebuilder's proof that they hold
their key. The table of vectors/keys.json is run here against the command
line's functions, and in test_check_page against the page's."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

import release_fixture as fx
import sshsig_craft as craft
from release_fixture import write
from release_fixture.vectors import key_vector_signature, key_vectors

ROOT = fx.SOURCE_ROOT
from lib.attest import attestations

ATTESTATIONS = fx.lib_tool("attest/attestations.py")
ATTEST = os.path.join(ROOT, "release", "attest.sh")
SCRATCH = None


def keygen_fingerprint(kind, blob):
    """The fingerprint ssh-keygen -l prints for a key line."""
    done = subprocess.run(["ssh-keygen", "-lf", "-"], input=b"%s %s\n" % (
        kind, base64.b64encode(blob)), capture_output=True, check=True)
    return done.stdout.decode().split()[1]


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="keys-test-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


class Vectors(unittest.TestCase):
    def test_signers_lines(self):
        print("\n%-60s %-15s %s" % ("case", "expected", "command line"))
        for row in key_vectors()["signers"]:
            with self.subTest(row["case"]):
                path = write(os.path.join(SCRATCH, "signers"), "\n".join(row["lines"]) + "\n")
                why = attestations.signers_problem(path)
                print("%-60s %-15s %s" % (row["case"], row["verdict"],
                                          "read" if why is None else "refused"))
                if row["verdict"] == "read":
                    self.assertIsNone(why)
                else:
                    self.assertEqual(row["verdict"], "refused")
                    self.assertIsNotNone(why)
                    self.assertTrue(why.startswith(row["reason"] + ": remove that line"), why)

    def test_signature_keys_and_forms(self):
        print("\n%-60s %-15s %s" % ("case", "expected", "command line"))
        for row in key_vectors()["signatures"]:
            with self.subTest(row["case"]):
                sig = key_vector_signature(row)
                blob = base64.b64decode(row["key"])
                try:
                    attestations.signature_key(sig)
                    print("%-60s %-15s counts" % (row["case"], row["verdict"]))
                except attestations.NotCounted:
                    print("%-60s %-15s does not count" % (row["case"], row["verdict"]))
                if row["verdict"] == "counts":
                    key, namespace = attestations.signature_key(sig)
                    self.assertEqual(namespace, "velmor-release")
                    # As ssh-keygen -l prints it for the signers line's key.
                    self.assertEqual(attestations.fingerprint(key), row["fingerprint"])
                    self.assertEqual(keygen_fingerprint(blob[4:4 + int.from_bytes(
                        blob[:4], "big")], blob), row["fingerprint"])
                    continue
                self.assertEqual(row["verdict"], "does not count")
                with self.assertRaises(attestations.NotCounted) as caught:
                    attestations.signature_key(sig)
                self.assertTrue(str(caught.exception).startswith(row["reason"]),
                                caught.exception)
                if "ssh-keygen reads it as" in row:
                    # ssh-keygen takes the blob for the genuine key: counted
                    # by its bytes, it would be a second signer.
                    self.assertEqual(keygen_fingerprint(b"ssh-rsa", blob),
                                     row["ssh-keygen reads it as"])

    def test_the_table_holds_the_eight_points_of_small_order(self):
        # The eight points P with [8]P the identity, as the classic list
        # gives them; a missing one would be a key that anyone signs for.
        small = {base64.b64decode(r["lines"][0].split()[2])[-32:].hex()
                 for r in key_vectors()["signers"] if r["case"].startswith("small order: ")}
        self.assertEqual(len(small), 8)
        self.assertLessEqual({"0100" + "00" * 30, "00" * 32, "ec" + "ff" * 30 + "7f",
                              "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                              "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
                             small)


class EndToEnd(unittest.TestCase):
    """attestations.py check, as verify.sh --attestations-only runs it, on a
    file that is not a program (its hashes are its own)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="e2e-", dir=SCRATCH)
        cls.exe = write(os.path.join(cls.folder, "Velmor.exe"), b"not a program")
        cls.rsa = craft.Rsa(cls.folder, "rob")
        cls.ed = craft.Ed25519(cls.folder, "eda")

    def statement(self):
        released, unsigned, _ = attestations.file_hashes(self.exe)
        return attestations.statement(["commit=" + "c" * 40, "unsigned-sha256=" + unsigned,
                                       "released-sha256=" + released, "verdict=UNSIGNED",
                                       "rebuilt=in a clean root", "system=Debian",
                                       "date=2026-12-24T10:00:00Z"]).encode()

    def place(self, att, name, key, edit=None):
        here = os.path.join(att, "c" * 40, name)
        write(os.path.join(here, "statement"), self.statement())
        sig = craft.sshsig(key, self.statement())
        write(os.path.join(here, "statement.sig"), edit(sig) if edit else sig)
        return here

    def check(self, att, lines, need=1):
        signers = write(os.path.join(att, "..", os.path.basename(att) + ".signers"),
                        "\n".join(lines) + "\n")
        return subprocess.run([*ATTESTATIONS, "check", self.exe, att, signers,
                               "--need", str(need), "--only"], capture_output=True, text=True)

    def keygen_verifies(self, here, signers_line, name):
        signers = write(os.path.join(here, "one.signers"), signers_line + "\n")
        with open(os.path.join(here, "statement"), "rb") as f:
            return subprocess.run(["ssh-keygen", "-Y", "verify", "-f", signers, "-I", name, "-n",
                                   "velmor-release", "-s", os.path.join(here, "statement.sig")],
                                  stdin=f, capture_output=True).returncode == 0

    def test_one_key_under_two_names_with_a_padded_blob_counts_once(self):
        att = tempfile.mkdtemp(prefix="padded-", dir=self.folder)
        line = craft.public_line(self.rsa)
        self.place(att, "rob", self.rsa)
        twin = self.place(att, "rob2", self.rsa,
                          lambda sig: craft.edited(sig, key=craft.padded_rsa))
        # ssh-keygen itself takes the copy for rob2's.
        self.assertTrue(self.keygen_verifies(twin, "rob2 " + line, "rob2"))
        done = self.check(att, ["rob " + line, "rob2 " + line], need=2)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("rob2: does not count: its key is not in the form ssh-keygen writes",
                      done.stdout)
        self.assertEqual(done.stdout.splitlines()[-1],
                         "NOT ATTESTED: 1 distinct allowed signer matches this file, 2 needed")
        self.assertIn("signed by rob (%s)" % keygen_fingerprint(b"ssh-rsa", self.rsa.blob),
                      done.stdout)

    def test_a_small_order_key_in_the_signers_file_refuses_it(self):
        att = tempfile.mkdtemp(prefix="tiny-", dir=self.folder)
        tiny = craft.SmallOrder()
        here = self.place(att, "tiny", tiny)
        line = "tiny " + craft.public_line(tiny)
        # R the identity and S = 0: ssh-keygen verifies it, with no key.
        self.assertTrue(self.keygen_verifies(here, line, "tiny"))
        done = self.check(att, ["rob " + craft.public_line(self.rsa), line])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertNotIn("ATTESTED", done.stdout)
        self.assertIn("its line 2 holds an Ed25519 key of small order", done.stderr)

    def test_a_non_canonical_ed25519_signature_does_not_count(self):
        att = tempfile.mkdtemp(prefix="s-plus-l-", dir=self.folder)
        line = "eda " + craft.public_line(self.ed)
        here = self.place(att, "eda", self.ed)
        with open(os.path.join(here, "statement.sig"), "rb") as f:
            sig = f.read()
        self.assertEqual(self.check(att, [line]).returncode, 0)
        write(os.path.join(here, "statement.sig"), craft.edited(sig, signature=craft.s_plus_l))
        self.assertTrue(self.keygen_verifies(here, line, "eda"))
        done = self.check(att, [line])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("eda: does not count: its signature is not a canonical signature",
                      done.stdout)


class Proof(unittest.TestCase):
    """Adding a rebuilder: attest.sh challenge, prove, check-proof."""

    def run_attest(self, *args):
        return subprocess.run([ATTEST, *args], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)

    def keygen(self, name, *args):
        path = os.path.join(self.folder, name)
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-C", name, "-f", path, *args],
                       check=True, capture_output=True)
        return path

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="proof-", dir=SCRATCH)
        self.challenge = os.path.join(self.folder, "challenge")
        done = self.run_attest("challenge", self.challenge)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Each file named whole, its quotes around the whole path.
        self.assertIn("sends back %s and their .pub" % ascii(self.challenge + ".sig"), done.stdout)

    def prove(self, key):
        done = self.run_attest("prove", self.challenge, "--key", key)
        self.assertEqual(done.returncode, 0, done.stderr)

    def check_proof(self, pub, name="alice"):
        return self.run_attest("check-proof", self.challenge, "--name", name, "--pub", pub)

    def test_a_proof_gives_the_line_to_commit(self):
        key = self.keygen("alice", "-t", "ed25519")
        self.prove(key)
        done = self.check_proof(key + ".pub")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(key + ".pub") as f:
            kind, text = f.read().split()[:2]
        self.assertEqual(done.stdout.splitlines()[-1], "alice %s %s" % (kind, text))
        self.assertIn(keygen_fingerprint(kind.encode(), base64.b64decode(text)), done.stdout)
        # Each challenge is fresh: a second one differs, and the old proof
        # does not prove it.
        with open(self.challenge) as f:
            first = f.read()
        os.rename(self.challenge + ".sig", os.path.join(self.folder, "old.sig"))
        os.remove(self.challenge)
        self.assertEqual(self.run_attest("challenge", self.challenge).returncode, 0)
        with open(self.challenge) as f:
            self.assertNotEqual(f.read(), first)
        done = self.run_attest("check-proof", self.challenge, "--name", "alice", "--pub",
                               key + ".pub")
        self.assertEqual(done.returncode, 1)
        os.rename(os.path.join(self.folder, "old.sig"), self.challenge + ".sig")
        done = self.check_proof(key + ".pub")
        self.assertEqual(done.returncode, 1)
        self.assertIn("does not verify", done.stderr)

    def test_proofs_that_do_not_count(self):
        alice = self.keygen("alice", "-t", "ed25519")
        bob = self.keygen("bob", "-t", "ed25519")
        short = craft.Rsa(self.folder, "short", bits=1024)
        tiny = craft.SmallOrder()

        def signed_by(key, namespace=b"velmor-release-key"):
            with open(self.challenge, "rb") as f:
                write(self.challenge + ".sig", craft.sshsig(key, f.read(), namespace=namespace))

        def keygen_sign(key, namespace):
            if os.path.exists(self.challenge + ".sig"):
                os.remove(self.challenge + ".sig")
            subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", namespace,
                            self.challenge], check=True, capture_output=True)

        def statement_as_challenge():
            write(self.challenge, b"commit: " + b"c" * 40 + b"\n")
            keygen_sign(alice, "velmor-release-key")

        def appended():
            # The challenge read whole: with a line more it is another text.
            write(self.challenge, genuine + b"name: alice\n")
            keygen_sign(alice, "velmor-release-key")
        tiny_sk = craft.SmallOrder(b"sk-ssh-ed25519@openssh.com")

        cases = [
            ("another key signed it", lambda: keygen_sign(bob, "velmor-release-key"),
             alice + ".pub", "is signed by the key"),
            ("an attestation's namespace", lambda: keygen_sign(alice, "velmor-release"),
             alice + ".pub", "not velmor-release-key"),
            ("a key of small order", lambda: signed_by(tiny),
             write(os.path.join(self.folder, "tiny.pub"), craft.public_line(tiny) + "\n"),
             "holds an Ed25519 key of small order"),
            ("an RSA key of 1024 bits", lambda: signed_by(short),
             write(os.path.join(self.folder, "short.pub"), craft.public_line(short) + "\n"),
             "holds an RSA key of 1024 bits, under 2048"),
            ("a security key's key of small order", lambda: signed_by(tiny),
             write(os.path.join(self.folder, "tiny-sk.pub"), craft.public_line(tiny_sk) + "\n"),
             "holds an Ed25519 key of small order"),
            ("not a challenge", statement_as_challenge, alice + ".pub",
             "is not a challenge that release/attest.sh challenge wrote"),
            ("a challenge with a line after it", appended, alice + ".pub",
             "is not a challenge that release/attest.sh challenge wrote"),
        ]
        with open(self.challenge, "rb") as f:
            genuine = f.read()
        for name, make, pub, why in cases:
            with self.subTest(name):
                write(self.challenge, genuine)
                make()
                done = self.check_proof(pub)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(why, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertNotIn("allowed_signers:", done.stdout)

    def test_command_lines(self):
        for args, code in ((["challenge", "--help"], 0), (["prove", "-h"], 0),
                           (["prove", self.challenge], 2),
                           (["check-proof", self.challenge, "--name", "alice"], 2),
                           (["challenge", self.challenge, "--key", "x"], 2),
                           (["check-proof", self.challenge, "--pub"], 2)):
            with self.subTest(args):
                done = self.run_attest(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn("release/attest.sh challenge CHALLENGE",
                              done.stdout if code == 0 else done.stderr)
        # A challenge is never written over.
        done = self.run_attest("challenge", self.challenge)
        self.assertEqual(done.returncode, 1)
        self.assertIn("exists", done.stderr)


if __name__ == "__main__":
    unittest.main()
