"""user32 for a message box comes from the system folder only: through
LoadLibraryExW's search flags, or by its full path where Windows lacks those
flags (Windows 7 without KB2533623), a branch the probe takes on demand.
Before each box the program declares itself DPI-aware, which Wine's relay
trace shows; the print and launch modes load no user32 at all."""

import os
import shutil
import unittest

import harness as h
from harness import EDGE, program_copy
from message_paths import INSTALLER_TITLE, MESSAGE_SETUPS, marks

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


# The awareness declarations as the relay trace shows them, newest first.
DECLARATIONS = ["SetProcessDpiAwarenessContext(fffffffffffffffc)",
                "SetProcessDpiAwarenessContext(fffffffffffffffd)",
                "SetProcessDPIAware()"]
RELAYED = ("user32.SetProcessDpiAwarenessContext", "user32.SetProcessDPIAware",
           "user32.MessageBoxW")


def loaded_module(line):
    """The file name, in lower case, that a +loaddll line shows loaded."""
    if line.startswith("trace:loaddll:build_module Loaded "):
        return line.rsplit("\\", 1)[-1].split('"')[0].lower()
    return None


def program_lines(stderr, exe_name):
    """Wine's debug lines, without their thread, from exe_name's own thread:
    the one that loads it (the program has no other thread)."""
    lines = [line.split(":", 1) for line in stderr.splitlines() if ":" in line]
    threads = {thread for thread, rest in lines if loaded_module(rest) == exe_name}
    return [rest for thread, rest in lines if thread in threads]


def modules_loaded_by(stderr, exe_name):
    return {loaded_module(line) for line in program_lines(stderr, exe_name)} - {None}


def user32_calls(stderr, exe_name):
    """(call, return value) for each relayed call the program made, e.g.
    ("SetProcessDPIAware()", 1); a box is ("MessageBoxW", 1)."""
    calls = []
    for line in program_lines(stderr, exe_name):
        if line.startswith("Call user32."):
            call = line[len("Call user32."):].rsplit(" ret=", 1)[0]
            calls.append([call if not call.startswith("MessageBoxW(") else "MessageBoxW", None])
        elif line.startswith("Ret  user32.") and calls:
            calls[-1][1] = int(line.split(" retval=", 1)[1].split()[0], 16)
    return [tuple(call) for call in calls]


class DpiAwareBeforeEachBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.relay_only(*RELAYED)

    def run_traced(self, case, args, env):
        return h.run(program_copy(case), args, env=env, wait_tree=True,
                     winedebug="+loaddll,+relay")

    def assert_declared_before_each_box(self, calls, boxes):
        rounds, declared = [], []
        for call, result in calls:
            if call == "MessageBoxW":
                rounds.append(declared)
                declared = []
            else:
                declared.append((call, result))
        self.assertEqual(declared, [], "no declaration after the last box")
        self.assertEqual(len(rounds), boxes, calls)
        for declared in rounds:
            names = [call for call, _ in declared]
            # Newest first, and the next one only after the system refused one.
            self.assertTrue(names and names == DECLARATIONS[:len(names)], calls)
            self.assertEqual([result for _, result in declared[:-1]], [0] * (len(names) - 1),
                             calls)

    def test_every_box_follows_the_awareness_call(self):
        def completion_then_last_resort(case):
            # No browser: a second box in the same process, declared anew.
            h.place_standin(os.path.join(case.bin, "powershell.exe"))
            return [], dict(case.env, PATH=h.winpath(case.bin)), 0, (INSTALLER_TITLE, "")

        cases = [(setup, 1) for setup in MESSAGE_SETUPS] + [(completion_then_last_resort, 2)]
        for setup, boxes in cases:
            with self.subTest(setup.__name__):
                case = h.new_case("dpi")
                self.addCleanup(case.remove)
                args, env, code, (caption, _) = setup(case)
                result = self.run_traced(case, args, env)
                self.assertEqual(result.code, code, result.stderr[-2000:])
                self.assertEqual(len(result.boxes), boxes, result.boxes)
                self.assertEqual(result.boxes[0]["caption"], caption)
                self.assert_declared_before_each_box(
                    user32_calls(result.stderr, "velmor.exe"), boxes)

    def test_print_and_launch_modes_load_no_user32_and_declare_nothing(self):
        case = h.new_case("loads")
        self.addCleanup(case.remove)
        h.place_standin(os.path.join(case.pf, *EDGE))
        for args in (["--url"], ["--app"]):
            with self.subTest(args[0]):
                result = self.run_traced(case, args, case.env)
                self.assertEqual(result.code, 0, result.stderr[-2000:])
                loaded = modules_loaded_by(result.stderr, "velmor.exe")
                self.assertIn("kernel32.dll", loaded)
                self.assertNotIn("user32.dll", loaded)
                self.assertEqual(user32_calls(result.stderr, "velmor.exe"), [])


if __name__ == "__main__":
    unittest.main()
