"""Shows Velmor.exe at work under Wine, in a throwaway prefix and profile.

Run by scripts/demo.sh under Xvfb, with tests/wine (the harness) as its
PYTHONPATH. Wine has no Edge and no shell that makes shortcuts, so the test
stand-ins take their places: the Edge stand-in records how it was started,
and the shell stand-in saves shortcuts through Wine's WScript.Shell object.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

try:
    import harness as h
    from harness import EDGE
except ModuleNotFoundError as e:
    if e.name != "harness":
        raise
    sys.exit("demo.py: the Wine harness (tests/wine) is not on PYTHONPATH: run scripts/demo.sh")


def say(text=""):
    print(text, flush=True)


def screenshot_after_shortcuts(log, path, seconds=60):
    """Captures the screen once both shortcuts are saved: the completion
    message comes next, and the UI driver holds it for a few seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if sum("psshortcut_saved" in r for r in h.records(log)) >= 2:
            time.sleep(1.5)
            subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return
        time.sleep(0.1)


def started(result):
    return ["%s %s" % (r["exe"], " ".join(r["argv"][1:])) for r in result.records if "exe" in r]


def one_line(error):
    text = str(error).strip()
    return "%s: %s" % (type(error).__name__, text.splitlines()[0]) if text else type(error).__name__


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/demo.py",
        description="Shows Velmor.exe at work under Wine in a throwaway prefix and profile. "
                    "scripts/demo.sh builds the program and runs this under Xvfb.")
    parser.add_argument("exe", metavar="EXE", help="the Velmor.exe to show")
    parser.add_argument("out", metavar="OUTDIR",
                        help="the folder that gets the screenshot of the completion message")
    return parser.parse_args(argv)


def main(args):
    exe, out = args.exe, args.out
    if not os.path.isfile(exe) or not os.path.isdir(out):
        raise SystemExit("demo.py: no program %s or no folder %s (scripts/demo.sh builds the "
                         "one and makes the other)" % (exe, out))
    case = h.new_case("demo")
    downloads_exe = os.path.join(case.downloads, "Velmor.exe")
    shutil.copyfile(exe, downloads_exe)

    say("$ Velmor.exe --url")
    result = h.run(downloads_exe, ["--url"], env=case.env, ui=False)
    sys.stdout.write(result.stdout.decode())
    say("(exit code %d)" % result.code)

    say("\n$ Velmor.exe --app    (no Edge anywhere: the default URL handler, a stand-in rundll32)")
    h.place_standin(os.path.join(case.bin, "rundll32.exe"))
    result = h.run(downloads_exe, ["--app"], env=case.env, wait_tree=True)
    say("started: %s" % "; ".join(started(result)))
    os.remove(os.path.join(case.bin, "rundll32.exe"))

    say("\n$ Velmor.exe --app    (an Edge stand-in under ProgramFiles)")
    h.place_standin(os.path.join(case.pf, *EDGE))
    result = h.run(downloads_exe, ["--app"], env=case.env, wait_tree=True)
    say("started: %s" % "; ".join(started(result)))

    say("\n$ Velmor.exe    (a first run from the downloads folder: install mode)")
    h.place_standin(os.path.join(case.bin, "powershell.exe"), "psshortcut")
    shot = os.path.join(out, "completion-message.png")
    if os.path.exists(shot):
        os.remove(shot)
    shooter = threading.Thread(target=screenshot_after_shortcuts, args=(case.log, shot))
    shooter.start()
    result = h.run(downloads_exe, [], env=case.env, wait_tree=True, hold_ms=4000)
    shooter.join()
    for box in result.boxes:
        say("message box %r:\n  %s" % (box["caption"], box["text"].replace("\n", "\n  ")))
    say("exit code %d; started: %s" % (result.code, "; ".join(started(result))))
    say("screenshot of the message: %s" % (shot if os.path.exists(shot) else "(none taken)"))

    say("\nInstalled, with the folders this run chose:")
    for root in (case.local, case.home, case.roaming):
        for folder, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                path = os.path.join(folder, name)
                say("  %s  (%d bytes)" % (h.winpath(path), os.path.getsize(path)))
                if name.endswith(".lnk"):
                    for field, value in h.read_shortcut(path).items():
                        say("      %s: %s" % (field, value))
    case.remove()


if __name__ == "__main__":
    options = parse(sys.argv[1:])
    try:
        main(options)
    except KeyboardInterrupt:
        sys.exit("demo.py: stopped")
    except Exception as e:  # one line, as from any command-line tool
        sys.exit("demo.py: %s (scripts/demo.sh sets up the display, the tools and the prefix)"
                 % one_line(e))
