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

import datetime
import os
import re
import tempfile
import time

from ..common import verdicts
from .algorithms import (CERTIFICATE_DIGESTS, DIGESTS, PATH, PUBLISHER, SERVER, SIGNATURES,
                         certificate_digest, check_key)
from .certificates import pem_certificates
from .cms import Signature, Token
from .engine import NOT_DER, bind
from ..common.data import CLOCK_SKEW
from .der import epoch, time_shown
from .oids import (OID_CODE_SIGNING, OID_COUNTER_SIGNATURE, OID_NESTED_SIGNATURE,
                   OID_RFC3161_TIMESTAMP, OID_TIME_STAMPING)
from .pe import (Layout, check_checksum, check_placement, pe_digest, read_record,
                 stated_digest, unsign)
from .profile import CHANGED
from ..common.text import shown
from .tools import openssl, trust_line, trusting_only
from .x509 import check_path
from ..common.verdicts import BadSignature, CannotJudge, Changed, Fault, Untrusted


def chosen(node):
    """The alternative a choice's node holds."""
    return next(iter(node.kids.values()))


# How a trusted file is named to a person: by its option, or as the
# system's roots where none was given.
SYSTEM_ROOTS = "the system's roots"


class Judge:
    def __init__(self, path, ca, tsa_ca, folder, carried_roots=False, system=()):
        """system names the trusted files that are the system's roots, not
        a file given by an option ("ca", "tsa_ca")."""
        with open(path, "rb") as f:
            self.data = f.read()
        self.ca, self.tsa_ca, self.dir = ca, tsa_ca, folder
        self.carried_roots = carried_roots
        self.system = set(system)
        self.report = []
        self.untrusted, self.untrusted_ends = [], set()
        # (certificate's DER, its issuer's) of each link whose signature
        # verified; None for the issuer where a leaf's key verified the
        # signature or token it signed (x509.check_path binds by them).
        self.linked = set()
        self.now = time.time()

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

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
        token_element = self.token_element(sig)
        token = Token(token_element) if token_element is not None else None
        bind(sig.stated, computed=pe_digest(self.data, layout, DIGESTS[sig.stated_algorithm]))
        check_checksum(self.data, layout)
        self.file("unsigned.exe", unsign(self.data, layout))
        return self.judge_signature(sig, token)

    def judge_signature(self, sig, token):
        """Everything judged of a signature once its file digest is bound:
        its signer, its chains and its timestamp. The signer's subject; raises
        when refused."""
        self.check_digests(sig)
        cert = self.signer_certificate(sig)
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
        self.check_signer_signature(cert, sig)
        chain = self.chain(cert, sig.certs, self.ca, "the signer's", "ca")
        stamped = None
        if token is None:
            self.report.append("Timestamp:    none: the signature is valid only until the "
                               "certificate expires")
        else:
            stamped = self.timestamp(token, sig.signer, cert)
            # The one token they hold, its imprint bound to our signature.
            bind(sig.unsigned, token=token)
        covered = self.check_certificates(sig.certs, chain, stamped)
        self.bind_carried(sig.tree.at("signedData.certificates"), sig.certs, covered)
        # Every bound field was bound to what it must equal: a field read
        # and never checked is a fault here, and refused as one.
        unchecked = sig.tree.unbound() + (token.unbound() if token else [])
        if unchecked:
            raise BadSignature("its signature's %s is not checked here" % unchecked[0])
        # Last: whom to trust is the one question left open.
        if self.untrusted:
            raise Untrusted("the signature verifies, but " + "; and ".join(self.untrusted))
        return subject

    @staticmethod
    def check_digests(sig):
        """One digest algorithm throughout our signature, its identifiers
        compared by algorithm: each of RFC 5754's forms may be written."""
        digest = sig.signer.node["digestAlgorithm"]
        bind(sig.tree.at("signedData.digestAlgorithms"), digest=digest)
        bind(sig.stated_node, digest=digest)

    def token_element(self, sig):
        """The one RFC 3161 token among the unsigned attributes, or None."""
        if sig.unsigned is None:
            return None
        # The engine read them (profile.SIGNER_INFO) and compared their
        # encoding; an empty SET is not what any writer puts there.
        unsigned = sig.unsigned.attributes
        if not unsigned:
            raise BadSignature(NOT_DER % sig.unsigned.path)
        oids = [oid for oid, _ in unsigned]
        tokens = [v.element for oid, values in unsigned if oid == OID_RFC3161_TIMESTAMP
                  for v in values]
        if OID_NESTED_SIGNATURE in oids:
            raise BadSignature("it holds a second, nested signature, which releases never have")
        if OID_COUNTER_SIGNATURE in oids and not tokens:
            self.report.append("Timestamp:    an old-style counter-signature, not checked")
            raise BadSignature("its timestamp is an old-style counter-signature, which is not "
                               "checked here (releases are timestamped with RFC 3161)")
        others = [oid for oid in oids if oid != OID_RFC3161_TIMESTAMP]
        if others:
            raise BadSignature("its unsigned attributes hold one of a type that releases never "
                               "have (%s)" % shown(others[0]))
        if len(tokens) != 1 or len(oids) != 1:
            raise BadSignature("it holds %d timestamps, not one" % len(tokens))
        return tokens[0]

    @staticmethod
    def signer_certificate(sig):
        """The certificate whose issuer and serial number the signer names."""
        signer = sig.signer
        cert = next((c for c in sig.certs if c.serial == signer.serial and
                     c.issuer == signer.issuer), None)
        bind(signer.node["issuerAndSerialNumber"], cert=cert)
        return cert

    def signature_verifies(self, cert, signer, digest):
        """Whether signer's signature over its signed attributes verifies
        against cert's key."""
        verified = self.verifies(cert, signer.value, b"\x31" + signer.attrs_der[1:], digest)
        if verified:
            self.linked.add((cert.der, None))
        return verified

    def verifies(self, cert, value, data, digest):
        """Whether value is a signature of data by cert's key, checked by
        openssl."""
        key = self.file("key.pem", cert.key_pem())
        value = self.file("signature.bin", value)
        return openssl("dgst", "-" + digest, "-verify", key, "-signature", value,
                       data=data).returncode == 0

    def check_signer_signature(self, cert, sig):
        """The signer's signature over its attributes, which must name the
        content's type and hold its digest."""
        signer = sig.signer
        bind(signer.node["signature"],
             verified=self.signature_verifies(cert, signer, DIGESTS[signer.digest]))
        bind(signer.attrs["contentType"])
        bind(signer.attrs["messageDigest"], digest=signer.digest, content=sig.content)

    # -- the timestamp --

    def timestamp(self, token, signer, signer_cert):
        """The time the token proves, once every check of it passed."""
        try:
            self.check_token(token, signer, signer_cert)
        except BadSignature:
            self.report.append("Timestamp:    %s (time-stamping server; it does not verify)"
                               % time_shown(token.when))
            raise
        self.report.append("Timestamp:    %s (time-stamping server)" % time_shown(token.when))
        return token.when

    def check_token(self, token, signer, signer_cert):
        used = token.imprint_algorithm
        bind(token.imprint_node["hashAlgorithm"])
        bind(token.imprint_node["hashedMessage"], algorithm=used, value=signer.value)
        tsa, _ = self.token_signer(token)
        self.check_token_signature(token, tsa)
        chain = self.chain(tsa, token.certs, self.tsa_ca, "the time-stamping server's",
                           "tsa_ca")
        self.check_attribute_certificates(token, chain)
        earliest, latest = self.token_span(token)
        if not (tsa.not_before <= earliest and latest <= tsa.not_after):
            raise BadSignature("its timestamp (%s) is outside its server's certificate's "
                               "validity (%s to %s)" % (self.when_shown(token),
                                                        time_shown(tsa.not_before),
                                                        time_shown(tsa.not_after)))
        if not tsa.allows_time_stamping():
            raise BadSignature("the time-stamping server's certificate (%s) is not one for time "
                               "stamping alone (RFC 3161 2.3)" % tsa.name("subject"))
        chain = self.valid_path(chain, token.certs, self.tsa_ca, "the time-stamping server's",
                                token.when)
        if chain is None:
            raise BadSignature("the time-stamping server's path is not valid at its timestamp's "
                               "time (%s)" % shown(self.last_refusal))
        blocked = self.blocked(chain, OID_TIME_STAMPING)
        if blocked:
            raise BadSignature("a certificate above the time-stamping server's does not allow "
                               "time stamping (%s)" % blocked.name("subject"))
        covered = self.check_covered(token.certs, chain, self.tsa_ca, token.when)
        self.bind_carried(token.node.get("certificates"), token.certs, covered)
        named = token.tst.get("tsa")
        if named is not None:
            bind(named, tsa=tsa)
        if epoch(token.when) > self.now + CLOCK_SKEW:
            raise BadSignature("its timestamp is dated %s, later than now"
                               % time_shown(token.when))
        if not (signer_cert.not_before <= earliest and latest <= signer_cert.not_after):
            raise BadSignature("its timestamp (%s) is outside the signer's certificate's "
                               "validity (%s to %s)" % (self.when_shown(token),
                                                        time_shown(signer_cert.not_before),
                                                        time_shown(signer_cert.not_after)))

    @staticmethod
    def check_attribute_certificates(token, chain):
        """Each attribute certificate a server carries, by its holder
        (profile.held_by_path)."""
        for node in token.attribute_certs:
            bind(node, chain=chain)

    @staticmethod
    def token_span(token):
        """The earliest and latest time the token's genTime and accuracy
        allow (RFC 3161 2.4.2)."""
        accuracy = token.tst.get("accuracy")
        if accuracy is None:
            return token.when, token.when
        parts = {name: accuracy[name].value if name in accuracy.kids else 0
                 for name in ("seconds", "millis", "micros")}
        try:
            span = datetime.timedelta(seconds=parts["seconds"], milliseconds=parts["millis"],
                                      microseconds=parts["micros"])
            return token.when - span, token.when + span
        except OverflowError:
            raise BadSignature("its timestamp's accuracy is more seconds than a date can be "
                               "widened by (years 1 to 9999)")

    @staticmethod
    def when_shown(token):
        accuracy = token.tst.get("accuracy")
        if accuracy is None:
            return time_shown(token.when)
        earliest, latest = Judge.token_span(token)
        return "%s, accurate to %s s" % (time_shown(token.when),
                                         (latest - token.when).total_seconds())

    def token_signer(self, token):
        """The time-stamping server's certificate, from the token or else
        from the trusted file, and whether it came from the trusted file."""
        s = token.signer
        found = next(((cert, trusted) for trusted, pool in (
            (False, token.certs), (True, pem_certificates(self.tsa_ca))) for cert in pool
            if (s.key_id is not None and cert.key_id() == s.key_id) or
            (s.key_id is None and cert.serial == s.serial and cert.issuer == s.issuer)), None)
        bind(s.node["sid"], cert=found and found[0])
        return found

    def check_token_signature(self, token, tsa):
        s = token.signer
        check_key(SERVER, tsa)
        node = s.node
        digest = node["digestAlgorithm"]
        # One digest throughout the token, compared by algorithm: RFC 5754
        # lets each identifier be written with NULL parameters or none.
        bind(token.node["digestAlgorithms"], digest=digest)
        # The signature algorithm names the digest, or (rsaEncryption) any.
        for name in ("signatureAlgorithm", "digestAlgorithm"):
            bind(node[name], cert=tsa, algorithm=s.algorithm, digest=s.digest)
        bind(node["signature"], verified=self.signature_verifies(tsa, s, DIGESTS[s.digest]))
        attrs = s.attrs
        bind(attrs["contentType"])
        bind(attrs["messageDigest"], digest=s.digest, content=token.tst_der)
        for name in ("signingCertificate", "signingCertificateV2"):
            if name in attrs.kids:
                bind(attrs[name], tsa=tsa)
        protection = attrs.get("algorithmProtection")
        if protection is not None:
            bind(protection, digest=digest, signature=node["signatureAlgorithm"])

    # -- certificates --

    def anchors(self, trusted, carried):
        """The trusted roots, and with --carried-roots the self-signed
        certificates the signature brings that issued another it brings (a
        root that issued nothing there would be refused by any verifier)."""
        if not self.carried_roots:
            return trusted
        with open(trusted) as f:
            text = f.read()
        roots = [c for c in carried if c.self_issued and
                 any(o.issuer == c.subject and not o.self_issued for o in carried)]
        return self.file("anchors-%d.pem" % len(os.listdir(self.dir)),
                         text + "".join(c.pem() for c in roots))

    def chain(self, leaf, carried, trusted, whose, option):
        """leaf's chain to a trust anchor, each link by signature: the
        issuer of a certificate is the candidate whose key verifies its
        signature. Names select the candidates and key identifiers order
        them, but neither is authenticated (a twin can copy both). The
        anchor is the first trusted certificate reached, a root or not (RFC
        5280 6.1.1(d): any trusted certificate may anchor; openssl's
        -partial_chain); its own signature is the one not checked.
        Whether the chain is valid is openssl's to say, after this. A chain
        that reaches a root not trusted, or a certificate whose issuer is
        nowhere, ends there: every other rule is judged on it as if its
        end were trusted, and the signature is then untrusted (run)."""
        held = pem_certificates(self.anchors(trusted, carried))
        anchors = {c.der for c in held}
        chain = [leaf]
        while chain[-1].der not in anchors:
            at = chain[-1]
            # A self-issued certificate that its own key did not sign (a
            # key rollover) is a member of the path (RFC 5280 6.1), not a root.
            if at.self_issued and self.self_signed(at):
                # A root named as a trusted one but not it is a twin, not
                # a root the user might choose to trust.
                if any(c.subject == at.subject and c.self_issued for c in held):
                    raise BadSignature("%s path ends at a root named as a trusted one but not "
                                       "it (%s)" % (whose, at.name("subject")))
                return self.untrusted_chain(self.checked(chain, whose), at.name("subject"),
                                            whose, trusted, option)
            digest = certificate_digest(at)
            made_with = SIGNATURES[at.signature_algorithm][1]
            on = {c.der for c in chain}
            # Trusted certificates first: a carried one of the same name
            # (an expired cross-certificate) is tried after them.
            candidates = [c for c in held + carried if at.issued_by(c) and
                          c.der not in on and c.key()[0] == made_with]
            if not candidates:
                return self.untrusted_chain(self.checked(chain, whose), at.name("issuer"),
                                            whose, trusted, option)
            hint = at.issuer_key_id()
            candidates.sort(key=lambda c: hint is None or c.key_id() != hint)
            above = next((c for c in candidates if self.verifies(c, at.signature, at.tbs,
                                                                 digest)), None)
            if above is not None:
                self.linked.add((at.der, above.der))
            if above is None:
                raise BadSignature("%s path breaks at %s: no certificate named as its issuer "
                                   "(%s) signed it" % (whose, at.name("subject"),
                                                       at.name("issuer")))
            chain.append(above)
        return self.checked(chain, whose)

    def valid_path(self, chain, carried, trusted, whose, when):
        """chain if openssl finds it valid at when; else the first other
        path to a trusted certificate that is (RFC 5280 6.1 asks only that
        some path be valid: a renewed intermediate carried beside an
        expired one of the same name and key, say), each held to the same
        rules; else None, with the first path's refusal kept."""
        if self.chain_verifies(chain, when):
            return chain
        if chain[-1].der in self.untrusted_ends:
            return None
        refusal = self.last_refusal
        for other in self.other_paths(chain, carried, trusted):
            try:
                self.checked(other, whose)
            except BadSignature:
                continue
            if self.chain_verifies(other, when):
                return other
        self.last_refusal = refusal
        return None

    def other_paths(self, first, carried, trusted, most=32):
        """Every path from first's leaf to a trusted certificate but first,
        each link a candidate whose key verifies it, trusted candidates
        first; at most most signatures are tried in all."""
        held = pem_certificates(self.anchors(trusted, carried))
        anchors = {c.der for c in held}
        tries = [most]

        def up(chain):
            at = chain[-1]
            if at.der in anchors:
                yield chain
                return
            if at.self_issued and self.self_signed(at):
                return
            on, seen = {c.der for c in chain}, set()
            for c in held + carried:
                if c.der in on or c.der in seen or not at.issued_by(c):
                    continue
                seen.add(c.der)
                tries[0] -= 1
                if tries[0] < 0:
                    return
                if self.signed_by(at, c):
                    yield from up(chain + [c])
        wanted = [c.der for c in first]
        return (path for path in up(first[:1]) if [c.der for c in path] != wanted)

    def self_signed(self, cert):
        """Whether a self-issued certificate's own key verifies its
        signature; one signed with a digest that is not verified here (an
        old root's SHA-1) is taken as self-signed, a root."""
        _, _, digest = SIGNATURES.get(cert.signature_algorithm, (None, None, None))
        return digest not in DIGESTS or self.signed_by(cert, cert)

    def signed_by(self, cert, issuer):
        """Whether issuer's key verifies cert's signature, made with a digest
        of the ones certificates below an anchor may use."""
        _, made_with, digest = SIGNATURES.get(cert.signature_algorithm, (None, None, None))
        signed = digest in CERTIFICATE_DIGESTS and cert.algorithms_agree and \
            issuer.key()[0] == made_with and \
            self.verifies(issuer, cert.signature, cert.tbs, DIGESTS[digest])
        if signed:
            self.linked.add((cert.der, issuer.der))
        return signed

    def checked(self, chain, whose):
        """chain, once every certificate below its end has met its rules:
        its key (keys.py; the leaf's by its own rule, before) and the
        certificate profile (x509.py). The end is the anchor, trusted as
        given (RFC 5280 6.1.1(d)): a weak key or a quirk below it would
        forge or slip past the rest, its own do not."""
        for cert in chain[1:-1]:
            check_key(PATH, cert, "a certificate on %s path" % whose)
        check_path(chain, whose, self.linked)
        return chain

    def untrusted_chain(self, chain, root, whose, trusted, option):
        """chain, noted as ending at root, which trusted does not hold."""
        flag = "--" + option.replace("_", "-")
        held_by = "%s (%s) do not hold" % (SYSTEM_ROOTS, shown(trusted)) \
            if option in self.system else "%s (%s) does not hold" % (flag, shown(trusted))
        self.untrusted.append("%s certificate (%s) leads to the root %s, which %s: if you "
                              "trust that root, give %s FILE with it"
                              % (whose, chain[0].name("subject"), root, held_by, flag))
        self.untrusted_ends.add(chain[-1].der)
        return chain

    def chain_verifies(self, chain, when, purpose=None):
        """Whether openssl finds exactly this chain valid at when: its
        anchor the one trusted certificate, the rest the only others.
        Validity is judged here, each end included (RFC 5280 4.1.2.5: a
        certificate is valid at its notAfter second, which openssl's own
        check is not), and openssl checks the rest without the time."""
        at = when if when is not None else datetime.datetime.utcfromtimestamp(int(self.now))
        for cert in chain:
            if not cert.not_before <= at <= cert.not_after:
                self.last_refusal = "certificate is not yet valid" if at < cert.not_before \
                    else "certificate has expired"
                return False
        anchor = self.file("anchor.pem", chain[-1].pem())
        if not self.path_verifies(chain[0], anchor, chain[1:-1], when, purpose,
                                  partial=True, timeless=True):
            return False
        # -x509_strict holds every certificate openssl checks to RFC 5280's
        # profile, the anchor's too, which is an input (6.1.1(d)) and may
        # have quirks. openssl checks the leaf first and the anchor last,
        # stopping at the first fault: one found at the anchor's depth is
        # the anchor's own, and every certificate below it has passed.
        if len(chain) < 2 or self.path_verifies(chain[0], anchor, chain[1:-1], when, purpose,
                                                partial=True, strict=True, timeless=True):
            return True
        return self.last_depth == len(chain) - 1

    @staticmethod
    def blocked(chain, usage):
        """The first certificate above the chain's leaf whose extended key
        usage, where it states one, does not allow usage."""
        return next((c for c in chain[1:] if not c.allows(usage)), None)

    def path_verifies(self, cert, anchors, carried, when, purpose=None, partial=False,
                      strict=False, timeless=False):
        """Whether openssl finds cert a path to a certificate of the file
        anchors, through the carried certificates, valid at when; strict
        adds -x509_strict, timeless leaves the time to the caller."""
        others = [c for c in carried if c.der != cert.der]
        # -attime would undo -no_check_time.
        args = ["verify", *trusting_only(anchors)] + (["-no_check_time"] if timeless else [
            "-attime", str(epoch(when) if when is not None else int(self.now))])
        if others:
            args += ["-untrusted", self.file("untrusted.pem", "".join(c.pem() for c in others))]
        if purpose:
            args += ["-purpose", purpose]
        if partial:
            args += ["-partial_chain"]
        if strict:
            args += ["-x509_strict"]
        done = openssl(*args, self.file("leaf.pem", cert.pem()))
        said = [re.match(r"error \d+ at (\d+) depth lookup: (.*)", line) for line in
                done.stdout.decode(errors="replace").splitlines() +
                done.stderr.decode(errors="replace").splitlines()]
        said = next((m for m in said if m), None)
        self.last_refusal = said.group(2) if said else "openssl refused it"
        self.last_depth = int(said.group(1)) if said else None
        return done.returncode == 0

    def check_covered(self, carried, chain, trusted, when):
        """Every carried certificate is byte for byte a trusted one, or
        signed by a certificate that leads to a trusted root (for a chain
        that ends untrusted, to its end)."""
        leaf, end = chain[0], chain[-1]
        anchors_file = self.anchors(trusted, carried)
        if end.der in self.untrusted_ends:
            with open(anchors_file) as f:
                text = f.read()
            anchors_file = self.file("anchors-%d.pem" % len(os.listdir(self.dir)),
                                     text + end.pem())
        anchors = {c.der for c in pem_certificates(anchors_file)}
        covered = set()
        for cert in carried:
            covered.add(cert.der)
            if cert.der == leaf.der or cert.der in anchors:
                continue
            # One signed by a CA on the path, the anchor included (an
            # expired older intermediate, say), is accounted for by it.
            if any(cert.issued_by(c) and self.signed_by(cert, c) for c in chain[1:]):
                continue
            if cert.self_issued and self.self_signed(cert):
                raise BadSignature("it carries a root certificate that is not byte for byte a "
                                   "trusted root (%s)" % cert.name("subject"))
            # Any trusted certificate anchors (RFC 5280 6.1.1(d)).
            if not self.path_verifies(cert, anchors_file, carried, when, partial=True):
                raise BadSignature("it carries a certificate that nothing trusted signed (%s)"
                                   % cert.name("subject"))
        return covered

    @staticmethod
    def bind_carried(node, certs, covered):
        """A certificates field, where there is one (profile.accounted_for)."""
        if node is not None:
            bind(node, certs=certs, covered=covered)

    def check_certificates(self, certs, chain, when):
        signer = chain[0]
        if not signer.allows_code_signing():
            raise BadSignature("the signer's certificate does not allow code signing")
        chain = self.valid_path(chain, certs, self.ca, "the signer's", when)
        if chain is None:
            raise BadSignature("the signer's certificate does not lead to a trusted root (%s)"
                               % shown(self.last_refusal))
        blocked = self.blocked(chain, OID_CODE_SIGNING)
        if blocked:
            raise BadSignature("a certificate above the signer's does not allow code signing "
                               "(%s)" % blocked.name("subject"))
        return self.check_covered(certs, chain, self.ca, when)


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

