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
- one signer, SHA-256 throughout, RSA (every algorithm as algorithms.py
  says); the signed content's digest equal to the file's digest computed
  here; signed attributes only content type,
  message digest, signing time, statement type and opus info, each once,
  checked against the signer's key with openssl;
- the signer's path to a trusted root, each link the certificate whose key
  verifies the one below, valid at the time a valid timestamp proves (else
  now), every certificate on it allowed to sign code;
- unsigned attributes: none, or one RFC 3161 token (Microsoft's
  1.3.6.1.4.1.311.3.3.1) whose imprint is SHA-256/384/512 of the signer's
  signature value, signed by one time-stamping server whose path, linked
  the same way, is valid at the token's time and allowed to stamp time,
  dated within the signer certificate's validity and not after now.
Faults outside the part the digest covers are TAMPERED, faults in the
signature BAD SIGNATURE; the file digest is judged before the checksum, so
a changed program is always "changed after it was signed".
"""

import hashlib
import os
import subprocess
import tempfile
import time

from . import verdicts
from .algorithms import (DIGESTS, DIGEST_NAMES, PUBLISHER, SERVER, SIGNATURES,
                         certificate_digest, check_key, check_signature_algorithm)
from .certificates import pem_certificates
from .cms import encode_signed_data, read_signed_data, read_token, where_differs
from .data import CLOCK_SKEW
from .der import algorithm, der_time, enc, enc_oid, epoch, time_shown, whole
from .oids import (OID_CODE_SIGNING, OID_CONTENT_TYPE,
                   OID_COUNTER_SIGNATURE, OID_MESSAGE_DIGEST, OID_NESTED_SIGNATURE,
                   OID_RFC3161_TIMESTAMP, OID_SIGNING_CERTIFICATE, OID_SIGNING_CERTIFICATE_V2,
                   OID_SIGNING_TIME, OID_SPC_INDIRECT_DATA, OID_TIME_STAMPING, OID_TST_INFO,
                   SIGNED_ATTRIBUTES, TOKEN_ATTRIBUTES)
from .pe import Layout, check_checksum, pe_digest, signature_record, unsign
from .text import shown
from .verdicts import BadSignature, CannotJudge, Changed, Fault


def openssl(*args, data=None):
    done = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if done.returncode in (126, 127) or done.returncode < 0:
        raise CannotJudge("openssl did not run (exit %d)" % done.returncode)
    return done


def digest_of(oid, data):
    return hashlib.new(DIGESTS[oid], data).digest()


class Judge:
    def __init__(self, path, ca, tsa_ca, folder, carried_roots=False):
        with open(path, "rb") as f:
            self.data = f.read()
        self.ca, self.tsa_ca, self.dir = ca, tsa_ca, folder
        self.carried_roots = carried_roots
        self.report = []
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
        record = signature_record(self.data, layout)
        sd = read_signed_data(record)
        token_element = self.token_element(sd.signer)
        token = read_token(token_element) if token_element is not None else None
        unsigned_again = b"" if token is None else enc(0xA1, enc(
            0x30, enc_oid(OID_RFC3161_TIMESTAMP), enc(0x31, token.again)))
        again = encode_signed_data(sd, unsigned_again)
        if again != record:
            raise BadSignature("its signature holds bytes that no check covers (at byte %d of "
                               "the signature)" % where_differs(whole(record), whole(again)))
        # The worst fault first: a changed program, then a changed checksum.
        if sd.stated != pe_digest(self.data, layout):
            raise Changed("the file was changed after it was signed (its digest does not "
                          "match the signature)")
        check_checksum(self.data, layout)
        self.file("unsigned.exe", unsign(self.data, layout))
        cert = self.signer_certificate(sd.certs, sd.signer)
        subject = cert.name("subject")
        self.report.append("Signed by:    %s (issued by %s)" % (subject, cert.name("issuer")))
        attrs = self.signed_attributes(sd.signer)
        if OID_SIGNING_TIME in attrs:
            self.report.append("Signing time: %s (the signer's own clock)"
                               % time_shown(der_time(attrs[OID_SIGNING_TIME][0])))
        check_key(PUBLISHER, cert)
        check_signature_algorithm(PUBLISHER, cert, sd.signer.algorithm, sd.signer.digest)
        self.check_signer_signature(cert, sd.signer, attrs, sd.content)
        chain = self.chain(cert, sd.certs, self.ca, "the signer's", "--ca")
        stamped = None
        if token is None:
            self.report.append("Timestamp:    none: the signature is valid only until the "
                               "certificate expires")
        else:
            stamped = self.timestamp(token, sd.signer, cert)
        self.check_certificates(sd.certs, chain, stamped)
        return subject

    def token_element(self, signer):
        """The one RFC 3161 token among the unsigned attributes, or None."""
        unsigned = signer.unsigned or []
        if not unsigned:
            return None
        oids = [oid for oid, _ in unsigned]
        tokens = [v for oid, values in unsigned if oid == OID_RFC3161_TIMESTAMP for v in values]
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
    def signer_certificate(certs, signer):
        """The certificate whose issuer and serial number the signer names."""
        for cert in certs:
            if cert.serial == signer.serial and cert.issuer == signer.issuer:
                return cert
        raise BadSignature("the signature does not carry its signer's certificate")

    @staticmethod
    def signed_attributes(signer):
        oids = [oid for oid, _ in signer.attrs]
        for oid, values in signer.attrs:
            if oid not in SIGNED_ATTRIBUTES:
                raise BadSignature("its signed attributes hold one of a type that signing "
                                   "does not add (%s)" % shown(oid))
            if oids.count(oid) != 1 or len(values) != 1:
                raise BadSignature("its signed attributes hold %s more than once" % oid)
        for oid in (OID_CONTENT_TYPE, OID_MESSAGE_DIGEST):
            if oid not in oids:
                raise BadSignature("its signed attributes lack %s" % oid)
        return {oid: values for oid, values in signer.attrs}

    def signature_verifies(self, cert, signer, digest):
        """Whether signer's signature over its signed attributes verifies
        against cert's key."""
        return self.verifies(cert, signer.value, b"\x31" + signer.attrs_der[1:], digest)

    def verifies(self, cert, value, data, digest):
        """Whether value is a signature of data by cert's key, checked by
        openssl."""
        key = self.file("key.pem", cert.key_pem())
        value = self.file("signature.bin", value)
        return openssl("dgst", "-" + digest, "-verify", key, "-signature", value,
                       data=data).returncode == 0

    def check_signer_signature(self, cert, signer, attrs, content):
        """The signer's signature over its attributes, which must name the
        content's type and hold its digest."""
        if not self.signature_verifies(cert, signer, "sha256"):
            raise BadSignature("the signature does not verify against its signer's key")
        if attrs[OID_CONTENT_TYPE][0].oid() != OID_SPC_INDIRECT_DATA:
            raise BadSignature("its signed attributes name another content type")
        message_digest = attrs[OID_MESSAGE_DIGEST][0]
        if message_digest.tag != 0x04 or message_digest.content != hashlib.sha256(
                content).digest():
            raise BadSignature("its signed attributes do not hold the digest of the signed "
                               "content")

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
        if used not in DIGESTS:
            raise BadSignature("its timestamp's imprint is %s, not SHA-256 or stronger"
                               % DIGEST_NAMES.get(used, shown(used)))
        if token.imprint != digest_of(used, signer.value):
            raise BadSignature("the timestamp does not verify (it stamps another signature)")
        tsa, trusted = self.token_signer(token)
        self.check_token_signature(token, tsa)
        chain = self.chain(tsa, token.certs, self.tsa_ca, "the time-stamping server's",
                           "--tsa-ca", partial=trusted)
        if not tsa.not_before <= token.when <= tsa.not_after:
            raise BadSignature("its timestamp (%s) is outside its server's certificate's "
                               "validity (%s to %s)" % (time_shown(token.when),
                                                        time_shown(tsa.not_before),
                                                        time_shown(tsa.not_after)))
        if not self.chain_verifies(chain, token.when, "timestampsign"):
            raise BadSignature("the timestamp does not verify (is its root in --tsa-ca?)")
        blocked = self.blocked(chain, OID_TIME_STAMPING)
        if blocked:
            raise BadSignature("a certificate above the time-stamping server's does not allow "
                               "time stamping (%s)" % blocked.name("subject"))
        self.check_covered(token.certs, tsa, self.tsa_ca, token.when)
        if epoch(token.when) > self.now + CLOCK_SKEW:
            raise BadSignature("its timestamp is dated %s, later than now"
                               % time_shown(token.when))
        if not signer_cert.not_before <= token.when <= signer_cert.not_after:
            raise BadSignature("its timestamp (%s) is outside the signer's certificate's "
                               "validity (%s to %s)" % (time_shown(token.when),
                                                        time_shown(signer_cert.not_before),
                                                        time_shown(signer_cert.not_after)))

    def token_signer(self, token):
        """The time-stamping server's certificate, from the token or else
        from the trusted file, and whether it came from the trusted file."""
        s = token.signer
        for trusted, pool in ((False, token.certs), (True, pem_certificates(self.tsa_ca))):
            for cert in pool:
                if (s.key_id is not None and cert.key_id() == s.key_id) or \
                        (s.key_id is None and cert.serial == s.serial and
                         cert.issuer == s.issuer):
                    return cert, trusted
        raise BadSignature("the timestamp does not carry its server's certificate, nor does "
                           "--tsa-ca hold it")

    def check_token_signature(self, token, tsa):
        s = token.signer
        check_key(SERVER, tsa)
        check_signature_algorithm(SERVER, tsa, s.algorithm, s.digest)
        attrs = {}
        for oid, values in s.attrs:
            if oid not in TOKEN_ATTRIBUTES:
                raise BadSignature("its timestamp's signed attributes hold one of a type that "
                                   "time-stamping servers do not add (%s)" % shown(oid))
            if oid in attrs or len(values) != 1:
                raise BadSignature("its timestamp's signed attributes hold %s more than once"
                                   % oid)
            attrs[oid] = values[0]
        if OID_CONTENT_TYPE not in attrs or OID_MESSAGE_DIGEST not in attrs or \
                not {OID_SIGNING_CERTIFICATE, OID_SIGNING_CERTIFICATE_V2} & set(attrs):
            raise BadSignature("its timestamp's signed attributes lack one that RFC 3161 "
                               "requires")
        if not self.signature_verifies(tsa, s, DIGESTS[s.digest]):
            raise BadSignature("the timestamp does not verify (its server's signature is "
                               "not valid)")
        if attrs[OID_CONTENT_TYPE].oid() != OID_TST_INFO or \
                attrs[OID_MESSAGE_DIGEST].tag != 0x04 or \
                attrs[OID_MESSAGE_DIGEST].content != digest_of(s.digest, token.tst_der):
            raise BadSignature("the timestamp does not verify (its signed attributes do not "
                               "hold its time-stamp's digest)")
        for oid in (OID_SIGNING_CERTIFICATE, OID_SIGNING_CERTIFICATE_V2):
            if oid in attrs and not self.names_certificate(attrs[oid], tsa,
                                                           oid == OID_SIGNING_CERTIFICATE_V2):
                raise BadSignature("the timestamp does not verify (it names another server "
                                   "certificate than the one that signed it)")

    @staticmethod
    def names_certificate(attribute, cert, v2):
        """Whether a signing-certificate attribute's first ESSCertID hashes
        cert."""
        first = attribute.child(0, 0x30).child(0, 0x30).children()
        if v2 and first and first[0].tag == 0x30:
            oid, _ = algorithm(first[0])
            if oid not in DIGESTS:
                return False
            name, first = DIGESTS[oid], first[1:]
        else:
            name = "sha256" if v2 else "sha1"
        return bool(first) and first[0].tag == 0x04 and \
            first[0].content == hashlib.new(name, cert.der).digest()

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

    def chain(self, leaf, carried, trusted, whose, option, partial=False):
        """leaf's chain to a trust anchor, each link by signature: the
        issuer of a certificate is the candidate whose key verifies its
        signature. Names select the candidates and key identifiers order
        them, but neither is authenticated (a twin can copy both). The
        anchor is a trusted root or, with partial, any trusted certificate
        (the -partial_chain case); its own signature is the one not checked.
        Whether the chain is valid is openssl's to say, after this."""
        held = pem_certificates(self.anchors(trusted, carried))
        anchors = {c.der for c in held if partial or c.self_issued}
        chain = [leaf]
        while chain[-1].der not in anchors:
            at = chain[-1]
            if at.self_issued:
                self.refuse_root(at.name("subject"), whose, trusted, option)
            digest = certificate_digest(at)
            made_with = SIGNATURES[at.signature_algorithm][1]
            on = {c.der for c in chain}
            candidates = [c for c in carried + held if c.subject == at.issuer and
                          c.der not in on and c.key()[0] == made_with]
            if not candidates:
                self.refuse_root(at.name("issuer"), whose, trusted, option)
            hint = at.issuer_key_id()
            candidates.sort(key=lambda c: hint is None or c.key_id() != hint)
            above = next((c for c in candidates if self.verifies(c, at.signature, at.tbs,
                                                                 digest)), None)
            if above is None:
                raise BadSignature("%s path breaks at %s: no certificate named as its issuer "
                                   "(%s) signed it" % (whose, at.name("subject"),
                                                       at.name("issuer")))
            chain.append(above)
        return chain

    @staticmethod
    def refuse_root(root, whose, trusted, option):
        raise BadSignature("%s certificate leads to the root %s, which %s (%s) does not hold: "
                           "if you trust it, give %s FILE with that root"
                           % (whose, root, option, shown(trusted), option))

    def chain_verifies(self, chain, when, purpose=None):
        """Whether openssl finds exactly this chain valid at when: its
        anchor the one trusted certificate, the rest the only others."""
        anchor = self.file("anchor.pem", chain[-1].pem())
        return self.path_verifies(chain[0], anchor, chain[1:-1], when, purpose,
                                  partial=not chain[-1].self_issued)

    @staticmethod
    def blocked(chain, usage):
        """The first certificate above the chain's leaf whose extended key
        usage, where it states one, does not allow usage."""
        return next((c for c in chain[1:] if not c.allows(usage)), None)

    def path_verifies(self, cert, anchors, carried, when, purpose=None, partial=False):
        """Whether openssl finds cert a path to a certificate of the file
        anchors, through the carried certificates, valid at when."""
        others = [c for c in carried if c.der != cert.der]
        args = ["verify", "-CAfile", anchors,
                "-attime", str(epoch(when) if when is not None else int(self.now))]
        if others:
            args += ["-untrusted", self.file("untrusted.pem", "".join(c.pem() for c in others))]
        if purpose:
            args += ["-purpose", purpose]
        if partial:
            args += ["-partial_chain"]
        done = openssl(*args, self.file("leaf.pem", cert.pem()))
        self.last_refusal = next((line.split("lookup: ", 1)[1] for line in
                                  done.stdout.decode(errors="replace").splitlines() +
                                  done.stderr.decode(errors="replace").splitlines()
                                  if " depth lookup: " in line), "openssl refused it")
        return done.returncode == 0

    def check_covered(self, carried, leaf, trusted, when):
        """Every carried certificate is byte for byte a trusted one, or
        signed by a certificate that leads to a trusted root."""
        anchors_file = self.anchors(trusted, carried)
        anchors = {c.der for c in pem_certificates(anchors_file)}
        for cert in carried:
            if cert.der == leaf.der or cert.der in anchors:
                continue
            if cert.self_issued:
                raise BadSignature("it carries a root certificate that is not byte for byte a "
                                   "trusted root (%s)" % cert.name("subject"))
            if not self.path_verifies(cert, anchors_file, carried, when):
                raise BadSignature("it carries a certificate that nothing trusted signed (%s)"
                                   % cert.name("subject"))

    def check_certificates(self, certs, chain, when):
        signer = chain[0]
        if not signer.allows_code_signing():
            raise BadSignature("the signer's certificate does not allow code signing")
        if not self.chain_verifies(chain, when):
            raise BadSignature("the signer's certificate does not lead to a trusted root (%s)"
                               % shown(self.last_refusal))
        blocked = self.blocked(chain, OID_CODE_SIGNING)
        if blocked:
            raise BadSignature("a certificate above the signer's does not allow code signing "
                               "(%s)" % blocked.name("subject"))
        self.check_covered(certs, signer, self.ca, when)


def judge(path, ca, tsa_ca, folder, carried_roots=False):
    judge = Judge(path, ca, tsa_ca, folder, carried_roots)
    try:
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            judge.dir = scratch
            subject = judge.run()
            if os.path.exists(os.path.join(scratch, "unsigned.exe")):
                os.replace(os.path.join(scratch, "unsigned.exe"),
                           os.path.join(folder, "unsigned.exe"))
    except Fault as e:
        verdict = e.line()
    except (OSError, CannotJudge) as e:
        print(verdicts.CANNOT_VERIFY.line("the signature could not be judged: %s" % shown(
            str(e.strerror if isinstance(e, OSError) and e.strerror else e))))
        return 4
    except Exception:  # noqa: BLE001 - any other surprise is a file we cannot read
        verdict = verdicts.BAD_SIGNATURE.line("the signature cannot be checked (the "
                                              "signature's structure is not Authenticode's)")
    else:
        if judge.report:
            print("\n".join(judge.report))
        if subject is None:
            return 3
        with open(os.path.join(folder, "signer"), "w") as f:
            f.write(subject + "\n")
        return 0
    print("\n".join(judge.report + [verdict]))
    return 1

