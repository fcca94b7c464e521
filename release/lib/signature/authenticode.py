#!/usr/bin/env python3
"""Judges a signed Windows program's Authenticode signature (the judge
itself is the rest of this room, signature/, by topic).

  authenticode.py judge FILE CA TSA_CA DIR [--carried-roots] [--system-ca]
                        [--system-tsa-ca]
      prints the report lines for a person (who signed, when); writes the
      unsigned file to DIR/unsigned.exe and the signer's subject to
      DIR/signer. Exits 0 when the signature is sound; 5 when it is sound
      but its path ends at a root that CA (or TSA_CA) does not hold, the
      reason for UNTRUSTED SIGNATURE then in DIR/untrusted, for the caller
      to give once the rest was judged; 3 when FILE has no signature; when
      it is refused, or cannot be judged here, its last line is the verdict
      and its exit that verdict's (1, or 2 for CANNOT VERIFY HERE); 2 also
      when FILE, CA or TSA_CA is not a regular file under its cap (a usage
      error: nothing is read). --system-ca and
      --system-tsa-ca say that CA or TSA_CA is the system's roots, which
      the reason then names instead of an option.
      --carried-roots also trusts the self-signed roots that the signature
      carries and that issued another certificate it carries: the
      publisher's check of its own output, where the form is the question
      and whom to trust is the verifier's.
  authenticode.py first-difference A B
      prints where A and B first differ, or "identical"
  authenticode.py profile
      prints the profile's table: each field the judge reads, its rule,
      what it rests on, the clause it is written from, for a row stricter
      than its clause why, and for a bound one the check that binds it
"""

import sys


from ..common import cli
from ..common.data import MAX_CA_FILE, MAX_PROGRAM
from .pe import first_difference
from .policy import judge


def run_first_difference(args):
    with open(args.a, "rb") as f, open(args.b, "rb") as g:
        print(first_difference(f.read(), g.read()) or "identical")
    return 0


def run_profile(args):
    from . import engine, profile
    for table, root in profile.TABLES:
        for path, kind, rule, to, clause, stricter, by in engine.table_rows(table, root):
            print(" | ".join([path, kind, rule, to or "-", clause] +
                             (["stricter: " + stricter] if stricter else []) +
                             (["bound by: " + by] if by else [])))
    return 0


def main(argv):
    tool = cli.Tool("authenticode.py", "Judges a Windows program's Authenticode signature.")
    c = tool.command("judge", "judges FILE: exit 0 sound, 5 sound under a root not trusted "
                     "(DIR/untrusted), 3 unsigned, else the verdict last and its code: 1 refused, "
                     "2 cannot be judged here",
                     lambda a: judge(a.file, a.ca, a.tsa_ca, a.dir, a.carried_roots,
                                     [n for n in ("ca", "tsa_ca") if getattr(a, "system_" + n)]))
    c.argument("file", metavar="FILE", check=cli.input_file(MAX_PROGRAM), help="the program")
    c.argument("ca", metavar="CA", check=cli.input_file(MAX_CA_FILE),
               help="PEM roots trusted for the signer")
    c.argument("tsa_ca", metavar="TSA_CA", check=cli.input_file(MAX_CA_FILE),
               help="PEM roots trusted for the time-stamping server")
    c.argument("dir", metavar="DIR", help="where unsigned.exe and signer are written")
    c.argument("--carried-roots", action="store_true",
               help="also trust the roots it carries that issued another it carries "
                    "(publishing's check of its own output)")
    c.argument("--system-ca", action="store_true", help="CA is the system's roots")
    c.argument("--system-tsa-ca", action="store_true", help="TSA_CA is the system's roots")
    c = tool.command("first-difference", "prints where A and B first differ, or identical",
                     run_first_difference)
    c.argument("a", metavar="A", help="a file")
    c.argument("b", metavar="B", help="the file to compare it with")
    tool.command("profile", "prints each field the judge reads: its rule, what it rests on, "
                 "its clause, and why where it is stricter than its clause", run_profile)
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
