"""Which of the rules file's reason templates a verdict line, or an
attestation's line, is made from: the tables that compare them check with
it that neither the command line nor the page says a reason in words of its
own, and that a verdict's reason is filled only with values our code
computed (an attestation's line may name what its files hold, shown)."""

import json
import os
import re

import release_fixture as fx

with open(os.path.join(fx.SOURCE_ROOT, "release", "lib", "common", "rules.json"), encoding="utf-8") as _f:
    RULES = json.load(_f)

_HASH = r"[0-9a-f]{64}"
_MORE = r"(?: \(and [0-9]+ more\))?"
# What each value may be: counts, hashes, commits, lists of them, the
# command line's check, and the few words the code itself chooses. A
# template whose value is named nowhere here fails loudly, so that each new
# value says what it can hold.
VALUES = {
    "n": r"[0-9]+", "need": r"[0-9]+", "line": r"[0-9]+", "at": r"[0-9]+", "kib": r"[0-9]+",
    "bits": r"[0-9]+", "mib": r"[0-9]+", "least": r"[0-9]+", "most": r"[0-9][0-9,]*",
    "method": r"[0-9]+", "value": r"0x[0-9a-f]+",
    "commit": r"[0-9a-f]{12}", "released": _HASH,
    "sums": "%s(?: or %s)*%s" % (_HASH, _HASH, _MORE),
    "attested": r"sha256 {0} \(commit {1}\)(?: or sha256 {0} \(commit {1}\))*{2}".format(
        _HASH, "[0-9a-f]{12}", _MORE),
    "sha": _HASH, "unsigned": _HASH + "|unknown",
    "key": "|".join(re.escape(k) for k, _ in RULES["record"]["once"] + RULES["statement"] +
                    [("package", ""), ("unpackaged", "")]),
    "what": "is not ASCII|is a control character|statement|signature|build record|signers file|zip|folder",
    "want": _HASH, "have": _HASH, "first": r"[0-9]+", "second": r"[0-9]+", "box": r"[0-9]",
    "whose": "its|the signers file's",
    "file": "statement|statement\\.sig",
    "ours": re.escape(RULES["namespace"]),
    "cli": re.escape("release/verify.sh FILE --attestations DIR --signers FILE "
                     "--attestations-only"),
    "error": r"[A-Za-z ]+",
    # What keeps this machine from verifying: packages and jobs of
    # scripts/deps.sh, the record's architecture and suite, git's words.
    "missing": r"[a-z0-9.+-]+(?: [a-z0-9.+-]+)*|packages", "jobs": r"[a-z]+(?: [a-z]+)*",
    "recorded": r"[a-z0-9-]+", "here": r"[a-z0-9_-]+", "suite": r"[a-z0-9-]+", "git": r"[ -~]+",
    "program": r"[ -~]+",
    "verdict": "|".join(re.escape(v["word"]) for v in RULES["verdicts"].values()),
    # Report lines may name what a file holds, shown: a signer's name, a
    # key's kind, a quoted line or namespace.
    "name": RULES["name"],
    "principals": "[ -~\u2026]+",
    "kind": "[ -~\u2026]+",
    "option": "[ -~\u2026]+",
    "text": "'[ -~]*'|\"[ -~]*\"",
    "namespace": "'[ -~\u2026]*'|\"[ -~\u2026]*\"",
    "hash": "'[ -~\u2026]*'|\"[ -~\u2026]*\"",
}
# Values that are themselves a reason made from a template.
NESTED = {"reason", "weak", "why"}
PLACE = re.compile(r"\{(\w+)(?:\|([^|}]*)\|([^}]*))?\}")
VERDICT_WORDS = ("ATTESTED", "NOT ATTESTED", "BAD RECORD")


def _pattern(template):
    """(regex, [whether each group is a nested reason])."""
    out, nested, at = [], [], 0
    for m in PLACE.finditer(template):
        out.append(re.escape(template[at:m.start()]))
        name = m.group(1)
        if m.group(2) is not None:
            out.append("(?:%s|%s)" % (re.escape(m.group(2)), re.escape(m.group(3))))
        elif name in NESTED:
            out.append("(.+)")
            nested.append(True)
        else:
            out.append("(%s)" % VALUES[name])
            nested.append(False)
        at = m.end()
    out.append(re.escape(template[at:]))
    return re.compile("".join(out)), nested


PATTERNS = {name: _pattern(text if isinstance(text, str) else "".join(text))
            for name, text in RULES["reasons"].items()}


def template_of(text):
    """The id of the template that text (a reason) is an instance of, or None."""
    for name, (pattern, nested) in PATTERNS.items():
        m = pattern.fullmatch(text)
        if m and all(template_of(value) for value, inner in zip(m.groups(), nested) if inner):
            return name
    return None


def verdict_template(line):
    """The template of a verdict line's reason; None when the line is a
    verdict whose reason is of no template, or is no verdict at all."""
    for word in VERDICT_WORDS:
        if line.startswith(word + ": "):
            return template_of(line[len(word) + 2:])
    return None


def is_verdict(line):
    return line.startswith(tuple(word + ": " for word in VERDICT_WORDS))


# What comes before an attestation's reason in its line, after its folder.
_SIGNED = re.compile(r"signed by %s \(SHA256:[A-Za-z0-9+/]+\), a valid signature for that name "
                     r"and %s, " % (RULES["name"], re.escape(RULES["namespace"])))
_PAGE_ONLY = re.compile(r"; %s checks it$" % VALUES["cli"])


COUNTS = "counts"


def row_reason(line, where):
    """The reason in an attestation's line (of the folder where), COUNTS
    for one that counts, None for a line of no known form."""
    head = "Attestation %s: " % where
    if not line.startswith(head):
        return None
    rest = line[len(head):]
    m = _SIGNED.match(rest)
    if m:
        rest = rest[m.end():]
    for word in ("does not count: ", "CONFLICT: ", "not checked by this page: "):
        if rest.startswith(word):
            return _PAGE_ONLY.sub("", rest[len(word):])
    counts = m and re.fullmatch(r"(VERIFIED|UNSIGNED), matches this file"
                                r" \(commit, unsigned and released sha256\)", rest)
    return COUNTS if counts else None


def cli_rows(out):
    """(folder, line) of each attestation's line in the command line's output."""
    return [(m.group(1), m.string) for m in map(
        re.compile(r"^Attestation (.+?): (?=signed by|does not count|CONFLICT)").match,
        out.splitlines()) if m]


def untemplated(rows):
    """The lines of rows ((folder, line) pairs) whose reason is of no template."""
    out = []
    for where, line in rows:
        why = row_reason(line, where)
        if why is not COUNTS and not (why and template_of(why)):
            out.append(line)
    return out
