"""release/verify.sh --clean-root, for real: a Debian root with exactly the
recorded package versions from the machine's mirror, made by the first run
that needs it and reused by the others. Where no root can be made (a
container that allows no mounts), these are skipped with the reason
cleanroot's probe gives."""

import os
import re
import subprocess
import time
import unittest

from release_fixture import last_line, read
from release_fixture.cleanroot import CLEANROOT, skip_where_no_root_can_be_made
from release_fixture.releases import Releases, dpkg_version, edit_record, flip_byte, record

RELEASED = None


def setUpModule():
    global RELEASED
    skip_where_no_root_can_be_made()
    RELEASED = Releases("clean-root-test-")


def tearDownModule():
    RELEASED.remove()


class CleanRoot(unittest.TestCase):
    """--clean-root, with the roots kept beside the build as a user's are
    kept in their cache, and shared with the canonical toolchain's tests:
    the first run that needs the root makes it (where the recorded versions
    are the pinned ones, test_canonical or test_attest may have), the others
    reuse it."""

    @classmethod
    def setUpClass(cls):
        cls.cache = os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])),
                                 "roots")

    def verify(self, path, *args):
        started = time.monotonic()
        done = RELEASED.run.run(RELEASED.repo, "verify.sh", [path, "--clean-root", *args],
                                timeout=1200, XDG_CACHE_HOME=self.cache)
        return done, time.monotonic() - started

    def test_genuine_and_changed_releases_rebuilt_in_a_clean_root(self):
        fields = record(RELEASED.folders["unsigned"])
        genuine = os.path.join(RELEASED.folders["unsigned"], "Velmor.exe")
        done, cold = self.verify(genuine)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # The root is of the recorded suite as the mirror serves it: the
        # line names the point release it holds, and the record's beside it
        # where they differ.
        (line,) = [l for l in done.stdout.splitlines() if l.startswith("Rebuilding ")]
        roots = os.path.join(self.cache, "velmor", "roots")
        (pinned,) = [d for d in os.listdir(roots) if os.path.exists(os.path.join(
            roots, d, ".velmor-root")) and "pins: " + " ".join(fields["package"]) + "\n" in read(
                os.path.join(roots, d, ".velmor-root")).decode()]
        held = read(os.path.join(roots, pinned, "etc", "debian_version")).decode().strip()
        suite = fields["debian"][0].split(" ", 1)[1]
        self.assertEqual(line, "Rebuilding commit %s in a clean root of Debian %s %s with the "
                         "recorded package versions%s" % (
                             fields["commit"][0][:12], held, suite,
                             "" if "%s %s" % (held, suite) == fields["debian"][0] else
                             " (the release was built on Debian %s)" % fields["debian"][0]))
        self.assertTrue(last_line(done.stdout).startswith("UNSIGNED: exactly this source's build"))
        # The rebuild went through a root that holds exactly the recorded versions.
        stamps = [read(os.path.join(roots, d, ".velmor-root")).decode() for d in os.listdir(roots)
                  if os.path.exists(os.path.join(roots, d, ".velmor-root"))]
        self.assertIn("pins: " + " ".join(fields["package"]) + "\n", "".join(stamps))

        ca = ["--ca", RELEASED.pki.root]
        cases = [
            (os.path.join(RELEASED.folders["signed"], "Velmor.exe"), ca, 0,
             "VERIFIED: this source's build"),
            (RELEASED.edited("one-byte", "unsigned", flip_byte), [], 1,
             "NOT THIS SOURCE'S BUILD: unsigned, and it differs from the rebuild: byte 0x"),
            (RELEASED.edited("one-byte", "signed", lambda f: flip_byte(f, checksum=True)), ca, 1,
             "TAMPERED: the file was changed after it was signed"),
        ]
        warm = []
        for path, args, code, verdict in cases:
            with self.subTest(os.path.basename(os.path.dirname(path))):
                done, seconds = self.verify(path, *args)
                warm.append(seconds)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertTrue(last_line(done.stdout).startswith(verdict), done.stdout)
                self.assertNotIn("cleanroot: making", done.progress)
        print("\nclean-root verification: first %.1f s, then %s s" % (
            cold, ", ".join("%.1f" % s for s in warm)))

    def test_a_check_in_a_root_that_lacks_its_tools_installs_nothing(self):
        """verify.sh in a bare root (minbase with Python, a throwaway copy of
        the one the pinned root is made from): it names what is missing and
        the command that installs it, exit 2, and the root's packages and
        package lists are as they were."""
        suite = record(RELEASED.folders["unsigned"])["debian"][0].split(" (")[1][:-1]
        made = subprocess.run([CLEANROOT, "template", suite, "--include", "python3"],
                              env=dict(os.environ, XDG_CACHE_HOME=self.cache),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=1200)
        self.assertEqual(made.returncode, 0, made.stderr)
        # Each check as its own line of output: its verdict, its exit.
        script = r"""
            state() { dpkg-query -W -f='${Package}=${Version} ${Status}\n'; ls -A /var/lib/apt/lists; }
            state >/tmp/before
            for args in "" "--attestations-only --attestations /rel --signers /rel/BUILDINFO"; do
              /src/release/verify.sh /rel/Velmor.exe $args </dev/null 2>/tmp/stderr
              echo "exit $? $(wc -l </tmp/stderr)"
            done
            state | cmp -s - /tmp/before && echo unchanged
            dpkg-query -W -f='${Package} ${Status}\n' | sed -n 's/ install ok installed$//p'
        """
        done = subprocess.run([CLEANROOT, "run", made.stdout.strip(), "--copy",
                               "--bind", RELEASED.repo + ":/src",
                               "--bind", RELEASED.folders["unsigned"] + ":/rel",
                               "--", "bash", "-c", script],
                              env=dict(os.environ, XDG_CACHE_HOME=self.cache),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        installed = set(lines[5:])
        self.assertIn("python3", installed)
        missing = re.sub(r"^CANNOT VERIFY HERE: missing (.*): run .*$", r"\1", lines[0])
        # What it names is what the root lacks: the build's tools and git, not Python.
        self.assertIn("git", missing.split())
        self.assertIn("cmake", missing.split())
        self.assertEqual(installed & set(missing.split()), set())
        self.assertEqual(lines[:5], [
            "CANNOT VERIFY HERE: missing %s: run scripts/deps.sh verify" % missing, "exit 2 0",
            "CANNOT VERIFY HERE: missing openssh-client: run scripts/deps.sh attest", "exit 2 0",
            "unchanged"])

    def test_unserved_version_cannot_be_verified_here(self):
        path = RELEASED.edited("unserved", "unsigned", edit_record(
            r"^package: make=.*$", "package: make=0.0-velmor-test"))
        done, _ = self.verify(path)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("  because make is %s here, 0.0-velmor-test in the record"
                      % dpkg_version("make"), done.stdout)
        self.assertTrue(last_line(done.stdout).startswith(
            "CANNOT VERIFY HERE: the mirror "), done.stdout)
        self.assertIn("does not serve make=0.0-velmor-test", last_line(done.stdout))


if __name__ == "__main__":
    unittest.main()
