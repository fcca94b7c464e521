"""user32 for a message box comes from the system folder only: through
LoadLibraryExW's search flags, or by its full path where Windows lacks those
flags (Windows 7 without KB2533623), a branch the probe takes on demand."""

import os
import shutil
import unittest

import harness as h
from test_download_folder import marks

CAPTION, TEXT = "Vellumore Installer", "Installation complete.\n\nl\u00efne \u2019two\u2019"


class User32FromTheSystemFolder(unittest.TestCase):
    def setUp(self):
        self.case = h.new_case("user32")
        self.addCleanup(self.case.remove)
        self.current = os.path.join(self.case.root, "current")
        for folder in (self.case.downloads, self.current):
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(os.path.join(h.tools_dir(), "marker.dll"),
                            os.path.join(folder, "user32.dll"))

    def planted_loads(self, exe_name):
        return [dll for dll, exe in marks(self.case) if dll.lower() == "user32" and exe == exe_name]

    def run_planted(self, exe, args):
        # Wine takes its own user32 unless told to prefer one found on disk.
        return h.run(exe, args, env=self.case.env, cwd=self.current, prefer_native=["user32"])

    def test_a_program_that_imports_user32_plainly_loads_the_planted_one(self):
        # Without this the test below could pass because Wine ignores it.
        showbox = h.place_standin(os.path.join(self.case.downloads, "showbox.exe"), "showbox")
        self.run_planted(showbox, [CAPTION, TEXT])
        self.assertTrue(self.planted_loads("showbox.exe"), marks(self.case))

    def test_the_box_shows_with_and_without_the_search_flags(self):
        probe = os.path.join(self.case.downloads, "probe.exe")
        shutil.copyfile(os.environ["VELMOR_PROBE"], probe)
        for verb in ("message", "message-no-search-flags"):
            with self.subTest(verb):
                result = self.run_planted(probe, [verb, CAPTION, TEXT])
                self.assertEqual(result.stdout.decode("utf-8").splitlines(), ["dismissed"])
                self.assertEqual([(b["caption"], b["text"]) for b in result.boxes],
                                 [(CAPTION, TEXT)])
                self.assertEqual(self.planted_loads("probe.exe"), [])


if __name__ == "__main__":
    unittest.main()
