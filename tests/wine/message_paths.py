"""Each path of the real Velmor.exe that shows a message box, and the DLLs
its processes loaded that were planted for them: what the tests of the
download folder and of the message box share."""

import glob
import ntpath
import os

import harness as h
from harness import EDGE

INSTALLER_TITLE = "Vellumore Installer"


# Each path that shows a box: it readies a case and gives the program's
# arguments, environment, exit code and the box's caption and opening text.
def completion(case):
    h.place_standin(os.path.join(case.pf, *EDGE))
    h.place_standin(os.path.join(case.bin, "powershell.exe"))
    return [], case.env, 0, (INSTALLER_TITLE, "Installation complete.")


def last_resort(case):
    return ["--app"], dict(case.env, PATH=h.winpath(case.bin)), 0, ("Vellumore", "Please open")


def fatal(case):
    with open(os.path.join(case.local, "Vellumore"), "w") as f:
        f.write("a file where the install folder goes")
    return [], case.env, 1, (INSTALLER_TITLE, "Installation failed: mkdir ")


MESSAGE_SETUPS = (completion, last_resort, fatal)


def marks(case):
    """(planted DLL, executable name) for each process that loaded one."""
    found = []
    for mark in glob.glob(os.path.join(case.root, "**", "*.loaded"), recursive=True):
        with open(mark, "rb") as f:
            exe = f.read().decode("utf-16-le")
        found.append((os.path.basename(mark).split(".")[0], ntpath.basename(exe).lower()))
    return sorted(found)
