"""The release tools' command lines: -h and --help print a usage naming each
option to stdout and exit 0; an unknown option, an option without its value
or with another option in its place prints the usage to stderr and exits 2;
in both cases before anything runs (the package check included). What goes
wrong after that is one line, never a traceback. No build is needed: the
scripts run from the checkout with the commands they would run stubbed, so
a run that went further would be seen and stopped at once."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import release_fixture as fx
from release_run import last_line

# What a run would start first: the package check (dpkg-query, apt-get),
# git, the signature and SSH tools, a build, a root, Python, a temp folder.
STUBBED = ("dpkg-query", "apt-get", "sudo", "git", "openssl", "osslsigncode", "ssh-keygen",
           "cmake", "make", "mmdebstrap", "debootstrap", "python3", "mktemp", "sha256sum")
# Every option each tool's usage must name.
OPTIONS = {
    "verify.sh": ["--ca PEM", "--tsa-ca PEM", "--buildinfo PATH", "--clean-root", "--mirror URL",
                  "--attestations DIR", "--signers FILE", "--need K", "--attestations-only",
                  "-h, --help"],
    "attest.sh": ["--key SSH_KEY", "--name NAME", "--out DIR", "--ca PEM", "--tsa-ca PEM",
                  "challenge CHALLENGE", "prove CHALLENGE", "check-proof CHALLENGE",
                  "--buildinfo PATH", "-h, --help"],
    "publish.sh": ["--here", "--mirror URL", "--allow-dirty", "-h, --help"],
    "buildinfo.py": ["check", "RECORD"],
    "authenticode.py": ["judge", "FILE", "CA", "TSA_CA", "DIR", "--carried-roots",
                        "first-difference"],
    "attestations.py": ["check", "FILE", "DIR", "SIGNERS", "--commit C", "--need K", "--only",
                        "--recorded-released SHA", "--recorded-unsigned SHA", "signers",
                        "statement", "KEY=VALUE"],
    "keyproof.py": ["challenge", "FILE", "proof", "CHALLENGE", "NAME", "PUB"],
}
SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="cli-test-", dir="/tmp")
    stubs = os.path.join(SCRATCH, "stubs")
    os.makedirs(stubs)
    for name in STUBBED:
        fx.write(os.path.join(stubs, name), '#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n'
                 % (name, os.path.join(SCRATCH, "ran.log")), 0o755)


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def run(tool, args, stubbed=True, path=None):
    """Runs release/TOOL (a Python one from release/lib/, with this
    interpreter); with stubbed, what it starts only leaves a line in
    ran.log; path replaces PATH."""
    tmp = tempfile.mkdtemp(prefix="tmp-", dir=SCRATCH)
    env = dict(os.environ, TMPDIR=tmp, LC_ALL="C")
    if stubbed:
        env["PATH"] = os.path.join(SCRATCH, "stubs") + os.pathsep + env["PATH"]
    if path is not None:
        env["PATH"] = path
    path = os.path.join(fx.SOURCE_ROOT, "release", "lib" if tool.endswith(".py") else "", tool)
    command = [sys.executable, path] if tool.endswith(".py") else [path]
    done = subprocess.run(command + list(args), env=env, cwd=SCRATCH, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    leftovers = os.listdir(tmp)
    if not leftovers:
        os.rmdir(tmp)
    return done, leftovers


class CommandLines(unittest.TestCase):
    def test_help_and_wrong_command_lines_run_nothing(self):
        hostile = "--\x1b[2Kx"
        cases = [
            # (tool, arguments, exit, what the message says; help goes to stdout)
            ("verify.sh", ["--help"], 0, None),
            ("verify.sh", ["F", "--mirror", "M", "-h"], 0, None),
            ("verify.sh", ["F", "--colour"], 2, "verify.sh: unknown option --colour"),
            ("verify.sh", ["F", hostile], 2, "verify.sh: unknown option $'--\\E[2Kx'"),
            ("verify.sh", ["F", "--mirror"], 2, "verify.sh: --mirror needs a value"),
            # The mirror's value is an option: once taken as the mirror, and
            # the run judged no file and still exited 0.
            ("verify.sh", ["F", "--mirror", "--attestations-only", "--attestations", "D",
                           "--signers", "S"], 2,
             "verify.sh: --mirror needs a value, not the option --attestations-only"),
            ("verify.sh", ["F", "--mirror", "--attestations-only"], 2,
             "verify.sh: --mirror needs a value, not the option --attestations-only"),
            ("verify.sh", ["F", "--attestations", "D", "--signers", "--attestations-only"], 2,
             "verify.sh: --signers needs a value, not the option --attestations-only"),
            ("verify.sh", ["F", "--attestations", "D", "--signers", "S", "--need", "0"], 2,
             "verify.sh: --need takes a number"),
            ("verify.sh", ["F", "--attestations-only"], 2,
             "verify.sh: --attestations-only needs --attestations DIR"),
            ("verify.sh", ["F", "--signers", "S"], 2,
             "verify.sh: --signers goes with --attestations DIR"),
            ("verify.sh", ["F", "G"], 2, "verify.sh: one FILE only (F, then G)"),
            ("verify.sh", [], 2, "verify.sh: no FILE given"),
            ("attest.sh", ["-h"], 0, None),
            ("attest.sh", ["F", "--key", "--name", "alice"], 2,
             "attest.sh: --key needs a value, not the option --name"),
            ("attest.sh", ["F", "--key", "K", "--name"], 2, "attest.sh: --name needs a value"),
            ("attest.sh", ["F", "--key", "K", "--name", "../x"], 2, "attest.sh: --name: letters"),
            ("attest.sh", ["F", "--key", "K"], 2, "attest.sh: no --name NAME given"),
            ("attest.sh", ["prove", "C"], 2, "attest.sh: prove: no --key SSH_KEY given"),
            ("attest.sh", ["check-proof", "C", "--name", "--pub", "P"], 2,
             "attest.sh: --name needs a value, not the option --pub"),
            ("attest.sh", ["challenge", "C", "--key", "K"], 2,
             "attest.sh: challenge: unknown option --key"),
            ("attest.sh", ["F", "--key", "K", "--name", "a", "--force"], 2,
             "attest.sh: unknown option --force"),
            ("publish.sh", ["--help"], 0, None),
            ("publish.sh", ["--here", "-h"], 0, None),
            ("publish.sh", ["--mirror", "--here"], 2,
             "publish.sh: --mirror needs a value, not the option --here"),
            ("publish.sh", ["--mirror"], 2, "publish.sh: --mirror needs a value"),
            ("publish.sh", ["--sign"], 2, "publish.sh: unknown option --sign"),
            ("publish.sh", ["dist"], 2, "publish.sh: it takes options only, not dist"),
            ("buildinfo.py", ["--help"], 0, None),
            ("buildinfo.py", ["check", "-h"], 0, None),
            ("buildinfo.py", [], 2, "the following arguments are required: COMMAND"),
            ("buildinfo.py", ["check"], 2, "the following arguments are required: RECORD"),
            ("buildinfo.py", ["check", "R", "--strict"], 2, "unrecognized arguments: --strict"),
            ("authenticode.py", ["--help"], 0, None),
            ("authenticode.py", ["judge", "-h"], 0, None),
            ("authenticode.py", ["judge", "F", "C"], 2,
             "the following arguments are required: TSA_CA, DIR"),
            ("authenticode.py", ["judge", "F", "C", "T", "D", "--carried"], 2,
             "unrecognized arguments: --carried"),
            ("authenticode.py", ["first-difference", "A"], 2,
             "the following arguments are required: B"),
            ("attestations.py", ["-h"], 0, None),
            ("attestations.py", ["check", "--help"], 0, None),
            ("attestations.py", ["check", "F", "D", "S", "--need", "--only"], 2,
             "argument --need: expected one argument"),
            ("attestations.py", ["check", "F", "D", "S", "--need", "0"], 2,
             "argument --need: not a number from 1 to 9999: '0'"),
            ("attestations.py", ["check", "F", "D", "S", "--commit", "HEAD"], 2,
             "argument --commit: not a full commit id: 'HEAD'"),
            ("attestations.py", ["check", "F", "D", "S", "--recorded-released", "--only"], 2,
             "argument --recorded-released: expected one argument"),
            ("attestations.py", ["check", "F", "D"], 2,
             "the following arguments are required: SIGNERS"),
            ("attestations.py", ["check", "F", "D", "S", "--on"], 2,
             "unrecognized arguments: --on"),
            ("attestations.py", ["verify"], 2, "invalid choice: 'verify'"),
            ("keyproof.py", ["--help"], 0, None),
            ("keyproof.py", ["proof", "-h"], 0, None),
            ("keyproof.py", ["proof", "C"], 2, "the following arguments are required: NAME, PUB"),
            ("keyproof.py", ["challenge", "F", "--force"], 2, "unrecognized arguments: --force"),
        ]
        for tool, args, code, message in cases:
            with self.subTest(tool=tool, args=args):
                log = os.path.join(SCRATCH, "ran.log")
                if os.path.exists(log):
                    os.remove(log)
                done, leftovers = run(tool, args)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(log), "it ran: " + (
                    read_text(log) if os.path.exists(log) else ""))
                self.assertEqual(leftovers, [])
                self.assertNotIn("Traceback", done.stderr)
                usage, other = (done.stdout, done.stderr) if code == 0 else \
                    (done.stderr, done.stdout)
                self.assertEqual(other, "")
                self.assertIn("usage: ", usage)
                self.assertLessEqual(len(usage.splitlines()), 30, usage)
                if code == 0:
                    self.assertTrue(usage.startswith("usage: "), usage)
                    if len(args) == 2 and tool.endswith(".py"):  # one command's usage
                        self.assertIn("usage: %s %s" % (tool, args[0]), usage)
                    else:
                        for option in OPTIONS[tool]:
                            self.assertIn(option, usage)
                else:
                    self.assertIn(message, usage)
                    self.assertFalse(any(ord(c) < 0x20 and c != "\n" for c in usage), usage)


def read_text(path):
    with open(path) as f:
        return f.read()


class Refusals(unittest.TestCase):
    """Inputs that are wrong past the command line: one line that names the
    next step, never a traceback, and nothing judged."""

    def test_a_public_key_file_as_signers_is_refused_as_such(self):
        key = os.path.join(SCRATCH, "carol")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "carol@example.org",
                        "-f", key], check=True, stdin=subprocess.DEVNULL)
        with open(key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        program = fx.write(os.path.join(SCRATCH, "Velmor.exe"), "MZ", 0o644)
        folder = os.path.join(SCRATCH, "attestations")
        os.makedirs(folder, exist_ok=True)
        for extra in (["--attestations-only"], []):
            with self.subTest(extra=extra):
                done, leftovers = run("verify.sh", [program, "--attestations", folder,
                                                    "--signers", key + ".pub", *extra],
                                      stubbed=False)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")  # nothing was judged
                self.assertEqual(leftovers, [])
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("is an OpenSSH public key (.pub), not an allowed_signers file",
                              done.stderr)
                self.assertIn("write each signer as a line NAME KEYTYPE KEY, here NAME %s %s"
                              % (kind, blob), done.stderr)

    def test_without_signers_the_repositorys_allowed_signers_are_used(self):
        """The project keeps them in release/allowed_signers, which names no
        key yet: that is what the refusal says, and how to write one."""
        program = fx.write(os.path.join(SCRATCH, "Velmor.exe"), "MZ", 0o644)
        folder = os.path.join(SCRATCH, "attestations")
        os.makedirs(folder, exist_ok=True)
        done, leftovers = run("verify.sh", [program, "--attestations", folder,
                                            "--attestations-only"], stubbed=False)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual((done.stdout, leftovers), ("", []))
        self.assertIn("verify: --signers %s: it names no signer: write each signer as a line "
                      "NAME KEYTYPE KEY" % os.path.join(fx.SOURCE_ROOT, "release",
                                                       "allowed_signers"), done.stderr)

    def test_what_cannot_be_read_is_one_line(self):
        signers = fx.write(os.path.join(SCRATCH, "signers"),
                           "# none yet\nalice ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA\n", 0o644)
        empty = fx.write(os.path.join(SCRATCH, "no-signers"), "# none yet\n\n", 0o644)
        program = fx.write(os.path.join(SCRATCH, "program"), "MZ", 0o644)
        missing = os.path.join(SCRATCH, "missing")
        # An attestation whose check needs ssh-keygen, on a machine without it.
        key = os.path.join(SCRATCH, "erin")
        commit = "1" * 40
        signed = os.path.join(SCRATCH, "signed", commit, "erin")
        os.makedirs(signed)
        fx.write(os.path.join(signed, "statement"), "".join(
            "%s: %s\n" % pair for pair in (
                ("commit", commit), ("unsigned-sha256", "2" * 64), ("released-sha256", "2" * 64),
                ("verdict", "UNSIGNED"), ("rebuilt", "here"), ("system", "Debian"),
                ("date", "2026-12-24T10:00:00Z"))), 0o644)
        for command in (["-t", "ed25519", "-N", "", "-f", key],
                        ["-Y", "sign", "-f", key, "-n", "velmor-release",
                         os.path.join(signed, "statement")]):
            subprocess.run(["ssh-keygen", "-q", *command], check=True, stdin=subprocess.DEVNULL)
        no_tools = os.path.join(SCRATCH, "no-tools")
        os.makedirs(no_tools, exist_ok=True)
        cases = [
            # (tool, arguments, exit, the one line, on stdout or not, PATH)
            ("attestations.py", ["check", "--only", program, missing, signers], 1,
             "NOT ATTESTED: the attestations folder cannot be read", True),
            ("attestations.py", ["check", missing, SCRATCH, signers], 1,
             "attestations.py: No such file or directory: '%s'" % missing, False),
            ("attestations.py", ["check", program, SCRATCH, empty], 1,
             "attestations.py: the signers file '%s': it names no signer: write each signer "
             "as a line NAME KEYTYPE KEY" % empty, False),
            ("attestations.py", ["signers", missing], 1,
             "attestations.py: No such file or directory: '%s'" % missing, False),
            ("attestations.py", ["statement", "commit=HEAD"], 1,
             "attestations.py: not a statement: no unsigned-sha256 field", False),
            ("attestations.py", ["statement", "commit"], 1,
             "attestations.py: not a statement: commit is not KEY=VALUE", False),
            ("buildinfo.py", ["check", SCRATCH], 2,
             "CANNOT VERIFY HERE: the build record '%s' cannot be read (Is a directory)"
             % SCRATCH, True),
            ("attestations.py", ["check", "--only", program, os.path.dirname(os.path.dirname(
                signed)), signers], 2, "attestations.py: ssh-keygen is not installed here: "
             "install OpenSSH's client (scripts/deps.sh attest)", False, no_tools),
        ]
        for tool, args, code, line, on_stdout, *path in cases:
            with self.subTest(tool=tool, args=args):
                done, _ = run(tool, args, stubbed=False, path=(path or [None])[0])
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                said = done.stdout if on_stdout else done.stderr
                self.assertEqual(said.splitlines()[-1], line)
                self.assertNotIn("Traceback", done.stdout + done.stderr)
                if not on_stdout:
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        # verify.sh still ends that run with one verdict, of its own exit code.
        without = os.path.join(SCRATCH, "without-ssh-keygen")
        os.makedirs(without)
        for folder in ("/usr/bin", "/bin", os.path.dirname(sys.executable)):
            for name in os.listdir(folder):
                if name != "ssh-keygen" and not os.path.lexists(os.path.join(without, name)):
                    os.symlink(os.path.join(folder, name), os.path.join(without, name))
        done, leftovers = run("verify.sh", [program, "--attestations", os.path.dirname(
            os.path.dirname(signed)), "--signers", signers, "--attestations-only"],
            stubbed=False, path=without)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertEqual(leftovers, [])
        self.assertEqual(last_line(done.stdout),
                         "CANNOT VERIFY HERE: the attestations could not be checked (see above)")
        self.assertEqual(len(re.findall(r"^(CANNOT VERIFY HERE|NOT ATTESTED|ATTESTED): ",
                                        done.stdout, re.M)), 1, done.stdout)
        self.assertIn("ssh-keygen is not installed here", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
