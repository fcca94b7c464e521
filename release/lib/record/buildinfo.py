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
  buildinfo.py hashes RECORD RELEASED UNSIGNED
      a line for each of the record's hashes that is not the file's
      (RELEASED its sha256, UNSIGNED that with its signature taken off), by
      the rules file's rows; RECORD is one that check passed
"""

import re
import sys

from ..common import cli
from ..common import verdicts
from ..common.data import (MAX_RECORD as MAX_BYTES, MAX_RECORD_LINE as MAX_LINE,
                        MAX_RECORD_LINES as MAX_LINES, RULES, first_row, row_said)
from ..common.text import cut

RECORD = RULES["record"]
# The one comment line that publishing writes; records made before the
# release tooling moved name the verifier by its old path.
COMMENT = re.compile(RECORD["comment"])
# Keys that belong once, and the form of each value; records made before
# publishing named its toolchain lack that line.
ONCE = dict(RECORD["once"])
OPTIONAL = set(RECORD["optional"])
# The keys that may come more than once, and their values' forms.
OTHERS = {"package": RECORD["package"], "unpackaged": RECORD["unpackaged"]}
READER = RECORD["reader"]
# Its bytes and lines, as a statement's.
KEY_VALUE = RULES["key_value"]
BYTE, END = re.compile(KEY_VALUE["byte"]), KEY_VALUE["end"]


def problem(raw):
    """Why the record is refused, as (reason, report): the reason holds only
    what this code computed; report is the line's outside text (a key, a
    value, a package's name), cut and shown, or None. None for a good
    record. The checks and their order are the rules file's (record.reader)."""
    text = raw.decode("latin-1")
    lines = text.split(END)
    if lines[-1] == "":
        lines.pop()
    facts = {"kib": MAX_BYTES // 1024, "most-lines": MAX_LINES, "most-bytes": MAX_LINE}

    def bad_byte():
        at = next((i for i, c in enumerate(text) if not BYTE.fullmatch(c)), None)
        if at is not None:
            facts.update(at=at, line=text.count(END, 0, at) + 1,
                         what="is not ASCII" if raw[at] > 0x7F else "is a control character")
        return at is not None
    row = first_row(READER["whole"], {
        "too-big": lambda: len(raw) > MAX_BYTES, "byte": bad_byte,
        "too-many-lines": lambda: len(lines) > MAX_LINES})
    if row:
        return refused(row, facts)
    seen, packages = set(), set()
    for number, line in enumerate(lines, 1):
        key, sep, value = line.partition(KEY_VALUE["separator"])
        name = value.split("=", 1)[0]
        form = ONCE.get(key, OTHERS.get(key))
        facts.update(line=number, key=key, text=cut(line), shown=cut(key), value=cut(value),
                     name=cut(name))
        row = first_row(READER["line"], {
            "line-too-long": lambda: len(line) > MAX_LINE,
            "comment": lambda: COMMENT.fullmatch(line),
            "not-key-value": lambda: not sep,
            "key-twice": lambda: key in ONCE and key in seen,
            "package-twice": lambda: key == "package" and name in packages,
            "unknown-key": lambda: form is None,
            "bad-value": lambda: not re.fullmatch(form, value)})
        if row and row.get("skip"):
            continue
        if row:
            return refused(row, facts)
        if key in ONCE:
            seen.add(key)
        elif key == "package":
            packages.add(name)
    facts["missing"] = next((key for key in ONCE if key not in seen and key not in OPTIONAL), None)
    row = first_row(READER["end"], {"no-key": lambda: facts["missing"] is not None})
    return refused(row, facts) if row else None


def refused(row, facts):
    return row_said(row, facts), row_said(row, facts, row["report"]) if "report" in row else None


def record_lines(released, unsigned, why_not, recorded_released, recorded_unsigned):
    """A line for each of the record's hashes that is not this file's, by
    the rules file's rows (record.reader.hashes), as the check page says them."""
    facts = {"released": released, "unsigned": unsigned, "cannot": why_not,
             "recorded-released": recorded_released, "recorded-unsigned": recorded_unsigned}
    holds = {"released-differs": lambda: recorded_released and recorded_released != released,
             "unsigned-unknown": lambda: recorded_unsigned and unsigned is None,
             "unsigned-differs": lambda: recorded_unsigned and unsigned is not None
             and recorded_unsigned != unsigned}
    return [row_said(row, facts, row["line"]) for row in READER["hashes"] if holds[row["if"]]()]


def recorded(raw, key):
    """The value of a checked record's first line of key, or None."""
    for line in raw.decode("ascii").split(END):
        name, sep, value = line.partition(KEY_VALUE["separator"])
        if sep and name == key:
            return value
    return None


def hashes(args):
    with open(args.record, "rb") as f:
        raw = f.read(MAX_BYTES + 1)
    # A record that check did not pass is no record to compare.
    if problem(raw):
        raise cli.Error("the build record %s is not one that check passes" % ascii(args.record))
    for line in record_lines(args.released, args.unsigned, None,
                             recorded(raw, "released-sha256"), recorded(raw, "unsigned-sha256")):
        print(line)
    return 0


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
    command = tool.command("hashes", "a line for each of the record's hashes that is not the "
                           "file's", hashes)
    command.argument("record", metavar="RECORD", help="the record (BUILDINFO), one check passed")
    command.argument("released", metavar="RELEASED", type=cli.sha256, help="the file's sha256")
    command.argument("unsigned", metavar="UNSIGNED", type=cli.sha256,
                     help="the file's sha256 with its signature taken off")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
