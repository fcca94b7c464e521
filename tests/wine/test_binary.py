"""What the downloaded file itself is: one self-contained GUI program."""

import os
import re
import subprocess
import unittest

ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll"}
SIZE_BUDGET = 262144


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = os.environ["VELMOR_EXE"]
        cls.headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-h", cls.exe],
                                     capture_output=True, text=True, check=True).stdout

    def test_a_64_bit_gui_program_without_resources(self):
        self.assertIn("file format pei-x86-64", self.headers)
        self.assertRegex(self.headers, r"Subsystem\s+00000002\s+\(Windows GUI\)")
        self.assertNotRegex(self.headers, r"\n\s*\d+\s+\.rsrc\s")
        self.assertRegex(self.headers, r"Entry 2 0+ 0+ Resource Directory")

    def test_imports_only_dlls_every_windows_has(self):
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", self.headers)}
        self.assertTrue(dlls, "no import table read")
        self.assertLessEqual(dlls, ALLOWED_IMPORTS)
        self.assertNotIn("MessageBoxW", self.headers)

    def test_within_the_download_size_budget(self):
        self.assertLessEqual(os.path.getsize(self.exe), SIZE_BUDGET)

    def test_carries_the_logo_icon_byte_for_byte(self):
        with open(self.exe, "rb") as f, open(os.environ["VELMOR_ICON"], "rb") as g:
            self.assertIn(g.read(), f.read())


if __name__ == "__main__":
    unittest.main()
