"""The real Velmor.exe started from a download folder: no DLL planted there
or in the current folder runs inside it, and the programs it starts inherit
none of its handles but the null device."""

import ntpath
import os
import shutil
import unittest

import harness as h
from harness import EDGE, program_copy
from message_paths import MESSAGE_SETUPS, marks

# System DLLs that are not KnownDLLs, so the loader looks for them along the
# search path, which starts at the program's own folder. user32 loads
# uxtheme (and on Windows dwmapi) when it shows a window; version.dll is the
# name planted most often. Under Wine, user32 finds imm32 the same way
# (Windows keeps imm32 among its KnownDLLs).
PLANTED = ("uxtheme", "dwmapi", "version", "imm32")


def plant_markers(*folders):
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        for name in PLANTED:
            shutil.copyfile(os.path.join(h.tools_dir(), "marker.dll"),
                            os.path.join(folder, name + ".dll"))


class PlantedDlls(unittest.TestCase):
    def planted_case(self):
        case = h.new_case("planted")
        self.addCleanup(case.remove)
        case.current = os.path.join(case.root, "current")
        plant_markers(case.downloads, case.current)
        return case

    def run_planted(self, case, exe, args=(), env=None, prefer_native=PLANTED):
        return h.run(exe, list(args), env=env or case.env, cwd=case.current, wait_tree=True,
                     prefer_native=prefer_native)

    def test_a_program_that_does_not_guard_its_search_loads_them(self):
        # Without this the test below could pass because Wine ignores them.
        # showbox imports user32, which imports imm32: a marker refusing to
        # load there would stop it from starting at all.
        case = self.planted_case()
        showbox = h.place_standin(os.path.join(case.downloads, "showbox.exe"), "showbox")
        result = self.run_planted(case, showbox, ["caption", "text"], prefer_native=["uxtheme"])
        self.assertEqual(len(result.boxes), 1, result.stderr)
        self.assertIn(("uxtheme", "showbox.exe"), marks(case))

    def test_none_loads_while_the_program_shows_any_of_its_messages(self):
        for setup in MESSAGE_SETUPS:
            with self.subTest(setup.__name__):
                case = self.planted_case()
                args, env, code, (caption, text) = setup(case)
                result = self.run_planted(case, program_copy(case), args, env)
                self.assertEqual(result.code, code, result.stderr)
                self.assertEqual(len(result.boxes), 1, result.boxes)
                self.assertEqual(result.boxes[0]["caption"], caption)
                self.assertTrue(result.boxes[0]["text"].startswith(text), result.boxes)
                self.assertEqual([m for m in marks(case) if m[1] == "velmor.exe"], [])


class InheritedHandles(unittest.TestCase):
    """runwith gives the program an inheritable handle to a file of the
    test's and tells every stand-in down the chain that handle's value."""

    def setUp(self):
        self.case = h.new_case("handles")
        self.addCleanup(self.case.remove)
        self.held = os.path.join(self.case.root, "held.txt")

    def run_with_our_handle(self, exe, args=(), env=None):
        return h.run(exe, list(args), env=env or self.case.env, wait_tree=True,
                     inherit_file=self.held)

    def names_our_file(self, record):
        handle = record["handle"]
        return handle["open"] and (handle["path"] or "").lower().endswith(
            h.winpath(self.held)[2:].lower())

    def test_a_child_started_with_every_handle_inherits_it(self):
        # The check itself: a stand-in started straight from runwith has it.
        standin = h.place_standin(os.path.join(self.case.bin, "standin.exe"))
        result = self.run_with_our_handle(standin)
        self.assertEqual(len(result.records), 1, result.stderr)
        self.assertTrue(self.names_our_file(result.records[0]), result.records[0])

    def test_browser_url_handler_and_shell_runs_inherit_none_of_ours(self):
        h.place_standin(os.path.join(self.case.pf, *EDGE))
        h.place_standin(os.path.join(self.case.bin, "powershell.exe"))
        exe = program_copy(self.case)
        installed = self.run_with_our_handle(exe)
        os.remove(os.path.join(self.case.pf, *EDGE))
        h.place_standin(os.path.join(self.case.bin, "rundll32.exe"))
        launched = self.run_with_our_handle(exe, ["--app"])
        records = installed.records + launched.records
        self.assertEqual(sorted(ntpath.basename(r["exe"]).lower() for r in records),
                         ["msedge.exe", "powershell.exe", "powershell.exe", "rundll32.exe"])
        for record in records:
            self.assertFalse(self.names_our_file(record), record)
            self.assertEqual([record[s] for s in ("stdin", "stdout", "stderr")], ["nul"] * 3)


if __name__ == "__main__":
    unittest.main()
