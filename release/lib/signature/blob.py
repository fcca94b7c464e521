"""Judges a signature on its own, without the program it signed: the tests'
corpus of genuine signatures keeps only each program's signature (a few
KiB), never the program. The same Judge judges everything a program's
signature is judged for, but the file digest: a blob has no file, so the
digest it states is the one field left unchecked here, and a blob's verdict
says nothing of any program. Only the tests come here; verify.sh and the
other release tools never import this module.
"""

import os
import tempfile

from ..common import verdicts
from .cms import Signature
from .policy import Judge
from ..common.verdicts import Fault


class BlobJudge(Judge):
    """A Judge of a certificate record's signed data (the PKCS#7 bytes),
    its clock pinned at now (seconds since the epoch)."""

    def __init__(self, record, ca, tsa_ca, folder, now):
        # No program: nothing reads self.data on this path.
        super().__init__(os.devnull, ca, tsa_ca, folder)
        self.record, self.now = record, now

    def run(self):
        sig = Signature(self.record)
        token = self.token(sig)
        # The one check a blob cannot have: the digest of the file it signed.
        sig.stated.waive()
        return self.judge_signature(sig, token)


def judge_blob(record, ca, tsa_ca, folder, now):
    """(verdict, lines): verdicts.py's Verdict for the blob record under the
    roots in the PEM files ca and tsa_ca at now, and the report lines, the
    verdict's own line last where it is a refusal."""
    judge = BlobJudge(record, ca, tsa_ca, folder, now)
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        judge.dir = scratch
        try:
            judge.run()
        except Fault as e:
            return e.verdict, judge.report + [e.line()]
    return verdicts.VERIFIED, judge.report
