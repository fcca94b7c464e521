"""The signer's and the time-stamping server's paths: every path searched,
each link a certificate's issuer whose key verifies its signature, up to a
trusted certificate (any may anchor: RFC 5280 6.1.1(d)), a path that fails
left for the next; every certificate below the anchor held to its rules
(keys.py, x509.py); the path valid at the time the token proves (openssl,
under exactly the roots given, with validity judged here); every
certificate carried beside it accounted for. Paths holds what the checks
of one judgement share; the checks are the functions below it, each
returning its fault class, or raising it where it ends the judgement."""

import datetime
import os
import re

from .algorithms import (CERTIFICATE_DIGESTS, DIGESTS, PATH, SIGNATURES, certificate_digest,
                         check_key)
from .certificates import pem_certificates
from .der import epoch, time_shown
from .engine import bind
from .faults import (UNTRUSTED_PATH, BadPolicy, CarriedRoot, CarriedUnsigned, Expired,
                     NameExcluded, NameNotPermitted, NoExplicitPolicy, NotYetValid,
                     OpensslRefused, PathBreaks, PathLength, PathLengthNotCa, PathTooLong,
                     RootTwin, SearchTooLong, UsageAbove)
from .tools import openssl, trusting_only
from .x509 import check_path
from ..common.data import MAX_CERTIFICATES
from ..common.text import shown
from ..common.verdicts import BadSignature

# The bounds of one path search (search): a path holds every certificate a
# signature may carry and its anchor at the most.
MOST_LINKS = MAX_CERTIFICATES + 1
MOST_SIGNATURES = 32
MOST_PATHS = 8
# How a trusted file is named to a person: by its option, or as the
# system's roots where none was given.
SYSTEM_ROOTS = "the system's roots"


class Paths:
    """What the path checks of one judgement share: the scratch folder
    openssl's inputs are written to, the clock, the links whose signatures
    verified and the ends of paths that reached a root not trusted."""

    def __init__(self, folder, now, carried_roots=False, system=()):
        self.dir, self.now = folder, now
        self.carried_roots, self.system = carried_roots, set(system)
        # (certificate's DER, its issuer's) of each link whose signature
        # verified; None for the issuer where a leaf's key verified the
        # signature or token it signed (x509.check_path binds by them).
        self.linked = set()
        self.untrusted, self.untrusted_ends = [], set()
        # The links whose signature did not verify, not to be tried again.
        self.unlinked = set()

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    def verifies(self, cert, value, data, digest):
        """Whether value is a signature of data by cert's key, checked by
        openssl."""
        key = self.file("key.pem", cert.key_pem())
        value = self.file("signature.bin", value)
        return openssl("dgst", "-" + digest, "-verify", key, "-signature", value,
                       data=data).returncode == 0

    def signature_verifies(self, cert, signer, digest):
        """Whether signer's signature over its signed attributes verifies
        against cert's key."""
        verified = self.verifies(cert, signer.value, b"\x31" + signer.attrs_der[1:], digest)
        if verified:
            self.linked.add((cert.der, None))
        return verified

    def signed_by(self, cert, issuer):
        """Whether issuer's key verifies cert's signature, made with a digest
        of the ones certificates below an anchor may use; each link is
        checked once."""
        link = (cert.der, issuer.der)
        if link in self.linked or link in self.unlinked:
            return link in self.linked
        _, made_with, digest = SIGNATURES.get(cert.signature_algorithm, (None, None, None))
        signed = digest in CERTIFICATE_DIGESTS and cert.algorithms_agree and \
            issuer.key()[0] == made_with and \
            self.verifies(issuer, cert.signature, cert.tbs, DIGESTS[digest])
        (self.linked if signed else self.unlinked).add(link)
        return signed

    def tried(self, cert, issuer):
        """Whether signed_by has checked this link already."""
        return (cert.der, issuer.der) in self.linked | self.unlinked

    def self_signed(self, cert):
        """Whether a self-issued certificate's own key verifies its
        signature; one signed with a digest that is not verified here (an
        old root's SHA-1) is taken as self-signed, a root."""
        _, _, digest = SIGNATURES.get(cert.signature_algorithm, (None, None, None))
        return digest not in DIGESTS or self.signed_by(cert, cert)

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


class Found:
    """One path the search reached: its certificates from the leaf up, how
    it ends (TRUSTED, at a certificate trusted; ROOT, at a root not
    trusted; NOWHERE, at one whose issuer is nowhere) and its fault, or
    None while none is known."""

    def __init__(self, links, end, fault=None):
        self.links, self.end, self.fault = links, end, fault


TRUSTED, ROOT, NOWHERE = "trusted", "root", "nowhere"


def search(paths, leaf, carried, trusted, whose):
    """Every path from leaf up (RFC 5280 6.1 asks only that some path be
    valid), depth first: at each certificate the candidates are the ones
    named as its issuer whose key is of the type it was signed with,
    trusted ones before carried ones (an expired cross-certificate is tried
    after the root it stands for) and those whose key identifier it names
    first; each whose key verifies its signature is followed, and a path
    that fails is left for the next. Names select and key identifiers order
    candidates, but neither is authenticated (a twin can copy both): each
    link is a signature that verified. A path ends at the first trusted
    certificate it reaches, a root or not (RFC 5280 6.1.1(d): any trusted
    certificate anchors; openssl's -partial_chain), whose own signature is
    the one not checked; or at a root not trusted, or where no candidate
    is. The search stops at MOST_PATHS paths, MOST_SIGNATURES signatures
    checked or MOST_LINKS certificates on one path, so that a file's
    certificates, however named, cost a few dozen openssl runs at most.
    The paths found, in the order found."""
    held = pem_certificates(paths.anchors(trusted, carried))
    anchors = {c.der for c in held}
    found, budget = [], [MOST_SIGNATURES]

    def up(links):
        at = links[-1]
        if at.der in anchors:
            return found.append(Found(links, TRUSTED))
        # A self-issued certificate that its own key did not sign (a key
        # rollover) is a member of the path (RFC 5280 6.1), not a root.
        if at.self_issued and paths.self_signed(at):
            # A root named as a trusted one but not it is a twin, not a
            # root the user might choose to trust.
            twin = any(c.subject == at.subject and c.self_issued for c in held)
            return found.append(Found(links, ROOT, RootTwin(
                whose=whose, subject=at.name("subject")) if twin else None))
        if len(links) >= MOST_LINKS:
            return found.append(Found(links, NOWHERE, PathTooLong(whose=whose, most=MOST_LINKS)))
        try:
            certificate_digest(at)
        except BadSignature as e:
            return found.append(Found(links, NOWHERE, e))
        made_with = SIGNATURES[at.signature_algorithm][1]
        on = {c.der for c in links}
        candidates = list({c.der: c for c in held + carried if at.issued_by(c) and
                           c.der not in on and c.key()[0] == made_with}.values())
        if not candidates:
            return found.append(Found(links, NOWHERE))
        hint = at.issuer_key_id()
        candidates.sort(key=lambda c: hint is None or c.key_id() != hint)
        linked = False
        for c in candidates:
            if len(found) >= MOST_PATHS:
                return None
            if not paths.tried(at, c):
                budget[0] -= 1
                if budget[0] < 0:
                    return found.append(Found(links, NOWHERE, SearchTooLong(
                        whose=whose, most=MOST_SIGNATURES)))
            if not paths.signed_by(at, c):
                continue
            linked = True
            up(links + [c])
        if not linked:
            found.append(Found(links, NOWHERE, PathBreaks(
                whose=whose, subject=at.name("subject"), issuer=at.name("issuer"))))
        return None
    up([leaf])
    return found


def chain(paths, leaf, carried, trusted, whose, option):
    """The paths from leaf that keep their certificates' rules (validity
    and usage are valid_path's), in the order they are to be judged: every
    one to a trusted certificate, in the order found; where there is none,
    the first to a root not trusted or to a certificate whose issuer is
    nowhere, on which every other rule is judged as if its end were
    trusted, the signature then untrusted (Judge.run). Where no path keeps
    the rules, raises the fault of the first to a trusted certificate, or
    else of the first found."""
    found = search(paths, leaf, carried, trusted, whose)
    for path in found:
        if path.fault is None:
            path.fault = rules_fault(paths, path.links, whose)
    sound = [p.links for p in found if p.fault is None and p.end == TRUSTED]
    if sound:
        return sound
    end = next((p for p in found if p.fault is None), None)
    if end is not None:
        at = end.links[-1]
        return [untrusted_chain(paths, end.links, at.name("subject" if end.end == ROOT
                                                           else "issuer"), whose, trusted,
                                option)]
    raise next((p.fault for p in found if p.end == TRUSTED), found[0].fault)


def valid_path(paths, found, when, whose, usage, said):
    """(path, None) for the first of the paths chain found that openssl
    finds valid at when and whose CAs allow usage; else (None, the first
    path's fault). A path to a root not trusted is the one judged."""
    first = None
    for links in found:
        fault = path_fault(paths, links, when, whose) or usage_fault(links, usage, whose, said)
        if fault is None:
            return links, None
        first = first or fault
    return None, first


def rules_fault(paths, links, whose):
    """checked's fault, or None."""
    try:
        checked(paths, links, whose)
    except BadSignature as e:
        return e
    return None


def checked(paths, links, whose):
    """Raises unless every certificate below the path's end has met its
    rules: its key (keys.py; the leaf's by its own rule, before) and the
    certificate profile (x509.py). The end is the anchor, trusted as given
    (RFC 5280 6.1.1(d)): a weak key or a quirk below it would forge or slip
    past the rest, its own do not."""
    for cert in links[1:-1]:
        check_key(PATH, cert, "a certificate on %s path" % whose)
    check_path(links, whose, paths.linked)


def untrusted_chain(paths, links, root, whose, trusted, option):
    """links, noted as ending at root, which trusted does not hold."""
    flag = "--" + option.replace("_", "-")
    held_by = "%s (%s) do not hold" % (SYSTEM_ROOTS, shown(trusted)) \
        if option in paths.system else "%s (%s) does not hold" % (flag, shown(trusted))
    paths.untrusted.append(UNTRUSTED_PATH.format(
        whose=whose, subject=links[0].name("subject"), root=root, held_by=held_by, flag=flag))
    paths.untrusted_ends.add(links[-1].der)
    return links


def path_fault(paths, links, when, whose):
    """None where openssl finds exactly this path valid at when: its anchor
    the one trusted certificate, the rest the only others; else its
    PathFault. Validity is judged here, each end included (RFC 5280
    4.1.2.5: a certificate is valid at its notAfter second, which openssl's
    own check is not), and openssl checks the rest without the time."""
    at = when if when is not None else datetime.datetime.utcfromtimestamp(int(paths.now))
    for cert in links:
        if at < cert.not_before:
            return NotYetValid(whose, subject=cert.name("subject"),
                               start=time_shown(cert.not_before), at=time_shown(at))
        if at > cert.not_after:
            return Expired(whose, subject=cert.name("subject"), end=time_shown(cert.not_after),
                           at=time_shown(at))
    anchor = paths.file("anchor.pem", links[-1].pem())
    refused = path_verifies(paths, links[0], anchor, links[1:-1], when, partial=True,
                            timeless=True)
    # -x509_strict holds every certificate openssl checks to RFC 5280's
    # profile, the anchor's too, which is an input (6.1.1(d)) and may have
    # quirks. openssl checks the leaf first and the anchor last, stopping
    # at the first fault: one found at the anchor's depth is the anchor's
    # own, and every certificate below it has passed.
    if refused is None and len(links) > 1:
        refused = path_verifies(paths, links[0], anchor, links[1:-1], when, partial=True,
                                strict=True, timeless=True)
        if refused is not None and refused[1] == len(links) - 1:
            refused = None
    if refused is None:
        return None
    code, depth = refused
    subject = links[depth].name("subject") if depth is not None and depth < len(links) \
        else "a certificate on it"
    fault = BY_OPENSSL_ERROR.get(code, OpensslRefused)
    return fault(whose, subject=subject, code=code if code is not None else "unknown")


# openssl's errors (x509_vfy.h's X509_V_ERR_ numbers, the same in every
# openssl 3) that RFC 5280 6.1 names, each as its own fault: the path's
# name constraints, policies and lengths. Those of a certificate's own
# fields are x509.py's, judged before openssl runs.
BY_OPENSSL_ERROR = {47: NameNotPermitted, 48: NameExcluded, 43: NoExplicitPolicy,
                    42: BadPolicy, 25: PathLength, 80: PathLengthNotCa, 81: PathLengthNotCa}


def path_verifies(paths, cert, anchors, carried, when, partial=False, strict=False,
                  timeless=False):
    """None where openssl finds cert a path to a certificate of the file
    anchors, through the carried certificates, valid at when; else (the
    number of its error, the depth it names), either None where it names
    none. strict adds -x509_strict, timeless leaves the time to the
    caller."""
    others = [c for c in carried if c.der != cert.der]
    # -attime would undo -no_check_time.
    args = ["verify", *trusting_only(anchors)] + (["-no_check_time"] if timeless else [
        "-attime", str(epoch(when) if when is not None else int(paths.now))])
    if others:
        args += ["-untrusted", paths.file("untrusted.pem", "".join(c.pem() for c in others))]
    if partial:
        args += ["-partial_chain"]
    if strict:
        args += ["-x509_strict"]
    done = openssl(*args, paths.file("leaf.pem", cert.pem()))
    if done.returncode == 0:
        return None
    said = [re.match(rb"error (\d+) at (\d+) depth lookup: ", line)
            for line in (done.stdout + b"\n" + done.stderr).splitlines()]
    said = next((m for m in said if m), None)
    return (int(said.group(1)), int(said.group(2))) if said else (None, None)


def usage_fault(links, usage, whose, said):
    """UsageAbove for the first certificate above the path's leaf whose
    extended key usage, where it states one, does not allow usage."""
    blocked = next((c for c in links[1:] if not c.allows(usage)), None)
    return blocked and UsageAbove(whose=whose, usage=said, subject=blocked.name("subject"))


def covered(paths, carried, links, trusted, when):
    """The carried certificates, once each is byte for byte a trusted one,
    or signed by a certificate that leads to a trusted root (for a path
    that ends untrusted, to its end); raises the fault of the first that
    is neither."""
    leaf, end = links[0], links[-1]
    anchors_file = paths.anchors(trusted, carried)
    if end.der in paths.untrusted_ends:
        with open(anchors_file) as f:
            text = f.read()
        anchors_file = paths.file("anchors-%d.pem" % len(os.listdir(paths.dir)),
                                  text + end.pem())
    anchors = {c.der for c in pem_certificates(anchors_file)}
    for cert in carried:
        if cert.der == leaf.der or cert.der in anchors:
            continue
        fault = carried_fault(paths, cert, links, anchors_file, carried, when)
        if fault is not None:
            raise fault
    return {cert.der for cert in carried}


def carried_fault(paths, cert, links, anchors_file, carried, when):
    """Why a certificate carried beside the path is not accounted for, or
    None: one signed by a CA on the path, the anchor included (an expired
    older intermediate, say), is; so is one under any trusted certificate
    (RFC 5280 6.1.1(d))."""
    if any(cert.issued_by(c) and paths.signed_by(cert, c) for c in links[1:]):
        return None
    if cert.self_issued and paths.self_signed(cert):
        return CarriedRoot(subject=cert.name("subject"))
    refused = path_verifies(paths, cert, anchors_file, carried, when, partial=True)
    return None if refused is None else CarriedUnsigned(subject=cert.name("subject"))


def bind_carried(node, certs, covered_ders):
    """A certificates field, where there is one (profile.accounted_for)."""
    if node is not None:
        bind(node, certs=certs, covered=covered_ders)
