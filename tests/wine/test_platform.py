"""The Windows platform layer against the real system, through probe.exe."""

import os
import shutil
import unittest

import harness as h

STARTF_USESHOWWINDOW = 0x1


class ProbeCase(unittest.TestCase):
    not_found = None

    def setUp(self):
        self.case = h.new_case("platform")
        self.addCleanup(self.case.remove)
        self.probe_exe = os.path.join(self.case.downloads, "probe.exe")
        shutil.copyfile(os.environ["VELMOR_PROBE"], self.probe_exe)
        if ProbeCase.not_found is None:
            ProbeCase.not_found = self.probe("errortext", "2").lines[0]

    def probe(self, *args, env=None, cwd=None, ui=False):
        result = h.run(self.probe_exe, list(args), env=env or self.case.env, cwd=cwd, ui=ui)
        result.lines = result.stdout.decode("utf-8").splitlines()
        return result

    def file(self, name, content=b""):
        path = os.path.join(self.case.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


class ProcessStart(ProbeCase):
    HARD_ARGUMENTS = ["", "two words", 'say "hi"', "trailing\\", "C:\\my dir\\", 'a\\\\"b',
                      "tab\there", "\\\\server\\share\\", "%PATH% $x `y ' \u2019",
                      "\u00e9\u0436\u4e2d\U0001F4D6", "line\nfeed", "-", "\\\"", "end"]

    def test_arguments_reach_the_child_exactly(self):
        child = h.place_standin(os.path.join(self.case.root, "child dir", "child.exe"))
        result = self.probe("run", h.winpath(child), *self.HARD_ARGUMENTS)
        self.assertEqual(result.lines, ["status 0"], result.stderr)
        self.assertEqual(result.records[0]["argv"][1:], self.HARD_ARGUMENTS)
        self.assertEqual(result.records[0]["argv"][0].lower(), h.winpath(child).lower())

    def test_streams_are_the_null_device_and_hidden_means_hidden(self):
        child = h.place_standin(os.path.join(self.case.bin, "child.exe"))
        for verb, hidden in (("run", True), ("start", True), ("start-shown", False)):
            result = h.run(self.probe_exe, [verb, "child", "x"], env=self.case.env,
                           ui=False, wait_tree=True)
            self.assertEqual(result.code, 0, verb)
            record = result.records[0]
            self.assertEqual([record[s] for s in ("stdin", "stdout", "stderr")], ["nul"] * 3, verb)
            self.assertEqual(bool(record["startf"] & STARTF_USESHOWWINDOW), hidden, verb)
            if hidden:
                self.assertEqual(record["show"], 0)
            self.assertEqual(record["exe"].lower(), h.winpath(child).lower())

    def test_exit_status_is_reported(self):
        h.place_standin(os.path.join(self.case.bin, "tool.exe"))
        result = self.probe("run", "tool", env=dict(self.case.env, STANDIN_EXIT="7"))
        self.assertEqual(result.lines, ["status 7"])

    def test_path_lookup_refuses_the_current_folder(self):
        h.place_standin(os.path.join(self.case.downloads, "tool.exe"))
        os.makedirs(os.path.join(self.case.downloads, "sub"))
        h.place_standin(os.path.join(self.case.downloads, "sub", "tool.exe"))
        bin_ = h.winpath(self.case.bin)
        for path in (".;" + bin_, ";" + bin_, "sub;" + bin_, h.winpath(self.case.downloads)):
            result = self.probe("run", "tool", env=dict(self.case.env, PATH=path),
                                cwd=self.case.downloads)
            self.assertEqual(result.records, [], path)
            self.assertEqual(len(result.lines), 1)
            self.assertTrue(result.lines[0].startswith("error: start tool: refused "), result.lines)

    def test_path_lookup_uses_pathext_and_the_first_folder_that_has_it(self):
        other = os.path.join(self.case.root, "other")
        first = h.place_standin(os.path.join(self.case.bin, "tool.EXE"))
        h.place_standin(os.path.join(other, "tool.exe"))
        env = dict(self.case.env, PATH="%s;%s" % (h.winpath(self.case.bin), h.winpath(other)),
                   PATHEXT=".COM;.EXE")
        result = self.probe("run", "tool", env=env, cwd=self.case.downloads)
        self.assertEqual(result.lines, ["status 0"])
        self.assertEqual(result.records[0]["exe"].lower(), h.winpath(first).lower())
        result = self.probe("run", "missing", env=env)
        self.assertEqual(result.lines, ["error: start missing: " + self.not_found])

    def test_scripts_found_along_path_are_not_run(self):
        self.file("bin/tool.bat", b"@echo off\r\n")
        result = self.probe("run", "tool")
        self.assertEqual(len(result.lines), 1)
        self.assertRegex(result.lines[0], r"^error: start .*tool\.bat: not an executable program$")


class FilePlacement(ProbeCase):
    def setUp(self):
        super().setUp()
        self.src = self.file("src/Velmor.exe", os.urandom(300000))
        self.dst = os.path.join(self.case.root, "dst", "Velmor.exe")
        os.makedirs(os.path.dirname(self.dst))
        self.tmp = self.dst + ".tmp"

    def copy(self):
        return self.probe("copy", h.winpath(self.src), h.winpath(self.dst)).lines

    def test_copies_into_place_over_an_old_copy_and_over_a_stale_temporary(self):
        for before in ({}, {self.dst: b"old"}, {self.tmp: b"stale" * 100000}):
            for path, content in before.items():
                with open(path, "wb") as f:
                    f.write(content)
            self.assertEqual(self.copy(), ["ok"], before.keys())
            self.assertEqual(self.read(self.dst), self.read(self.src))
            self.assertFalse(os.path.exists(self.tmp))

    def test_a_destination_in_use_is_left_intact(self):
        with open(self.dst, "wb") as f:
            f.write(b"the running copy")
        with h.hold_open(self.dst):
            lines = self.copy()
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("error: rename %s %s: " % (
            h.winpath(self.tmp), h.winpath(self.dst))), lines)
        self.assertGreater(len(lines[0]), len("error: rename %s %s: " % (self.tmp, self.dst)) + 5)
        self.assertEqual(self.read(self.dst), b"the running copy")
        self.assertEqual(self.read(self.tmp), self.read(self.src))

    def test_a_missing_source_creates_nothing(self):
        missing = h.winpath(os.path.join(self.case.root, "nothing.exe"))
        lines = self.probe("copy", missing, h.winpath(self.dst)).lines
        self.assertEqual(lines, ["error: open %s: %s" % (missing, self.not_found)])
        self.assertFalse(os.path.exists(self.tmp))

    def test_an_unwritable_temporary_is_an_open_error(self):
        os.makedirs(self.tmp)  # a folder where the temporary file goes
        lines = self.copy()
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("error: open %s: " % h.winpath(self.tmp)), lines)

    def test_same_path(self):
        cwd = self.case.downloads
        cases = [("C:\\A\\b.exe", "c:\\a\\B.EXE", "true"),
                 ("probe.exe", h.winpath(self.probe_exe), "true"),
                 ("..\\downloads\\.\\PROBE.exe", h.winpath(self.probe_exe), "true"),
                 ("C:\\A\\b.exe", "C:\\A\\c.exe", "false")]
        for a, b, same in cases:
            self.assertEqual(self.probe("same", a, b, cwd=cwd).lines, [same], (a, b))


class FilesAndErrors(ProbeCase):
    def test_folders_are_made_with_their_parents_and_a_file_in_the_way_is_an_error(self):
        deep = os.path.join(self.case.root, "a", "b", "c")
        self.assertEqual(self.probe("mkdir", h.winpath(deep)).lines, ["ok"])
        self.assertEqual(self.probe("mkdir", h.winpath(deep)).lines, ["ok"])
        self.assertEqual(self.probe("stat", h.winpath(deep)).lines, ["folder"])
        blocker = self.file("blocker")
        lines = self.probe("mkdir", h.winpath(blocker)).lines
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("error: mkdir %s: " % h.winpath(blocker)), lines)
        self.assertFalse(lines[0].endswith(("\r", "\n", ": ")))

    def test_status_follows_what_is_there(self):
        self.assertEqual(self.probe("stat", h.winpath(self.file("f"))).lines, ["file"])
        missing = h.winpath(os.path.join(self.case.root, "none"))
        self.assertEqual(self.probe("stat", missing).lines,
                         ["error: stat %s: %s" % (missing, self.not_found)])

    def test_written_text_is_byte_for_byte(self):
        target = os.path.join(self.case.root, "readme.txt")
        text = "line one\nl\u00efne two\n"
        self.assertEqual(self.probe("write", h.winpath(target), text).lines, ["ok"])
        self.assertEqual(self.read(target), text.encode("utf-8"))

    def test_system_messages_are_the_systems_text_or_the_code(self):
        self.assertNotIn(self.not_found, ("", "winapi error #2"))
        self.assertFalse(self.not_found.endswith(("\r", "\n")))
        # A code with the customer bit set has no system text.
        self.assertEqual(self.probe("errortext", str(0x20000001)).lines, ["winapi error #536870913"])

    def test_message_box_caption_and_lines(self):
        result = self.probe("message", "Vellumore Installer", "first\n\nsecond \u2019", ui=True)
        self.assertEqual(result.lines, ["dismissed"])
        self.assertEqual([(b["caption"], b["text"]) for b in result.boxes],
                         [("Vellumore Installer", "first\n\nsecond \u2019")])
        # A text that no Windows string can carry goes as a null pointer: no text.
        result = self.probe("message-nul", "Vellumore", ui=True)
        self.assertEqual([(b["caption"], b["text"]) for b in result.boxes], [("Vellumore", "")])


if __name__ == "__main__":
    unittest.main()
