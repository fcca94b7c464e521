"""The canonical toolchain: release/publish.sh builds in a clean root of the
Debian suite and versions that release/toolchain pins, so a release has the
same bytes whatever machine publishes it. Each run leaves its canonical
hash beside the build; given another machine's (VELMOR_CANONICAL_REFERENCE,
as the bare Debian 13 leg of CI is), the two must be equal. The program's
own checks (size, imports, what it links) run on the canonical build too.

The roots are kept beside the build, so a second run reuses them."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import release_fixture as fx
from release_fixture import Runner, last_line, read, releases
from release_fixture.cleanroot import skip_where_no_root_can_be_made
from release_fixture.program_checks import ProgramChecks, headers

SCRATCH = CACHE = RUN = None


def setUpModule():
    global SCRATCH, CACHE, RUN
    skip_where_no_root_can_be_made()
    SCRATCH = tempfile.mkdtemp(prefix="canonical-test-", dir="/tmp")
    CACHE = os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])), "roots")
    RUN = Runner(os.path.join(SCRATCH, "run"), [])


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def toolchain(repo):
    text = read(os.path.join(repo, "release", "toolchain")).decode()
    return (re.search(r"^suite: (.*)$", text, re.M).group(1),
            sorted(re.findall(r"^package: (.*)$", text, re.M)))


def tree_of(repo):
    return subprocess.run(["git", "-C", repo, "rev-parse", "HEAD^{tree}"], capture_output=True,
                          text=True, check=True).stdout.strip()


class Canonical(unittest.TestCase):
    def publish(self, repo, *args, code=0):
        done = RUN.run(repo, "publish.sh", list(args), timeout=1200, XDG_CACHE_HOME=CACHE)
        self.assertEqual(done.returncode, code, done.stdout + done.stderr)
        return done

    def test_a_release_is_built_with_the_pinned_toolchain_and_has_its_bytes(self):
        repo = fx.source_copy(os.path.join(SCRATCH, "src"))
        done = self.publish(repo)
        suite, pins = toolchain(repo)
        self.assertIn("Toolchain: canonical, Debian %s" % suite, done.stdout)
        record = releases.record(os.path.join(repo, "dist"))
        self.assertEqual(record["toolchain"], ["canonical"])
        self.assertEqual(sorted(record["package"]), pins)
        self.assertTrue(record["debian"][0].endswith("(%s)" % suite), record["debian"])
        exe = os.path.join(repo, "dist", "Velmor.exe")
        mine = "tree: %s\nsha256: %s\nsize: %d\n" % (tree_of(repo), record["unsigned-sha256"][0],
                                                    os.path.getsize(exe))
        print("\ncanonical release: " + mine.replace("\n", "; "))
        with open(os.path.join(os.path.dirname(CACHE), "canonical-release"), "w") as f:
            f.write(mine)
        reference = os.environ.get("VELMOR_CANONICAL_REFERENCE")
        if reference and os.path.exists(reference):
            theirs = read(reference).decode()
            if theirs.startswith("tree: %s\n" % tree_of(repo)):
                self.assertEqual(mine, theirs, "another machine's canonical release differs")
                print("the same as the reference in " + reference)
            else:
                print("the reference in %s is of another tree; not compared" % reference)
        # Anyone verifying it rebuilds with exactly those versions.
        verified = RUN.run(repo, "verify.sh", ["dist/Velmor.exe"], XDG_CACHE_HOME=CACHE,
                           timeout=1200)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertTrue(last_line(verified.stdout).startswith("UNSIGNED: exactly this source's"))

    def test_a_pin_the_mirror_no_longer_serves_stops_the_release_with_exit_2(self):
        def edit(root):
            path = os.path.join(root, "release", "toolchain")
            text, n = re.subn(r"^package: make=.*$", "package: make=0.0-velmor-test",
                              read(path).decode(), flags=re.M)
            assert n == 1, "no make pin"
            with open(path, "w") as f:
                f.write(text)
        repo = fx.source_copy(os.path.join(SCRATCH, "unserved"), edit, commit_edit=True)
        done = self.publish(repo, code=2)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        for words in ("publish: the canonical toolchain (release/toolchain) cannot be had: ",
                      "make=0.0-velmor-test", "--mirror", "release/toolchain.sh update"):
            self.assertIn(words, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(repo, "dist")))

    def test_moving_the_pin_shows_the_bytes_before_and_after(self):
        repo = fx.source_copy(os.path.join(SCRATCH, "moved"))
        suite, pins = toolchain(repo)
        done = subprocess.run([os.path.join(repo, "release", "toolchain.sh"), "update"],
                              cwd=repo, capture_output=True, text=True, timeout=1200,
                              env=dict(os.environ, XDG_CACHE_HOME=CACHE))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        before, after = (re.search(r"^%s:\s+(\d+ bytes, sha256 [0-9a-f]{64})$" % word,
                                   done.stdout, re.M) for word in ("Before", "After"))
        self.assertTrue(before and after, done.stdout)
        moved_suite, moved = toolchain(repo)
        self.assertEqual(moved_suite, suite)
        self.assertEqual({p.split("=")[0] for p in moved}, {p.split("=")[0] for p in pins})
        if moved == pins:
            self.assertEqual(before.group(1), after.group(1))
            self.assertIn("The program's bytes are the same.", done.stdout)


class CanonicalBuild(ProgramChecks, unittest.TestCase):
    """The program's own checks, on the canonical build."""

    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="canonical-build-", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, work, ignore_errors=True)
        lib = os.path.join(fx.SOURCE_ROOT, "release", "lib", "common", "release_lib.sh")
        done = subprocess.run(
            ["bash", "-c", '. "$0" && copy_tree "$1" "$2" && canonical_build "$2" "$1/release/toolchain" ""',
             lib, fx.SOURCE_ROOT, work], capture_output=True, text=True, timeout=1200,
            env=dict(os.environ, XDG_CACHE_HOME=CACHE))
        assert done.returncode == 0, done.stdout + done.stderr
        cls.exe = os.path.join(work, "build", "Velmor.exe")
        cls.headers = headers(cls.exe)


if __name__ == "__main__":
    unittest.main()
