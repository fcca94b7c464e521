"""Judges a signed Windows program's Authenticode signature, the one place
that does, without relying on any osslsigncode version.

Every byte of the certificate table must be accounted for. The table is one
record (revision 2.0, PKCS#7 signed data) padded with zeros to 8 bytes; its
signed data is read into a model of exactly the fields that signing and
RFC 3161 time-stamping servers write, and the model is encoded again: a
table that is not that encoding byte for byte is refused, so a field,
attribute or alternative encoding that the model does not hold never
passes. Certificates are taken whole: each is covered by the signature of
a certificate that leads to a trusted root, or is byte for byte a trusted
root. In the model:
- one signer, one SHA-2 digest throughout, an RSA or EC key (every
  algorithm as algorithms.py says); the signed content's digest equal to
  the file's digest computed here; content type and message digest among
  its signed attributes (any other is signed, and never used), checked
  against the signer's key with openssl;
- the signer's path to a trusted root, each link the certificate whose key
  verifies the one below, valid at the time a valid timestamp proves (else
  now), every certificate on it allowed to sign code;
- unsigned attributes: none, or one RFC 3161 token (Microsoft's
  1.3.6.1.4.1.311.3.3.1) whose imprint is SHA-256/384/512 of the signer's
  signature value, signed by one time-stamping server whose path, linked
  the same way, is valid at the token's time and allowed to stamp time,
  dated within the signer certificate's validity and not after now.
Faults outside the part the digest covers are TAMPERED, faults in the
signature BAD SIGNATURE; a signature sound in every other rule whose path
ends at a root it was not told to trust is UNTRUSTED SIGNATURE, judged
last, so that no other fault hides behind it; the file digest is judged before any other check
of the bytes it covers (the section table, the image's end, the checksum),
so a changed program is always "changed after it was signed".
"""

import os
import tempfile
import time

from . import chains, signer, timestamp
from ..common import verdicts
from .algorithms import DIGESTS, PUBLISHER, check_key
from .cms import Signature, Token
from .engine import bind
from .der import time_shown
from .faults import UNTRUSTED_LEAD, OldCounterSignature, Unchecked
from .pe import (Layout, check_checksum, check_placement, pe_digest, read_record,
                 stated_digest, unsign)
from .profile import CHANGED
from ..common.text import shown
from .tools import trust_line
from ..common.verdicts import CannotJudge, Changed, Fault, Untrusted


def chosen(node):
    """The alternative a choice's node holds."""
    return next(iter(node.kids.values()))


class Judge:
    """One judgement: the file, the roots trusted, the report; the checks
    themselves are signer.py's, timestamp.py's and chains.py's."""

    def __init__(self, path, ca, tsa_ca, folder, carried_roots=False, system=()):
        """system names the trusted files that are the system's roots, not
        a file given by an option ("ca", "tsa_ca")."""
        with open(path, "rb") as f:
            self.data = f.read()
        self.ca, self.tsa_ca, self.system = ca, tsa_ca, set(system)
        self.paths = chains.Paths(folder, time.time(), carried_roots, system)
        self.report = []

    # The scratch folder and the clock are the path checks' (a caller may
    # set either before run).
    dir = property(lambda self: self.paths.dir,
                   lambda self, folder: setattr(self.paths, "dir", folder))
    now = property(lambda self: self.paths.now,
                   lambda self, now: setattr(self.paths, "now", now))

    def run(self):
        """None when unsigned; raises when refused; else the signer's subject."""
        layout = Layout(self.data)
        if not layout.signed:
            return None
        # The worst fault first: a changed program, whatever else is wrong
        # with the bytes the digest covers; then the table's place, the
        # signature and the checksum.
        record = read_record(self.data, layout)
        stated = stated_digest(record)
        # A file digest of another kind is refused for its kind, below.
        if stated is not None and stated[0] in PUBLISHER.digests and \
                stated[1] != pe_digest(self.data, layout, DIGESTS[stated[0]]):
            raise Changed(CHANGED)
        check_placement(self.data, layout, len(record))
        sig = Signature(record)
        token = self.token(sig)
        bind(sig.stated, computed=pe_digest(self.data, layout, DIGESTS[sig.stated_algorithm]))
        check_checksum(self.data, layout)
        self.paths.file("unsigned.exe", unsign(self.data, layout))
        return self.judge_signature(sig, token)

    def token(self, sig):
        """The one RFC 3161 token of sig, or None; raises for unsigned
        attributes that are not that."""
        fault = signer.unsigned_fault(sig)
        if isinstance(fault, OldCounterSignature):
            self.report.append(signer.COUNTER_SIGNATURE_SEEN)
        if fault is not None:
            raise fault
        elements = signer.token_elements(sig)
        return Token(elements[0]) if elements else None

    def judge_signature(self, sig, token):
        """Everything judged of a signature once its file digest is bound:
        its signer, its chains and its timestamp. The signer's subject; raises
        when refused."""
        signer.check_digests(sig)
        cert = signer.signer_certificate(sig)
        subject = self.subject = cert.name("subject")
        self.report.append(trust_line(self.ca, self.tsa_ca, self.system))
        self.report.append("Signed by:    %s (issued by %s)" % (subject, cert.name("issuer")))
        signing_time = sig.signer.attrs.get("signingTime")
        if signing_time is not None:
            self.report.append("Signing time: %s (the signer's own clock)"
                               % time_shown(chosen(signing_time).value))
        # A key of another kind than its signatureAlgorithm says would
        # verify a signature of its own kind: the two must agree.
        check_key(PUBLISHER, cert)
        bind(sig.signer.node["signatureAlgorithm"], cert=cert, algorithm=sig.signer.algorithm,
             digest=sig.signer.digest)
        signer.check_signer_signature(self.paths, cert, sig)
        found = chains.chain(self.paths, cert, sig.certs, self.ca, signer.WHOSE, "ca")
        stamped = None
        if token is None:
            self.report.append("Timestamp:    none: the signature is valid only until the "
                               "certificate expires")
        else:
            stamped = timestamp.timestamp(self.paths, token, sig.signer, cert, self.tsa_ca,
                                          self.report)
            # The one token they hold, its imprint bound to our signature.
            bind(sig.unsigned, token=token)
        covered = signer.check_certificates(self.paths, sig.certs, found, self.ca, stamped)
        chains.bind_carried(sig.tree.at("signedData.certificates"), sig.certs, covered)
        # Every bound field was bound to what it must equal: a field read
        # and never checked is a fault here, and refused as one.
        unchecked = sig.tree.unbound() + (token.unbound() if token else [])
        if unchecked:
            raise Unchecked(field=unchecked[0])
        # Last: whom to trust is the one question left open.
        if self.paths.untrusted:
            raise Untrusted(UNTRUSTED_LEAD + "; and ".join(self.paths.untrusted))
        return subject


def judge(path, ca, tsa_ca, folder, carried_roots=False, system=()):
    """The judge's run for authenticode.py: its exit code, the report and
    any verdict printed. A sound signature under a root not trusted exits 5,
    its verdict's reason in DIR/untrusted, for the caller to give once the
    rebuild has been compared."""
    judge = Judge(path, ca, tsa_ca, folder, carried_roots, system)
    untrusted = None
    try:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            judge.dir = scratch
            try:
                subject = judge.run()
            except Untrusted as e:
                subject, untrusted = judge.subject, e
            if os.path.exists(os.path.join(scratch, "unsigned.exe")):
                os.replace(os.path.join(scratch, "unsigned.exe"),
                           os.path.join(folder, "unsigned.exe"))
    except Fault as e:
        verdict = e.line()
    except (OSError, CannotJudge) as e:
        print(verdicts.CANNOT_VERIFY.line("the signature could not be judged: %s" % shown(
            str(e.strerror if isinstance(e, OSError) and e.strerror else e))))
        return verdicts.CANNOT_VERIFY.code
    except Exception:  # noqa: BLE001 - any other surprise is a file we cannot read
        verdict = verdicts.BAD_SIGNATURE.line("the signature cannot be checked (the "
                                              "signature's structure is not Authenticode's)")
    else:
        if judge.report:
            print("\n".join(judge.report))
        if subject is None:
            return 3
        with open(os.path.join(folder, "signer"), "w", encoding="utf-8") as f:
            f.write(subject + "\n")
        if untrusted is not None:
            with open(os.path.join(folder, "untrusted"), "w", encoding="utf-8") as f:
                f.write(str(untrusted) + "\n")
            return 5
        return 0
    print("\n".join(judge.report + [verdict]))
    return 1

