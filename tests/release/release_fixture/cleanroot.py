"""release/cleanroot.sh for the tests that make or enter a clean root."""

import os
import subprocess
import unittest

from .sources import SOURCE_ROOT

CLEANROOT = os.path.join(SOURCE_ROOT, "release", "cleanroot.sh")


def machine_suite():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"') or "bookworm"
    return "bookworm"


def skip_where_no_root_can_be_made():
    """Where cleanroot cannot make a root here (no mounts allowed, neither
    root nor subordinate ids, no mmdebstrap or debootstrap), its probe says
    why, and the tests that need one are skipped with its words. A probe
    that fails otherwise is an error."""
    probe = subprocess.run([CLEANROOT, "probe"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True)
    if probe.returncode == 2 and probe.stderr.startswith("cannot make a clean root here: "):
        raise unittest.SkipTest("cannot test here: cleanroot.sh probe says " + probe.stderr.strip())
    assert probe.returncode == 0, probe.stdout + probe.stderr
