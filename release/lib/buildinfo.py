#!/usr/bin/env python3
"""Checks a downloaded build record (BUILDINFO) before anything in it is
used. It is outside input: its values are shown to a person and its
package lines reach apt, so anything but what publish.sh writes refuses it.

  buildinfo.py check RECORD
      prints nothing and exits 0 for a record of the form publish.sh
      writes; else prints "BAD RECORD: why" and exits 1, or "CANNOT VERIFY
      HERE: why" and exits 2 when the record cannot be read
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli  # noqa: E402
from judge import verdicts  # noqa: E402
from judge.data import (MAX_RECORD as MAX_BYTES, MAX_RECORD_LINE as MAX_LINE,  # noqa: E402
                        MAX_RECORD_LINES as MAX_LINES, RULES)

RECORD = RULES["record"]
# The one comment line that publishing writes; records made before the
# release tooling moved name the verifier by its old path.
COMMENT = re.compile(RECORD["comment"])
# Keys that belong once, and the form of each value; records made before
# publishing named its toolchain lack that line.
ONCE = dict(RECORD["once"])
OPTIONAL = set(RECORD["optional"])
PACKAGE = RECORD["package"]
UNPACKAGED = RECORD["unpackaged"]


def problem(raw):
    """Why the record is refused, or None."""
    if len(raw) > MAX_BYTES:
        return "it is over %d KiB" % (MAX_BYTES // 1024)
    bad = next((i for i, b in enumerate(raw) if (b < 0x20 and b != 0x0A) or b > 0x7E), None)
    if bad is not None:
        line = raw.count(b"\n", 0, bad) + 1
        what = "is not ASCII" if raw[bad] > 0x7F else "is a control character"
        return "byte %d (line %d) %s" % (bad, line, what)
    lines = raw.decode("ascii").split("\n")
    if lines[-1] == "":
        lines.pop()
    if len(lines) > MAX_LINES:
        return "it has over %d lines" % MAX_LINES
    seen, packages = set(), set()
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            return "line %d is over %d bytes" % (number, MAX_LINE)
        if COMMENT.fullmatch(line):
            continue
        key, sep, value = line.partition(": ")
        if not sep:
            return "line %d is not \"key: value\"" % number
        if key in ONCE:
            if key in seen:
                return "line %d: %s appears twice" % (number, key)
            seen.add(key)
            form = ONCE[key]
        elif key == "package":
            form = PACKAGE
            name = value.split("=", 1)[0]
            if name in packages:
                return "line %d: the package %s is named twice" % (number, name)
            packages.add(name)
        elif key == "unpackaged":
            form = UNPACKAGED
        else:
            return "line %d: unknown key %s" % (number, key)
        if not re.fullmatch(form, value):
            return "line %d: not a valid %s: %s" % (number, key, value[:80])
    missing = [key for key in ONCE if key not in seen and key not in OPTIONAL]
    if missing:
        return "it names no %s" % missing[0]
    return None


def check(args):
    try:
        with open(args.record, "rb") as f:
            raw = f.read(MAX_BYTES + 1)
    except OSError as e:
        print(verdicts.CANNOT_VERIFY.line("the build record %s cannot be read (%s)"
                                          % (ascii(args.record), e.strerror or e)))
        return verdicts.CANNOT_VERIFY.code
    why = problem(raw)
    if why:
        print(verdicts.BAD_RECORD.line(why))
        return verdicts.BAD_RECORD.code
    return 0


def main(argv):
    tool = cli.Tool("buildinfo.py",
                    "Checks a downloaded build record (BUILDINFO) before it is used.")
    command = tool.command("check", "exits 0 for a record of the form publish.sh writes, else "
                           "prints BAD RECORD and why (exit 1)", check)
    command.argument("record", metavar="RECORD", help="the record (BUILDINFO)")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
