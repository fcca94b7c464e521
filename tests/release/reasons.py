"""Which of the rules file's reason templates a verdict line is made from:
the tables that compare verdicts check with it that neither the command line
nor the page says a reason of its own words, and that what fills a template
is a value our code computed, never a file's text."""

import json
import os
import re

import release_fixture as fx

with open(os.path.join(fx.SOURCE_ROOT, "release", "lib", "rules.json"), encoding="utf-8") as _f:
    RULES = json.load(_f)

_HASH = r"[0-9a-f]{64}"
_MORE = r"(?: \(and [0-9]+ more\))?"
# What each value may be: counts, hashes, commits, lists of them, the
# command line's check, and the few words the code itself chooses. A
# template whose value is named nowhere here fails loudly, so that each new
# value says what it can hold.
VALUES = {
    "n": r"[0-9]+", "need": r"[0-9]+", "line": r"[0-9]+", "at": r"[0-9]+", "kib": r"[0-9]+",
    "bits": r"[0-9]+", "mib": r"[0-9]+", "most": r"[0-9][0-9,]*",
    "commit": r"[0-9a-f]{12}", "released": _HASH,
    "sums": "%s(?: or %s)*%s" % (_HASH, _HASH, _MORE),
    "attested": r"sha256 {0} \(commit [0-9a-f]{{12}}\)(?: or sha256 {0} \(commit [0-9a-f]{{12}}\))*{1}"
                .format(_HASH, _MORE),
    "key": "|".join(re.escape(k) for k, _ in RULES["record"]["once"] + [("package", ""),
                                                                          ("unpackaged", "")]),
    "what": "is not ASCII|is a control character|statement|signature|build record|signers file",
    "whose": "its|the signers file's",
    "cli": re.escape("release/verify.sh FILE --attestations DIR --signers FILE "
                     "--attestations-only"),
    "error": r"[A-Za-z]+",
}
# Values that are themselves a reason made from a template.
NESTED = {"reason", "weak"}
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
