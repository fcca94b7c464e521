"""Each verdict, by its name, with its words and exit code from the rules
file's one table (verdicts, which the check page reads too), and the
faults the judge raises, each carrying the verdict it ends in: what a run
says never depends on the wording of a message. The shell scripts say no
verdict themselves: the Python step that decides one prints it and exits
its code (common/decide.py at the end of verify.sh)."""

from .data import RULES


class Verdict:
    def __init__(self, name):
        row = RULES["verdicts"][name]
        self.name, self.word, self.code = name, row["word"], row["code"]

    def line(self, reason):
        return "%s: %s" % (self.word, reason)


VERIFIED = Verdict("VERIFIED")
UNSIGNED = Verdict("UNSIGNED")
ATTESTED = Verdict("ATTESTED")
TAMPERED = Verdict("TAMPERED")
BAD_SIGNATURE = Verdict("BAD_SIGNATURE")
# A signature that verifies, on this source's build, but whose chain ends at
# a root the check was not told to trust: not proven bad, not proven good.
UNTRUSTED_SIGNATURE = Verdict("UNTRUSTED_SIGNATURE")
NOT_A_PROGRAM = Verdict("NOT_A_PROGRAM")
NOT_THIS_BUILD = Verdict("NOT_THIS_BUILD")
NOT_ATTESTED = Verdict("NOT_ATTESTED")
BAD_RECORD = Verdict("BAD_RECORD")
# This machine's fault (a tool missing, a rebuild that cannot be made
# here), never the file's.
CANNOT_VERIFY = Verdict("CANNOT_VERIFY")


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
    return {value.name: value for value in globals().values() if isinstance(value, Verdict)}
