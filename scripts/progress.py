#!/usr/bin/env python3
"""Passes ctest's output through as it comes and, whenever nothing came
for SECONDS (10 by default), adds one line naming the tests still running
and for how long, so that a long test never looks like a hung one.

  ctest ... | scripts/progress.py [--every SECONDS]
"""

import argparse
import os
import re
import select
import sys
import time

START = re.compile(r"^\s*Start\s+\d+: (\S+)")
END = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) ")


def main(argv):
    parser = argparse.ArgumentParser(prog="progress.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--every", metavar="SECONDS", type=float, default=10.0,
                        help="the longest silence (default 10)")
    args = parser.parse_args(argv)
    running, began = {}, time.monotonic()
    source, pending = sys.stdin.fileno(), b""
    last = time.monotonic()
    while True:
        ready, _, _ = select.select([source], [], [], max(0.0, args.every - (time.monotonic() - last)))
        now = time.monotonic()
        if not ready:
            names = ", ".join("%s (%d s)" % (name, now - at) for name, at in running.items())
            print("... %d s: %s" % (now - began, ("running " + names) if names else "working"),
                  flush=True)
            last = now
            continue
        chunk = os.read(source, 65536)
        if not chunk:
            if pending:
                sys.stdout.write(pending.decode("utf-8", "replace"))
            sys.stdout.flush()
            return 0
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            m = START.match(line)
            if m:
                running[m.group(1)] = now
            m = END.match(line)
            if m:
                running.pop(m.group(1), None)
            print(line, flush=True)
            last = now


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
