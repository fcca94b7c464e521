"""Rebuilders' attestations: release/attest.sh signs what a clean-root
rebuild confirmed, OpenSSH itself accepts the result, and release/verify.sh
counts only attestations of exactly the written form, signed for the
namespace velmor-release by the key that the signers file gives to the
folder's name. Hostile ones are reported with their reason and never count."""

import contextlib
import inspect
import io
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import reasons
import release_fixture as fx
from release_fixture import Runner, last_line, read, releases, sha256
from release_fixture.cleanroot import skip_where_no_root_can_be_made
from release_fixture.ssh import public, ssh_keygen

from lib.attest import attestations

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
    for name in ("alice", "bob", "carol", "dave", "ca"):
        path = os.path.join(SCRATCH, "keys", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        ssh_keygen("-t", "ed25519", "-N", "", "-C", name, "-f", path)
        KEYS[name] = path
    # carol is no allowed signer; alice's key is also listed as alice2.
    lines = ["alice " + public(KEYS["alice"]), "alice2 " + public(KEYS["alice"]),
             'bob namespaces="velmor-release" ' + public(KEYS["bob"])]
    fx.write(os.path.join(SCRATCH, "signers"), "\n".join(lines) + "\n", 0o644)
    # dave's one key carries two certificates of a CA that the signers
    # file trusts, one for each of his names.
    fx.write(os.path.join(SCRATCH, "ca-signers"),
             "dave,dave2 cert-authority %s\n" % public(KEYS["ca"]), 0o644)
    for serial, name in enumerate(("dave", "dave2"), 1):
        # ssh-keygen signs with a certificate given as KEY-cert.pub, its
        # private key beside it as KEY.
        base = os.path.join(SCRATCH, "keys", "dave-as-" + name)
        shutil.copy(KEYS["dave"], base)
        shutil.copy(KEYS["dave"] + ".pub", base + ".pub")
        ssh_keygen("-s", KEYS["ca"], "-I", name, "-n", name, "-z", str(serial), base + ".pub")
        KEYS[name + "-cert"] = base + "-cert.pub"


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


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
    """folder/commit/name/statement, signed with key (or a certificate of it)."""
    here = os.path.join(folder, commit, name)
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "statement"), "wb") as f:
        f.write(text)
    ssh_keygen("-Y", "sign", "-f", KEYS[key], "-n", namespace, os.path.join(here, "statement"))
    return here


def release_copy(name, edit=None, record=True):
    """A copy of the release in a folder of its own, its record beside it
    unless record is False; edit(bytearray) may change the copy."""
    folder = tempfile.mkdtemp(prefix=name + "-", dir=SCRATCH)
    data = bytearray(read(RELEASE))
    if edit:
        edit(data)
    with open(os.path.join(folder, "Velmor.exe"), "wb") as f:
        f.write(data)
    if record:
        shutil.copy(os.path.join(REPO, "dist", "BUILDINFO"), folder)
    return os.path.join(folder, "Velmor.exe")


def edited_record(**values):
    """The release's record with some values changed, in a file of its own."""
    text = read(os.path.join(REPO, "dist", "BUILDINFO")).decode()
    for key, value in values.items():
        text, n = re.subn(r"^%s: .*$" % re.escape(key.replace("_", "-")),
                          "%s: %s" % (key.replace("_", "-"), value), text, flags=re.M)
        assert n == 1, key
    path = os.path.join(tempfile.mkdtemp(prefix="record-", dir=SCRATCH), "BUILDINFO")
    fx.write(path, text, 0o644)
    return path


def flip_middle_byte(data):
    data[len(data) // 2] ^= 1


def table_entry_16_16(data):
    """The certificate-table entry made (16, 16): a "signature" inside the
    DOS header, which no signing writes."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    entry = pe + 24 + (112 if magic == 0x20B else 96) + 8 * 4
    struct.pack_into("<II", data, entry, 16, 16)


class Attestations(unittest.TestCase):
    def verify(self, folder, *args, path=None, signers="signers"):
        return RUN.run(REPO, "verify.sh", [path or RELEASE, "--attestations", folder, "--signers",
                                           os.path.join(SCRATCH, signers), *args],
                       XDG_CACHE_HOME=CACHE, timeout=1200)

    def test_two_rebuilders_attest_a_release_and_the_verifier_counts_both(self):
        out = os.path.join(SCRATCH, "attested")
        for name in ("alice", "bob"):
            done = RUN.run(REPO, "attest.sh", [RELEASE, "--key", KEYS[name], "--name", name,
                                               "--out", out], XDG_CACHE_HOME=CACHE, timeout=1200)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn("Record:", done.stdout)  # the record is this file's
            # What to send, and where, ends the run.
            attested, send = done.stdout.split("\nAttested: ", 1)[1].split("\n", 1)
            self.assertTrue(attested.startswith(os.path.join(out, "")), attested)
            self.assertTrue(send.startswith("Send it: commit the folder as attestations/%s/%s/ "
                                            % (os.listdir(out)[0], name)), send)
            self.assertIn("the way the project takes contributions (release/README.md, "
                          "\"Sending an attestation\")", send)
            self.assertIn("with your public key (the .pub beside %s)" % KEYS[name], send)
            # The maintainer asks next for the proof that the key is theirs.
            self.assertIn("release/attest.sh prove CHALLENGE --key %s and send back "
                          "CHALLENGE.sig" % KEYS[name], send)
        # Run again, it keeps the attestation already there (it may be the
        # committed one), and says where, before any rebuild.
        kept = os.path.join(out, os.listdir(out)[0], "alice")
        before = read(os.path.join(kept, "statement"))
        again = RUN.run(REPO, "attest.sh", [RELEASE, "--key", KEYS["alice"], "--name", "alice",
                                            "--out", out], XDG_CACHE_HOME=CACHE, timeout=1200)
        self.assertEqual((again.returncode, again.stdout), (1, ""), again.stderr)
        self.assertIn("attest: an attestation of commit %s by alice is already in %s/: give "
                      "--replace to write over it" % (os.listdir(out)[0][:12], kept), again.stderr)
        self.assertNotIn("rebuilding", again.progress)
        self.assertEqual(read(os.path.join(kept, "statement")), before)
        again = RUN.run(REPO, "attest.sh", [RELEASE, "--key", KEYS["alice"], "--name", "alice",
                                            "--out", out, "--replace"], XDG_CACHE_HOME=CACHE,
                        timeout=1200)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("\nAttested: %s/statement" % kept, again.stdout)
        self.assertIn("\n### Sending an attestation\n",
                      read(os.path.join(fx.SOURCE_ROOT, "release", "README.md")).decode())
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
        # With a rebuild, they are summed up before the rebuild's own verdict;
        # a record whose hashes are not this file's is said to be so, and
        # the verdict still comes from the rebuild.
        full = self.verify(out, "--buildinfo",
                           edited_record(released_sha256="3" * 64, unsigned_sha256="4" * 64))
        self.assertEqual(full.returncode, 0, full.stdout + full.stderr)
        self.assertEqual(full.stdout.splitlines()[-2],
                         "Attestations: 2 by allowed signers match this file, 0 conflict")
        self.assertTrue(last_line(full.stdout).startswith("UNSIGNED: exactly this source's build"))
        for line in ("Record:   its released-sha256 is %s; this file's sha256 is %s"
                     % ("3" * 64, sha256(RELEASE)),
                     "Record:   its unsigned-sha256 is %s; without its signature this file's "
                     "sha256 is %s" % ("4" * 64, sha256(RELEASE))):
            self.assertIn(line + "\n", full.stdout)
        # A changed file is not the one they rebuilt, and both sums are shown.
        changed = release_copy("changed", flip_middle_byte)
        other = self.verify(out, "--attestations-only", path=changed)
        self.assertEqual(other.returncode, 1, other.stdout)
        self.assertIn("Attestations: 0 by allowed signers match this file; 2 attest another "
                      "file of commit %s\n" % commit[:12], other.stdout)
        self.assertIn("Record:   its released-sha256 is %s; this file's sha256 is %s\n"
                      % (sha256(RELEASE), sha256(changed)), other.stdout)
        self.assertEqual(last_line(other.stdout),
                         "NOT ATTESTED: this file is not the one they rebuilt: 2 allowed signers "
                         "attest commit %s's Velmor.exe with sha256 %s; this file's sha256 is %s"
                         % (commit[:12], sha256(RELEASE), sha256(changed)))

    def test_a_signature_under_a_root_not_trusted_is_attested_only_once_its_root_is_given(self):
        """UNTRUSTED SIGNATURE comes after the rebuild, names the system's
        roots where no --ca was given, and attest.sh then says to give
        --ca; given it, the same file is attested."""
        pki = fx.Pki(os.path.join(SCRATCH, "untrusted-pki"))
        folder = tempfile.mkdtemp(prefix="untrusted-", dir=SCRATCH)
        signed = fx.sign(pki, RELEASE, os.path.join(folder, "Velmor.exe"))
        shutil.copy(os.path.join(REPO, "dist", "BUILDINFO"), folder)
        out = os.path.join(SCRATCH, "untrusted-attested")
        args = [signed, "--key", KEYS["carol"], "--name", "carol", "--out", out]
        done = RUN.run(REPO, "attest.sh", args, XDG_CACHE_HOME=CACHE, timeout=1200)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("\nRebuilt:", done.stdout)
        self.assertEqual(last_line(done.stdout),
                         "UNTRUSTED SIGNATURE: the signature verifies, but the signer's "
                         "certificate (/CN=Velmor Test Publisher/O=Velmor Tests) leads to the "
                         "root /CN=Velmor Test Root, which the system's roots (%s) do not hold: "
                         "if you trust that root, give --ca FILE with it" % fx.SYSTEM_ROOTS)
        self.assertEqual(done.stderr.splitlines(), [
            "attest: not attested: its signature chains to a root not trusted here: if you "
            "trust that root, give --ca FILE (or --tsa-ca FILE for the time-stamping "
            "server's) with it"])
        self.assertFalse(os.path.exists(out))
        done = RUN.run(REPO, "attest.sh", args + ["--ca", pki.root], XDG_CACHE_HOME=CACHE,
                       timeout=1200)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("\nAttested: ", done.stdout)

    def test_a_key_that_cannot_sign_here_stops_before_the_rebuild(self):
        """A passphrase-protected key with no agent and no terminal stops at
        once, naming ssh-agent; held by an agent, or without a passphrase, it
        goes on to the rebuild (here a file the verifier refuses at once)."""
        keys = os.path.join(SCRATCH, "passphrase-keys")
        os.makedirs(keys)
        locked = os.path.join(keys, "erin")
        ssh_keygen("-t", "ed25519", "-N", "", "-C", "erin", "-f", locked)
        plain = shutil.copy(locked, locked + "-plain")
        # The passphrase reaches ssh-keygen through an askpass program, not
        # its command line.
        fx.write(os.path.join(keys, "passphrase"), fx.secret() + "\n")
        askpass = fx.write(os.path.join(keys, "askpass"), "#!/bin/sh\ncat %s\n"
                           % os.path.join(keys, "passphrase"), 0o700)
        subprocess.run(["ssh-keygen", "-q", "-p", "-f", locked], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL, start_new_session=True,
                       env=dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force"))
        not_a_key = fx.write(os.path.join(keys, "notes"), "not a key\n")
        sockets = {}
        for name, key in (("holding", plain), ("empty", None)):
            sockets[name] = os.path.join(keys, name + ".sock")
            agent = subprocess.run(["ssh-agent", "-s", "-a", sockets[name]], check=True,
                                   capture_output=True, text=True).stdout
            self.addCleanup(os.kill, int(re.search(r"SSH_AGENT_PID=(\d+)", agent).group(1)), 15)
            if key:
                subprocess.run(["ssh-add", "-q", key], check=True, capture_output=True,
                               env=dict(os.environ, SSH_AUTH_SOCK=sockets[name]),
                               stdin=subprocess.DEVNULL)
        junk = release_copy("not-a-program", lambda data: data.__setitem__(slice(0, 2), b"ZZ"))
        stops = ("attest: --key: %s has a passphrase, no ssh-agent holds it and no terminal can "
                 "ask for it: start an agent and add the key (eval \"$(ssh-agent)\"; ssh-add %s), "
                 "then run again" % (locked, locked))
        goes_on = "attest: not attested: the rebuild did not confirm the file (exit 1)"
        cases = [
            # (name, key, SSH_AUTH_SOCK, the one line on stderr)
            ("no agent", locked, "", stops),
            ("an agent without the key", locked, sockets["empty"], stops),
            ("an agent that holds it", locked, sockets["holding"], goes_on),
            ("no passphrase", plain, "", goes_on),
            ("not a key", not_a_key, "", "attest: --key: %s is not an SSH key: give your private "
                                         "key file (e.g. ~/.ssh/id_ed25519)" % not_a_key),
        ]
        for name, key, agent_sock, line in cases:
            with self.subTest(name):
                # The file the verifier refuses at once shows that the run
                # went on; the real release, that it stopped before its rebuild.
                done = RUN.run(REPO, "attest.sh", [junk if line == goes_on else RELEASE,
                                                   "--key", key, "--name", "erin"],
                               new_session=True, SSH_AUTH_SOCK=agent_sock)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stderr.splitlines(), [line], done.stdout + done.stderr)
                self.assertEqual("Checking " in done.stdout, line == goes_on, done.stdout)
                self.assertNotIn("rebuilding", done.progress)

    def test_what_counts_and_the_verdict_it_gives(self):
        genuine = statement()
        commit = re.search(rb"^commit: (\S+)$", genuine, re.M).group(1).decode()
        other = "1" * 40
        disagreeing = statement(**{"unsigned-sha256": "0" * 64, "released-sha256": "0" * 64})
        alice = (commit, "alice", genuine, "alice")
        cases = [
            # (name, [(commit, folder name, statement, key)], path, args, signers,
            #  exit, last line's start, other lines)
            ("a key under two names counts once", [alice, (commit, "alice2", genuine, "alice")],
             RELEASE, ["--need", "2"], "signers", 1,
             "NOT ATTESTED: 1 distinct allowed signer matches this file, 2 needed", []),
            # The same key under another name disagrees with itself.
            ("a key attests this file and, as alice2, another build",
             [alice, (commit, "alice2", disagreeing, "alice")], RELEASE, [], "signers", 1,
             "NOT ATTESTED: 1 allowed signer attests another build of commit", []),
            ("a rebuilder disagrees", [alice, (commit, "bob", disagreeing, "bob")], RELEASE, [],
             "signers", 1, "NOT ATTESTED: 1 allowed signer attests another build of commit",
             ["CONFLICT: it attests another build of this commit (unsigned sha256 %s, this "
              "file's %s)" % ("0" * 64, sha256(RELEASE))]),
            # One key counts once, whatever certificates carry it.
            ("a key under two certificates counts once",
             [(commit, "dave", genuine, "dave-cert"), (commit, "dave2", genuine, "dave2-cert")],
             RELEASE, ["--need", "2"], "ca-signers", 1,
             "NOT ATTESTED: 1 distinct allowed signer matches this file, 2 needed",
             ["Attestations: 1 by allowed signers match this file, 0 conflict"]),
            ("certificates under a trusted CA count",
             [(commit, "dave", genuine, "dave-cert")], RELEASE, [], "ca-signers", 0,
             "ATTESTED: 1 distinct allowed signer attests this file", []),
            # Without a record, the file's commit is the one its statements
            # name; when they name two, it is none of them.
            ("no record, two commits", [alice, (other, "bob", statement(commit=other), "bob")],
             release_copy("no-record", record=False), [], "signers", 1,
             "NOT ATTESTED: attestations name 2 commits for this file, and no build record",
             ["Attestations name 2 commits for this file: %s, %s" % tuple(
                 c[:12] for c in sorted([commit, other]))]),
            # The record is compared with the file; the attestations decide.
            ("a record of another file", [alice], RELEASE,
             ["--buildinfo", edited_record(released_sha256="3" * 64, unsigned_sha256="4" * 64)],
             "signers", 0, "ATTESTED: 1 distinct allowed signer attests this file",
             ["Record:   its released-sha256 is %s; this file's sha256 is %s"
              % ("3" * 64, sha256(RELEASE)),
              "Record:   its unsigned-sha256 is %s; without its signature this file's sha256 "
              "is %s" % ("4" * 64, sha256(RELEASE))]),
            ("a certificate-table entry of (16, 16)", [alice],
             release_copy("table-16-16", table_entry_16_16), [], "signers", 1,
             "NOT ATTESTED: this file is not the one they rebuilt: 1 allowed signer attests",
             ["Record:   its unsigned-sha256 is %s; this file's signature cannot be taken off"
              % sha256(RELEASE)]),
        ]
        for name, placed, path, args, signers, code, verdict, lines in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="counts-", dir=SCRATCH)
                for where, who, text, key in placed:
                    place(folder, where, who, text, key=key)
                done = self.verify(folder, "--attestations-only", *args, path=path,
                                   signers=signers)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                self.assertTrue(reasons.verdict_template(last_line(done.stdout)), done.stdout)
                self.assertEqual(reasons.untemplated(reasons.cli_rows(done.stdout)), [])
                self.assertEqual(done.stderr, "")
                for line in lines:
                    self.assertIn(line, done.stdout)

    def test_a_folder_given_a_level_off_is_read_where_the_attestations_are(self):
        genuine = statement()
        commit = re.search(rb"^commit: (\S+)$", genuine, re.M).group(1).decode()
        top = tempfile.mkdtemp(prefix="levels-", dir=SCRATCH)
        repository = os.path.join(top, "velmor-main")
        place(os.path.join(repository, "attestations"), commit, "alice", genuine)
        # Windows' Extract All puts the repository's folder in one of its own.
        extracted = os.path.join(top, "extracted")
        shutil.copytree(repository, os.path.join(extracted, "velmor-main"))
        # Beside the commit's folder, another that is not read with it.
        place(os.path.join(repository, "attestations"), "1" * 40, "alice", genuine)
        misfiled = "Attestation %s/alice: does not count" % ("1" * 12)
        for name, folder, line, beside in (
                ("the repository", repository,
                 "Attestations: read from the folder attestations inside velmor-main", True),
                ("Extract All's extra level", extracted,
                 "Attestations: read from the folder velmor-main/attestations inside extracted",
                 False),
                ("a commit's folder", os.path.join(repository, "attestations", commit),
                 "Attestations: the folder is commit %s's, read as the attestations folder "
                 "that holds it" % commit[:12], False)):
            with self.subTest(name):
                done = self.verify(folder, "--attestations-only")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("\n%s\n" % line, done.stdout)
                self.assertEqual(misfiled in done.stdout, beside, done.stdout)

    def test_the_entries_read_are_bounded(self):
        # The commit's folder and alice's are 2 entries; with the empty
        # folders beside them, exactly the cap are read, then one more. The
        # check is given a cap of 1,000 rather than the rules file's 100,000
        # that verify.sh's run of it takes, so that the folder stays small.
        most = 1000
        genuine = statement()
        commit = re.search(rb"^commit: (\S+)$", genuine, re.M).group(1).decode()
        folder = tempfile.mkdtemp(prefix="entries-", dir=SCRATCH)
        place(folder, commit, "alice", genuine)
        for i in range(most - 2):
            os.mkdir(os.path.join(folder, "e%d" % i))
        recorded = releases.record(os.path.join(REPO, "dist"))
        for extra, code, verdict in ((False, 0, "ATTESTED: 1 distinct allowed signer attests"),
                                     (True, 1, "NOT ATTESTED: the folder holds over 1,000 "
                                               "entries")):
            with self.subTest(over=extra):
                if extra:
                    os.mkdir(os.path.join(folder, "over"))
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    seen = attestations.check(
                        RELEASE, folder, os.path.join(SCRATCH, "signers"), commit, only=True,
                        recorded=(recorded["released-sha256"][0], recorded["unsigned-sha256"][0]),
                        most_entries=most)
                said = out.getvalue()
                self.assertEqual(seen, code, said)
                self.assertTrue(last_line(said).startswith(verdict), said)
                self.assertTrue(reasons.verdict_template(last_line(said)), said)
                if not extra:
                    self.assertIn("Not attestations: 998 entries do not count", said)
        with open(os.path.join(fx.SOURCE_ROOT, "release", "lib", "common", "rules.json")) as f:
            cap = json.load(f)["limits"]["MAX_ENTRIES"]
        self.assertEqual(inspect.signature(attestations.check).parameters["most_entries"].default,
                         cap)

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

        def changed_after_signing(folder):
            here = place(folder, commit, "alice", genuine)
            with open(os.path.join(here, "statement"), "wb") as f:
                f.write(genuine.replace(b"2026-12-24", b"2026-12-25"))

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
            ("words after the verdict", lambda f: place(f, commit, "alice", statement(
                verdict="UNSIGNED, but the rebuild differed")), "is not a verdict line"),
            ("changed after signing", changed_after_signing,
             "its signature does not verify for alice"),
            # A link is written otherwise by each way of unpacking: the
            # folder is not read, the entry named.
            ("linked folder", link_folder, "Attestations: the entry %s/alice\n" % commit),
            ("linked statement", link_statement,
             "Attestations: the entry %s/alice/statement\n" % commit),
            ("shell name", lambda f: place(f, commit, "$(touch ran)", genuine),
             "its folder's name is not a signer's name"),
            ("dotted name", lambda f: place(f, commit, "..alice", genuine),
             "its folder's name is not a signer's name"),
            # A name that Windows would not write: none checked, the entry
            # named escaped, at both levels.
            ("escape in a commit's folder", lambda f: place(f, "\x1b[2KATTESTED", "alice", genuine),
             "Attestations: the entry \\x1b[2KATTESTED"),
            ("escape in a name's folder", lambda f: place(f, commit, "\x1b[2Kalice\r", genuine),
             "Attestations: the entry %s/\\x1b[2Kalice\\x0d" % commit),
            # The same build signed again, by someone else: not the file
            # that was attested.
            ("signed again", lambda f: place(f, commit, "alice", statement(
                **{"released-sha256": "2" * 64})),
             "does not count: it is for another file of the same build (sha256 %s, this file's "
             "%s)" % ("2" * 64, sha256(RELEASE))),
        ]
        for name, make, why in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="hostile-", dir=SCRATCH)
                make(folder)
                done = self.verify(folder, "--attestations-only")
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue("Attestations: 0 by allowed signers match this file" in
                                done.stdout or "Attestations: none checked: " in done.stdout,
                                done.stdout)
                self.assertTrue(last_line(done.stdout).startswith("NOT ATTESTED: "), done.stdout)
                self.assertTrue(reasons.verdict_template(last_line(done.stdout)), done.stdout)
                self.assertEqual(reasons.untemplated(reasons.cli_rows(done.stdout)), [])
                self.assertIn(why, done.stdout)
                self.assertFalse(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\uffff]",
                                           done.stdout + done.stderr), done.stdout)
                self.assertFalse(os.path.exists(marker))


class NoRebuilderListed(unittest.TestCase):
    def test_the_projects_list_naming_nobody_is_a_state_and_a_users_is_a_mistake(self):
        """The project's own signers file listing nobody yet gives a verdict
        (or, with a rebuild, a line before the rebuild's verdict) that asks
        nothing of the person checking; a file they named themselves that
        lists nobody is refused, naming their file."""
        project = os.path.join(REPO, "release", "allowed_signers")
        kept = read(project)
        self.addCleanup(fx.write, project, kept.decode(), 0o644)
        # Whoever is listed by then, the project's file as it is before its
        # first rebuilder: its comments alone.
        fx.write(project, "".join(l for l in kept.decode().splitlines(True)
                                  if not l.strip() or l.startswith("#")), 0o644)
        copy = fx.write(os.path.join(SCRATCH, "allowed_signers-copy"), read(project).decode(),
                        0o644)
        mine = fx.write(os.path.join(SCRATCH, "my-signers"), "# my rebuilders\n", 0o644)
        folder = tempfile.mkdtemp(prefix="no-rebuilder-", dir=SCRATCH)
        place(folder, re.search(rb"^commit: (\S+)$", statement(), re.M).group(1).decode(),
              "alice", statement())
        state = "the signers file lists no rebuilder yet"
        cases = [
            # (name, options after FILE, exit, last line's start, line before it)
            ("by default", ["--attestations-only"], 1, "NOT ATTESTED: " + state, None),
            ("named", ["--attestations-only", "--signers", project], 1,
             "NOT ATTESTED: " + state, None),
            ("a copy of it", ["--attestations-only", "--signers", copy], 1,
             "NOT ATTESTED: " + state, None),
            ("with a rebuild", [], 0, "UNSIGNED: exactly this source's build",
             "Attestations: not checked: " + state),
        ]
        for name, args, code, verdict, before in cases:
            with self.subTest(name):
                done = RUN.run(REPO, "verify.sh", [RELEASE, "--attestations", folder, *args],
                               XDG_CACHE_HOME=CACHE, timeout=1200)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                lines = done.stdout.splitlines()
                self.assertTrue(last_line(done.stdout).startswith(verdict),
                                done.stdout + done.stderr)
                if before:
                    self.assertEqual(lines[-2:-1], [before], done.stdout)
                self.assertEqual(done.stderr, "")
                # No attestation could count, so none is read; nothing asks
                # the person checking to write a signer in.
                self.assertEqual([l for l in lines if l.startswith("Attestation ")], [])
                self.assertNotIn("write each signer", done.stdout)
        done = RUN.run(REPO, "verify.sh", [RELEASE, "--attestations", folder, "--signers", mine,
                                           "--attestations-only"], XDG_CACHE_HOME=CACHE)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertEqual(done.stderr.splitlines(), [
            "verify: --signers %s: it names no signer: write each signer as a line NAME KEYTYPE "
            "KEY" % mine])


if __name__ == "__main__":
    unittest.main()
