"""Runs Windows programs under Wine for the tests, each in folders of its own.

Wine gives every process started from Linux the prefix's own profile
folders and PATH, so programs are started through runwith.exe, which sets
the exact Windows environment from a file. Message boxes are read and
dismissed by uidriver.exe, which only looks at the run's own job object, so
test processes sharing the prefix and desktop keep out of each other's way.

Needs an X display (run the tests under ``xvfb-run -a``) and the built
tools in $VELMOR_TEST_TOOLS.
"""

import dataclasses
import fcntl
import importlib.util
import json
import locale
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
SYSTEM_PATH = r"C:\windows\system32;C:\windows"
# runwith's env-file value for "set, but empty"; an empty value unsets.
EMPTY_MARK = "\x01"
# The program under test behaves differently in folders named after it.
# Where the program looks for the browser, under Program Files.
EDGE = ("Microsoft", "Edge", "Application", "msedge.exe")
GUARDED_WORD = "vellumore"

_prefix = None


class RunTimeout(AssertionError):
    """A program ran past its time limit; it has been killed."""


def wine_env(prefer_native=(), winedebug=None):
    """The Linux environment for running `wine` on the shared prefix.

    prefer_native names DLLs (e.g. "uxtheme") that Wine is to load from a
    file found on disk before its built-in one, as Windows does; Wine reads
    that from the environment of the first Windows process only. winedebug
    replaces WINEDEBUG's "-all" (e.g. "+loaddll", whose lines then reach
    Result.stderr)."""
    env = dict(os.environ, WINEPREFIX=prefix(), **WINE_ENV)
    if winedebug:
        env["WINEDEBUG"] = winedebug
    if prefer_native:
        env["WINEDLLOVERRIDES"] += ";" + ",".join(prefer_native) + "=n,b"
    # Wine reads command-line arguments in the locale's character set.
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        env["LC_ALL"] = "C.UTF-8"
    return env


def prefix():
    """The shared Wine prefix ($VELMOR_WINEPREFIX or one in the temp
    folder), set up once, under a lock, by the first test process to ask."""
    global _prefix
    if _prefix:
        return _prefix
    if not os.environ.get("DISPLAY"):
        raise RuntimeError("DISPLAY is not set: run the Wine tests under xvfb-run -a")
    path = os.environ.get("VELMOR_WINEPREFIX") or os.path.join(
        tempfile.gettempdir(), "wine-tests-prefix-%d" % os.getuid())
    path = os.path.abspath(path)
    ready = os.path.join(path, ".test-harness-ready")
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(ready):
            env = dict(os.environ, WINEPREFIX=path, **WINE_ENV)
            steps = [
                ["wineboot", "-i"],
                # Without a window manager (Xvfb) Wine waits 2 s for one
                # whenever a managed window closes; unmanaged windows close
                # at once.
                ["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver",
                 "/v", "Managed", "/d", "N", "/f"],
                ["wineserver", "-w"],
            ]
            for step in steps:
                subprocess.run(step, env=env, check=True, timeout=300,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            open(ready, "w").close()
    _prefix = path
    return path


def relay_only(*functions):
    """Makes a "+relay" run (winedebug=) trace calls to these functions
    only, e.g. "user32.MessageBoxW". Wine 8 and 10 read that list from the
    prefix's registry (HKCU\\Software\\Wine\\Debug, RelayInclude) as each
    process starts; WINEDEBUG cannot give it. Without it a relay trace holds
    every call the program and Wine's DLLs make, megabytes a run."""
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                    "/d", ";".join(functions), "/f"],
                   env=wine_env(), check=True, timeout=120, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def winpath(unix_path):
    """The Windows path of a Linux path (Wine's Z: drive is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def unixpath(win_path):
    """The Linux path of a Z: path."""
    if win_path[:3].upper() != "Z:\\":
        raise ValueError("not a Z: path: %r" % win_path)
    return "/" + win_path[3:].replace("\\", "/")


# What a shortcut stores, by liblnk's names for it.
SHORTCUT_FIELDS = ("local_path", "command_line_arguments", "working_directory",
                   "icon_location", "icon_index", "description")
_READ_SHORTCUT = """
import json, sys, pylnk
f = pylnk.file()
f.open(sys.argv[1])
print(json.dumps({name: getattr(f, name) for name in sys.argv[2:]}))
f.close()
"""


def read_shortcut(path):
    """The values a .lnk file stores (SHORTCUT_FIELDS; None where absent).

    Read through liblnk's Python binding (python3-liblnk), which hands over
    the strings themselves: lnkinfo's text is not the same from one liblnk
    release to the next (20240423 doubles every backslash). The binding is
    built for the system's own python3, which need not be the one running
    the tests (a pyenv or venv first on PATH)."""
    python = sys.executable if importlib.util.find_spec("pylnk") else "/usr/bin/python3"
    out = subprocess.run([python, "-c", _READ_SHORTCUT, path, *SHORTCUT_FIELDS],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def tools_dir():
    path = os.environ.get("VELMOR_TEST_TOOLS")
    if not path or not os.path.isfile(os.path.join(path, "runwith.exe")):
        raise RuntimeError("VELMOR_TEST_TOOLS must name the folder holding runwith.exe")
    return path


def tool(name):
    """Linux path of a built tool, e.g. tool("standin")."""
    return os.path.join(tools_dir(), name + ".exe")


@dataclasses.dataclass
class Case:
    """A test's own folders, and the Windows environment that points at them."""
    root: str
    local: str
    roaming: str
    home: str
    downloads: str
    pf86: str
    pf: str
    bin: str
    temp: str
    log: str
    env: dict

    def remove(self):
        if not os.environ.get("VELMOR_KEEP_CASES"):
            shutil.rmtree(self.root, ignore_errors=True)


def new_case(name):
    root = tempfile.mkdtemp(prefix="wt-%s-" % name, dir="/tmp")
    assert GUARDED_WORD not in root.lower(), root
    dirs = {d: os.path.join(root, d) for d in
            ("local", "roaming", "home", "downloads", "pf86", "pf", "bin", "temp")}
    for d in dirs.values():
        os.mkdir(d)
    log = os.path.join(root, "standin.jsonl")
    env = {
        "LOCALAPPDATA": winpath(dirs["local"]),
        "APPDATA": winpath(dirs["roaming"]),
        "USERPROFILE": winpath(dirs["home"]),
        "ProgramFiles(x86)": winpath(dirs["pf86"]),
        "ProgramFiles": winpath(dirs["pf"]),
        # A 64-bit process under Wine starts with ProgramFiles replaced by
        # ProgramW6432 whenever that is set; unset, ProgramFiles is as given.
        "ProgramW6432": None,
        "TEMP": winpath(dirs["temp"]),
        "TMP": winpath(dirs["temp"]),
        "PATH": winpath(dirs["bin"]) + ";" + SYSTEM_PATH,
        "STANDIN_LOG": winpath(log),
    }
    return Case(root=root, log=log, env=env, **dirs)


def program_copy(case, folder=None, name="Velmor.exe"):
    """A copy of the program under test, by default in the case's downloads."""
    folder = folder or case.downloads
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    shutil.copyfile(os.environ["VELMOR_EXE"], path)
    return path


def place_standin(path, tool_name="standin"):
    """Copies a tool (the recording stand-in by default) to a Linux path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(tool(tool_name), path)
    return path


def _read_jsonl(path, offset=0):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
    except FileNotFoundError:
        return []
    # A line still being written by a process of another run has no line
    # feed yet; it is not this reader's.
    complete = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in complete.decode("utf-8").split("\n") if line]


def records(case_or_log):
    """Every JSON line in a case's STANDIN_LOG (or in the log file given)."""
    log = case_or_log.log if isinstance(case_or_log, Case) else case_or_log
    return _read_jsonl(log)


@dataclasses.dataclass
class Result:
    code: int
    stdout: bytes
    stderr: str
    boxes: list
    records: list
    seconds: float


def new_job_name():
    return "Local\\wt-" + uuid.uuid4().hex


def _write_env_file(path, env):
    lines = []
    for name, value in env.items():
        if "=" in name[1:] or any(c in name + (value or "") for c in "\r\n"):
            raise ValueError("cannot pass %r=%r through an env file" % (name, value))
        if value == EMPTY_MARK:
            raise ValueError("%r: the empty marker cannot be passed as a value" % name)
        lines.append("%s=%s\n" % (name, EMPTY_MARK if value == "" else (value or "")))
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.writelines(lines)


def _drop_wine_messages(text):
    # Wine's loader notes ("wine: Read access denied for device ...") are
    # printed whatever WINEDEBUG says; they are not the program's output.
    return "".join(line for line in text.splitlines(True) if not line.startswith("wine: "))


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def _as_windows(path):
    return winpath(path) if path.startswith("/") else path


def run(exe, args=(), env=None, cwd=None, timeout=60, ui=True, hold_ms=0,
        std=None, wait_tree=False, cmdline=None, stdout=None, job=None,
        prefer_native=(), inherit_file=None, winedebug=None):
    """Runs exe (a Linux or Windows path) with args under runwith.exe.

    env maps names to values; None unsets a name, "" sets it empty. With ui,
    uidriver.exe reads and presses OK on every message box of the run (after
    hold_ms). std="none"/"nul" gives the program no standard handles or the
    null device; stdout may be an open file to use as its standard output.
    wait_tree also waits for processes the program started. job names the
    run's job object (default: a fresh name). prefer_native, winedebug: see
    wine_env(). With inherit_file (a Linux path), the program inherits a
    handle to that new file, and STANDIN_HANDLE tells it and what it starts
    the handle's value. Result.records are the STANDIN_LOG lines written
    during the run; Result.stderr leaves out Wine's
    own "wine: ..." notes. Raises RunTimeout when the run takes longer than
    timeout seconds; whatever the run started is killed then.
    """
    linux_env = wine_env(prefer_native, winedebug)
    env = dict(env or {})
    log = env.get("STANDIN_LOG")
    log = unixpath(log) if log and log[:3].upper() == "Z:\\" else None
    log_start = os.path.getsize(log) if log and os.path.exists(log) else 0
    job = job or new_job_name()
    runwith, uidriver = tool("runwith"), tool("uidriver")
    scratch = tempfile.mkdtemp(prefix="wt-run-", dir="/tmp")
    env_file = os.path.join(scratch, "env.txt")
    status_file = os.path.join(scratch, "status.txt")
    boxes_file = os.path.join(scratch, "boxes.jsonl")
    stop_file = os.path.join(scratch, "stop")

    command = ["wine", runwith, "--env-file", winpath(env_file),
               "--status-file", winpath(status_file), "--job", job,
               "--timeout-ms", str(int(timeout * 1000))]
    if cwd:
        command += ["--cwd", _as_windows(cwd)]
    if std:
        command += ["--std", std]
    if wait_tree:
        command.append("--wait-tree")
    if cmdline is not None:
        command += ["--cmdline", cmdline]
    if inherit_file:
        command += ["--inherit-file", winpath(inherit_file), "--handle-env", "STANDIN_HANDLE"]
    command += ["--", _as_windows(exe)] + list(args)

    driver = None
    try:
        _write_env_file(env_file, env)
        if ui:
            driver = subprocess.Popen(
                ["wine", uidriver, winpath(boxes_file), "--stop", winpath(stop_file),
                 "--job", job, "--hold-ms", str(hold_ms),
                 "--timeout-ms", str(int((timeout + 30) * 1000))],
                env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
        # Output goes to files, not pipes: Wine's own background processes,
        # started by whichever run needs them first, inherit the descriptors
        # and would keep a pipe open until the wineserver shuts down.
        out_path = os.path.join(scratch, "stdout")
        err_path = os.path.join(scratch, "stderr")
        with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
            started = time.monotonic()
            proc = subprocess.Popen(command, env=linux_env, stdin=subprocess.DEVNULL,
                                    stdout=out_file if stdout is None else stdout,
                                    stderr=err_file, start_new_session=True)
        try:
            proc.wait(timeout=timeout + 15)
        except subprocess.TimeoutExpired:
            # Killing runwith closes its job, which kills what it started.
            _kill_group(proc)
            raise RunTimeout("%s: runwith did not return within %ss" % (exe, timeout + 15))
        seconds = time.monotonic() - started
        with open(out_path, "rb") as f:
            out = f.read()
        with open(err_path, "rb") as f:
            err = _drop_wine_messages(f.read().decode("utf-8", "replace"))
        code = proc.returncode
        if os.path.exists(status_file):
            with open(status_file) as f:
                code = int(f.read())
        if code == 124 and "still running after" in err:
            raise RunTimeout("%s: killed after %ss\n%s" % (exe, timeout, err))
        if driver:
            open(stop_file, "w").close()
            try:
                driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                _kill_group(driver)
        return Result(code=code, stdout=out, stderr=err,
                      boxes=_read_jsonl(boxes_file),
                      records=_read_jsonl(log, log_start) if log else [],
                      seconds=seconds)
    finally:
        if driver and driver.poll() is None:
            _kill_group(driver)
        shutil.rmtree(scratch, ignore_errors=True)


class hold_open:
    """Context manager: keeps a file open as a running program's image is
    (holdopen.exe) while the block runs, or with release_ms only that long
    after it took hold or, given after (a path), after that file appeared."""

    def __init__(self, path, release_ms=None, after=None):
        self.path = path
        self.release = [] if release_ms is None else [str(release_ms)]
        if after:
            self.release.append(_as_windows(after))

    def __enter__(self):
        self.scratch = tempfile.mkdtemp(prefix="wt-hold-", dir="/tmp")
        self.ready = os.path.join(self.scratch, "ready")
        self.stop = os.path.join(self.scratch, "stop")
        self.err = os.path.join(self.scratch, "stderr")
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                ["wine", tool("holdopen"), _as_windows(self.path), winpath(self.ready),
                 winpath(self.stop)] + self.release,
                env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=err, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self._finish()
                raise RuntimeError("holdopen could not hold %s: %s" % (self.path, err))
            time.sleep(0.02)
        return self

    def _finish(self):
        open(self.stop, "w").close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            _kill_group(self.proc)
        with open(self.err, "rb") as f:
            err = _drop_wine_messages(f.read().decode("utf-8", "replace"))
        shutil.rmtree(self.scratch, ignore_errors=True)
        return err

    def __exit__(self, *exc):
        self._finish()
        return False
