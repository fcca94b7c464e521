"""Checks, under Wine, that the Windows-side test tools and the harness do
what the program's tests rely on.

    cd tests/wine && VELMOR_TEST_TOOLS=<tools build dir> xvfb-run -a python3 -m unittest test_tools
"""

import os
import subprocess
import threading
import time
import unittest
from unittest import mock

import harness

IDOK = 1
MB_ICONERROR = 0x10
MB_OKCANCEL_WARNING = 0x31
POWERSHELL_OPTIONS = ["-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"]
PS_QUOTES = "'\u2018\u2019\u201a\u201b"


def ps_literal(text, opener="'", escape=None):
    """A PowerShell single-quoted literal. A quote inside is written as
    `escape` (default: the same quote) followed by the quote itself."""
    body = "".join((escape or ch) + ch if ch in PS_QUOTES else ch for ch in text)
    return opener + body + opener


def shortcut_script(lnk, target, arguments, workdir, icon, description, **literal):
    lit = lambda s: ps_literal(s, **literal)  # noqa: E731
    return ("\n"
            "$WshShell = New-Object -ComObject WScript.Shell\n"
            "$Shortcut = $WshShell.CreateShortcut(%s)\n"
            "$Shortcut.TargetPath = %s\n"
            "$Shortcut.Arguments = %s\n"
            "$Shortcut.WorkingDirectory = %s\n"
            "$Shortcut.IconLocation = %s\n"
            "$Shortcut.Description = %s\n"
            "$Shortcut.Save()\n") % tuple(map(lit, (lnk, target, arguments, workdir, icon,
                                                     description)))


def setUpModule():
    harness.prefix()  # fails at once without a display; creates the prefix


class ToolTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.case = harness.new_case(self._testMethodName.replace("test_", ""))
        self.addCleanup(self.case.remove)
        self.standin = harness.tool("standin")

    def run_standin(self, args=(), env=(), **kw):
        result = harness.run(self.standin, args, dict(self.case.env, **dict(env)), ui=False, **kw)
        self.assertEqual(len(result.records), 1, result)
        return result, result.records[0]


class RunwithTest(ToolTest):
    def test_environment_is_runwiths_own_with_the_file_applied(self):
        linux = {"WT_INHERITED": "from linux", "WT_GONE": "x", "wt_gone_lower": "x"}
        changes = {"WT_SET": "a=b \u2019 \u00e9", "WT_GONE": None, "WT_GONE_LOWER": None,
                   "WT_EMPTY": ""}
        expected = dict(self.case.env, WT_INHERITED="from linux", **changes)
        del expected["STANDIN_LOG"]
        env = dict(changes, STANDIN_ENV=";".join(expected))
        with mock.patch.dict(os.environ, linux):
            _, rec = self.run_standin(env=env, cwd=self.case.home)
        self.assertEqual(rec["env"], expected)
        self.assertEqual(rec["cwd"], harness.winpath(self.case.home))

    def test_arguments_reach_the_program_unchanged(self):
        args = ["plain", "", "two words", 'say "hi"', "trailing\\", "C:\\dir with space\\",
                'back\\\\"quote', "\ttab", "\u00e9\u2019\U0001d11e", "%PATH%", "a^b&c|d",
                "ctl\x01\x1f", "line1\nline2"]
        _, rec = self.run_standin(args)
        self.assertEqual(rec["argv"], [harness.winpath(self.standin)] + args)
        self.assertEqual(rec["exe"], harness.winpath(self.standin))

    def test_command_line_given_verbatim(self):
        cmdline = 'standin.exe  "a b"c d\\"e'
        _, rec = self.run_standin(cmdline=cmdline)
        self.assertEqual(rec["cmdline"], cmdline)
        self.assertEqual(rec["argv"], ["standin.exe", "a bc", 'd"e'])
        self.assertEqual(rec["exe"], harness.winpath(self.standin))

    def test_exit_status_passes_through_whole(self):
        for status, expected in [("0", 0), ("7", 7), ("300", 300), ("0xC0000005", 0xC0000005)]:
            with self.subTest(status=status):
                result, _ = self.run_standin(env={"STANDIN_EXIT": status})
                self.assertEqual(result.code, expected)

    def test_program_that_cannot_start(self):
        result = harness.run(os.path.join(self.case.bin, "missing.exe"), [], self.case.env,
                             ui=False)
        self.assertEqual(result.code, 125)
        self.assertIn("cannot start", result.stderr)

    def test_timeout_kills_the_program_and_fails_the_run(self):
        started = time.monotonic()
        with self.assertRaises(harness.RunTimeout):
            harness.run(self.standin, [], dict(self.case.env, STANDIN_SLEEP_MS="3000"),
                        timeout=1, ui=False)
        self.assertLess(time.monotonic() - started, 3)
        # A surviving stand-in would write its line when its 3 s are up.
        time.sleep(3.5 - (time.monotonic() - started))
        self.assertEqual(harness.records(self.case), [])

    def test_processes_left_behind(self):
        # cmd's "start" leaves a sleeping stand-in behind; runwith either
        # waits for it or kills it, never leaves it running.
        env = dict(self.case.env, STANDIN_SLEEP_MS="1000")
        start = ["/c", "start", "", harness.winpath(self.standin), "left"]
        for wait_tree, expected in [(True, 1), (False, 0)]:
            with self.subTest(wait_tree=wait_tree):
                result = harness.run(r"C:\windows\system32\cmd.exe", start, env, ui=False,
                                     wait_tree=wait_tree)
                self.assertEqual(result.code, 0)
                self.assertEqual(len(result.records), expected)
        time.sleep(1.5)
        self.assertEqual(len(harness.records(self.case)), 1)


class StandinTest(ToolTest):
    def test_standard_handles(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        cases = [
            ({}, ("nul", "file", "file")),
            ({"stdout": write_end}, ("nul", "pipe", "file")),
            ({"std": "none"}, ("none", "none", "none")),
            ({"std": "nul"}, ("nul", "nul", "nul")),
        ]
        for kw, expected in cases:
            with self.subTest(**{k: str(v) for k, v in kw.items()}):
                _, rec = self.run_standin(**kw)
                self.assertEqual((rec["stdin"], rec["stdout"], rec["stderr"]), expected)
                self.assertTrue(rec["startf"] & 0x100)  # STARTF_USESTDHANDLES

    def test_times_order_runs(self):
        before = time.time()
        _, first = self.run_standin(env={"STANDIN_SLEEP_MS": "700"})
        _, second = self.run_standin()
        self.assertGreaterEqual(first["end_ms"] - first["start_ms"], 700)
        self.assertGreaterEqual(second["start_ms"], first["end_ms"])
        self.assertNotEqual(first["pid"], second["pid"])
        self.assertLess(abs(first["start_ms"] / 1000 - before), 5)

    def test_concurrent_stand_ins_keep_every_line(self):
        results = []
        threads = [threading.Thread(target=lambda i=i: results.append(harness.run(
            self.standin, [str(i)], self.case.env, ui=False))) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r.code for r in results], [0] * 16)
        recs = harness.records(self.case)
        self.assertEqual(sorted(int(r["argv"][1]) for r in recs), list(range(16)))
        self.assertEqual(len({r["pid"] for r in recs}), 16)


class UidriverTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.showbox = harness.tool("showbox")

    def test_reads_and_presses_ok(self):
        cases = [
            ("Plain", "hello", 0, ["OK"], False, 0),
            ("Zeilen \u00e4", "first line\nsecond \u2019 line \u2014 \u00fc", MB_ICONERROR,
             ["OK"], True, 0),
            ("Two buttons", "held a while", MB_OKCANCEL_WARNING, ["OK", "Cancel"], True, 1000),
        ]
        for caption, text, style, buttons, icon, hold_ms in cases:
            with self.subTest(caption=caption):
                result = harness.run(self.showbox, [caption, text, str(style)], self.case.env,
                                     hold_ms=hold_ms, timeout=30)
                self.assertEqual(result.code, IDOK)
                self.assertEqual(len(result.boxes), 1, result.boxes)
                box = result.boxes[0]
                self.assertEqual((box["caption"], box["text"], box["buttons"], box["icon"]),
                                 (caption, text, buttons, icon))
                self.assertEqual(box["exe"], harness.winpath(self.showbox))
                self.assertGreaterEqual(result.seconds, hold_ms / 1000)

    def test_leaves_boxes_of_other_runs_alone(self):
        # Another run's box, held up by a uidriver of its own until this
        # test lets it go, is on the desktop for the whole of this run.
        other_job = harness.new_job_name()
        log = os.path.join(self.case.root, "other-boxes.jsonl")
        stop = os.path.join(self.case.root, "stop")
        release = os.path.join(self.case.root, "release")
        driver = subprocess.Popen(
            ["wine", harness.tool("uidriver"), harness.winpath(log), "--stop",
             harness.winpath(stop), "--job", other_job, "--hold-until", harness.winpath(release)],
            env=harness.wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(driver.wait, 10)
        self.addCleanup(lambda: open(stop, "w").close())
        self.addCleanup(lambda: open(release, "w").close())
        other = []
        thread = threading.Thread(target=lambda: other.append(harness.run(
            self.showbox, ["Other", "not mine"], self.case.env, ui=False, timeout=60,
            job=other_job)))
        thread.start()
        # However slow a loaded machine starts them, the other box is up
        # once its driver has logged it; a run or driver that ended first
        # will never show it.
        while not harness.records(log) and thread.is_alive() and driver.poll() is None:
            time.sleep(0.05)
        self.assertEqual([b["caption"] for b in harness.records(log)], ["Other"])

        mine = harness.run(self.showbox, ["Mine", "text"], self.case.env, timeout=60)
        self.assertTrue(thread.is_alive())
        open(release, "w").close()
        thread.join(60)
        self.assertEqual([b["caption"] for b in mine.boxes], ["Mine"])
        self.assertEqual((mine.code, other[0].code), (IDOK, IDOK))
        self.assertEqual(len(harness.records(log)), 1)


class HoldopenTest(ToolTest):
    def test_held_file_cannot_be_replaced_or_moved_until_released(self):
        held = os.path.join(self.case.pf, "app.exe")
        replacement = os.path.join(self.case.pf, "new.exe")
        moved = os.path.join(self.case.pf, "moved.exe")
        tryrename = harness.tool("tryrename")
        for name, (src, dst) in [("replace", (replacement, held)), ("move", (held, moved))]:
            with self.subTest(name):
                for path, content in [(held, "old"), (replacement, "new")]:
                    with open(path, "w") as f:
                        f.write(content)
                args = [harness.winpath(src), harness.winpath(dst)]
                with harness.hold_open(held):
                    code = harness.run(tryrename, args, self.case.env, ui=False).code
                    # ERROR_ACCESS_DENIED or ERROR_SHARING_VIOLATION
                    self.assertIn(code, (5, 32))
                with open(held) as f:
                    self.assertEqual(f.read(), "old")
                self.assertEqual(harness.run(tryrename, args, self.case.env, ui=False).code, 0)
                with open(dst) as f:
                    self.assertEqual(f.read(), "new" if dst == held else "old")

    def test_missing_file_is_an_error(self):
        with self.assertRaisesRegex(RuntimeError, r"error 2\)"):
            with harness.hold_open(os.path.join(self.case.pf, "missing.exe")):
                pass


class PsshortcutTest(ToolTest):
    def setUp(self):
        super().setUp()
        self.psshortcut = harness.tool("psshortcut")

    def make(self, script, options=POWERSHELL_OPTIONS):
        return harness.run(self.psshortcut, list(options) + [script], self.case.env, ui=False)

    def test_saves_the_shortcut(self):
        cases = [
            ("plain", "Desktop", "App.lnk", "--start", "0", "Opens the app", {}),
            # Typographic quotes open and close the literals, and a quote is
            # escaped by a different one: PowerShell takes them all alike.
            ("quotes", "it's \u2019here\u2019", "Bob\u2019s \u2018App\u2019.lnk",
             "--name \"x y\" 'z' $HOME `n %PATH%", "2",
             "It\u2019s \u2018quoted\u2019 \u201alow\u201b $x",
             {"opener": "\u2019", "escape": "\u2018"}),
        ]
        for name, folder, lnk_name, arguments, index, description, literal in cases:
            with self.subTest(name):
                folder = os.path.join(self.case.home, folder)
                app = os.path.join(self.case.pf, folder.rsplit("/", 1)[-1], "app.exe")
                os.makedirs(folder)
                lnk = harness.winpath(os.path.join(folder, lnk_name))
                target, workdir = harness.winpath(app), harness.winpath(os.path.dirname(app))
                script = shortcut_script(lnk, target, arguments, workdir,
                                         target + "," + index, description, **literal)
                result = self.make(script)
                self.assertEqual(result.code, 0, result.stderr)
                self.assertEqual(result.records, [{"psshortcut_saved": lnk}])
                self.assertEqual(
                    harness.read_shortcut(harness.unixpath(lnk)),
                    {"local_path": target, "command_line_arguments": arguments,
                     "working_directory": workdir, "icon_location": target,
                     "icon_index": int(index), "description": description})

    def test_refuses_anything_else(self):
        lnk = os.path.join(self.case.home, "App.lnk")
        good = shortcut_script(harness.winpath(lnk), r"C:\app.exe", "", r"C:\windows",
                               r"C:\app.exe,0", "d")
        target_line = "$Shortcut.TargetPath = 'C:\\app.exe'\n"
        save_line = "$Shortcut.Save()\n"
        scripts = {
            "CRLF": good.replace("\n", "\r\n"),
            "no leading empty line": good[1:],
            "text after a literal": good.replace("= 'd'", "= 'd' + 'e'"),
            "literal ends early": good.replace(target_line,
                                               "$Shortcut.TargetPath = 'C:\\a'pp.exe'\n"),
            "double-quoted string": good.replace(target_line,
                                                 '$Shortcut.TargetPath = "C:\\app.exe"\n'),
            "unclosed literal": good.replace("= 'd'\n", "= 'd\n"),
            "missing Save": good.replace(save_line, ""),
            "extra line": good + "Remove-Item C:\\app.exe\n",
            "other property": good.replace("Description", "Hotkey"),
        }
        commands = {name: POWERSHELL_OPTIONS + [s] for name, s in scripts.items()}
        commands.update({
            "option case": ["-noprofile"] + POWERSHELL_OPTIONS[1:] + [good],
            "option missing": POWERSHELL_OPTIONS[1:] + [good],
            "script split": POWERSHELL_OPTIONS + good.split(save_line) + [save_line],
        })
        for name, argv in commands.items():
            with self.subTest(name):
                result = harness.run(self.psshortcut, argv, self.case.env, ui=False)
                self.assertEqual(result.code, 2)
                self.assertEqual([list(r) for r in result.records], [["psshortcut_error"]])
                self.assertFalse(os.path.exists(lnk))
        self.assertEqual(self.make(good).code, 0)
        self.assertTrue(os.path.exists(lnk))


if __name__ == "__main__":
    unittest.main()
