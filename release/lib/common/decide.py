#!/usr/bin/env python3
"""The end of a verify.sh rebuild, decided and said in one place: from the
facts the shell gathered (how the judge found the file, the file, the
rebuild, the judge's folder), compares the bytes, prints the contents line
and the verdict, writes --result, and exits with the verdict's code.

  decide.py rebuilt STATE FILE REBUILT DIR SOURCE [--result PATH --commit C
                    --how HOW --publisher WHO]
      STATE is the judge's: signed, untrusted or unsigned. DIR is the
      judge's folder (unsigned.exe, signer, untrusted). SOURCE names what
      was rebuilt ("commit 0123456789ab"). With --result, a confirmed
      rebuild's facts go to PATH as key: value lines (verdict, commit, both
      sha256s, rebuilt, publisher) before the verdict is said.
"""

import hashlib
import os
import sys

from . import cli, verdicts
from ..signature.pe import first_difference

EXACT = "this source's build plus a signature, nothing else"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def text(path):
    # As the shell's $(cat PATH) gave it: without its last line ends.
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().rstrip("\n")


def write_result(args, name, released, rebuilt):
    if not args.result:
        return
    lines = ["verdict: " + name, "commit: " + args.commit,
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
            write_result(args, "UNSIGNED", released, rebuilt)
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
        write_result(args, "UNTRUSTED_SIGNATURE", released, rebuilt)
        return say(verdicts.UNTRUSTED_SIGNATURE, text(os.path.join(args.dir, "untrusted")))
    write_result(args, "VERIFIED", released, rebuilt)
    return say(verdicts.VERIFIED, "this source's build (%s) plus a valid signature by %s"
               % (args.source, text(os.path.join(args.dir, "signer"))))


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
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
