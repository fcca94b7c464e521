"""release/verify.sh --clean-root, for real: a Debian root with exactly the
recorded package versions from the machine's mirror, made by the first run
that needs it and reused by the others. Where no root can be made (a
container that allows no mounts), these are skipped with the reason
cleanroot's probe gives."""

import os
import time
import unittest

import test_rebuild as rebuild
from release_run import last_line, read
from test_chroot import skip_where_no_root_can_be_made


def setUpModule():
    skip_where_no_root_can_be_made()
    rebuild.setUpModule()


def tearDownModule():
    rebuild.tearDownModule()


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
        done = rebuild.RUN.run(rebuild.REPO, "verify.sh", [path, "--clean-root", *args],
                               timeout=1200, XDG_CACHE_HOME=self.cache)
        return done, time.monotonic() - started

    def test_genuine_and_changed_releases_rebuilt_in_a_clean_root(self):
        fields = rebuild.record(rebuild.RELEASES["unsigned"])
        genuine = os.path.join(rebuild.RELEASES["unsigned"], "Velmor.exe")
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

        ca = ["--ca", rebuild.PKI.root]
        cases = [
            (os.path.join(rebuild.RELEASES["signed"], "Velmor.exe"), ca, 0,
             "VERIFIED: this source's build"),
            (rebuild.edited_release("one-byte", "unsigned", rebuild.flip_byte), [], 1,
             "NOT THIS SOURCE'S BUILD: unsigned, and it differs from the rebuild: byte 0x"),
            (rebuild.edited_release("one-byte", "signed",
                                    lambda f: rebuild.flip_byte(f, checksum=True)), ca, 1,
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

    def test_unserved_version_cannot_be_verified_here(self):
        path = rebuild.edited_release("unserved", "unsigned", rebuild.edit_record(
            r"^package: make=.*$", "package: make=0.0-velmor-test"))
        done, _ = self.verify(path)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("  because make is %s here, 0.0-velmor-test in the record"
                      % rebuild.dpkg_version("make"), done.stdout)
        self.assertTrue(last_line(done.stdout).startswith(
            "CANNOT VERIFY HERE: the mirror "), done.stdout)
        self.assertIn("does not serve make=0.0-velmor-test", last_line(done.stdout))


if __name__ == "__main__":
    unittest.main()
