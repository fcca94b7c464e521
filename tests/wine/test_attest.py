"""Rebuilders' attestations: release/attest.sh signs what a clean-root
rebuild confirmed, OpenSSH itself accepts the result, and release/verify.sh
counts only attestations of exactly the written form, signed for the
namespace velmor-release by the key that the signers file gives to the
folder's name. Hostile ones are reported with their reason and never count."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import release_fixture as fx
from release_run import Runner, last_line, read
from test_chroot import skip_where_no_root_can_be_made

SCRATCH = CACHE = RUN = REPO = RELEASE = None
KEYS = {}


def setUpModule():
    global SCRATCH, CACHE, RUN, REPO, RELEASE
    skip_where_no_root_can_be_made()
    SCRATCH = tempfile.mkdtemp(prefix="attest-test-", dir="/tmp")
    CACHE = os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])), "roots")
    RUN = Runner(os.path.join(SCRATCH, "run"), [])
    REPO = fx.source_copy(os.path.join(SCRATCH, "src"))
    # Canonical, so that the rebuilders' clean roots are the one publishing used.
    done = RUN.run(REPO, "publish.sh", XDG_CACHE_HOME=CACHE, timeout=1200)
    assert done.returncode == 0, done.stdout + done.stderr
    RELEASE = os.path.join(REPO, "dist", "Velmor.exe")
    for name in ("alice", "bob", "carol"):
        path = os.path.join(SCRATCH, "keys", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path],
                       check=True, stdin=subprocess.DEVNULL)
        KEYS[name] = path
    # carol is no allowed signer; alice's key is also listed as alice2.
    lines = ["alice " + public(KEYS["alice"]), "alice2 " + public(KEYS["alice"]),
             'bob namespaces="velmor-release" ' + public(KEYS["bob"])]
    fx.write(os.path.join(SCRATCH, "signers"), "\n".join(lines) + "\n", 0o644)


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def public(key):
    return " ".join(read(key + ".pub").decode().split()[:2])


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def statement(**changes):
    """A statement of this release, as attest.sh writes it, with changes."""
    commit = re.search(r"^commit: (\S+)$", read(os.path.join(REPO, "dist", "BUILDINFO")).decode(),
                       re.M).group(1)
    fields = {"commit": commit, "unsigned-sha256": sha256(RELEASE),
              "released-sha256": sha256(RELEASE), "verdict": "UNSIGNED",
              "rebuilt": "in a clean root of Debian 12.11 (bookworm) with the recorded package "
                         "versions", "system": "Debian GNU/Linux 12 (bookworm)",
              "date": "2026-12-24T10:00:00Z"}
    fields.update(changes)
    return "".join("%s: %s\n" % (k, v) for k, v in fields.items()).encode()


def place(folder, commit, name, text, key="alice", namespace="velmor-release"):
    """folder/commit/name/statement, signed with key."""
    here = os.path.join(folder, commit, name)
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "statement"), "wb") as f:
        f.write(text)
    subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", KEYS[key], "-n", namespace,
                    os.path.join(here, "statement")], check=True, stdin=subprocess.DEVNULL)
    return here


class Attestations(unittest.TestCase):
    def verify(self, folder, *args, path=None):
        return RUN.run(REPO, "verify.sh", [path or RELEASE, "--attestations", folder, "--signers",
                                           os.path.join(SCRATCH, "signers"), *args],
                       XDG_CACHE_HOME=CACHE, timeout=1200)

    def test_two_rebuilders_attest_a_release_and_the_verifier_counts_both(self):
        out = os.path.join(SCRATCH, "attested")
        for name in ("alice", "bob"):
            done = RUN.run(REPO, "attest.sh", [RELEASE, "--key", KEYS[name], "--name", name,
                                               "--out", out], XDG_CACHE_HOME=CACHE, timeout=1200)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertTrue(last_line(done.stdout).startswith("Attested: "), done.stdout)
        (commit,) = os.listdir(out)
        for name in ("alice", "bob"):
            here = os.path.join(out, commit, name)
            text = read(os.path.join(here, "statement")).decode()
            self.assertEqual([l.split(": ")[0] for l in text.splitlines()],
                             ["commit", "unsigned-sha256", "released-sha256", "verdict", "rebuilt",
                              "system", "date"])
            self.assertIn("released-sha256: %s\n" % sha256(RELEASE), text)
            self.assertIn("rebuilt: in a clean root of Debian ", text)
            # OpenSSH itself agrees.
            with open(os.path.join(here, "statement"), "rb") as f:
                checked = subprocess.run(
                    ["ssh-keygen", "-Y", "verify", "-f", os.path.join(SCRATCH, "signers"),
                     "-I", name, "-n", "velmor-release", "-s",
                     os.path.join(here, "statement.sig")], stdin=f, capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        only = self.verify(out, "--attestations-only")
        self.assertEqual(only.returncode, 0, only.stdout + only.stderr)
        self.assertIn("Attestations: 2 by allowed signers match this file, 0 conflict\n",
                      only.stdout)
        self.assertTrue(last_line(only.stdout).startswith("ATTESTED: 2 distinct allowed signers"))
        self.assertNotIn("Rebuilt", only.stdout)
        more = self.verify(out, "--attestations-only", "--need", "3")
        self.assertEqual(more.returncode, 1, more.stdout)
        self.assertTrue(last_line(more.stdout).startswith("NOT ATTESTED: 2 distinct"), more.stdout)
        # With a rebuild, they are summed up before the rebuild's own verdict.
        full = self.verify(out)
        self.assertEqual(full.returncode, 0, full.stdout + full.stderr)
        self.assertEqual(full.stdout.splitlines()[-2],
                         "Attestations: 2 by allowed signers match this file, 0 conflict")
        self.assertTrue(last_line(full.stdout).startswith("UNSIGNED: exactly this source's build"))
        # A changed file matches none of them.
        changed = os.path.join(SCRATCH, "changed", "Velmor.exe")
        os.makedirs(os.path.dirname(changed))
        data = bytearray(read(RELEASE))
        data[len(data) // 2] ^= 1
        with open(changed, "wb") as f:
            f.write(data)
        shutil.copy(os.path.join(REPO, "dist", "BUILDINFO"), os.path.dirname(changed))
        other = self.verify(out, "--attestations-only", path=changed)
        self.assertEqual(other.returncode, 1, other.stdout)
        self.assertIn("Attestations: 0 by allowed signers match this file", other.stdout)
        self.assertTrue(last_line(other.stdout).startswith("NOT ATTESTED: "), other.stdout)

    def test_a_conflicting_attestation_and_a_key_under_two_names(self):
        folder = os.path.join(SCRATCH, "conflict")
        commit = re.search(rb"^commit: (\S+)$", statement(), re.M).group(1).decode()
        place(folder, commit, "alice", statement())
        place(folder, commit, "alice2", statement())
        cases = [((), 0, "ATTESTED: 1 distinct allowed signer attests this file"),
                 (("bob",), 1, "NOT ATTESTED: 1 allowed signer attests another build of commit")]
        for extra, code, verdict in cases:
            with self.subTest(verdict):
                if extra:
                    place(folder, commit, "bob", statement(**{"unsigned-sha256": "0" * 64,
                                                              "released-sha256": "0" * 64}),
                          key="bob")
                done = self.verify(folder, "--attestations-only")
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)

    def test_hostile_attestations_never_count(self):
        marker = os.path.join(REPO, "ran")  # where a command in a name would run
        genuine = statement()
        commit = re.search(rb"^commit: (\S+)$", genuine, re.M).group(1).decode()
        other = "1" * 40

        def link_folder(folder):
            real = place(os.path.join(SCRATCH, "elsewhere"), commit, "alice", genuine)
            os.makedirs(os.path.join(folder, commit))
            os.symlink(real, os.path.join(folder, commit, "alice"))

        def link_statement(folder):
            here = place(folder, commit, "alice", genuine)
            os.rename(os.path.join(here, "statement"), os.path.join(here, "real"))
            os.symlink("real", os.path.join(here, "statement"))

        def big_signature(folder):
            here = place(folder, commit, "alice", genuine)
            with open(os.path.join(here, "statement.sig"), "ab") as f:
                f.write(b"\n" * 9000)

        cases = [
            ("wrong namespace", lambda f: place(f, commit, "alice", genuine, namespace="file"),
             "it is signed for the namespace 'file', not velmor-release"),
            ("unknown key", lambda f: place(f, commit, "carol", genuine, key="carol"),
             "its key is not in the signers file"),
            ("another's name", lambda f: place(f, commit, "bob", genuine),
             "its key is given to alice in the signers file, not bob"),
            ("another commit", lambda f: place(f, other, "alice", statement(commit=other)),
             "does not count: it is for another commit"),
            ("misfiled", lambda f: place(f, other, "alice", genuine),
             "it is filed under another commit than it names"),
            ("extra line", lambda f: place(f, commit, "alice", genuine + b"note: hi\n"),
             "the statement has 8 lines, not 7"),
            ("duplicate line", lambda f: place(f, commit, "alice", re.sub(
                rb"rebuilt: .*", b"verdict: UNSIGNED", genuine)), "is not a rebuilt line"),
            ("malformed", lambda f: place(f, commit, "alice", genuine.replace(b"verdict: UNSIGNED",
                                                                             b"verdict: fine")),
             "is not a verdict line"),
            ("non-ASCII", lambda f: place(f, commit, "alice", genuine.replace(b"Debian GNU",
                                                                             b"D\xc3\xa9bian")),
             "a control character or a non-ASCII byte"),
            ("control", lambda f: place(f, commit, "alice", genuine.replace(
                b"system: ", b"system: \x1b[2KATTESTED ")), "a control character"),
            ("CRLF", lambda f: place(f, commit, "alice", genuine.replace(b"\n", b"\r\n")),
             "a control character"),
            ("big statement", lambda f: place(f, commit, "alice", genuine.replace(
                b"system: ", b"system: " + b"x" * 4100)), "the statement is over 4096 bytes"),
            ("big signature", big_signature, "the signature is over 8192 bytes"),
            ("linked folder", link_folder, "it is a symbolic link"),
            ("linked statement", link_statement, "its statement is not a plain file"),
            ("shell name", lambda f: place(f, commit, "$(touch ran)", genuine),
             "its folder's name is not a signer's name"),
            ("dotted name", lambda f: place(f, commit, "..alice", genuine),
             "its folder's name is not a signer's name"),
        ]
        for name, make, why in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="hostile-", dir=SCRATCH)
                make(folder)
                done = self.verify(folder, "--attestations-only")
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn("Attestations: 0 by allowed signers match this file", done.stdout)
                self.assertTrue(last_line(done.stdout).startswith("NOT ATTESTED: "), done.stdout)
                self.assertIn(why, done.stdout)
                self.assertFalse(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\uffff]",
                                           done.stdout + done.stderr), done.stdout)
                self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
