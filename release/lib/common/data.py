"""The release tools' fixed data, from the one rules file
(release/lib/common/rules.json) that the check page carries too: the
attestations' namespace (and the one a rebuilder's proof of their key is
signed in, which no attestation uses) and the limits on what is read.
verify.sh reads the caps on the files its options name from there as well
(release_lib.sh's lib_data), before Python is installed.

The limits: a release's certificate table is about 10 KiB (MAX_TABLE),
with a few certificates (MAX_CERTIFICATES); a time-stamping server's clock
may run CLOCK_SKEW seconds ahead of ours. An attestation's statement and
signature are a few hundred bytes, and a folder holds one per commit, name
and signer (MAX_ATTESTATIONS); reading the folder stops after MAX_ENTRIES
entries in all, attestations or not. A build record is a few KiB: a line per
package of the toolchain. The files the options name are checked before
anything reads them: a CA file holds roots (the system's whole bundle is
about 200 KiB), a signers file a line per rebuilder, and the program is
held to the check page's limit. A check needs from MIN_NEED to MAX_NEED
signers (verify.sh's and the page's --need), and an RSA key that signs
has at least MIN_RSA_BITS bits."""

import json
import os
import re

# The release room (release/), whose files the tools name by this path.
RELEASE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rules.json")
with open(RULES_PATH, encoding="utf-8") as _f:
    RULES = json.load(_f)

NAMESPACE = RULES["namespace"]
PROOF_NAMESPACE = RULES["proof_namespace"]
_LIMITS = RULES["limits"]
MAX_TABLE = _LIMITS["MAX_TABLE"]
MAX_CERTIFICATES = _LIMITS["MAX_CERTIFICATES"]
CLOCK_SKEW = _LIMITS["CLOCK_SKEW"]
MAX_STATEMENT = _LIMITS["MAX_STATEMENT"]
MAX_SIGNATURE = _LIMITS["MAX_SIGNATURE"]
MAX_ATTESTATIONS = _LIMITS["MAX_ATTESTATIONS"]
MAX_ENTRIES = _LIMITS["MAX_ENTRIES"]
MAX_RECORD = _LIMITS["MAX_RECORD"]
MAX_RECORD_LINE = _LIMITS["MAX_RECORD_LINE"]
MAX_RECORD_LINES = _LIMITS["MAX_RECORD_LINES"]
MAX_CA_FILE = _LIMITS["MAX_CA_FILE"]
MAX_SIGNERS_FILE = _LIMITS["MAX_SIGNERS_FILE"]
MAX_PROGRAM = _LIMITS["MAX_PROGRAM"]
MIN_NEED = _LIMITS["MIN_NEED"]
MAX_NEED = _LIMITS["MAX_NEED"]
MIN_RSA_BITS = _LIMITS["MIN_RSA_BITS"]


# {name}, or {name|one|many}: the page's reason() reads them alike.
_PLACE = re.compile(r"\{(\w+)(?:\|([^|}]*)\|([^}]*))?\}")


def reason(which, /, **values):
    """A reason, from its template in the rules file. A verdict's holds only
    values our code computed (counts, hashes, known keys), never text from a
    file, which goes in a report line above the verdict; an attestation's
    own line may name its signer, shown and cut."""
    return filled(RULES["reasons"][which], **values)


def filled(template, /, **values):
    """A template of the rules file (a string or a list of parts) with its
    {name} and {n|one|many} filled in."""
    def fill(m):
        value = values[m.group(1)]
        if m.group(2) is None:
            return str(value)
        return m.group(2) if value == 1 else m.group(3)
    return _PLACE.sub(fill, template if isinstance(template, str) else "".join(template))


def first_row(rows, holds):
    """The first of a table's ordered rows whose condition holds (holds maps
    each condition's name to its test), or None."""
    return next((row for row in rows if holds[row["if"]]()), None)


def row_said(row, facts, template=None):
    """A row's template (its reason's, or the one given) filled from facts:
    each name the fact of that name, unless the row's values names another."""
    values = dict(facts, **{name: facts[fact] for name, fact in row.get("values", {}).items()})
    return filled(RULES["reasons"][row["reason"]] if template is None else template, **values)
