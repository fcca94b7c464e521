"""Measures Velmor.exe: its size, and the wall time and peak memory of
--url and --app under Wine against a do-nothing baseline, in one run.

Run by bench/run.sh (under Xvfb, with tests/wine, the harness, as its
PYTHONPATH), in a Wine prefix of its own. It reports;
it does not pass or fail. The program and the baseline run alternately, two
ways: as whole processes started from Linux (`wine X.exe`, with Wine's own
start-up), and inside Wine by measure.exe, from CreateProcess to the
process's exit, with the peak working set that Wine reports for the process.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

try:
    import harness as h
    from harness import EDGE
except ModuleNotFoundError as e:
    if e.name != "harness":
        raise
    sys.exit("bench.py: the Wine harness (tests/wine) is not on PYTHONPATH: run bench/run.sh")

ICON_BYTES = 90659


def imports(exe):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True,
                         text=True, check=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def measure(case, tools, baseline, program, args, rounds, warmup, env, baseline_args=()):
    result = h.run(os.path.join(tools, "measure.exe"),
                   [str(rounds), str(warmup), h.winpath(baseline)] + list(baseline_args) +
                   [":::", h.winpath(program)] + args,
                   env=env, ui=False, timeout=600)
    if result.code != 0:
        raise SystemExit("measure failed: %s %s" % (result.stdout, result.stderr))
    runs = {"A": [], "B": []}
    for line in result.stdout.decode().split("\n"):
        if line.strip():
            which, micros, peak = line.split()
            runs[which].append((int(micros) / 1000.0, int(peak)))
    return runs["A"], runs["B"]


def whole_process_runs(baseline, program, args, rounds, warmup, env):
    """(ms, None) lists for `wine baseline` and `wine program args`."""
    runs = ([], [])
    for r in range(warmup + rounds):
        for which, command in enumerate((["wine", baseline], ["wine", program] + args)):
            started = time.perf_counter()
            proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status = os.waitpid(proc.pid, 0)
            ms = (time.perf_counter() - started) * 1000
            proc.returncode = os.waitstatus_to_exitcode(status)
            if proc.returncode != 0:
                raise SystemExit("%s exited with %d" % (command, proc.returncode))
            if r >= warmup:
                runs[which].append((ms, None))
    return runs


def row(mode, a, b, memory):
    prog_ms = statistics.median(t for t, _ in b)
    base_ms = statistics.median(t for t, _ in a)
    text = "| %-5s | %16.1f | %18.1f | %5.2f |" % (mode, prog_ms, base_ms, prog_ms / base_ms)
    if memory:
        text += " %15d | %17d |" % (max(p for _, p in b) // 1024, max(p for _, p in a) // 1024)
    return text


def one_line(error):
    text = str(error).strip()
    return "%s: %s" % (type(error).__name__, text.splitlines()[0]) if text else type(error).__name__


def count(text):
    if not text.isdigit() or not 0 <= int(text) <= 9999:
        raise argparse.ArgumentTypeError("not a number from 0 to 9999: %r" % text)
    return int(text)


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="bench/bench.py",
        description="Measures Velmor.exe against a do-nothing baseline under Wine and prints "
                    "the table. bench/run.sh builds the programs and runs this under Xvfb.")
    parser.add_argument("exe", metavar="EXE", help="the Velmor.exe to measure")
    parser.add_argument("baseline", metavar="BASELINE", help="the do-nothing baseline.exe")
    parser.add_argument("measure", metavar="MEASURE", help="the timer, measure.exe")
    parser.add_argument("rounds", metavar="PAIRS", type=count,
                        help="interleaved pairs per mode that count")
    parser.add_argument("warmup", metavar="WARMUP", type=count,
                        help="warm-up pairs per mode before them")
    args = parser.parse_args(argv)
    if args.rounds == 0:
        parser.error("PAIRS must be at least 1")
    return args


def main(args):
    exe, baseline, measure_exe, rounds, warmup = (args.exe, args.baseline, args.measure,
                                                  args.rounds, args.warmup)
    missing = [p for p in (exe, baseline, measure_exe) if not os.path.isfile(p)]
    if missing:
        raise SystemExit("bench.py: no such program: %s (bench/run.sh builds them)"
                         % ", ".join(missing))
    case = h.new_case("bench")
    program = os.path.join(case.downloads, "Velmor.exe")
    base = os.path.join(case.downloads, "baseline.exe")
    tools = os.path.join(case.root, "tools")
    for src, dst in ((exe, program), (baseline, base), (measure_exe, os.path.join(tools, "measure.exe"))):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(src, "rb") as f, open(dst, "wb") as g:
            g.write(f.read())
    # A browser that stays open for a while, as a real one does.
    h.place_standin(os.path.join(case.pf, *EDGE))
    env = dict(case.env, STANDIN_SLEEP_MS="8000")

    size = os.path.getsize(exe)
    print("Velmor.exe: %d bytes = logo icon %d + program %d; imports: %s" % (
        size, ICON_BYTES, size - ICON_BYTES, ", ".join(imports(exe))))
    print("baseline.exe: %d bytes; imports: %s" % (os.path.getsize(baseline),
                                                   ", ".join(imports(baseline))))
    print("%d interleaved pairs per mode after %d warm-up pairs; the --app runs find an Edge "
          "stand-in that stays open for 8 s" % (rounds, warmup))
    print()
    wine_env = dict(h.wine_env(), STANDIN_SLEEP_MS="8000", STANDIN_LOG=h.winpath(case.log))
    # Edge's usual place in this prefix, for the runs started from Linux.
    h.place_standin(os.path.join(h.prefix(), "drive_c", "Program Files", *EDGE))
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=wine_env)
    try:
        print("Whole processes started from Linux (wine X.exe):")
        print("| mode  | Velmor median ms | baseline median ms | ratio |")
        print("|-------|------------------|--------------------|-------|")
        for args in (["--url"], ["--app"]):
            a, b = whole_process_runs(base, program, args, rounds, warmup, wine_env)
            print(row(args[0], a, b, False))
        print()
        print("Inside Wine (measure.exe: CreateProcess to exit; peak working set):")
        print("| mode  | Velmor median ms | baseline median ms | ratio | Velmor peak KiB | baseline peak KiB |")
        print("|-------|------------------|--------------------|-------|-----------------|-------------------|")
        for args in (["--url"], ["--app"]):
            a, b = measure(case, tools, base, program, args, rounds, warmup, env)
            print(row(args[0], a, b, True))
        print()
        print("--app against a baseline that only starts the same Edge stand-in and exits:")
        a, b = measure(case, tools, base, program, ["--app"], rounds, warmup, env,
                       [h.winpath(os.path.join(case.pf, *EDGE))])
        print(row("--app", a, b, True))
    finally:
        subprocess.run(["wineserver", "-k"], env=wine_env)
        server.wait()
    case.remove()


if __name__ == "__main__":
    options = parse(sys.argv[1:])
    try:
        main(options)
    except KeyboardInterrupt:
        sys.exit("bench.py: stopped")
    except Exception as e:  # one line, as from any command-line tool
        sys.exit("bench.py: %s (bench/run.sh sets up the display, the tools and the prefix)"
                 % one_line(e))
