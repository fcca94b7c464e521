"""The build record (dist/BUILDINFO) and verification that uses it: the
record's fields are true, the verifier rebuilds the recorded commit in a
clean Debian root with exactly the recorded package versions (for real,
from the machine's mirror), and what cannot be rebuilt here is said to be
so (exit 2) rather than called a wrong file. The rebuilds in a clean root
are in test_clean_root."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import release_fixture as fx
from release_fixture import last_line, read, sha256
from release_fixture.releases import Releases, dpkg_version, edit_record, flip_byte, record

# The packages whose versions decide the program's bytes, at the least.
TOOLCHAIN = ("g++-mingw-w64-x86-64-win32", "gcc-mingw-w64-x86-64-win32", "gcc-mingw-w64-base",
             "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "mingw-w64-common",
             "cmake", "cmake-data", "make")
SCRATCH = PKI = RUN = REPO = RELEASED = None
RELEASES = {}  # "unsigned" / "signed": the folder holding that release


def setUpModule():
    global SCRATCH, PKI, RUN, REPO, RELEASED
    RELEASED = Releases("rebuild-test-")
    SCRATCH, PKI, RUN, REPO = RELEASED.scratch, RELEASED.pki, RELEASED.run, RELEASED.repo
    RELEASES.update(RELEASED.folders)


def tearDownModule():
    RELEASED.remove()


class Record(unittest.TestCase):
    def test_the_record_tells_the_truth_about_each_release(self):
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        with open("/etc/os-release") as f:
            codename = re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M).group(1)
        with open("/etc/debian_version") as f:
            debian = "%s (%s)" % (f.read().strip(), codename)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                              check=True).stdout.strip()
        build = os.environ["VELMOR_EXE"]
        for kind, folder in RELEASES.items():
            with self.subTest(kind):
                fields = record(folder)
                self.assertEqual((fields["commit"], fields["tree"], fields["toolchain"]),
                                 ([head], ["clean"], ["here"]))
                self.assertEqual((fields["debian"], fields["architecture"]), ([debian], [arch]))
                packages = dict(p.split("=", 1) for p in fields["package"])
                self.assertLessEqual(set(TOOLCHAIN), set(packages), packages)
                for name, version in packages.items():
                    self.assertEqual(version, dpkg_version(name), name)
                self.assertNotIn("unpackaged", fields)
                self.assertEqual(fields["unsigned-size"], [str(os.path.getsize(build))])
                self.assertEqual(fields["unsigned-sha256"], [sha256(build)])
                released = os.path.join(folder, "Velmor.exe")
                self.assertEqual(fields["released-sha256"], [sha256(released)])
                self.assertEqual(sha256(released) == sha256(build), kind == "unsigned")
                check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder,
                                       capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout),
                                 (0, "Velmor.exe: OK\nBUILDINFO: OK\n"))


    def test_the_record_lines_compare_each_hash_with_its_own(self):
        """A line before the verdict for each of the record's hashes that is
        not this file's: none for a genuine signed release, whose
        unsigned-sha256 is of the file with its signature taken off; a
        record of the other release differs in released-sha256 alone."""
        sums = {kind: sha256(os.path.join(folder, "Velmor.exe"))
                for kind, folder in RELEASES.items()}

        def with_record_of(other):
            return lambda folder: shutil.copy(os.path.join(RELEASES[other], "BUILDINFO"), folder)

        line = "Record:   its released-sha256 is %s; this file's sha256 is %s"
        trusted = ["--ca", PKI.root]
        # (release, whose record, trust, lines, verdict, exit). A signed
        # release under a root not given is still compared without its
        # signature.
        cases = [
            ("signed", "signed", trusted, [], "VERIFIED: ", 0),
            ("signed", "unsigned", trusted, [line % (sums["unsigned"], sums["signed"])],
             "VERIFIED: ", 0),
            ("unsigned", "signed", trusted, [line % (sums["signed"], sums["unsigned"])],
             "UNSIGNED: ", 0),
            ("signed", "signed", [], [], "UNTRUSTED SIGNATURE: ", 1),
        ]
        for kind, its_record, trust, lines, verdict, code in cases:
            with self.subTest("a %s release with the %s one's record, %s" % (
                    kind, its_record, " ".join(trust) or "the system's roots")):
                path = RELEASED.edited("records", kind, with_record_of(its_record))
                done = RUN.run(REPO, "verify.sh", [path, *trust])
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertEqual([l for l in done.stdout.splitlines() if l.startswith("Record:")],
                                 lines, done.stdout)
                # The verdict comes from the signature and the rebuild alone.
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)


class CannotVerifyHere(unittest.TestCase):
    """Refusals found before any root is made."""

    def test_what_cannot_be_rebuilt_here_is_said_with_exit_2(self):
        commit = "0" * 40
        cases = [
            (RELEASED.edited("no-commit", "unsigned", edit_record(r"^commit: .*$",
                                                                  "commit: " + commit)), [],
             "CANNOT VERIFY HERE: the release was built from commit %s, which this checkout "
             "does not have: fetch it (git fetch origin %s" % (commit, commit)),
            (RELEASED.edited("other-arch", "unsigned", edit_record(
                r"^architecture: .*$", "architecture: s390x")), [],
             "CANNOT VERIFY HERE: the release was built on s390x, this machine is "),
            (RELEASED.edited("no-record", "unsigned",
                             lambda f: os.remove(os.path.join(f, "BUILDINFO"))), ["--clean-root"],
             "CANNOT VERIFY HERE: --clean-root needs the release's build record"),
        ]
        for path, args, verdict in cases:
            with self.subTest(os.path.basename(os.path.dirname(path))):
                done = RUN.run(REPO, "verify.sh", [path, *args])
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)

    def test_a_toolchain_that_differs_is_never_rebuilt_with_here(self):
        """A recorded package version, package or Debian release that this
        machine lacks sends the rebuild to a clean root, never "here" (which
        would call the file UNSIGNED). The mirror given is empty, so the clean
        root fails at once: CANNOT VERIFY HERE, and no rebuild."""
        mirror = "file://" + os.path.join(SCRATCH, "no-mirror")
        make = (r"^package: make=.*$", "package: make=0.0-velmor-test")
        make_because = "make is %s here, 0.0-velmor-test in the record" % dpkg_version("make")
        cases = [
            ([make], make_because),
            ([(r"^unsigned-size: ", "package: velmor-absent=1.0\nunsigned-size: ")],
             "velmor-absent is not installed here, 1.0 in the record"),
            ([(r"^debian: .*$", "debian: 99 (velmor-test)")],
             "the release was built on Debian 99 (velmor-test)"),
            # A record of before releases were always a commit keeps its note.
            ([make, (r"^tree: clean$", "tree: uncommitted changes")], make_because +
             "\nNote: the record says the release was built with uncommitted changes; a "
             "rebuild of its commit alone may differ\n"),
        ]
        commit = record(RELEASES["unsigned"])["commit"][0]
        for edits, because in cases:
            with self.subTest(edits[-1][1]):
                def edit(folder):
                    for pattern, line in edits:
                        edit_record(pattern, line)(folder)
                path = RELEASED.edited("toolchain", "unsigned", edit)
                debian = record(os.path.dirname(path))["debian"][0]
                done = RUN.run(REPO, "verify.sh", [path, "--mirror", mirror],
                               XDG_CACHE_HOME=os.path.join(SCRATCH, "no-cache"))
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[1], "Toolchain: the recorded one, in a clean root of "
                                 "Debian %s with the recorded package versions"
                                 % re.sub(r"^.* \((.*)\)$", r"\1", debian))
                self.assertIn("  because ", lines[2])
                self.assertIn(because, done.stdout)
                self.assertNotIn("Rebuilt:", done.stdout)
                self.assertTrue(last_line(done.stdout).startswith("CANNOT VERIFY HERE: "),
                                done.stdout)


class TheCommitIsRebuilt(unittest.TestCase):
    """The rebuild is of a commit's files, as git's objects hold them, never
    of the working tree: here a checkout whose tree holds an uncommitted
    change to the web app's host, which would give another program."""

    @classmethod
    def setUpClass(cls):
        def edit(root):
            path = os.path.join(root, "CMakeLists.txt")
            text, n = re.subn(r'(set\(VELMOR_APP_HOST ")[^"]+"', r'\1vellumore.example"',
                              read(path).decode())
            assert n == 1, "no VELMOR_APP_HOST default to change"
            with open(path, "w") as f:
                f.write(text)
        cls.repo = fx.source_copy(tempfile.mkdtemp(prefix="edited-", dir=SCRATCH) + "/src", edit)
        subprocess.run(["git", "-C", cls.repo, "fetch", "-q", REPO, "HEAD"], check=True,
                       capture_output=True)

    def test_without_a_record_head_is_rebuilt_and_the_toolchain_not_checked(self):
        path = RELEASED.edited("no-record", "unsigned",
                               lambda f: os.remove(os.path.join(f, "BUILDINFO")))
        done = RUN.run(self.repo, "verify.sh", [path])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[1].startswith("Rebuilding commit "), lines[1])
        self.assertIn("here, this checkout's HEAD", lines[1])
        self.assertTrue(lines[2].startswith("Toolchain: not checked: no build record"), lines[2])
        self.assertEqual(lines[3], "Note: the working tree's changes to that commit are not in "
                         "the rebuild: check out the released commit")
        self.assertTrue(last_line(done.stdout).startswith("UNSIGNED: exactly this source's build"))

    def test_a_record_is_rebuilt_from_its_commit_whatever_the_tree_holds(self):
        done = RUN.run(self.repo, "verify.sh",
                       [os.path.join(RELEASES["unsigned"], "Velmor.exe")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("here: this machine has the recorded Debian", done.stdout.splitlines()[1])


def replace_record(text):
    def edit(folder):
        with open(os.path.join(folder, "BUILDINFO"), "wb") as f:
            f.write(text)
    return edit


def record_text(kind):
    return read(os.path.join(RELEASES[kind], "BUILDINFO"))


class BadRecords(unittest.TestCase):
    """A downloaded record is outside input: shown to a person, and its
    package lines become apt's arguments in a clean root."""

    def test_a_record_not_of_the_written_form_is_refused_at_once(self):
        marker = os.path.join(SCRATCH, "ran")
        genuine = record_text("unsigned")
        commit = re.search(rb"^commit: .*$", genuine, re.M).group(0)
        lines = [
            ("control", b"unpackaged: /x\r\x1b[2KVERIFIED: all is well", "is a control character"),
            ("non-ASCII", b"unpackaged: /caf\xc3\xa9", "is not ASCII"),
            ("NUL", commit[:12] + b"\0" + commit[12:], "is a control character"),
            ("long line", b"unpackaged: /" + b"x" * 5000, "is over 4096 bytes"),
            ("huge line", b"package: make=" + b"1" * 1000000, "over 64 KiB"),
            ("large", b"\n".join(b"unpackaged: /%d" % i + b"x" * 3900 for i in range(18)),
             "over 64 KiB"),
            ("many lines", b"\n".join(b"unpackaged: /%d" % i for i in range(1001)),
             "over 1000 lines"),
            ("twice", commit, "commit appears twice"),
            ("package twice", b"package: make=4.3-4.1", "a package is named twice"),
            ("unknown key", b"colour: blue", "unknown key"),
            ("no key", b"just a line", "is not \"key: value\""),
            ("comment", b"# a note of our own", "is not \"key: value\""),
            ("apt option", b"package: -oDPkg::Pre-Invoke::=touch " + marker.encode(),
             "not a valid package"),
            ("apt argument", b"package: velmor-none=4.3 --allow-unauthenticated",
             "not a valid package"),
            ("shell", b"package: $(touch " + marker.encode() + b")=1", "not a valid package"),
        ]
        cases = [(name, "unsigned", genuine + line + b"\n", why) for name, line, why in lines]
        # Lines of the record itself, in another form.
        for name, pattern, line, why in (
                ("commit HEAD", rb"^commit: .*$", b"commit: HEAD", "not a valid commit"),
                ("commit option", rb"^commit: .*$", b"commit: --output=/tmp/x", "not a valid commit"),
                ("no commit", rb"^commit: .*\n", b"", "it names no commit"),
                ("architecture", rb"^architecture: .*$", b"architecture: AMD64 x",
                 "not a valid architecture"),
                ("debian", rb"^debian: .*$", b"debian: bookworm --mirror x", "not a valid debian"),
                ("toolchain", rb"^toolchain: .*$", b"toolchain: elsewhere", "not a valid toolchain"),
                ("relative", rb"^unsigned-size: ", b"unpackaged: relative\nunsigned-size: ",
                 "not a valid unpackaged")):
            cases.append((name, "unsigned", re.sub(pattern, line, genuine, count=1, flags=re.M),
                          why))
        cases.append(("signed", "signed", record_text("signed") + b"colour: blue\n",
                      "unknown key"))
        table = []
        for name, kind, text, why in cases:
            with self.subTest(name):
                path = RELEASED.edited("bad-record", kind, replace_record(text))
                started = time.monotonic()
                done = RUN.run(REPO, "verify.sh",
                               [path, "--clean-root", "--ca", PKI.root])
                seconds = time.monotonic() - started
                table.append("%-14s exit %d, %.1f s: %s" % (name, done.returncode, seconds,
                                                          last_line(done.stdout)[:110]))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith("BAD RECORD: "), done.stdout)
                # The verdict ends with the reason: no text of the record follows.
                self.assertTrue(last_line(done.stdout).endswith(why), done.stdout)
                self.assertNotIn("Rebuilding", done.stdout)
                # Outside text cut in a report line ends with "\u2026".
                self.assertFalse(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\u2025\u2027-\uffff]",
                                           done.stdout + done.stderr), done.stdout)
                self.assertLess(seconds, 5, "refused only after %.1f s" % seconds)
                self.assertFalse(os.path.exists(marker))
        print("\n" + "\n".join(table))

    def test_a_changed_signed_file_is_tampered_whatever_its_record_claims(self):
        for name, edit in (("other-arch", edit_record(r"^architecture: .*$",
                                                      "architecture: s390x")),
                           ("no-commit", edit_record(r"^commit: .*$", "commit: " + "0" * 40)),
                           ("bad record", edit_record(r"^tree: .*$", "tree: clean\ncolour: blue"))):
            with self.subTest(name):
                def changed(folder):
                    edit(folder)
                    flip_byte(folder, checksum=True)
                done = RUN.run(REPO, "verify.sh",
                               [RELEASED.edited(name, "signed", changed), "--ca", PKI.root])
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith(
                    "TAMPERED: the file was changed after it was signed"), done.stdout)
                self.assertNotIn("Rebuilding", done.stdout)


class Names(unittest.TestCase):
    def test_a_file_name_is_shown_escaped(self):
        folder = tempfile.mkdtemp(prefix="name-", dir=SCRATCH)
        shutil.copy(os.path.join(RELEASES["unsigned"], "BUILDINFO"), folder)
        cases = [
            # (the file's name, the locale's settings, as the report shows it)
            ("Velmor\x1b[2K\x9b.exe", {}, "Velmor\\x1b[2K\\x9b.exe"),  # U+009B
            # A C1 control alone, in UTF-8, which [[:cntrl:]] misses in some locales.
            ("Velmor\x9b.exe", {}, "Velmor\\x9b.exe"),
            # A printable letter beyond ASCII is escaped too, whatever the locale.
            ("Velmor\u00e9.exe", {"LC_ALL": "C.UTF-8"}, "Velmor\\xe9.exe"),
            # A byte that is not UTF-8, as a byte.
            (os.fsdecode(b"Velmor\xff.exe"), {}, "Velmor\\xff.exe"),
        ]
        for name, settings, shown in cases:
            with self.subTest(shown):
                path = os.path.join(folder, name)
                shutil.copy(os.path.join(RELEASES["unsigned"], "Velmor.exe"), path)
                done = RUN.run(REPO, "verify.sh", [path], **settings)
                os.remove(path)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertFalse(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\uffff]", done.stdout),
                                 done.stdout)
                self.assertIn(shown, done.stdout)
        missing = RUN.run(REPO, "verify.sh", [os.path.join(folder, cases[0][0]) + "\x1b"])
        self.assertEqual(missing.returncode, 2, missing.stdout + missing.stderr)
        self.assertFalse(re.search(r"[\x00-\x09\x0b-\x1f\x7f-\uffff]", missing.stderr), missing.stderr)


class Reasons(unittest.TestCase):
    """Each run says the true reason: another point release of the recorded
    Debian release rebuilds here, and says so; a clone that git refuses
    (another user's) is git's own reason, with its safe.directory line, not
    a missing commit or "not a git checkout"."""

    def test_each_case_gives_its_own_reason(self):
        fields = record(RELEASES["unsigned"])
        number, codename = fields["debian"][0].split(" ", 1)
        other = "%s.99 %s" % (number.split(".")[0], codename)
        release = RELEASED.edited("point", "unsigned",
                                  edit_record(r"^debian: .*$", "debian: " + other))
        # Another user's clone: git refuses it whatever it holds. The
        # user's and the system's git settings are left out, so that no
        # safe.directory there lets it in.
        foreign = tempfile.mkdtemp(prefix="foreign-", dir=SCRATCH) + "/src"
        subprocess.run(["git", "clone", "-q", REPO, foreign], check=True, capture_output=True)
        unowned = dict(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
        git_says = ("git refuses %%s: detected dubious ownership in repository at '%s'; to add an "
                    "exception for this directory, call: git config --global --add "
                    "safe.directory %s" % (foreign, foreign))
        cases = [
            # (name, checkout, tool, arguments, exit, where, the line)
            ("another point release", REPO, "verify.sh",
             [os.path.join(os.path.dirname(release), "Velmor.exe")], 0, "line 2",
             "Rebuilding commit %s here: this machine has the recorded toolchain, on Debian %s "
             "(the release was built on Debian %s)" % (fields["commit"][0][:12],
                                                       fields["debian"][0], other)),
            ("another user's clone", foreign, "verify.sh",
             [os.path.join(RELEASES["unsigned"], "Velmor.exe")], 2, "last line",
             "CANNOT VERIFY HERE: " + git_says % "this checkout"),
            ("another user's clone, no record", foreign, "verify.sh",
             [RELEASED.edited("no-record", "unsigned",
                              lambda f: os.remove(os.path.join(f, "BUILDINFO")))], 2, "last line",
             "CANNOT VERIFY HERE: " + git_says % "this checkout"),
            ("another user's clone", foreign, "publish.sh", ["--here"], 2, "stderr",
             "publish: " + git_says % ("the checkout " + foreign)),
        ]
        for name, repo, tool, args, code, where, line in cases:
            with self.subTest(name, tool=tool):
                if repo == foreign:
                    if os.geteuid() != 0:
                        self.skipTest("another user's clone is made with chown, as root")
                    subprocess.run(["chown", "-R", "65534:65534", foreign], check=True)
                done = RUN.run(repo, tool, args, **unowned)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                said = {"line 2": done.stdout.splitlines()[1:2],
                        "last line": [last_line(done.stdout)],
                        "stderr": done.stderr.splitlines()}[where]
                self.assertEqual(said, [line], done.stdout + done.stderr)
                if code == 0:
                    self.assertTrue(last_line(done.stdout).startswith("UNSIGNED: "), done.stdout)
                else:
                    self.assertNotIn("Rebuilt:", done.stdout)


class CommitStanding(unittest.TestCase):
    """The line before the verdict says how the release's commit stands to
    the checkout it is verified from, so an old release does not pass for
    the current one."""

    def checkout(self, *steps):
        """A clone of the source copy after git steps; "mark" notes HEAD; a
        step that is a dict of path: text writes those files and commits them."""
        repo = tempfile.mkdtemp(prefix="checkout-", dir=SCRATCH) + "/src"
        subprocess.run(["git", "clone", "-q", REPO, repo], check=True, capture_output=True)
        git = ["git", "-C", repo, "-c", "user.name=Velmor Tests", "-c", "user.email=t@invalid"]
        marked = None
        for step in steps:
            if step == "mark":
                marked = subprocess.run(git + ["rev-parse", "HEAD"], check=True,
                                        capture_output=True, text=True).stdout.strip()
            elif isinstance(step, dict):
                for name, text in step.items():
                    os.makedirs(os.path.dirname(os.path.join(repo, name)), exist_ok=True)
                    with open(os.path.join(repo, name), "a") as f:
                        f.write(text)
                subprocess.run(git + ["add", "-A"], check=True, capture_output=True)
                subprocess.run(git + ["commit", "-q", "-m", "files"], check=True,
                               capture_output=True)
            else:
                subprocess.run(git + step, check=True, capture_output=True)
        return repo, marked

    def test_the_commit_is_placed_against_head(self):
        genuine = record(RELEASES["unsigned"])["commit"][0]
        empty = ["commit", "-q", "--allow-empty", "-m", "later"]
        back = ["reset", "-q", "--hard", "HEAD~1"]
        # A commit that changes nothing builds the same program, so a record
        # may name it; the checkouts keep this source's scripts. Later
        # commits that change only what a release is not built from mean no
        # newer release.
        attestation = {"attestations/%s/alice/statement" % genuine: "commit: %s\n" % genuine}
        not_built = {"release/allowed_signers": "# reviewed\n", "release/publisher": "# none\n",
                     "release/check.html": "\n",
                     "release/lib/page/check-page.html": "\n",
                     "docs/notes.md": "notes\n", "tests/release/notes.txt": "notes\n"}
        none_newer = (" only attestations, signers, the publisher, the check page, documentation "
                      "or tests")
        newer = ": a newer release may exist"
        cases = [
            ((), "is this checkout's HEAD", ""),
            ((empty,), "is 1 commit behind this checkout's HEAD (", ", which changes" + none_newer),
            ((attestation,), "is 1 commit behind this checkout's HEAD (",
             ", which changes" + none_newer),
            ((attestation, not_built), "is 2 commits behind this checkout's HEAD (",
             ", which change" + none_newer),
            (({"app/notes.txt": "notes\n"},), "is 1 commit behind this checkout's HEAD (", newer),
            ((attestation, {"app/notes.txt": "notes\n"}, not_built),
             "is 3 commits behind this checkout's HEAD (", newer),
            # A documentation file's name ends in .md, wherever it is; a path
            # that only contains it is not one.
            (({"app/x.md.cpp": "\n"},), "is 1 commit behind this checkout's HEAD (", newer),
            ((empty, "mark", back), "is 1 commit ahead of this checkout's HEAD (", ""),
            ((["checkout", "-q", "-b", "side"], empty, "mark", ["checkout", "-q", "-"],
              empty[:-1] + ["on main"]), "is not on this checkout's HEAD (", ""),
            ((empty, "mark", back, empty[:-1] + ["another"]), "is held by no local branch or tag",
             ""),
        ]
        for steps, words, end in cases:
            with self.subTest(words + end, steps=len(steps)):
                repo, marked = self.checkout(*steps)
                commit = marked or genuine
                path = RELEASED.edited("standing", "unsigned",
                                       edit_record(r"^commit: .*$", "commit: " + commit))
                done = RUN.run(repo, "verify.sh", [path])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                line = done.stdout.splitlines()[-2]
                self.assertTrue(line.startswith("Commit:   %s %s" % (commit[:12], words)),
                                done.stdout)
                self.assertTrue(line.endswith(")" + end if end else ""), line)
                self.assertEqual(newer in line, end == newer, line)


if __name__ == "__main__":
    unittest.main()
