"""Every command-line tool in scripts/, release/, release/lib/*/ and bench/
speaks as a command-line tool does: -h and --help print its usage on
stdout and exit 0; a wrong option, or an option without its value, prints
the usage on stderr and exits 2. Either way nothing else runs: not the package check, not a
build, not a test, and no file is written.

Each tool runs from a copy of the checkout's files, with PATH leading to
stand-ins that log every call (apt-get, dpkg-query, cmake, ctest, wine,
xvfb-run, mmdebstrap, git, the signing tools, ...) and a python3 that logs
before it runs the real one; HOME, the cache, TMPDIR and the build folder
are empty folders of the test's own. A call of Python that is handed the
option under test is the tool parsing its command line, and allowed; any
other call, and any file written, is a fault. The table of every case is
printed before the verdicts."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FOLDERS = ("scripts", "release", "release/lib/common", "release/lib/signature",
           "release/lib/attest", "release/lib/record", "release/lib/page", "bench")

# What a tool must not run for its help or a wrong command line.
STANDINS = ("apt-get", "apt-cache", "dpkg", "dpkg-query", "sudo", "cmake", "ctest", "make",
            "wine", "wine64", "wineboot", "wineserver", "xvfb-run", "Xvfb", "mmdebstrap",
            "debootstrap", "unshare", "chroot", "mount", "umount", "newuidmap", "newgidmap",
            "setpriv", "git", "osslsigncode", "openssl", "ssh-keygen", "curl",
            "x86_64-w64-mingw32-objdump", "x86_64-w64-mingw32-gcc", "import", "softhsm2-util",
            "pkcs11-tool")
STANDIN = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >>"$CONVENTIONS_LOG"
exit 1
"""
PYTHON_STANDIN = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >>"$CONVENTIONS_LOG"
exec {python} "$@"
"""

WRONG = "--no-such-option"
# Beyond -h, --help and WRONG for every tool: a command's own help, and an
# option without its value (the next word is never taken as one).
EXTRA = {
    "release/cleanroot.sh": [
        (["template", "--help"], 0), (["run", "--help"], 0), (["list", "--help"], 0),
        (["template", "bookworm", "--mirror"], 2), (["template", "bookworm", "--include"], 2),
        (["template", "bookworm", "--pin"], 2), (["template", "bookworm", "--pin", "--copy"], 2),
        (["template", "bookworm", WRONG], 2), (["run", "ROOT", "--bind"], 2),
        (["run", "ROOT", "--env"], 2), (["run", "ROOT", WRONG, "--", "true"], 2),
        (["list", WRONG], 2), (["clean", WRONG], 2), (["no-such-command"], 2), ([], 2),
    ],
    "release/toolchain.sh": [(["update", "--help"], 0), (["update", "--mirror"], 2),
                             (["update", "bookworm", WRONG], 2), ([], 2)],
    "release/verify.sh": [(["Velmor.exe", "--ca"], 2), (["Velmor.exe", "--buildinfo"], 2),
                          (["Velmor.exe", "--need"], 2), ([], 2)],
    "release/attest.sh": [(["Velmor.exe", "--key"], 2), (["Velmor.exe", "--name"], 2), ([], 2)],
    "release/publish.sh": [(["--mirror"], 2)],
    "scripts/deps.sh": [(["build", WRONG], 2), (["no-such-job"], 2), ([], 2)],
    "scripts/fresh-debian.sh": [(["bookworm", "--mirror"], 2), (["bookworm", "--mirror", "--help"], 2),
                                ([], 2)],
    "scripts/build.sh": [(["extra"], 2)],
    "scripts/test.sh": [(["extra"], 2)],
    "scripts/demo.sh": [(["extra"], 2)],
    "bench/run.sh": [(["many"], 2), (["0"], 2), (["15", "16"], 2)],
    "bench/bench.py": [(["a", "b", "c", "many", "3"], 2)],
}


def tools():
    """Each tool, as a path under the checkout: every executable .sh (a
    sourced library is not executable) and every .py with a main."""
    found = []
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(SOURCE_ROOT, folder))):
            path = os.path.join(SOURCE_ROOT, folder, name)
            if name.endswith(".sh") and os.access(path, os.X_OK):
                found.append(folder + "/" + name)
            elif name.endswith(".py"):
                with open(path) as f:
                    if re.search(r"^if __name__ == .__main__.:", f.read(), re.M):
                        found.append(folder + "/" + name)
    return found


def options_handled(text):
    """The long options a tool's source handles: bash case patterns such
    as `--mirror)` or `--ca|--tsa-ca)`, and argparse's add_argument."""
    names = set()
    for pattern in re.findall(r"^\s*((?:-{1,2}[A-Za-z][\w-]*\|?)+)\)", text, re.M):
        names.update(p for p in pattern.split("|") if p.startswith("--"))
    names.update(re.findall(r"add_argument\(\s*(?:[\"']-\w[\"'],\s*)?[\"'](--[\w-]+)[\"']", text))
    return names


def snapshot(*tops):
    """Every path under the folders, with its size and modification time."""
    seen = {}
    for top in tops:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                seen[path] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
        if not os.path.exists(top):
            seen[top] = None
    return seen


class Conventions(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="conventions-test-")
        cls.src = os.path.join(cls.scratch, "src")
        listed = subprocess.run(["git", "-C", SOURCE_ROOT, "ls-files", "-z"], check=True,
                                capture_output=True).stdout.decode().split("\0")
        for name in filter(None, listed):
            if os.path.isfile(os.path.join(SOURCE_ROOT, name)):
                os.makedirs(os.path.dirname(os.path.join(cls.src, name)), exist_ok=True)
                shutil.copy2(os.path.join(SOURCE_ROOT, name), os.path.join(cls.src, name))
        # Tools not yet committed are tested too.
        for name in tools():
            shutil.copy2(os.path.join(SOURCE_ROOT, name), os.path.join(cls.src, name))
        cls.bin = os.path.join(cls.scratch, "bin")
        os.makedirs(cls.bin)
        for name in STANDINS:
            cls.standin(name, STANDIN)
        for name in ("python3", "python"):
            cls.standin(name, PYTHON_STANDIN.format(python=sys.executable))
        cls.rows = []

    @classmethod
    def standin(cls, name, text):
        path = os.path.join(cls.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_tool(self, tool, args):
        """What a run of tool with args did: exit code, its outputs, the
        stand-ins' calls, and the paths it wrote."""
        case = tempfile.mkdtemp(dir=self.scratch)
        home, tmp, cwd = (os.path.join(case, n) for n in ("home", "tmp", "cwd"))
        for folder in (home, tmp, cwd):
            os.makedirs(folder)
        log = os.path.join(case, "calls")
        watched = (home, tmp, cwd, os.path.join(case, "cache"), os.path.join(case, "build"),
                   self.src)
        env = {"PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin", "HOME": home, "TMPDIR": tmp,
               "XDG_CACHE_HOME": os.path.join(case, "cache"), "LANG": "C.UTF-8",
               "VELMOR_BUILD_DIR": os.path.join(case, "build"), "CONVENTIONS_LOG": log,
               "PYTHONDONTWRITEBYTECODE": "1"}
        path = os.path.join(self.src, tool)
        if tool.startswith("release/lib/"):
            # A module of the release room's package, run as the scripts run it.
            command = ["/usr/bin/env", "PYTHONPATH=" + os.path.join(self.src, "release"), sys.executable,
                       "-P", "-m", tool[len("release/"):-len(".py")].replace("/", ".")]
        elif tool in ("scripts/demo.py", "bench/bench.py"):
            # As scripts/demo.sh and bench/run.sh run them: the Wine harness on the path.
            command = ["/usr/bin/env", "PYTHONPATH=" + os.path.join(self.src, "tests", "wine"),
                       sys.executable, path]
        else:
            command = [sys.executable, path] if tool.endswith(".py") else [path]
        before = snapshot(*watched)
        try:
            done = subprocess.run(command + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            code, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            code, out, err = "timeout", e.stdout or "", e.stderr or ""
            out, err = (x.decode() if isinstance(x, bytes) else x for x in (out, err))
        after = snapshot(*watched)
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        # Python handed the option under test is the tool parsing it.
        ran = [c for c in calls if not (c.split()[0].startswith("python") and args and
                                        set(args) & set(c.split()[1:]))]
        wrote = sorted(os.path.relpath(p, self.scratch if p.startswith(self.src) else case)
                       for p in set(before) | set(after) if before.get(p) != after.get(p))
        return code, out, err, ran, wrote

    def judge(self, tool, args, want):
        code, out, err, ran, wrote = self.run_tool(tool, args)
        problems = []
        if code != want:
            problems.append("exit %s, not %d" % (code, want))
        if want == 0 and (err or not out.lower().startswith("usage: ")):
            problems.append("the help is not the usage alone on stdout")
        if want != 0 and not re.search(r"^usage: ", err, re.I | re.M):
            problems.append("no usage on stderr")
        if want != 0 and out:
            problems.append("wrote to stdout")
        if "Traceback (most recent call last)" in out + err:
            problems.append("a traceback")
        if ran:
            problems.append("ran " + "; ".join(ran[:3]))
        if wrote:
            problems.append("wrote " + ", ".join(wrote[:3]))
        if want == 0:
            with open(os.path.join(SOURCE_ROOT, tool)) as f:
                unnamed = sorted(o for o in options_handled(f.read()) if o not in out)
            if unnamed:
                problems.append("the usage does not name " + ", ".join(unnamed))
            if len(out.splitlines()) > 40:
                problems.append("a usage of %d lines" % len(out.splitlines()))
        where = ("stdout" if re.search(r"^usage: ", out, re.I | re.M) else
                 "stderr" if re.search(r"^usage: ", err, re.I | re.M) else "-")
        self.rows.append((tool, " ".join(args) or "(none)", str(code), str(want), where,
                          "; ".join(problems) or "ok"))
        return problems

    def test_help_and_wrong_command_lines(self):
        found = tools()
        # The tools that must be there, so that a rename cannot drop one unseen.
        for name in ("scripts/build.sh", "scripts/deps.sh", "scripts/demo.sh", "scripts/demo.py",
                     "scripts/test.sh", "scripts/fresh-debian.sh", "bench/run.sh",
                     "bench/bench.py", "release/cleanroot.sh", "release/toolchain.sh",
                     "release/verify.sh", "release/publish.sh", "release/attest.sh",
                     "release/lib/signature/authenticode.py", "release/lib/attest/attestations.py",
                     "release/lib/record/buildinfo.py", "release/lib/record/commit_files.py",
                     "release/lib/page/build_page.py",
                     "release/lib/common/text.py", "release/lib/common/decide.py"):
            self.assertIn(name, found)
        results = []
        for tool in found:
            cases = [(["--help"], 0), (["-h"], 0), ([WRONG], 2)] + EXTRA.get(tool, [])
            for args, want in cases:
                results.append((tool, args, self.judge(tool, args, want)))
        widths = [max(len(r[i]) for r in self.rows + [("tool", "arguments", "exit", "want",
                                                        "usage on", "")]) for i in range(5)]
        lines = ["| " + " | ".join(h.ljust(w) for h, w in zip(
            ("tool", "arguments", "exit", "want", "usage on"), widths)) + " | verdict |"]
        lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|---------|")
        for row in self.rows:
            lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(row[:5], widths)) +
                         " | " + row[5] + " |")
        print("\n" + "\n".join(lines))
        for tool, args, problems in results:
            with self.subTest(tool=tool, args=" ".join(args)):
                self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
