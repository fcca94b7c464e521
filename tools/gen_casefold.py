#!/usr/bin/env python3
# Writes platform/casefold_table.inc, the simple lowercase and simple case
# folding tables behind text::lowerCase and text::foldCase, from
# tools/casemap.txt: the two fields of the Unicode Character Database that
# they come from, for one Unicode version, which tests/host/casefold_test.cpp
# also reads. The table decides which paths count as the same, so it moves to
# a new Unicode version only on purpose:
#   python3 tools/gen_casefold.py                          # table from tools/casemap.txt
#   python3 tools/gen_casefold.py --from-ucd /usr/share/unicode
# The second first rewrites tools/casemap.txt from that folder's
# CaseFolding.txt and UnicodeData.txt (Debian's unicode-data package).
#
# Folding differs from lowercasing for fewer than 200 code points, so the
# fold table only lists those and everything else falls back to lowercase.
# Both tables are runs of code points that map with one delta, stepping by 1
# or 2 (alternating upper/lower blocks), packed into one 32-bit word each:
#   bits 31..15 first code point, 14..8 length - 1, 7 stride is 2,
#   6..0 index into the shared table of deltas.

import os
import re
import sys

FIRST_BITS = 17
MAX_LENGTH = 128
MAX_DELTAS = 128


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def version_of(lines):
    # CaseFolding.txt opens with "# CaseFolding-15.0.0.txt"; UnicodeData.txt
    # has no header, so the version comes from the former.
    for line in lines[:5]:
        m = re.match(r"#\s*CaseFolding-(\d+\.\d+\.\d+)\.txt", line)
        if m:
            return m.group(1)
    sys.exit("no version line at the top of CaseFolding.txt")


def simple_folding(lines):
    mapping = {}
    for line in lines:
        fields = [f.strip() for f in line.split("#", 1)[0].split(";")]
        if len(fields) >= 3 and fields[1] in ("C", "S"):
            mapping[int(fields[0], 16)] = int(fields[2], 16)
    return mapping


def simple_lowercase(lines):
    mapping = {}
    for line in lines:
        fields = line.split(";")
        if len(fields) >= 14 and fields[13]:
            mapping[int(fields[0], 16)] = int(fields[13], 16)
    return mapping


CASEMAP_HEADER = """\
# Unicode %s: the simple case mappings of the Unicode Character Database,
# written by tools/gen_casefold.py --from-ucd; the table is made from this.
# code;simple lowercase (UnicodeData.txt field 13);simple case folding
# (CaseFolding.txt status C or S). Empty: the code point maps to itself.
"""


def write_casemap(path, version, lower, fold):
    out = [CASEMAP_HEADER % version]
    for c in sorted(set(lower) | set(fold)):
        out.append("%04X;%s;%s\n" % (c, "%04X" % lower[c] if c in lower else "",
                                    "%04X" % fold[c] if c in fold else ""))
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("".join(out))


def read_casemap(path):
    """(version, lowercase, folding) from a file write_casemap wrote."""
    lines = read_lines(path)
    m = re.match(r"# Unicode (\d+\.\d+\.\d+):", lines[0]) if lines else None
    if not m:
        sys.exit("%s: no version on its first line" % path)
    lower, fold = {}, {}
    for line in lines:
        if line.startswith("#"):
            continue
        code, lowercase, folding = line.split(";")
        if lowercase:
            lower[int(code, 16)] = int(lowercase, 16)
        if folding:
            fold[int(code, 16)] = int(folding, 16)
    return m.group(1), lower, fold


def runs(mapping):
    """[first, length, stride, delta] runs, in order and not interleaved.

    A run only grows by the next mapped code point, so a stride-2 run never
    skips a mapped one: the binary search relies on runs not overlapping."""
    out = []
    for c in sorted(mapping):
        delta = mapping[c] - c
        if out:
            run = out[-1]
            last = run[0] + (run[1] - 1) * run[2]
            step = c - last
            if (run[3] == delta and run[1] < MAX_LENGTH and step in (1, 2)
                    and (run[1] == 1 or run[2] == step)):
                run[1] += 1
                run[2] = step
                continue
        out.append([c, 1, 1, delta])
    return out


def pack(run, deltas):
    first, length, stride, delta = run
    assert first < 1 << FIRST_BITS, "code point %X needs a wider field" % first
    return (first << 15) | ((length - 1) << 8) | ((stride == 2) << 7) | deltas.index(delta)


def emit(name, table, deltas):
    out = ["constexpr std::uint32_t %s[] = {" % name]
    for run in table:
        first, length, stride, delta = run
        last = first + (length - 1) * stride
        out.append("    0x%08X,  // %04X..%04X step %d, %+d" % (pack(run, deltas), first, last, stride, delta))
    out.append("};")
    return out


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    casemap_path = os.path.join(root, "tools", "casemap.txt")
    out_path = os.path.join(root, "platform", "casefold_table.inc")
    if len(argv) == 3 and argv[1] == "--from-ucd":
        folding_lines = read_lines(os.path.join(argv[2], "CaseFolding.txt"))
        write_casemap(casemap_path, version_of(folding_lines),
                      simple_lowercase(read_lines(os.path.join(argv[2], "UnicodeData.txt"))),
                      simple_folding(folding_lines))
    elif len(argv) != 1:
        sys.exit("usage: gen_casefold.py [--from-ucd UCD_FOLDER]")

    version, lower, fold = read_casemap(casemap_path)
    # Where folding and lowercasing disagree; delta 0 where folding keeps
    # the code point that lowercasing would change.
    exceptions = {c: fold.get(c, c) for c in set(fold) | set(lower)
                  if fold.get(c, c) != lower.get(c, c)}

    lower_runs = runs(lower)
    fold_runs = runs(exceptions)
    deltas = sorted({run[3] for run in lower_runs + fold_runs})
    assert len(deltas) <= MAX_DELTAS, "%d deltas need a wider field" % len(deltas)

    size = 4 * (len(lower_runs) + len(fold_runs) + len(deltas))
    out = [
        "// Generated by tools/gen_casefold.py from tools/casemap.txt (Unicode %s's" % version,
        "// CaseFolding.txt and UnicodeData.txt); do not edit. Rerun: python3 tools/gen_casefold.py",
        "// %d lowercase runs, %d folding exceptions, %d deltas: %d bytes."
        % (len(lower_runs), len(fold_runs), len(deltas), size),
        "",
        "// The Unicode version the tables were made from, for the tests.",
        'constexpr char kUnicodeVersion[] = "%s";' % version,
        "",
        "constexpr std::int32_t kDeltas[] = {",
    ]
    for i in range(0, len(deltas), 10):
        out.append("    " + " ".join("%d," % d for d in deltas[i:i + 10]))
    out.append("};")
    out.append("")
    out += emit("kLowerRuns", lower_runs, deltas)
    out.append("")
    out += emit("kFoldExceptions", fold_runs, deltas)

    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")
    print("%s: %d bytes of tables" % (out_path, size))


if __name__ == "__main__":
    main(sys.argv)
