"""The case the install tests start from: a copy of the real Velmor.exe in a
case's downloads, a stand-in browser, and where the install puts each file."""

import os
import unittest

import harness as h
from harness import EDGE, program_copy
from release_fixture import read

START_MENU = ("Microsoft", "Windows", "Start Menu", "Programs")


class InstallCase(unittest.TestCase):
    def setUp(self):
        self.case = h.new_case("install")
        self.addCleanup(self.case.remove)
        self.exe = program_copy(self.case)
        self.edge = h.place_standin(os.path.join(self.case.pf, *EDGE))
        self.dir = os.path.join(self.case.local, "Vellumore")
        self.installed = os.path.join(self.dir, "Velmor.exe")
        self.icon = os.path.join(self.dir, "velmor.ico")
        self.readme = os.path.join(self.dir, "README.txt")
        self.desktop_lnk = os.path.join(self.case.home, "Desktop", "Vellumore.lnk")
        self.start_lnk = os.path.join(self.case.roaming, *START_MENU, "Vellumore.lnk")
        printed = h.run(self.exe, ["--url"], env=self.case.env, ui=False)
        self.assertTrue(printed.code == 0 and printed.stdout.endswith(b"\n"),
                        (printed.code, printed.stdout, printed.stderr))
        self.url = printed.stdout.decode()[:-1]

    def use_shell(self, tool_name):
        h.place_standin(os.path.join(self.case.bin, "powershell.exe"), tool_name)

    def install(self, env=None, expect_code=0):
        result = h.run(self.exe, [], env=env or self.case.env, wait_tree=True)
        self.assertEqual(result.code, expect_code, (result.stderr, result.boxes))
        return result

    def browser_records(self, result):
        return [r for r in result.records if r.get("exe", "").lower().endswith("msedge.exe")]

    def shell_records(self, result):
        return [r for r in result.records if r.get("exe", "").lower().endswith("powershell.exe")]

    def completion(self):
        return ("Vellumore Installer", "Installation complete.\n\nThe old PHP startup error is "
                "fixed.\n\nThe app will now open:\n" + self.url)

    def assertNoTemporaries(self):
        leftovers = [os.path.join(d, f) for d, _, files in os.walk(self.case.root)
                     for f in files if f.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def assertInstalled(self, result):
        self.assertEqual(read(self.installed), read(self.exe))
        self.assertEqual(read(self.icon), read(os.environ["VELMOR_ICON"]))
        self.assertEqual(read(self.readme), (
            "Vellumore Desktop App\n\nDomain: %s\n\n"
            "This rebuilt 64-bit launcher does not run or spawn local PHP.\n"
            "It opens the online Bible app directly at index2.php, which fixes the old "
            "\"spawn php ENOENT\" startup error.\n" % self.url).encode())
        self.assertEqual([(b["caption"], b["text"]) for b in result.boxes], [self.completion()])
        browsers = self.browser_records(result)
        self.assertEqual(len(browsers), 1, result.records)
        self.assertEqual(browsers[0]["argv"][1:], ["--app=" + self.url])
        self.assertGreaterEqual(browsers[0]["start_ms"], result.boxes[0]["time_ms"],
                                "the app opens after the message is dismissed")
        self.assertNoTemporaries()

    def assertShortcuts(self):
        for lnk in (self.desktop_lnk, self.start_lnk):
            self.assertEqual(h.read_shortcut(lnk), {
                "local_path": h.winpath(self.installed), "command_line_arguments": "--app",
                "working_directory": h.winpath(self.dir), "icon_location": h.winpath(self.icon),
                "icon_index": 0,
                "description": "Vellumore desktop app - %s" % self.url[len("https://"):]})
