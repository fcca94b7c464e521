"""Launch and print modes of the real Velmor.exe under Wine."""

import os
import unittest

import harness as h
from harness import EDGE, program_copy

STARTF_USESHOWWINDOW = 0x1
SW_HIDE = 0


def app_url():
    case = h.new_case("url")
    try:
        return h.run(program_copy(case), ["--url"], env=case.env, ui=False).stdout.decode()[:-1]
    finally:
        case.remove()


URL = None


def setUpModule():
    global URL
    URL = app_url()


class LaunchCase(unittest.TestCase):
    def setUp(self):
        self.case = h.new_case("launch")
        self.addCleanup(self.case.remove)
        self.exe = program_copy(self.case)

    def edge_at(self, root):
        return h.place_standin(os.path.join(root, *EDGE))

    def launch(self, args=("--app",), **kw):
        kw.setdefault("env", self.case.env)
        # The browser outlives the program; wait for it so that its record is there.
        kw.setdefault("wait_tree", True)
        result = h.run(self.exe, list(args), **kw)
        self.assertEqual(result.code, 0, result.stderr)
        return result

    def assertStarted(self, record, unix_path, args):
        self.assertEqual(record["exe"].lower(), h.winpath(unix_path).lower())
        self.assertEqual(record["argv"][1:], args)
        for stream in ("stdin", "stdout", "stderr"):
            self.assertEqual(record[stream], "nul", stream)


class BrowserOrder(LaunchCase):
    def test_the_first_edge_found_opens_the_app_window(self):
        first = self.edge_at(self.case.pf86)
        self.edge_at(self.case.pf)
        result = self.launch()
        self.assertEqual(len(result.records), 1, result.records)
        self.assertStarted(result.records[0], first, ["--app=" + URL])
        self.assertFalse(result.records[0]["startf"] & STARTF_USESHOWWINDOW, "shown normally")
        self.assertEqual(result.boxes, [])

    def test_folders_and_unstartable_files_are_passed_over(self):
        os.makedirs(os.path.join(self.case.pf86, *EDGE))
        broken = os.path.join(self.case.pf, *EDGE)
        os.makedirs(os.path.dirname(broken))
        with open(broken, "wb") as f:
            f.write(b"not a program")
        last = self.edge_at(self.case.local)
        result = self.launch(["foo", "/app"])
        self.assertEqual(len(result.records), 1, result.records)
        self.assertStarted(result.records[0], last, ["--app=" + URL])

    def test_without_edge_the_default_handler_opens_it_hidden(self):
        rundll32 = h.place_standin(os.path.join(self.case.bin, "rundll32.exe"))
        result = self.launch()
        self.assertEqual(len(result.records), 1, result.records)
        record = result.records[0]
        self.assertStarted(record, rundll32, ["url.dll,FileProtocolHandler", URL])
        self.assertTrue(record["startf"] & STARTF_USESHOWWINDOW)
        self.assertEqual(record["show"], SW_HIDE)
        self.assertEqual(result.boxes, [])

    def test_nothing_relative_to_the_current_folder_runs_as_the_browser(self):
        # Unset variables leave Microsoft\Edge\...\msedge.exe, and "." on PATH
        # would find rundll32.exe in the download folder.
        self.edge_at(self.case.downloads)
        h.place_standin(os.path.join(self.case.downloads, "rundll32.exe"))
        env = dict(self.case.env, **{"ProgramFiles(x86)": None, "ProgramFiles": "",
                                     "LOCALAPPDATA": None, "PATH": ".;" + h.winpath(self.case.bin)})
        result = self.launch(env=env, cwd=self.case.downloads)
        self.assertEqual(result.records, [])
        self.assertEqual(len(result.boxes), 1)

    def test_when_nothing_starts_the_message_names_the_address(self):
        env = dict(self.case.env, PATH=h.winpath(self.case.bin))
        result = self.launch(env=env)
        self.assertEqual(result.records, [])
        self.assertEqual([(b["caption"], b["text"]) for b in result.boxes],
                         [("Vellumore", "Please open %s in your browser." % URL)])

    def test_launch_mode_does_not_wait_for_the_browser(self):
        self.edge_at(self.case.pf)
        env = dict(self.case.env, STANDIN_SLEEP_MS="20000")
        result = self.launch(env=env, wait_tree=False)
        self.assertLess(result.seconds, 15, "waited for the browser")


class RunModes(LaunchCase):
    def test_print_mode_writes_the_address_and_starts_nothing(self):
        self.edge_at(self.case.pf)
        for args in (["--url"], ["--url", "--app"], ["x", "--url"]):
            result = self.launch(args)
            self.assertEqual(result.stdout, (URL + "\n").encode(), args)
            self.assertEqual((result.records, result.boxes), ([], []), args)
        self.assertTrue(URL.startswith("https://") and URL.endswith("/index2.php"), URL)

    def test_the_first_option_decides(self):
        edge = self.edge_at(self.case.pf)
        result = self.launch(["--app", "--url"])
        self.assertEqual(result.stdout, b"")
        self.assertStarted(result.records[0], edge, ["--app=" + URL])

    def test_the_installed_copy_launches_without_installing(self):
        edge = self.edge_at(self.case.pf)
        for folder, name in ((os.path.join(self.case.local, "Vellumore"), "Velmor.exe"),
                             (os.path.join(self.case.root, "VELLUMORE-backup"), "VELMOR.EXE")):
            exe = program_copy(self.case, folder, name)
            before = sorted(os.listdir(folder))
            result = h.run(exe, [], env=self.case.env, wait_tree=True)
            self.assertEqual(result.code, 0)
            self.assertEqual(len(result.records), 1, result.records)
            self.assertStarted(result.records[0], edge, ["--app=" + URL])
            self.assertEqual(result.boxes, [])
            self.assertEqual(sorted(os.listdir(folder)), before)


if __name__ == "__main__":
    unittest.main()
