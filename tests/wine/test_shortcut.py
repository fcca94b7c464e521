"""Shortcuts through the system shell, from the real platform layer."""

import os
import shutil
import unittest

import harness as h

SHELL_OPTIONS = ["-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"]


class ShortcutCase(unittest.TestCase):
    def setUp(self):
        self.case = h.new_case("shortcut")
        self.addCleanup(self.case.remove)
        self.probe_exe = os.path.join(self.case.downloads, "probe.exe")
        shutil.copyfile(os.environ["VELMOR_PROBE"], self.probe_exe)

    def shortcut(self, lnk, target, args, workdir, icon, env=None):
        result = h.run(self.probe_exe, ["shortcut", lnk, target, args, workdir, icon],
                       env=env or self.case.env, ui=False)
        return result, result.stdout.decode("utf-8").splitlines()


class ShellCommand(ShortcutCase):
    def test_the_script_goes_to_the_shell_as_one_argument_hidden(self):
        shell = h.place_standin(os.path.join(self.case.bin, "powershell.exe"))
        values = ["C:\\Users\\o'neil\\Desktop\\Vellumore.lnk", "C:\\P F\\$x\\Velmor.exe", "",
                  "C:\\`b` %TEMP%\\O\u2019Neil", "C:\\i.ico,0"]
        result, lines = self.shortcut(*values)
        self.assertEqual(lines, ["ok"])
        self.assertEqual(len(result.records), 1)
        record = result.records[0]
        self.assertEqual(record["exe"].lower(), h.winpath(shell).lower())
        self.assertEqual(record["argv"][1:5], SHELL_OPTIONS)
        self.assertEqual(len(record["argv"]), 6)
        script = record["argv"][5]
        self.assertTrue(script.startswith("\n$WshShell = New-Object -ComObject WScript.Shell\n"))
        self.assertIn("\n$Shortcut = $WshShell.CreateShortcut("
                      "'C:\\Users\\o''neil\\Desktop\\Vellumore.lnk')\n", script)
        self.assertIn("\n$Shortcut.Arguments = ''\n", script)
        self.assertIn("\n$Shortcut.WorkingDirectory = 'C:\\`b` %TEMP%\\O\u2019\u2019Neil'\n", script)
        self.assertTrue(script.endswith("\n$Shortcut.Save()\n"))
        self.assertNotIn("\r", script)
        self.assertEqual(record["show"], 0)
        self.assertEqual([record[s] for s in ("stdin", "stdout", "stderr")], ["nul"] * 3)

    def test_a_failing_or_missing_shell_is_an_error(self):
        h.place_standin(os.path.join(self.case.bin, "powershell.exe"))
        _, lines = self.shortcut("C:\\a.lnk", "C:\\t.exe", "--app", "C:\\", "C:\\i.ico,0",
                                 env=dict(self.case.env, STANDIN_EXIT="1"))
        self.assertEqual(lines, ["error: powershell exited with status 1"])
        os.remove(os.path.join(self.case.bin, "powershell.exe"))
        result, lines = self.shortcut("C:\\a.lnk", "C:\\t.exe", "--app", "C:\\", "C:\\i.ico,0",
                                      env=dict(self.case.env, PATH=h.winpath(self.case.bin)))
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].startswith("error: start powershell: "), lines)
        self.assertEqual(result.records, [])


class SavedShortcut(ShortcutCase):
    """psshortcut.exe carries the script out through WScript.Shell, reading the
    values with the shell's own quoting rules; liblnk reads the result."""

    def setUp(self):
        super().setUp()
        h.place_standin(os.path.join(self.case.bin, "powershell.exe"), "psshortcut")

    def check_saved(self, folder_name):
        folder = os.path.join(self.case.root, folder_name)
        os.makedirs(folder)
        lnk = os.path.join(folder, "Vellumore.lnk")
        target = h.winpath(os.path.join(folder, "Velmor.exe"))
        icon = h.winpath(os.path.join(folder, "velmor.ico")) + ",0"
        result, lines = self.shortcut(h.winpath(lnk), target, "--app", h.winpath(folder), icon)
        self.assertEqual(lines, ["ok"], result.records)
        info = h.read_shortcut(lnk)
        # The link's local path is kept in the ANSI code page as well as by
        # its shell items; characters outside it read back as "?".
        ansi = target.encode("cp1252", errors="replace").decode("cp1252")
        self.assertEqual(info["local_path"], ansi, info)
        self.assertEqual(info["command_line_arguments"], "--app", info)
        self.assertEqual(info["working_directory"], h.winpath(folder), info)
        self.assertEqual(info["icon_location"], h.winpath(os.path.join(folder, "velmor.ico")),
                         info)
        self.assertEqual(info["icon_index"], 0, info)
        self.assertRegex(info["description"] or "",
                         r"^Vellumore desktop app - [^/ ]+/index2\.php$")
        return info

    def test_a_plain_path(self):
        self.check_saved("plain")

    def test_a_path_with_quotes_and_other_script_characters(self):
        self.check_saved("o'neil O\u2019Neil \u2018x\u201b $HOME `n %TEMP% \u00e9\u4e2d")


if __name__ == "__main__":
    unittest.main()
