#!/usr/bin/env python3
"""The files published beside Velmor.exe, read by the rules file's rules
(release/lib/common/rules.json: sums, kinds), which the check page applies too:
SHA256SUMS compared with the program, and a file given in the wrong place
told by its first line.

  downloads.py sums SUMS FILE
      prints one line, "SHA256SUMS MATCHES: ...", "SHA256SUMS DOES NOT
      MATCH: ..." or "SHA256SUMS NOT READ: ..."; exits 0 only on a match
  downloads.py mixup KIND PATH
      KIND is what PATH was given as (program, sums, buildinfo or signers);
      when its first line shows a file of another kind, prints "this looks
      like ...: give it as OPTION" and exits 1; else exits 0
"""

import hashlib
import re
import sys

from ..common import cli
from ..common.data import MAX_PROGRAM, RULES, first_row, reason, row_said

SUMS = RULES["sums"]
SUMS_LINE = re.compile(SUMS["line"])
READER = SUMS["reader"]
MAX_SUMS = RULES["limits"]["MAX_SUMS"]
FORMS = [(kind, what, re.compile(form), box, option)
         for kind, what, form, box, option in RULES["kinds"]["forms"]]
BOM = b"\xef\xbb\xbf"


def read_sums(raw, released):
    """(state, reason): match, mismatch or refused, of SHA256SUMS's bytes
    and the program's sha256, by the rules file's order (sums.reader)."""
    lines = raw.decode("latin-1").split("\n")
    if lines[-1] == "":
        lines.pop()
    facts = {"kib": MAX_SUMS // 1024, "name": SUMS["program"], "have": released, "want": None}
    row = first_row(READER["whole"], {
        "too-big": lambda: len(raw) > MAX_SUMS, "bom": lambda: raw.startswith(BOM),
        "empty": lambda: not lines})
    seen = {}
    for n, line in enumerate(lines, 1):
        if row:
            break
        m = SUMS_LINE.fullmatch(line[:-1] if line.endswith("\r") else line)
        facts.update(line=n, second=n, first=m and seen.get(m.group(2)))
        row = first_row(READER["line"], {"bad-line": lambda: not m,
                                         "twice": lambda: m.group(2) in seen})
        if m and not row:
            seen[m.group(2)] = n
            if m.group(2) == SUMS["program"]:
                facts["want"] = m.group(1).lower()
    row = row or first_row(READER["end"], {
        "no-line": lambda: facts["want"] is None, "mismatch": lambda: facts["want"] != released,
        "always": lambda: True})
    return row.get("state", "refused"), row_said(row, facts)


def sums_line(state, why):
    return "SHA256SUMS %s: %s" % (SUMS["words"][state], why)


def kind_of(head):
    """(kind, what, box, option) that the file's first line shows, or None."""
    first = head[:256].split(b"\n")[0].decode("latin-1")
    return next(((kind, what, box, option) for kind, what, form, box, option in FORMS
                 if form.fullmatch(first)), None)


def mixup(given_as, head):
    """The command line's words for a file given as given_as that is of
    another kind, or None."""
    kind = kind_of(head)
    if kind is None or kind[0] == given_as:
        return None
    return reason("mixup-cli", what=kind[1], option=kind[3])


def run_sums(args):
    with open(args.sums, "rb") as f:
        raw = f.read(MAX_SUMS + 1)
    with open(args.file, "rb") as f:
        released = hashlib.sha256(f.read()).hexdigest()
    state, why = read_sums(raw, released)
    print(sums_line(state, why))
    return 0 if state == "match" else 1


def run_mixup(args):
    with open(args.path, "rb") as f:
        why = mixup(args.kind, f.read(256))
    if why:
        print(why)
        return 1
    return 0


def main(argv):
    tool = cli.Tool("downloads.py", "Reads SHA256SUMS, and tells a file given in the wrong "
                    "place.")
    c = tool.command("sums", "one line: whether SHA256SUMS names FILE (exit 0 on a match)",
                     run_sums)
    # Any size: only its first bytes are read, and one over the cap is refused
    # in its line, as the page refuses it.
    c.argument("sums", metavar="SUMS", check=cli.input_file(MAX_PROGRAM),
               help="the SHA256SUMS file")
    c.argument("file", metavar="FILE", check=cli.input_file(MAX_PROGRAM), help="the program")
    c = tool.command("mixup", "exit 1, saying what it looks like, for a file of another kind",
                     run_mixup)
    c.argument("kind", metavar="KIND", choices=["program", "sums", "buildinfo", "signers"],
               help="what the file was given as")
    c.argument("path", metavar="PATH", check=cli.input_file(MAX_PROGRAM), help="the file")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
