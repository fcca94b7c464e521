"""The names in certificates: their strings, Names compared as RFC 5280
7.1 prepares them, the forms of a certificate's other names (4.2.1.6,
4.2.1.10), and the name constraints of the CAs above it on a path,
applied here to every name form the judge reads (4.2.1.10, 6.1.3(b) and
(c)); openssl's own check of them stays as a second one.

Each CA's constraints are applied on their own: a name must lie inside
some permitted subtree of its form of every CA above it that has one, and
in no excluded subtree of any, which is what 6.1.4(g)'s intersection and
union of the subtrees come to. A form that a CA does not constrain is
not constrained by it. A form the judge does not read (otherName, x400Address,
ediPartyName, registeredID) in a CA's constraints refuses a certificate
below it that carries a name of that form: 4.2.1.10 lets an application
that does not process a constraint only reject."""

import re

from .oids import OID_NAME_CONSTRAINTS, OID_SUBJECT_ALT_NAME
from ..common.verdicts import BadSignature, Unreadable

EMAIL, DNS, URI, DIRECTORY, IP = 0x81, 0x82, 0x86, 0xA4, 0x87
FORMS = {EMAIL: "an email address", DNS: "a DNS name", URI: "a URI",
         DIRECTORY: "a directory name", IP: "an IP address"}
UNREAD_FORMS = {0xA0: "otherName", 0xA3: "x400Address", 0xA5: "ediPartyName",
                0x88: "registeredID"}
OID_EMAIL_ADDRESS = "1.2.840.113549.1.9.1"

# The refusals of a name, each (what, where) the name and where the
# certificate holds it, constrainer the CA whose constraints refuse it.
OUTSIDE = "holds %s (%s) outside every permitted subtree of its form in the name constraints " \
          "of %s (RFC 5280 4.2.1.10, 6.1.3(b))"
EXCLUDED = "holds %s (%s) inside an excluded subtree of the name constraints of %s (RFC 5280 " \
           "4.2.1.10, 6.1.3(c))"
UNMATCHED = "holds %s (%s) that the name constraints of %s on its form cannot be applied to " \
            "(RFC 5280 4.2.1.10)"
UNREAD = "holds a name of the form %s (%s), on which the name constraints of %s impose a " \
         "constraint that is not processed here (RFC 5280 4.2.1.10)"


# Each string type decoded as what it is, so that bytes of one type never
# print as another's text (a BMPString whose bytes spell ASCII, say).
STRING_TYPES = {0x0C: "utf-8", 0x13: "printable", 0x16: "ia5", 0x1A: "visible",
                0x12: "numeric", 0x14: "latin-1", 0x1E: "utf-16-be", 0x1C: "utf-32-be"}
PRINTABLE = re.compile(r"[A-Za-z0-9 '()+,\-./:=?]*")


def string_value(element):
    kind = STRING_TYPES.get(element.tag)
    raw = element.content
    try:
        if kind in ("printable", "ia5", "visible", "numeric"):
            text = raw.decode("ascii")
            if kind == "printable" and not PRINTABLE.fullmatch(text) or \
                    kind == "visible" and not all(" " <= c <= "~" for c in text) or \
                    kind == "numeric" and not re.fullmatch(r"[0-9 ]*", text):
                raise ValueError
            return text
        if kind == "utf-16-be":
            text = raw.decode("utf-16-be")
            # A BMPString holds the Basic Multilingual Plane only.
            if any(ord(c) > 0xFFFF or 0xD800 <= ord(c) <= 0xDFFF for c in text):
                raise ValueError
            return text
        if kind:
            return raw.decode(kind)
    except ValueError:
        raise Unreadable("a name in a certificate is not a valid string of its type")
    raise Unreadable("a name in a certificate is of a string type that is not read here "
                     "(tag 0x%02x)" % element.tag)


def name_parts(name):
    """A Name's RDNs as sorted (type, value) lists, each string value
    prepared as RFC 5280 7.1 compares names: case folded, insignificant
    spaces dropped (RFC 4518 2.6.1); a value of no string type as its
    bytes."""
    out = []
    for rdn in name.parts(0x30, *range(0, 64)):
        parts = []
        for atv in rdn.parts(0x31, *range(1, 16)):
            oid, value = atv.parts(0x30, 2)
            try:
                text = " ".join(string_value(value).casefold().split())
            except Unreadable:
                text = value.encoded
            parts.append((oid.oid(), text))
        out.append(sorted(parts, key=repr))
    return out


def names_match(a, b):
    """Whether two Names are the same name."""
    return name_parts(a) == name_parts(b)


def same_name(a, b):
    """names_match, a Name that cannot be read matching none."""
    try:
        return names_match(a, b)
    except Unreadable:
        return False


class NameFault(BadSignature):
    """A fault of one certificate's names; the judge names the certificate."""


# RFC 1034 3.5's preferred name syntax, as RFC 5280 4.2.1.6 asks of a
# dNSName; a subjectAltName's may begin with the wildcard label "*".
LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
DNS_NAME = re.compile(r"%s(?:\.%s)*" % (LABEL, LABEL))
# RFC 3986 3.1's scheme, and 3.2's authority: userinfo, host (an IP
# literal in brackets, or a registered name) and port.
URI_FORM = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:[!-~]+")
URI_HOST = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://(?:[^@/?#]*@)?(\[[^\]/?#]*\]|[^:/?#]*)")


def text_of(raw):
    return raw.decode("ascii", "replace")


def is_dns(text):
    return len(text) <= 253 and DNS_NAME.fullmatch(text) is not None


def dns_fault(raw, wildcard):
    text = text_of(raw)
    if wildcard and text.startswith("*."):
        text = text[2:]
    return None if is_dns(text) else "a DNS name not in the preferred name syntax"


def mailbox(text):
    """(local part, host) of a mailbox address (RFC 5322 3.4.1, as RFC 5280
    4.2.1.6 has an rfc822Name), or None."""
    local, at, host = text.rpartition("@")
    return (local, host) if at and local and is_dns(host) and \
        all(" " < c <= "~" for c in local) else None


def mask_bits(mask):
    """The prefix length of a CIDR mask (RFC 4632), or None where its ones
    do not run from the top."""
    value, width = int.from_bytes(mask, "big"), 8 * len(mask)
    ones = width - (~value & ((1 << width) - 1)).bit_length()
    return ones if value == ((1 << ones) - 1) << (width - ones) else None


def general_name_fault(name, constraint):
    """Why a GeneralName of a subjectAltName (or, constraint, the base of
    a name constraint) is malformed, or None: a dNSName in the preferred
    name syntax (RFC 5280 4.2.1.6; a constraint's without a leading period
    or a wildcard, 4.2.1.10); an rfc822Name a mailbox (a constraint's a
    mailbox, a host, or a domain after a period); a URI with a scheme (a
    constraint's a host, or a domain after a period); an iPAddress of 4
    or 16 octets (a constraint's with its CIDR mask, 8 or 32); a
    directoryName one Name."""
    text = text_of(name.content)
    if name.tag == DIRECTORY:
        try:
            one = len(name.children()) == 1 and name_parts(name.child(0, 0x30)) is not None
        except Unreadable:
            one = False
        return None if one else "a directory name that is not one Name"
    if name.tag == DNS:
        return dns_fault(name.content, wildcard=not constraint)
    if name.tag == EMAIL:
        if constraint and "@" not in text:
            return None if is_dns(text[1:] if text.startswith(".") else text) else \
                "an email address constraint that is not a mailbox, a host or a domain"
        return None if mailbox(text) else "an email address that is not a mailbox"
    if name.tag == URI:
        if constraint:
            return None if is_dns(text[1:] if text.startswith(".") else text) else \
                "a URI constraint that is not a host or a domain"
        return None if URI_FORM.fullmatch(text) else "a URI without a scheme"
    if name.tag == IP:
        if len(name.content) not in ((8, 32) if constraint else (4, 16)):
            return "an IP address of %d octets" % len(name.content)
        if constraint and mask_bits(name.content[len(name.content) // 2:]) is None:
            return "an IP address constraint whose mask is not a prefix's"
    return None


def dns_within(name, base):
    """RFC 5280 4.2.1.10: a DNS name is inside a subtree when labels added
    to the base's left make it."""
    return name == base or name.endswith("." + base)


def dns_matches(name, base, excluded):
    """Whether a DNS name lies inside the subtree of base (permitted), or
    may (excluded): a wildcard "*.S" stands for every name one label left
    of S, so it is inside a permitted subtree only when S is, and meets an
    excluded one when S is inside it or it is one label left of S."""
    name, base = name.lower(), base.lower()
    if not name.startswith("*."):
        return dns_within(name, base)
    rest = name[2:]
    return dns_within(rest, base) or excluded and base.partition(".")[2] == rest


def email_matches(name, base, _):
    """RFC 5280 4.2.1.10: a base with "@" is one mailbox (the local part
    compared exactly, RFC 5280 7.5), one without a host, and one after a
    period every host of that domain."""
    local, host = mailbox(name)
    if "@" in base:
        base_local, _, base_host = base.rpartition("@")
        return local == base_local and host.lower() == base_host.lower()
    if base.startswith("."):
        return host.lower().endswith(base.lower())
    return host.lower() == base.lower()


def uri_host(text):
    """A URI's host, where it has one that is a registered name."""
    found = URI_HOST.match(text)
    host = found.group(1) if found else ""
    return host.lower() if is_dns(host) and not re.fullmatch(r"[0-9.]+", host) else None


def uri_matches(name, base, _):
    """RFC 5280 4.2.1.10: a URI's host equals a host base, or lies below a
    domain base that begins with a period."""
    host, base = uri_host(name), base.lower()
    return host.endswith(base) if base.startswith(".") else host == base


def ip_matches(name, base, _):
    """RFC 5280 4.2.1.10: an address inside the range of a base's address
    and mask, of its own length."""
    half = len(base) // 2
    return len(name) == half and all(n & m == b & m for n, b, m in
                                     zip(name, base[:half], base[half:]))


def directory_matches(name, base, _):
    """RFC 5280 4.2.1.10: a Name inside a subtree begins with its base's
    RDNs, compared as 7.1 prepares them."""
    parts, base_parts = name_parts(name), name_parts(base)
    return parts[:len(base_parts)] == base_parts


# What each form's names are, to be matched: text or bytes or a Name.
MATCHERS = {DNS: (text_of, dns_matches), EMAIL: (text_of, email_matches),
            URI: (text_of, uri_matches), IP: (bytes, ip_matches),
            DIRECTORY: (lambda name: name, directory_matches)}


def matchable(tag, value):
    """Whether a name can be held to constraints of its form."""
    if tag == EMAIL:
        return mailbox(value) is not None
    if tag == URI:
        return uri_host(value) is not None
    if tag == DIRECTORY:
        try:
            name_parts(value)
        except Unreadable:
            return False
    return True


def carried_names(cert):
    """(form's tag, value, what it is, where it is held) of each name cert
    carries: its subject where it is not empty, each name of its
    subjectAltName (a directoryName as its Name) and, where it has no
    email address there, each emailAddress of its subject (RFC 5280
    4.2.1.10's last rule)."""
    out = []
    if cert.subject_name.children():
        out.append((DIRECTORY, cert.subject_name, FORMS[DIRECTORY], "its subject"))
    alt = cert.extensions.get(OID_SUBJECT_ALT_NAME)
    for name in alt.children() if alt is not None else []:
        value = name.child(0, 0x30) if name.tag == DIRECTORY else name.content
        what = FORMS.get(name.tag) or UNREAD_FORMS.get(name.tag, "tag 0x%02x" % name.tag)
        if name.tag == DNS and value.startswith(b"*."):
            what = "a wildcard DNS name"
        out.append((name.tag, value, what, "in its subjectAltName"))
    if not any(tag == EMAIL for tag, *_ in out):
        for rdn in cert.subject_name.children():
            for atv in rdn.children():
                oid, value = atv.children()
                if oid.oid() == OID_EMAIL_ADDRESS:
                    out.append((EMAIL, value.content, FORMS[EMAIL],
                                "in its subject's emailAddress"))
    return out


def subtrees(constraints):
    """{form's tag: [base element]} of a nameConstraints value's permitted
    and excluded subtrees."""
    permitted, excluded = {}, {}
    for part in constraints.children():
        held = permitted if part.tag == 0xA0 else excluded
        for subtree in part.children():
            base = subtree.child(0)
            held.setdefault(base.tag, []).append(
                base.child(0, 0x30) if base.tag == DIRECTORY else base.content)
    return permitted, excluded


def check_constrained(cert, constrainer):
    """Every name cert carries, held to the name constraints of
    constrainer, a CA above it on the path; raises NameFault."""
    permitted, excluded = subtrees(constrainer.extensions[OID_NAME_CONSTRAINTS])
    above = constrainer.name("subject")
    for tag, value, what, where in carried_names(cert):
        if tag not in MATCHERS:
            if tag in permitted or tag in excluded:
                raise NameFault(UNREAD % (what, where, above))
            continue
        if tag not in permitted and tag not in excluded:
            continue
        prepare, matches = MATCHERS[tag]
        value = prepare(value)
        if not matchable(tag, value):
            raise NameFault(UNMATCHED % (what, where, above))
        bases = [prepare(b) for b in permitted.get(tag, [])]
        if tag in permitted and not any(matches(value, b, False) for b in bases):
            raise NameFault(OUTSIDE % (what, where, above))
        if any(matches(value, prepare(b), True) for b in excluded.get(tag, [])):
            raise NameFault(EXCLUDED % (what, where, above))


def name_fault(chain):
    """(index, NameFault) of the first certificate of chain, from its leaf
    up, that a CA above it below the anchor (its last) constrains out, or
    None. Self-issued intermediates are passed over, as 6.1.3(b) and (c)
    have it (a key rollover); the leaf never is."""
    for i, cert in enumerate(chain[:-1]):
        if i and cert.self_issued:
            continue
        for constrainer in chain[i + 1:-1]:
            if OID_NAME_CONSTRAINTS in constrainer.extensions:
                try:
                    check_constrained(cert, constrainer)
                except NameFault as e:
                    return i, e
    return None
