"""Install mode of the real Velmor.exe when something stands in its way: the
installed copy held open by another program, briefly (as a virus scanner or
indexer does) or for the whole run, and a parent folder that cannot be made."""

import os
import sys
import time
import unittest

import harness as h
from install_case import InstallCase, read

# The rename's waits, 50 ms doubling up to 800 ms.
RETRY_SECONDS = 1.55


def system_message(code):
    result = h.run(os.environ["VELMOR_PROBE"], ["errortext", str(code)], ui=False)
    return result.stdout.decode("utf-8").rstrip("\n")


class HeldInstalledCopy(InstallCase):
    def setUp(self):
        super().setUp()
        self.use_shell("psshortcut")
        # Only an older program is there, so the rest is as on a first install.
        os.makedirs(self.dir)
        with open(self.installed, "wb") as f:
            f.write(b"an older copy")

    def timed_install(self, hold, expect_code):
        with hold:
            started = time.time()
            result = self.install(expect_code=expect_code)
        self.assertEqual(len(result.boxes), 1, result.boxes)
        seconds = result.boxes[0]["time_ms"] / 1000 - started
        print("\n%s: %.2f s from the start to the message" % (self.id(), seconds),
              file=sys.stderr)
        return result, seconds

    def test_a_hold_of_half_a_second_is_waited_out(self):
        # The hold is taken before the program starts and let go 500 ms after
        # the new copy is written, so it is in force at the first rename
        # however long Wine takes to start the program.
        hold = h.hold_open(self.installed, release_ms=500, after=self.installed + ".tmp")
        result, _ = self.timed_install(hold, expect_code=0)
        self.assertInstalled(result)
        self.assertEqual(sorted(os.listdir(self.dir)), ["README.txt", "Velmor.exe", "velmor.ico"])
        self.assertShortcuts()

    def test_a_hold_for_the_whole_run_still_stops_the_installation(self):
        result, seconds = self.timed_install(h.hold_open(self.installed), expect_code=1)
        prefix = "Failed to install app: rename %s.tmp %s: " % (
            h.winpath(self.installed), h.winpath(self.installed))
        self.assertEqual(result.boxes[0]["caption"], "Vellumore Installer")
        self.assertTrue(result.boxes[0]["text"].startswith(prefix), result.boxes[0]["text"])
        self.assertGreater(len(result.boxes[0]["text"]), len(prefix))
        self.assertGreaterEqual(seconds, RETRY_SECONDS, "the hold was waited for first")
        self.assertEqual(read(self.installed), b"an older copy")
        self.assertEqual(read(self.installed + ".tmp"), read(self.exe))
        self.assertEqual(sorted(os.listdir(self.dir)), ["Velmor.exe", "Velmor.exe.tmp"])
        for lnk in (self.desktop_lnk, self.start_lnk):
            self.assertFalse(os.path.exists(lnk))
        self.assertEqual(result.records, [], "no shell and no browser after a fatal step")


class ParentThatCannotBeMade(InstallCase):
    def test_the_message_names_the_parents_own_failure(self):
        # A file in the way answers "already exists"; the folder below it on
        # its own would only say that the path cannot be found.
        blocker = os.path.join(self.case.root, "blocker")
        with open(blocker, "wb") as f:
            f.write(b"a file where a folder should be")
        cause, not_found = system_message(183), system_message(3)
        self.assertNotEqual(cause, not_found)
        for local in (blocker, os.path.join(blocker, "AppData", "Local")):
            with self.subTest(local=local):
                result = self.install(env=dict(self.case.env, LOCALAPPDATA=h.winpath(local)),
                                      expect_code=1)
                self.assertEqual([(b["caption"], b["text"]) for b in result.boxes], [(
                    "Vellumore Installer", "Installation failed: mkdir %s: %s" % (
                        h.winpath(os.path.join(local, "Vellumore")), cause))])
                self.assertEqual(result.records, [])


if __name__ == "__main__":
    unittest.main()
