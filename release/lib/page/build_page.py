#!/usr/bin/env python3
"""Writes the check page, release/check.html, from its source
(release/lib/page/check-page.html), the rules file (release/lib/common/rules.json), the
project's signers (release/allowed_signers) and its publisher
(release/publisher): the three are carried in the page as inert blocks, and the CSP's hashes are computed for its one script
and its one style. It also writes the page's sha256 into the manual's line
for it (release/README.md), since every signer added changes that hash.

  build_page.py           writes release/check.html and the manual's line
  build_page.py --check   writes nothing; exits 1, naming what differs,
                          when the committed page or the manual's line is
                          not what it would write
"""

import base64
import hashlib
import json
import os
import re
import sys

from ..common import cli
from ..common.data import RELEASE, RULES_PATH

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-page.html")
RULES = RULES_PATH
SIGNERS = os.path.join(RELEASE, "allowed_signers")
PUBLISHER = os.path.join(RELEASE, "publisher")
PAGE = os.path.join(RELEASE, "check.html")
MANUAL = os.path.join(RELEASE, "README.md")
# The manual's line for the page; its hash is the one part written here.
HASH_LINE = re.compile(r"(The page's sha256 [^`]*`)([0-9a-f]{64}|HASH)(`)")
# A page is downloaded and read: it stays small (it reads and carries more
# now than at first: SHA256SUMS, the publisher).
MAX_PAGE = 128 * 1024


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def csp_hash(body):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()


def inert(text, what):
    """text as the body of a <script> block that is never run: nothing in
    it may end the block, or the page's parser would read what follows as
    the page's own markup."""
    if re.search(r"</script|<!--", text, re.I):
        raise cli.Error("%s holds \"</script\" or \"<!--\", which would end its block in the page: "
                        "remove it" % what)
    return text


def without_notes(rules):
    """The rules as the page reads them: every table but its "about", the
    notes for the file's readers, which the page never shows; so the page
    stays under its cap as the tables grow."""
    if isinstance(rules, dict):
        return {k: without_notes(v) for k, v in rules.items() if k != "about"}
    if isinstance(rules, list):
        return [without_notes(v) for v in rules]
    return rules


def page():
    """The page's text, from its source and data."""
    source = read(SOURCE)
    for mark in ("@RULES@", "@SIGNERS@", "@PUBLISHER@", "@SCRIPT_HASH@", "@STYLE_HASH@"):
        if source.count(mark) != 1:
            raise cli.Error("the page's source %s holds %s %d times, not once: mend the source"
                            % (os.path.relpath(SOURCE, RELEASE), mark, source.count(mark)))
    rules = json.dumps(without_notes(json.loads(read(RULES))), ensure_ascii=False, indent=0,
                       separators=(",", ":"))
    text = source.replace("@RULES@", inert(rules, "release/lib/common/rules.json"))
    text = text.replace("@SIGNERS@", inert(read(SIGNERS), "release/allowed_signers"))
    text = text.replace("@PUBLISHER@", inert(read(PUBLISHER), "release/publisher"))
    # The blocks the browser runs or applies: every other <script> has a
    # type, and is data.
    scripts = re.findall(r"<script>(.*?)</script>", text, re.S)
    styles = re.findall(r"<style>(.*?)</style>", text, re.S)
    if len(scripts) != 1 or len(styles) != 1:
        raise cli.Error("the page's source has %d scripts and %d styles, not one of each: the "
                        "CSP names one hash each" % (len(scripts), len(styles)))
    text = text.replace("@SCRIPT_HASH@", csp_hash(scripts[0]))
    text = text.replace("@STYLE_HASH@", csp_hash(styles[0]))
    if len(text.encode()) > MAX_PAGE:
        raise cli.Error("the page would be %d bytes, over its cap of %d KiB: make the source "
                        "smaller" % (len(text.encode()), MAX_PAGE // 1024))
    return text


def manual(page_text):
    """The manual with the page's sha256 in its line for it."""
    text = read(MANUAL)
    if len(HASH_LINE.findall(text)) != 1:
        raise cli.Error("release/README.md has no one line \"The page's sha256 ... `HASH`\": "
                        "put it back where the page is introduced")
    digest = hashlib.sha256(page_text.encode()).hexdigest()
    return HASH_LINE.sub(lambda m: m.group(1) + digest + m.group(3), text)


def differs(path, text):
    try:
        return read(path) != text
    except FileNotFoundError:
        return True


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main(argv):
    parser = cli.Parser(prog="build_page.py",
                        description="Writes release/check.html from its source, the rules "
                                    "file, release/allowed_signers and release/publisher, and the page's sha256 "
                                    "into release/README.md.")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 when the committed page or the manual's "
                             "line differs from what would be written")
    args = parser.parse_args(argv)
    try:
        text = page()
        wanted = {PAGE: text, MANUAL: manual(text)}
    except cli.Error as e:
        print("build_page.py: %s" % e, file=sys.stderr)
        return e.code
    stale = [path for path, body in wanted.items() if differs(path, body)]
    if args.check:
        if stale:
            print("build_page.py: %s %s not what the build step writes: run "
                  "python3 -m release.lib.page.build_page and commit the result"
                  % (" and ".join(os.path.relpath(p, os.path.dirname(RELEASE)) for p in stale),
                     "are" if len(stale) > 1 else "is"), file=sys.stderr)
            return 1
        print("release/check.html and its line in release/README.md are up to date")
        return 0
    for path in stale:
        write(path, wanted[path])
        print("wrote %s" % os.path.relpath(path, os.path.dirname(RELEASE)))
    if not stale:
        print("release/check.html and its line in release/README.md were up to date")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
