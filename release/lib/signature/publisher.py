#!/usr/bin/env python3
"""The publisher that release/publisher names, and whether a signed
program's signer is that publisher. The file's rule is the rules file's
(publisher), which the check page applies to its copy too. The signer is
compared by its certificate's full subject and issuer (as
signature/certificates.py prints a name, uncut), or by the certificate's
SHA-256: never by the name Windows shows alone, which anyone can put in a
certificate of their own.

  publisher.py compare FILE [--publisher PATH] [--standing OUT]
      FILE is a program whose signature the judge found sound. Prints one
      line, "Publisher: ...", and exits 0 when its signer is the named
      publisher or none is named yet (OUT then says which, for verify.sh's
      --result: "the named publisher" or "none named yet"); when it is
      someone else, prints the verdict UNTRUSTED SIGNATURE instead and
      exits its code
  publisher.py show FILE
      prints the four lines that would name FILE's signer as the publisher
"""

import hashlib
import os
import re
import sys

from ..common import cli, verdicts
from .certificates import name_text
from .cms import Signature
from ..common.data import MAX_PROGRAM, RELEASE, RULES, reason
from .pe import Layout, read_record
from .signer import signer_certificate
from ..common.text import shown

PUBLISHER = os.path.join(RELEASE, "publisher")
FIELDS = [(key, re.compile(form)) for key, form in RULES["publisher"]["fields"]]
MAX_PUBLISHER = RULES["limits"]["MAX_PUBLISHER"]


def read_publisher(text):
    """("none", None), ("named", {field: value}) or ("bad", line number)."""
    forms, fields = dict(FIELDS), {}
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    for n, line in enumerate(lines, 1):
        if line == "" or line.startswith("#"):
            continue
        key, sep, value = line.partition(": ")
        if not sep or key not in forms or key in fields or not forms[key].fullmatch(value):
            return "bad", n
        fields[key] = value
    if not fields:
        return "none", None
    if len(fields) != len(FIELDS):
        return "bad", len(lines)
    return "named", fields


def load(path):
    with open(path, "rb") as f:
        raw = f.read(MAX_PUBLISHER + 1)
    state, value = read_publisher(raw.decode("latin-1")) if len(raw) <= MAX_PUBLISHER \
        else ("bad", 1)
    if state == "bad":
        raise cli.Error(reason("publisher-bad", line=value))
    return state, value


def signer(path):
    """(subject, issuer, sha256) of the signer's certificate in a program
    whose signature was judged sound: read as the judge reads it."""
    with open(path, "rb") as f:
        data = f.read()
    sig = Signature(read_record(data, Layout(data)))
    cert = signer_certificate(sig)
    return (name_text(cert.subject_name), name_text(cert.issuer_name),
            hashlib.sha256(cert.der).hexdigest())


def compare(path, publisher):
    """(exit code, line, "named", "none" or None for another signer, whose
    line is the verdict)."""
    state, named = load(publisher)
    if state == "none":
        return 0, "Publisher: %s (release/publisher names none)" % reason("publisher-none"), "none"
    subject, issuer, digest = signer(path)
    if digest == named["sha256"] or (subject, issuer) == (named["subject"], named["issuer"]):
        return 0, ("Publisher: the signer is the named publisher, %s (its %s)"
                   % (shown(named["shown"]), "certificate's sha256" if digest == named["sha256"]
                      else "full subject and issuer")), "named"
    untrusted = verdicts.UNTRUSTED_SIGNATURE
    return untrusted.code, untrusted.line(
        "the signature is sound, but by %s (issued by %s), not by the named publisher "
        "%s (issued by %s, release/publisher)"
        % (subject, issuer, shown(named["subject"]), shown(named["issuer"]))), None


# How a signer found sound stands to release/publisher, as --result says it.
STANDING = {"named": "the named publisher", "none": "none named yet"}


def run_compare(args):
    code, line, standing = compare(args.file, args.publisher)
    if args.standing and standing:
        with open(args.standing, "w") as f:
            f.write(STANDING[standing] + "\n")
    print(line)
    return code


def run_show(args):
    subject, issuer, digest = signer(args.file)
    print("subject: %s\nissuer: %s\nsha256: %s" % (subject, issuer, digest))
    return 0


def main(argv):
    tool = cli.Tool("publisher.py", "Whether a signed program's signer is the publisher that "
                    "release/publisher names.")
    c = tool.command("compare", "one line; exit 0 for the named publisher or none named, the "
                     "verdict UNTRUSTED SIGNATURE for someone else", run_compare)
    c.argument("file", metavar="FILE", check=cli.input_file(MAX_PROGRAM), help="the program")
    c.argument("--publisher", metavar="PATH", default=PUBLISHER,
               check=cli.input_file(MAX_PUBLISHER), help="the publisher file "
               "(default: release/publisher)")
    c.argument("--standing", metavar="OUT", help="where to write how a sound signer stands "
               "to it: the named publisher, or none named yet")
    c = tool.command("show", "the lines naming FILE's signer as the publisher", run_show)
    c.argument("file", metavar="FILE", check=cli.input_file(MAX_PROGRAM), help="the program")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
