"""The release tools' command lines: -h and --help print a usage naming each
option to stdout and exit 0; an unknown option, an option without its value
or with another option in its place prints the usage to stderr and exits 2;
in both cases before anything runs (the package check included). What goes
wrong after that is one line, never a traceback. No build is needed: the
scripts run from the checkout with the commands they would run stubbed, so
a run that went further would be seen and stopped at once."""

import hashlib
from shlex import quote as shlex_quote
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import release_fixture as fx
from release_fixture import last_line, read_text
from release_fixture.vectors import record_vectors

from lib.attest import attestations
from lib.common import text

# What a run would start first: the package check (dpkg-query, apt-get),
# git, the signature and SSH tools, a build, a root, Python, a temp folder.
STUBBED = ("dpkg-query", "apt-get", "sudo", "git", "openssl", "osslsigncode", "ssh-keygen",
           "cmake", "make", "mmdebstrap", "debootstrap", "python3", "mktemp", "sha256sum")
# Every option each tool's usage must name.
OPTIONS = {
    "verify.sh": ["--ca PEM", "--tsa-ca PEM", "--buildinfo PATH", "--clean-root", "--mirror URL",
                  "--attestations DIR", "--signers FILE", "--need K", "--attestations-only",
                  "--result FILE", "--sums SUMS",
                  "-h, --help"],
    "attest.sh": ["--key SSH_KEY", "--name NAME", "--out DIR", "--ca PEM", "--tsa-ca PEM",
                  "challenge CHALLENGE", "prove CHALLENGE", "check-proof CHALLENGE",
                  "--buildinfo PATH", "--replace", "-h, --help"],
    "publish.sh": ["--here", "--mirror URL", "--allow-dirty", "-h, --help"],
    "buildinfo.py": ["check", "RECORD"],
    "authenticode.py": ["judge", "FILE", "CA", "TSA_CA", "DIR", "--carried-roots",
                        "first-difference"],
    "attestations.py": ["check", "FILE", "DIR", "SIGNERS", "--commit C", "--need K", "--only",
                        "--recorded-released SHA", "--recorded-unsigned SHA", "signers",
                        "statement", "KEY=VALUE"],
    "keyproof.py": ["challenge", "FILE", "proof", "CHALLENGE", "NAME", "PUB"],
    "build_page.py": ["--check", "-h, --help"],
    "downloads.py": ["sums", "SUMS", "FILE", "mixup", "KIND", "PATH"],
    "publisher.py": ["compare", "FILE", "--publisher PATH", "show"],
}
SCRATCH = None


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="cli-test-", dir="/tmp")
    stubs = os.path.join(SCRATCH, "stubs")
    os.makedirs(stubs)
    for name in STUBBED:
        # Python only printing outside text for a message (common/text.py)
        # is no run.
        passed = ('case "$*" in "-P -m lib.common.text "*) exec "%s" "$@" ;; esac\n'
                  % sys.executable if name == "python3" else "")
        fx.write(os.path.join(stubs, name), '#!/bin/sh\n%secho "%s $*" >>"%s"\nexit 97\n'
                 % (passed, name, os.path.join(SCRATCH, "ran.log")), 0o755)


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def in_room(tool):
    """A Python tool's path below release/lib/: ROOM/TOOL.py."""
    lib = os.path.join(fx.SOURCE_ROOT, "release", "lib")
    return next(room + "/" + tool for room in sorted(os.listdir(lib))
                if os.path.isfile(os.path.join(lib, room, tool)))


def run(tool, args, stubbed=True, path=None, timeout=120):
    """Runs release/TOOL (a Python one from release/lib/, with this
    interpreter); with stubbed, what it starts only leaves a line in
    ran.log; path replaces PATH."""
    tmp = tempfile.mkdtemp(prefix="tmp-", dir=SCRATCH)
    env = dict(os.environ, TMPDIR=tmp, LC_ALL="C")
    if stubbed:
        env["PATH"] = os.path.join(SCRATCH, "stubs") + os.pathsep + env["PATH"]
    if path is not None:
        env["PATH"] = path
    command = (fx.lib_tool(in_room(tool)) if tool.endswith(".py") else
               [os.path.join(fx.SOURCE_ROOT, "release", tool)])
    done = subprocess.run(command + list(args), env=env, cwd=SCRATCH, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    leftovers = os.listdir(tmp)
    if not leftovers:
        os.rmdir(tmp)
    return done, leftovers


def path_without(name, *tools):
    """A PATH of this machine's commands but tools: links in SCRATCH/name."""
    without = os.path.join(SCRATCH, name)
    os.makedirs(without)
    for folder in ("/usr/bin", "/bin", os.path.dirname(sys.executable)):
        for entry in os.listdir(folder):
            if entry not in tools and not os.path.lexists(os.path.join(without, entry)):
                os.symlink(os.path.join(folder, entry), os.path.join(without, entry))
    return without


class CommandLines(unittest.TestCase):
    def test_help_and_wrong_command_lines_run_nothing(self):
        hostile = "--\x1b[2Kx"
        cases = [
            # (tool, arguments, exit, what the message says; help goes to stdout)
            ("verify.sh", ["--help"], 0, None),
            ("verify.sh", ["F", "--mirror", "M", "-h"], 0, None),
            ("verify.sh", ["F", "--colour"], 2, "verify.sh: unknown option --colour"),
            ("verify.sh", ["F", hostile], 2, "verify.sh: unknown option --\\x1b[2Kx"),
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
            # --need's range, the rules file's, at its edges: the shell and
            # attestations.py read it alike (9999 passes on to FILE).
            *[("verify.sh", ["F", "--attestations", "D", "--signers", "S", "--need", need], 2,
               "verify.sh: --need takes a number from 1 to 9999")
              for need in ("0", "10000", "01", "1e3", "")],
            ("verify.sh", ["F", "--attestations", "D", "--signers", "S", "--need", "9999"], 2,
             "verify.sh: FILE: no such file"),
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
             "attest.sh: check-proof: --name needs a value, not the option --pub"),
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
            *[("attestations.py", ["check", "F", "D", "S", "--need", need], 2,
               "argument --need: not a number from 1 to 9999: '%s'" % need)
              for need in ("0", "10000", "01", "1e3", "")],
            ("attestations.py", ["check", "F", "D", "S", "--need", "9999"], 2,
             "argument FILE: no such file"),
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
            ("verify.sh", ["F", "--sums"], 2, "verify.sh: --sums needs a value"),
            ("attest.sh", ["F", "--key", "K", "--name", "a", "--replace", "--out"], 2,
             "attest.sh: --out needs a value"),
            ("downloads.py", ["--help"], 0, None),
            ("downloads.py", ["sums", "S"], 2, "the following arguments are required: FILE"),
            ("downloads.py", ["mixup", "record", "P"], 2, "invalid choice: 'record'"),
            ("publisher.py", ["-h"], 0, None),
            ("publisher.py", ["compare"], 2, "the following arguments are required: FILE"),
            ("build_page.py", ["-h"], 0, None),
            ("build_page.py", ["--check", "--force"], 2, "unrecognized arguments: --force"),
            ("build_page.py", ["page.html"], 2, "unrecognized arguments: page.html"),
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


class BuildPage(unittest.TestCase):
    """release/check.html is what its build step writes, and the manual's
    line holds its sha256; in a copy of release/, each input changed is
    seen by --check and written by the build step."""

    def copy(self):
        where = tempfile.mkdtemp(prefix="page-", dir=SCRATCH)
        shutil.copytree(os.path.join(fx.SOURCE_ROOT, "release"), os.path.join(where, "release"),
                        ignore=shutil.ignore_patterns("*.png", "__pycache__"))
        return os.path.join(where, "release")

    def build(self, release, *args):
        return subprocess.run([sys.executable, "-m", "release.lib.page.build_page", *args],
                              cwd=os.path.dirname(release), capture_output=True, text=True,
                              timeout=60)

    def test_the_committed_page_and_its_hash_line_are_what_the_build_step_writes(self):
        done, _ = run("build_page.py", ["--check"])
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_change_is_seen_by_check_and_mended_by_the_build(self):
        def signer(release):
            with open(os.path.join(release, "allowed_signers"), "a") as f:
                f.write("carol ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMarker\n")

        def page(release):
            path = os.path.join(release, "check.html")
            fx.write(path, read_text(path).replace("<title>", "<title>X", 1))

        def manual(release):
            path = os.path.join(release, "README.md")
            fx.write(path, re.sub(r"(The page's sha256 [^`]*`)[0-9a-f]{64}", r"\g<1>" + "0" * 64,
                                  read_text(path)))

        def rules(release):
            path = os.path.join(release, "lib", "common", "rules.json")
            fx.write(path, read_text(path).replace('"MAX_STATEMENT": 4096', '"MAX_STATEMENT": 4097'))

        cases = [
            # (change, the files --check names)
            (signer, "release/check.html and release/README.md are"),
            (rules, "release/check.html and release/README.md are"),
            (page, "release/check.html is"),
            (manual, "release/README.md is"),
        ]
        for change, named in cases:
            with self.subTest(change=change.__name__):
                release = self.copy()
                change(release)
                done = self.build(release, "--check")
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stderr, "build_page.py: %s not what the build step writes: "
                                 "run python3 -m release.lib.page.build_page and commit the result\n" % named)
                done = self.build(release)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.build(release, "--check").returncode, 0)
                built = read_text(os.path.join(release, "check.html"))
                digest = hashlib.sha256(built.encode()).hexdigest()
                self.assertIn("`%s`" % digest, read_text(os.path.join(release, "README.md")))
                if change is signer:
                    self.assertIn("carol ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMarker\n</script>",
                                  built)
                if change is page:
                    self.assertNotIn("<title>X", built)

    def test_what_cannot_be_built_is_one_line_and_writes_nothing(self):
        def closing(release):
            with open(os.path.join(release, "allowed_signers"), "a") as f:
                f.write("# </SCRIPT><script>alert(1)</script>\n")

        def too_big(release):
            with open(os.path.join(release, "allowed_signers"), "a") as f:
                f.write(("# " + "x" * 76 + "\n") * 600)

        def no_line(release):
            path = os.path.join(release, "README.md")
            fx.write(path, read_text(path).replace("The page's sha256 ", "Its sha256 "))

        cases = [
            (closing, "release/allowed_signers holds \"</script\" or \"<!--\""),
            (too_big, "over its cap of 128 KiB"),
            (no_line, "release/README.md has no one line"),
        ]
        for change, message in cases:
            with self.subTest(change=change.__name__):
                release = self.copy()
                before = read_text(os.path.join(release, "check.html"))
                change(release)
                for args in ((), ("--check",)):
                    done = self.build(release, *args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertEqual(read_text(os.path.join(release, "check.html")), before)


class OptionFiles(unittest.TestCase):
    """What an option names is checked before anything reads it or runs: a
    FIFO nobody writes or a device would hang a reader, and a file over its
    cap is no file of its kind. Each is a usage error at once (exit 2), one
    line naming the option and the reason; links are followed."""

    def test_a_file_not_of_its_kind_is_a_usage_error_at_once(self):
        folder = tempfile.mkdtemp(prefix="options-", dir=SCRATCH)

        def at(name):
            return os.path.join(folder, name)

        program = fx.write(at("Velmor.exe"), "MZ", 0o644)
        ca = fx.write(at("roots.pem"), "-----BEGIN CERTIFICATE-----\n", 0o644)
        os.mkfifo(at("fifo"))
        os.mkdir(at("attestations"))
        for name, size in (("ca-over", 4 * 1024 * 1024 + 1), ("signers-over", 1024 * 1024 + 1),
                           ("record-over", 64 * 1024 + 1),
                           ("program-over", 512 * 1024 * 1024 + 1)):
            with open(at(name), "wb") as f:
                f.truncate(size)  # sparse: nothing is written
        os.symlink(program, at("program-link"))
        os.symlink(at("fifo"), at("fifo-link"))
        os.symlink(at("gone"), at("dangling"))
        verify = [program, "--attestations", at("attestations")]
        fifo, zero, missing = at("fifo"), "/dev/zero", at("missing")
        cases = [
            # (tool, arguments, the line naming the option and why)
            ("verify.sh", [fifo], "FILE: a FIFO, not a regular file"),
            ("verify.sh", [zero], "FILE: a device, not a regular file"),
            ("verify.sh", [folder], "FILE: a folder, not a regular file"),
            ("verify.sh", [missing], "FILE: no such file"),
            ("verify.sh", [at("dangling")], "FILE: no such file"),
            ("verify.sh", [at("program-over")],
             "FILE: it is 536870913 bytes, over its cap of 512 MiB"),
            # The link to the program passes; the one to a FIFO is a FIFO.
            ("verify.sh", [at("program-link"), "--ca", at("fifo-link")],
             "--ca: a FIFO, not a regular file"),
            ("verify.sh", [program, "--ca", zero], "--ca: a device, not a regular file"),
            ("verify.sh", [program, "--ca", at("ca-over")],
             "--ca: it is 4194305 bytes, over its cap of 4 MiB"),
            ("verify.sh", [program, "--ca", ca, "--tsa-ca", fifo],
             "--tsa-ca: a FIFO, not a regular file"),
            ("verify.sh", [program, "--tsa-ca", folder], "--tsa-ca: a folder, not a regular file"),
            ("verify.sh", [program, "--buildinfo", fifo], "--buildinfo: a FIFO, not a regular file"),
            ("verify.sh", [program, "--buildinfo", at("record-over")],
             "--buildinfo: it is 65537 bytes, over its cap of 64 KiB"),
            ("verify.sh", [program, "--buildinfo", missing], "--buildinfo: no such file"),
            ("verify.sh", verify + ["--signers", zero], "--signers: a device, not a regular file"),
            ("verify.sh", verify + ["--signers", at("signers-over")],
             "--signers: it is 1048577 bytes, over its cap of 1 MiB"),
            ("verify.sh", [program, "--attestations", program, "--attestations-only"],
             "--attestations: a file, not a folder"),
            ("verify.sh", [program, "--attestations", missing], "--attestations: no such folder"),
            ("verify.sh", [program, "--attestations", fifo], "--attestations: a FIFO, not a folder"),
            ("authenticode.py", ["judge", program, zero, ca, folder],
             "argument CA: a device, not a regular file"),
            ("authenticode.py", ["judge", at("program-link"), ca, fifo, folder],
             "argument TSA_CA: a FIFO, not a regular file"),
            ("authenticode.py", ["judge", folder, ca, ca, folder],
             "argument FILE: a folder, not a regular file"),
            ("authenticode.py", ["judge", missing, ca, ca, folder], "argument FILE: no such file"),
            ("authenticode.py", ["judge", program, at("ca-over"), ca, folder],
             "argument CA: it is 4194305 bytes, over its cap of 4 MiB"),
            ("attestations.py", ["check", program, missing, ca], "argument DIR: no such folder"),
            ("attestations.py", ["check", "--only", program, zero, ca],
             "argument DIR: a device, not a folder"),
            ("attestations.py", ["check", missing, folder, ca], "argument FILE: no such file"),
            ("attestations.py", ["check", program, folder, fifo],
             "argument SIGNERS: a FIFO, not a regular file"),
            ("attestations.py", ["signers", zero], "argument SIGNERS: a device, not a regular file"),
            ("attestations.py", ["signers", missing], "argument SIGNERS: no such file"),
            ("attestations.py", ["signers", at("signers-over")],
             "argument SIGNERS: it is 1048577 bytes, over its cap of 1 MiB"),
            # attest.sh hands these to verify.sh, and refuses them as it would.
            ("attest.sh", [fifo, "--key", ca, "--name", "alice"],
             "FILE: a FIFO, not a regular file"),
            ("attest.sh", [program, "--key", ca, "--name", "alice", "--ca", ca, "--tsa-ca", zero],
             "--tsa-ca: a device, not a regular file"),
            ("attest.sh", [program, "--key", ca, "--name", "alice", "--buildinfo", folder],
             "--buildinfo: a folder, not a regular file"),
        ]
        for tool, args, line in cases:
            with self.subTest(tool=tool, args=args):
                log = os.path.join(SCRATCH, "ran.log")
                if os.path.exists(log):
                    os.remove(log)
                started = time.monotonic()
                done, leftovers = run(tool, args, timeout=10)
                seconds = time.monotonic() - started
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertLess(seconds, 1.0)
                self.assertEqual((done.stdout, leftovers), ("", []))
                self.assertFalse(os.path.exists(log), "it ran: " + (
                    read_text(log) if os.path.exists(log) else ""))
                said = [l for l in done.stderr.splitlines() if l.endswith(": " + line)]
                self.assertEqual(len(said), 1, done.stderr)
                self.assertTrue(said[0].startswith(tool), said)
                self.assertIn("usage: ", done.stderr)
                self.assertNotIn("Traceback", done.stderr)


class Shown(unittest.TestCase):
    def test_outside_text_is_shown_as_the_vectors_say(self):
        """common/text.py's shown() against the vectors the check page's is
        held to; the shell scripts hand such text to it."""
        with open(os.path.join(fx.SOURCE_ROOT, "tests", "release", "vectors", "shown.json")) as f:
            cases = json.load(f)["cases"]
        for case in cases:
            with self.subTest(case["case"]):
                self.assertEqual(text.shown(case["text"]), case["shown"])
                if "\n" in case["text"] or not case["text"]:
                    continue  # not one word of a command line
                done, _ = run("verify.sh", ["F", "--" + case["text"]])
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("verify.sh: unknown option --%s\n" % case["shown"], done.stderr)
        # Bytes that are not UTF-8, from a command line or a path, by byte.
        done, _ = run("verify.sh", ["F", os.fsdecode(b"--a\xffb\xc3")])
        self.assertIn("verify.sh: unknown option --a\\xffb\\xc3\n", done.stderr)


class Records(unittest.TestCase):
    def test_records_are_judged_as_the_vectors_say(self):
        """buildinfo.py on the record vectors the check page is held to: the
        verdict line holds only the reason, the record's text is reported
        above it."""
        folder = tempfile.mkdtemp(prefix="records-", dir=SCRATCH)
        for name, raw, expected in record_vectors():
            with self.subTest(name):
                path = os.path.join(folder, "BUILDINFO")
                with open(path, "wb") as f:
                    f.write(raw)
                done, _ = run("buildinfo.py", ["check", path], stubbed=False)
                self.assertEqual((done.returncode, done.stdout.splitlines()),
                                 (1 if expected else 0, expected), done.stderr)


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
        """The project keeps them in release/allowed_signers; while it names
        no key, that is the verdict, and nobody is asked to edit it."""
        program = fx.write(os.path.join(SCRATCH, "Velmor.exe"), "MZ", 0o644)
        folder = os.path.join(SCRATCH, "attestations")
        os.makedirs(folder, exist_ok=True)
        done, leftovers = run("verify.sh", [program, "--attestations", folder,
                                            "--attestations-only"], stubbed=False)
        # Once a rebuilder is listed, a folder without attestations is read.
        listed = attestations.signers_problem(os.path.join(
            fx.SOURCE_ROOT, "release", "allowed_signers")) is None
        self.assertEqual((done.returncode, done.stderr, leftovers), (1, "", []), done.stdout)
        self.assertEqual(last_line(done.stdout), "NOT ATTESTED: " + (
            "no attestation by an allowed signer names this file's commit" if listed else
            "the signers file lists no rebuilder yet"))

    def test_what_cannot_be_read_is_one_line(self):
        signers = fx.write(os.path.join(SCRATCH, "signers"),
                           "# none yet\nalice ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA\n", 0o644)
        empty = fx.write(os.path.join(SCRATCH, "no-signers"), "# none yet\n\n", 0o644)
        program = fx.write(os.path.join(SCRATCH, "program"), "MZ", 0o644)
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
            # (tool, arguments, exit, the one line, on stdout (True), or on stderr
            # with nothing (False) or that verdict on stdout, PATH)
            ("attestations.py", ["check", program, SCRATCH, empty], 1,
             "attestations.py: the signers file '%s': it names no signer: write each signer "
             "as a line NAME KEYTYPE KEY" % empty, False),
            ("attestations.py", ["statement", "commit=HEAD"], 1,
             "attestations.py: not a statement: no unsigned-sha256 field", False),
            ("attestations.py", ["statement", "commit"], 1,
             "attestations.py: not a statement: commit is not KEY=VALUE", False),
            ("buildinfo.py", ["check", SCRATCH], 2,
             "CANNOT VERIFY HERE: the build record '%s' cannot be read (Is a directory)"
             % SCRATCH, True),
            ("attestations.py", ["check", "--only", program, os.path.dirname(os.path.dirname(
                signed)), signers], 2, "attestations.py: ssh-keygen is not installed here: "
             "install OpenSSH's client (scripts/deps.sh attest)",
             "CANNOT VERIFY HERE: the attestations could not be checked (see above)\n", no_tools),
        ]
        for tool, args, code, line, on_stdout, *path in cases:
            with self.subTest(tool=tool, args=args):
                done, _ = run(tool, args, stubbed=False, path=(path or [None])[0])
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                said = done.stdout if on_stdout is True else done.stderr
                self.assertEqual(said.splitlines()[-1], line)
                self.assertNotIn("Traceback", done.stdout + done.stderr)
                if on_stdout is not True:
                    self.assertEqual(done.stdout, on_stdout or "")
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        # verify.sh still ends that run with one verdict, of its own exit code.
        without = path_without("without-ssh-keygen", "ssh-keygen")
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



class Deps(unittest.TestCase):
    def test_a_missing_package_ends_the_run_with_the_verdict_python_says(self):
        """What scripts/deps.sh --check finds missing ends verify.sh and
        attest.sh with CANNOT VERIFY HERE (decide.py's) and exit 2; without
        Python no step can say a verdict, and one line on stderr names what
        to install, still exit 2."""
        top = os.path.join(SCRATCH, "missing-packages")
        shutil.copytree(os.path.join(fx.SOURCE_ROOT, "release"), os.path.join(top, "release"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.makedirs(os.path.join(top, "scripts"))
        fx.write(os.path.join(top, "scripts", "deps.sh"), '#!/bin/sh\necho "python3 git"\nexit 1\n',
                 0o755)
        program = fx.write(os.path.join(top, "Velmor.exe"), "MZ", 0o644)
        no_python = path_without("without-python3", "python3")
        attest = [program, "--key", program, "--name", "alice"]
        cases = [
            # (tool, arguments, PATH, stdout, stderr)
            ("verify.sh", [program], None,
             "CANNOT VERIFY HERE: missing python3 git: run scripts/deps.sh verify\n", ""),
            ("attest.sh", attest, None,
             "CANNOT VERIFY HERE: missing python3 git: run scripts/deps.sh verify attest\n", ""),
            ("verify.sh", [program], no_python, "",
             "verify.sh: missing python3 git: run scripts/deps.sh verify\n"),
            ("attest.sh", attest, no_python, "",
             "attest.sh: missing python3 git: run scripts/deps.sh verify attest\n"),
        ]
        for tool, args, path, stdout, stderr in cases:
            with self.subTest(tool=tool, python=path is None):
                done = subprocess.run([os.path.join(top, "release", tool), *args],
                                      env=dict(os.environ, PATH=path or os.environ["PATH"]),
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, stdout, stderr))

    def test_check_says_when_nothing_is_missing(self):
        # The tests themselves need attest's packages, so none is missing here.
        done = subprocess.run([os.path.join(fx.SOURCE_ROOT, "scripts", "deps.sh"), "--check",
                               "attest"], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "nothing missing for attest\n", ""))


class Progress(unittest.TestCase):
    def test_a_silent_test_run_gets_a_line_naming_what_runs(self):
        """scripts/test.sh's ctest output, passed through whole, with a line
        whenever it is silent for the interval (10 s there, 0.3 s here)."""
        feed = ("import sys, time\n"
                "for line, pause in ((' Start 1: slow', 1.0), (' Start 2: quick', 0.7),"
                " ('1/2 Test  #2: quick ...   Passed', 0.7), ('2/2 Test  #1: slow ...   Passed', 0)):\n"
                "    print(line, flush=True); time.sleep(pause)\n")
        done = subprocess.run("%s -c %s | %s --every 0.3" % (
            sys.executable, shlex_quote(feed), os.path.join(fx.SOURCE_ROOT, "scripts", "progress.py")),
            shell=True, capture_output=True, text=True, timeout=30)
        lines = done.stdout.splitlines()
        self.assertEqual([l for l in lines if not l.startswith("... ")],
                         [" Start 1: slow", " Start 2: quick", "1/2 Test  #2: quick ...   Passed",
                          "2/2 Test  #1: slow ...   Passed"], done.stdout + done.stderr)
        ticks = [l for l in lines if l.startswith("... ")]
        # About 2.4 s of silence in all: a line each 0.3 s, naming what still runs.
        self.assertGreaterEqual(len(ticks), 6, done.stdout)
        self.assertIn("running slow (", ticks[-1])
        self.assertNotIn("quick", ticks[-1])
        self.assertTrue(any(re.search(r"running slow \(1 s\), quick \(0 s\)$", t) for t in ticks),
                        ticks)


if __name__ == "__main__":
    unittest.main()
