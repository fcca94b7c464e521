#!/usr/bin/env python3
"""Each verdict's words and exit code, and the faults the judge raises,
each carrying the verdict it ends in: what a run says never depends on the
wording of a message. The shell scripts have their verdicts said here:

  verdicts.py line NAME REASON   prints NAME's verdict line (NAME as this
                                 module names it, e.g. NOT_THIS_BUILD) and
                                 exits its code
  verdicts.py of LINE            prints the NAME of the verdict LINE gives
                                 and exits 0; exits 1 for a line that is
                                 not a verdict
"""

import sys


class Verdict:
    def __init__(self, word, code):
        self.word, self.code = word, code

    def line(self, reason):
        return "%s: %s" % (self.word, reason)


VERIFIED = Verdict("VERIFIED", 0)
UNSIGNED = Verdict("UNSIGNED", 0)
ATTESTED = Verdict("ATTESTED", 0)
TAMPERED = Verdict("TAMPERED", 1)
BAD_SIGNATURE = Verdict("BAD SIGNATURE", 1)
# A signature that verifies, on this source's build, but whose chain ends at
# a root the check was not told to trust: not proven bad, not proven good.
UNTRUSTED_SIGNATURE = Verdict("UNTRUSTED SIGNATURE", 1)
NOT_A_PROGRAM = Verdict("NOT A WINDOWS PROGRAM", 1)
NOT_THIS_BUILD = Verdict("NOT THIS SOURCE'S BUILD", 1)
NOT_ATTESTED = Verdict("NOT ATTESTED", 1)
BAD_RECORD = Verdict("BAD RECORD", 1)
# The judge's own exit code for it is 4 (3 is its "unsigned"); verify.sh
# passes it on as 2.
CANNOT_VERIFY = Verdict("CANNOT VERIFY HERE", 2)


class Fault(Exception):
    """A refusal; its class says which verdict it ends in."""
    verdict = None

    def line(self):
        return self.verdict.line(str(self))


class NotAProgram(Fault):
    verdict = NOT_A_PROGRAM


class Tampered(Fault):
    """A fault outside the part the signature's digest covers."""
    verdict = TAMPERED

    def line(self):
        return self.verdict.line("%s (outside the part the signature's digest covers)" % self)


class Changed(Tampered):
    """The file's digest is not the one that was signed."""

    def line(self):
        return self.verdict.line(str(self))


class BadSignature(Fault):
    verdict = BAD_SIGNATURE


class Untrusted(Fault):
    """Sound in every rule the judge holds, but anchored outside the roots
    given; raised only once everything else was judged."""
    verdict = UNTRUSTED_SIGNATURE


class Unreadable(BadSignature):
    """DER that is not what a signature holds."""

    def line(self):
        return self.verdict.line("the signature cannot be checked (%s)" % self)


class CannotJudge(Exception):
    """This machine's fault (openssl missing, say), not the file's."""


def by_name():
    return {name: value for name, value in globals().items() if isinstance(value, Verdict)}


def main(argv):
    known = by_name()
    if len(argv) == 3 and argv[0] == "line" and argv[1] in known:
        print(known[argv[1]].line(argv[2]))
        return known[argv[1]].code
    if len(argv) == 2 and argv[0] == "of":
        for name, verdict in known.items():
            if argv[1].startswith(verdict.word + ": "):
                print(name)
                return 0
        return 1
    usage = ("usage: verdicts.py line NAME REASON | verdicts.py of LINE\n" +
             __doc__[__doc__.index("  verdicts.py"):])
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(usage)
        return 0
    sys.stderr.write(usage)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
