#!/usr/bin/env python3
"""verify.sh's verdicts, decided and said in one place: the shell gathers
the facts (how the judge found the file, the file, the rebuild, the
judge's folder, what this machine lacks) and this step prints the verdict
line, writes --result and exits with the verdict's code. The shell never
words, reads or maps a verdict.

  decide.py rebuilt STATE FILE REBUILT DIR SOURCE [--result PATH --commit C
                    --how HOW --publisher WHO]
      STATE is the judge's: signed, untrusted or unsigned. DIR is the
      judge's folder (unsigned.exe, signer, untrusted). SOURCE names what
      was rebuilt ("commit 0123456789ab"). Compares the bytes, prints the
      contents line and the verdict. With --result, a confirmed rebuild's
      facts go to PATH as key: value lines (verdict, commit, both sha256s,
      rebuilt, publisher) before the verdict is said.
  decide.py cannot FACT [NAME=VALUE...]
      CANNOT VERIFY HERE (exit 2), for what keeps this machine from
      verifying: FACT names its reason (the rules file's cannot-FACT), the
      values fill it, each shown as outside text; FACT told takes
      reason=TEXT, a reason another step of ours worded (the commit's
      files, the clean root's maker)
  decide.py attestable RESULT STATUS
      whether verify.sh's run (its exit STATUS, its --result file RESULT)
      confirmed the file for an attestation: exit 0, or why not in a line
      and exit 1
"""

import hashlib
import os
import sys

from . import cli, verdicts
from .data import RULES, reason
from .text import shown_bytes
from ..signature.pe import first_difference

EXACT = "this source's build plus a signature, nothing else"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def text(path):
    # As the shell's $(cat PATH) gave it: without its last line ends.
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().rstrip("\n")


def write_result(args, verdict, released, rebuilt):
    if not args.result:
        return
    lines = ["verdict: " + verdict.name, "commit: " + args.commit,
             "released-sha256: " + hashlib.sha256(released).hexdigest(),
             "unsigned-sha256: " + hashlib.sha256(rebuilt).hexdigest(),
             "rebuilt: " + args.how, "publisher: " + args.publisher]
    try:
        with open(args.result, "w") as f:
            f.write("\n".join(lines) + "\n")
    except OSError:
        sys.stderr.write("verify.sh: --result: the file cannot be written\n")
        sys.exit(1)


def say(verdict, reason):
    print(verdict.line(reason))
    return verdict.code


def run_rebuilt(args):
    released, rebuilt = read(args.file), read(args.rebuilt)
    if args.state == "unsigned":
        if released == rebuilt:
            write_result(args, verdicts.UNSIGNED, released, rebuilt)
            return say(verdicts.UNSIGNED,
                       "exactly this source's build (%s), with no signature" % args.source)
        return say(verdicts.NOT_THIS_BUILD, "unsigned, and it differs from the rebuild: %s"
                   % (first_difference(released, rebuilt) or "identical"))
    unsigned = read(os.path.join(args.dir, "unsigned.exe"))
    mismatch = None
    if unsigned != rebuilt:
        mismatch = ("with the signature taken off it differs from the rebuild: %s"
                    % (first_difference(unsigned, rebuilt) or "identical"))
    print("Contents:     " + (mismatch or EXACT))
    if mismatch:
        return say(verdicts.NOT_THIS_BUILD, "signed, but " + mismatch)
    if args.state == "untrusted":
        write_result(args, verdicts.UNTRUSTED_SIGNATURE, released, rebuilt)
        return say(verdicts.UNTRUSTED_SIGNATURE, text(os.path.join(args.dir, "untrusted")))
    write_result(args, verdicts.VERIFIED, released, rebuilt)
    return say(verdicts.VERIFIED, "this source's build (%s) plus a valid signature by %s"
               % (args.source, text(os.path.join(args.dir, "signer"))))


# The facts CANNOT VERIFY HERE is said for, each the name of its reason,
# and told, whose reason another step worded.
TOLD = "told"
CANNOT = sorted([TOLD] + [name[len("cannot-"):] for name in RULES["reasons"]
                          if name.startswith("cannot-")])


def run_cannot(args):
    values = {}
    for pair in args.values:
        name, sep, value = pair.partition("=")
        if not sep:
            raise cli.Error("%s is not NAME=VALUE" % shown_bytes(os.fsencode(pair[:80])), 2)
        values[name] = shown_bytes(os.fsencode(value))
    try:
        why = values["reason"] if args.fact == TOLD else reason("cannot-" + args.fact, **values)
    except KeyError as e:
        raise cli.Error("%s needs the value %s" % (args.fact, e.args[0]), 2)
    return say(verdicts.CANNOT_VERIFY, why)


# A result file's verdict (by name) that confirms the file, and what the
# ones that do not mean for an attestation.
ATTESTABLE = (verdicts.VERIFIED, verdicts.UNSIGNED)
NOT_ATTESTABLE = {
    verdicts.UNTRUSTED_SIGNATURE: "its signature chains to a root not trusted here: if you trust "
    "that root, give --ca FILE (or --tsa-ca FILE for the time-stamping server's) with it"}


def run_attestable(args):
    try:
        with open(args.result, encoding="ascii", errors="replace") as f:
            said = [line[len("verdict: "):] for line in f.read().split("\n")
                    if line.startswith("verdict: ")]
    except OSError:
        said = []
    verdict = verdicts.by_name().get(said[0]) if said else None
    if verdict in NOT_ATTESTABLE:
        print(NOT_ATTESTABLE[verdict])
        return 1
    if args.status != "0" or verdict not in ATTESTABLE:
        print("the rebuild did not confirm the file (exit %s)" % args.status)
        return 1
    return 0


def main(argv):
    tool = cli.Tool("decide.py", "Decides and says the verdict at the end of a rebuild.")
    c = tool.command("rebuilt", "compares FILE (or, signed, DIR/unsigned.exe) with REBUILT, "
                     "prints the verdict and exits its code", run_rebuilt)
    c.argument("state", metavar="STATE", choices=("signed", "untrusted", "unsigned"),
               help="the judge's: signed, untrusted or unsigned")
    c.argument("file", metavar="FILE", help="the file verified")
    c.argument("rebuilt", metavar="REBUILT", help="the rebuilt program")
    c.argument("dir", metavar="DIR", help="the judge's folder")
    c.argument("source", metavar="SOURCE", help="what was rebuilt, e.g. commit 0123456789ab")
    for option, what in (("--result", "where a confirmed rebuild's facts go"),
                         ("--commit", "the commit rebuilt"), ("--how", "how it was rebuilt"),
                         ("--publisher", "how the signer stands to the named publisher")):
        c.argument(option, metavar=option[2:].upper(), default="", help=what)
    c = tool.command("cannot", "CANNOT VERIFY HERE, for FACT, filled with the values",
                     run_cannot)
    c.argument("fact", metavar="FACT", choices=CANNOT, help="one of: " + ", ".join(CANNOT))
    c.argument("values", metavar="NAME=VALUE", nargs="*", help="the reason's values")
    c = tool.command("attestable", "exit 0 when verify.sh's run confirmed the file for an "
                     "attestation, else why not (exit 1)", run_attestable)
    c.argument("result", metavar="RESULT", help="verify.sh's --result file")
    c.argument("status", metavar="STATUS", help="verify.sh's exit status")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
