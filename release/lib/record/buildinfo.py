#!/usr/bin/env python3
"""Checks a downloaded build record (BUILDINFO) before anything in it is
used. It is outside input: its values are shown to a person and its
package lines reach apt, so anything but what publish.sh writes refuses it.

  buildinfo.py check [--as-line] RECORD
      prints nothing and exits 0 for a record of the form publish.sh
      writes; else prints "BAD RECORD: why" (after a line with the
      text it refused, where there is one) and exits 1, or "CANNOT VERIFY
      HERE: why" and exits 2 when the record cannot be read. --as-line
      tells that verdict in a report line instead ("Record:   not read:
      ..."), where the run goes on without the record
"""

import re
import sys

from ..common import cli
from ..common import verdicts
from ..common.data import (MAX_RECORD as MAX_BYTES, MAX_RECORD_LINE as MAX_LINE,
                        MAX_RECORD_LINES as MAX_LINES, RULES, reason)
from ..common.text import cut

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
# Its bytes and lines, as a statement's.
KEY_VALUE = RULES["key_value"]
BYTE, END = re.compile(KEY_VALUE["byte"]), KEY_VALUE["end"]


def problem(raw):
    """Why the record is refused, as (reason, report): the reason holds only
    what this code computed; report is the line's outside text (a key, a
    value, a package's name), cut and shown, or None. None for a good
    record."""
    if len(raw) > MAX_BYTES:
        return reason("record-too-big", kib=MAX_BYTES // 1024), None
    text = raw.decode("latin-1")
    bad = next((i for i, c in enumerate(text) if not BYTE.fullmatch(c)), None)
    if bad is not None:
        line = text.count(END, 0, bad) + 1
        what = "is not ASCII" if raw[bad] > 0x7F else "is a control character"
        return reason("record-byte", at=bad, line=line, what=what), None
    lines = text.split(END)
    if lines[-1] == "":
        lines.pop()
    if len(lines) > MAX_LINES:
        return reason("record-too-many-lines", most=MAX_LINES), None
    seen, packages = set(), set()
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            return reason("record-line-too-long", line=number, most=MAX_LINE), None
        if COMMENT.fullmatch(line):
            continue
        key, sep, value = line.partition(KEY_VALUE["separator"])
        if not sep:
            return reason("record-not-key-value", line=number), \
                "Record:   line %d reads %s" % (number, cut(line))
        if key in ONCE:
            if key in seen:
                return reason("record-key-twice", line=number, key=key), None
            seen.add(key)
            form = ONCE[key]
        elif key == "package":
            form = PACKAGE
            name = value.split("=", 1)[0]
            if name in packages:
                return reason("record-package-twice", line=number), \
                    "Record:   line %d names the package %s again" % (number, cut(name))
            packages.add(name)
        elif key == "unpackaged":
            form = UNPACKAGED
        else:
            return reason("record-unknown-key", line=number), \
                "Record:   line %d has the key %s" % (number, cut(key))
        if not re.fullmatch(form, value):
            return reason("record-bad-value", line=number, key=key), \
                "Record:   line %d's %s is %s" % (number, key, cut(value))
    missing = [key for key in ONCE if key not in seen and key not in OPTIONAL]
    if missing:
        return reason("record-no-key", key=missing[0]), None
    return None


def check(args):
    def say(verdict, why):
        line = verdict.line(why)
        print("Record:   not read: " + line if args.as_line else line)
        return verdict.code
    try:
        with open(args.record, "rb") as f:
            raw = f.read(MAX_BYTES + 1)
    except OSError as e:
        return say(verdicts.CANNOT_VERIFY, "the build record %s cannot be read (%s)"
                   % (ascii(args.record), e.strerror or e))
    refused = problem(raw)
    if refused:
        why, report = refused
        if report:
            print(report)
        return say(verdicts.BAD_RECORD, why)
    return 0


def main(argv):
    tool = cli.Tool("buildinfo.py",
                    "Checks a downloaded build record (BUILDINFO) before it is used.")
    command = tool.command("check", "exits 0 for a record of the form publish.sh writes, else "
                           "prints BAD RECORD and why (exit 1)", check)
    command.argument("record", metavar="RECORD", help="the record (BUILDINFO)")
    command.argument("--as-line", action="store_true",
                     help="tell a refusal in a report line, not as the verdict")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
