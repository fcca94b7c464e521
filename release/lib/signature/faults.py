"""The judge's refusals of a signature's signer, its timestamp and its
paths, each a fault class with its reason template: a check returns one
(or None), and the judge raises the first. A template's values are ones our
code computed or outside text already shown (a certificate's name, an
OID): never an outside tool's words."""

from ..common.verdicts import BadSignature


class Refusal(BadSignature):
    """A refusal whose reason is its class's template, filled in."""
    template = ""

    def __init__(self, **values):
        super().__init__(self.template.format(**values))


# -- the signer --

class NestedSignature(Refusal):
    template = "it holds a second, nested signature, which releases never have"


class OldCounterSignature(Refusal):
    template = ("its timestamp is an old-style counter-signature, which is not checked here "
                "(releases are timestamped with RFC 3161)")


class OtherUnsignedAttribute(Refusal):
    template = "its unsigned attributes hold one of a type that releases never have ({oid})"


class TimestampCount(Refusal):
    template = "it holds {count} timestamps, not one"


class Unchecked(Refusal):
    template = "its signature's {field} is not checked here"


class NoCodeSigning(Refusal):
    template = "the signer's certificate does not allow code signing"


# -- the timestamp --

class OutsideServerValidity(Refusal):
    template = ("its timestamp ({when}) is outside its server's certificate's validity "
                "({start} to {end})")


class OutsideSignerValidity(Refusal):
    template = ("its timestamp ({when}) is outside the signer's certificate's validity "
                "({start} to {end})")


class NotForTimeStamping(Refusal):
    template = ("the time-stamping server's certificate ({subject}) is not one for time "
                "stamping alone (RFC 3161 2.3)")


class LaterThanNow(Refusal):
    template = "its timestamp is dated {when}, later than now"


class AccuracyTooLarge(Refusal):
    template = ("its timestamp's accuracy is more seconds than a date can be widened by "
                "(years 1 to 9999)")


# -- the paths --

class RootTwin(Refusal):
    template = "{whose} path ends at a root named as a trusted one but not it ({subject})"


class PathBreaks(Refusal):
    template = ("{whose} path breaks at {subject}: no certificate named as its issuer "
                "({issuer}) signed it")


class PathTooLong(Refusal):
    template = "{whose} path is longer than {most} certificates"


class SearchTooLong(Refusal):
    template = ("{whose} path is not found within {most} signatures' checks: too many "
                "certificates are named as one's issuer")


# -- a path that is not valid: each fault its own reason, after its lead --

# The lead of a path fault's reason, by whose path it is.
PATH_LEADS = {
    "the signer's": "the signer's certificate does not lead to a trusted root",
    "the time-stamping server's": "the time-stamping server's path is not valid at its "
                                  "timestamp's time",
}


class PathFault(Refusal):
    """A path that keeps every rule of its certificates but is not valid
    as a whole (RFC 5280 6.1), at the time it is judged."""

    def __init__(self, whose, **values):
        super().__init__(lead=PATH_LEADS[whose], **values)


class NotYetValid(PathFault):
    template = ("{lead}: {subject} is not yet valid (its validity starts {start}; the path is "
                "judged at {at})")


class Expired(PathFault):
    template = ("{lead}: {subject} has expired (its validity ends {end}; the path is judged "
                "at {at})")


NAME_CONSTRAINTS = "(RFC 5280 4.2.1.10, 6.1.3(b))"


class NameNotPermitted(PathFault):
    template = ("{lead}: a name of {subject} is outside the names a CA above it permits "
                + NAME_CONSTRAINTS)


class NameExcluded(PathFault):
    template = ("{lead}: a name of {subject} is among the names a CA above it excludes "
                + NAME_CONSTRAINTS)


class NoExplicitPolicy(PathFault):
    template = ("{lead}: no certificate policy holds along it, where a CA on it requires one "
                "(RFC 5280 6.1.3(d), 6.1.5(g))")


class BadPolicy(PathFault):
    template = ("{lead}: the policy extensions of {subject} cannot be applied (RFC 5280 "
                "4.2.1.4, 4.2.1.5, 6.1.4)")


class PathLength(PathFault):
    template = ("{lead}: {subject} is below more CAs than a pathLenConstraint above it allows "
                "(RFC 5280 4.2.1.9, 6.1.4(m))")


class PathLengthNotCa(PathFault):
    template = ("{lead}: {subject} has a pathLenConstraint but is not a CA that signs "
                "certificates (RFC 5280 4.2.1.9)")


class OpensslRefused(PathFault):
    """What openssl refuses that no rule here names: by its error's number
    (openssl's x509_vfy.h), never its words."""
    template = "{lead}: openssl's check of the path refuses {subject} (its error {code})"


class UsageAbove(Refusal):
    template = "a certificate above {whose} does not allow {usage} ({subject})"


class CarriedRoot(Refusal):
    template = ("it carries a root certificate that is not byte for byte a trusted root "
                "({subject})")


class CarriedUnsigned(Refusal):
    template = "it carries a certificate that nothing trusted signed ({subject})"


# What an untrusted path's reason says of it (Untrusted's reason joins one
# per path, after UNTRUSTED_LEAD).
UNTRUSTED_LEAD = "the signature verifies, but "
UNTRUSTED_PATH = ("{whose} certificate ({subject}) leads to the root {root}, which {held_by}: "
                  "if you trust that root, give {flag} FILE with it")
