"""Every shell script of the checkout passes Debian's shellcheck, with the
files it sources followed: a warning such as a `local x=$(...)` that
hides the command's failure is a fault, and where a finding is meant (a
single-quoted script that another shell expands) the line says so with a
directive. A script is a file whose first line starts bash or sh, or one
that declares its shell to shellcheck (a library that is only sourced)."""

import os
import shutil
import subprocess
import tempfile
import unittest

import release_fixture as fx

# What the checkout holds that is not its source.
NOT_SOURCE = {".git", "build", "dist"}


def scripts(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (folder == root and d in NOT_SOURCE))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(200).split(b"\n")
            first = head[0]
            if (first.startswith(b"#!") and (first.endswith(b"bash") or first.endswith(b"/sh"))
                    or any(line.startswith(b"# shellcheck shell=") for line in head[:3])):
                found.append(os.path.relpath(path, root))
    return found


def shellcheck(root, paths):
    return subprocess.run(["shellcheck", "--external-sources", "--format=gcc", *paths], cwd=root,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


class ShellcheckTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(shutil.which("shellcheck"), "no shellcheck: run scripts/deps.sh test")

    def test_every_script_is_clean(self):
        found = scripts(fx.SOURCE_ROOT)
        # The tools the manual names must be among them, or the search
        # above missed what it is for.
        for path in ("release/verify.sh", "release/attest.sh", "release/publish.sh",
                     "release/cleanroot.sh", "release/lib/common/release_lib.sh", "scripts/deps.sh",
                     ".ci/run"):
            self.assertIn(path, found)
        run = shellcheck(fx.SOURCE_ROOT, found)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_a_hidden_failure_is_found(self):
        # The finding this test exists for, in a script of its own: the
        # check above would pass on a shellcheck that finds nothing.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "masked.sh"), "w") as f:
                f.write("#!/usr/bin/env bash\nf() {\n  local x=$(false)\n  echo \"$x\"\n}\nf\n")
            self.assertEqual(scripts(folder), ["masked.sh"])
            run = shellcheck(folder, ["masked.sh"])
            self.assertEqual(run.returncode, 1)
            self.assertIn("[SC2155]", run.stdout)


if __name__ == "__main__":
    unittest.main()
