"""Install mode of the real Velmor.exe under Wine, from a downloads folder."""

import os
import unittest

import harness as h
from install_case import START_MENU, InstallCase, read

class FirstAndLaterRuns(InstallCase):
    def test_a_first_run_installs_everything_then_opens_the_app(self):
        self.use_shell("psshortcut")
        self.assertFalse(os.path.exists(os.path.join(self.case.home, "Desktop")))
        result = self.install()
        self.assertInstalled(result)
        self.assertEqual(sorted(os.listdir(self.dir)), ["README.txt", "Velmor.exe", "velmor.ico"])
        self.assertShortcuts()

    def test_a_second_run_overwrites_every_file_and_both_shortcuts(self):
        self.use_shell("psshortcut")
        self.install()
        for path in (self.installed, self.icon, self.readme, self.desktop_lnk, self.start_lnk):
            with open(path, "wb") as f:
                f.write(b"changed by the user")
        result = self.install()
        self.assertInstalled(result)
        self.assertEqual(h.read_shortcut(self.desktop_lnk)["local_path"], h.winpath(self.installed))
        self.assertEqual(h.read_shortcut(self.start_lnk)["local_path"], h.winpath(self.installed))

    def test_the_two_shell_runs_come_one_after_the_other(self):
        self.use_shell("standin")
        result = self.install(env=dict(self.case.env, STANDIN_SLEEP_MS="400"))
        shells = self.shell_records(result)
        self.assertEqual(len(shells), 2, result.records)
        self.assertGreaterEqual(shells[1]["start_ms"], shells[0]["end_ms"])
        scripts = [s["argv"][5] for s in shells]
        self.assertIn("CreateShortcut('%s')" % h.winpath(self.desktop_lnk), scripts[0])
        self.assertIn("CreateShortcut('%s')" % h.winpath(self.start_lnk), scripts[1])
        self.assertTrue(os.path.isdir(os.path.dirname(self.desktop_lnk)))
        self.assertTrue(os.path.isdir(os.path.dirname(self.start_lnk)))

    def test_failed_or_missing_shell_still_completes_and_opens_the_app(self):
        self.use_shell("standin")
        for env in (dict(self.case.env, STANDIN_EXIT="1"),
                    dict(self.case.env, PATH=h.winpath(os.path.join(self.case.root, "empty")))):
            result = self.install(env=env)
            self.assertInstalled(result)
            self.assertFalse(os.path.exists(self.desktop_lnk))

    def test_a_profile_whose_path_holds_quotes_and_script_characters(self):
        self.use_shell("psshortcut")
        profile = os.path.join(self.case.root, "O\u2019Neil o'neil $env:x `n %TEMP% \u00e9")
        env = dict(self.case.env, USERPROFILE=h.winpath(profile),
                   LOCALAPPDATA=h.winpath(os.path.join(profile, "AppData", "Local")),
                   APPDATA=h.winpath(os.path.join(profile, "AppData", "Roaming")))
        self.dir = os.path.join(profile, "AppData", "Local", "Vellumore")
        self.installed, self.icon, self.readme = (os.path.join(self.dir, n) for n in (
            "Velmor.exe", "velmor.ico", "README.txt"))
        self.assertInstalled(self.install(env=env))
        for lnk in (os.path.join(profile, "Desktop", "Vellumore.lnk"),
                    os.path.join(profile, "AppData", "Roaming", *START_MENU, "Vellumore.lnk")):
            info = h.read_shortcut(lnk)
            self.assertEqual(info["working_directory"], h.winpath(self.dir), info)
            self.assertEqual(info["icon_location"], h.winpath(self.icon), info)

    def test_nothing_lands_in_the_wine_prefixs_own_profile(self):
        self.use_shell("psshortcut")
        self.install()
        users = os.path.join(h.prefix(), "drive_c", "users")
        found = [os.path.join(d, n) for d, dirs, files in os.walk(users)
                 for n in dirs + files if "vellumore" in n.lower()]
        self.assertEqual(found, [])


class FatalSteps(InstallCase):
    def test_a_running_installed_copy_stops_the_installation(self):
        self.use_shell("psshortcut")
        self.install()
        marks = {self.icon: b"icon mark", self.readme: b"readme mark"}
        for path, mark in marks.items():
            with open(path, "wb") as f:
                f.write(mark)
        old = read(self.installed)
        lnk_times = [os.stat(p).st_mtime_ns for p in (self.desktop_lnk, self.start_lnk)]
        with h.hold_open(self.installed):
            result = self.install(expect_code=1)
        self.assertEqual(len(result.boxes), 1)
        self.assertEqual(result.boxes[0]["caption"], "Vellumore Installer")
        prefix = "Failed to install app: rename %s.tmp %s: " % (
            h.winpath(self.installed), h.winpath(self.installed))
        self.assertTrue(result.boxes[0]["text"].startswith(prefix), result.boxes[0]["text"])
        self.assertGreater(len(result.boxes[0]["text"]), len(prefix))
        self.assertEqual(read(self.installed), old)
        for path, mark in marks.items():
            self.assertEqual(read(path), mark)
        self.assertEqual([os.stat(p).st_mtime_ns for p in (self.desktop_lnk, self.start_lnk)],
                         lnk_times)
        self.assertEqual(result.records, [], "no shell and no browser after a fatal step")

    def test_a_file_where_the_install_folder_goes(self):
        with open(self.dir, "wb") as f:
            f.write(b"in the way")
        result = self.install(expect_code=1)
        self.assertEqual(len(result.boxes), 1)
        self.assertEqual(result.boxes[0]["caption"], "Vellumore Installer")
        self.assertTrue(result.boxes[0]["text"].startswith(
            "Installation failed: mkdir %s: " % h.winpath(self.dir)), result.boxes[0]["text"])
        self.assertEqual(result.records, [])


if __name__ == "__main__":
    unittest.main()
