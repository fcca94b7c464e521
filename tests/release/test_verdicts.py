"""The verdicts are defined once, in the rules file's table
(release/lib/common/rules.json, verdicts), which common/verdicts.py and the
check page read: each verdict's line and exit code are held here to their
vectors, and the manual's verdict table says the same words and codes."""

import os
import re
import unittest

import release_fixture as fx

from lib.common import verdicts
from lib.common.data import RULES

# (name, the line's start, exit code): the vectors the module is held to.
VECTORS = [
    ("VERIFIED", "VERIFIED: ", 0),
    ("UNSIGNED", "UNSIGNED: ", 0),
    ("ATTESTED", "ATTESTED: ", 0),
    ("TAMPERED", "TAMPERED: ", 1),
    ("BAD_SIGNATURE", "BAD SIGNATURE: ", 1),
    ("UNTRUSTED_SIGNATURE", "UNTRUSTED SIGNATURE: ", 1),
    ("NOT_A_PROGRAM", "NOT A WINDOWS PROGRAM: ", 1),
    ("NOT_THIS_BUILD", "NOT THIS SOURCE'S BUILD: ", 1),
    ("NOT_ATTESTED", "NOT ATTESTED: ", 1),
    ("BAD_RECORD", "BAD RECORD: ", 1),
    ("CANNOT_VERIFY", "CANNOT VERIFY HERE: ", 2),
]


class Verdicts(unittest.TestCase):
    def test_each_verdict_has_its_words_and_code(self):
        self.assertEqual(sorted(name for name, _, _ in VECTORS), sorted(verdicts.by_name()))
        self.assertEqual(sorted(verdicts.by_name()), sorted(RULES["verdicts"]))
        for name, start, code in VECTORS:
            with self.subTest(name):
                verdict = verdicts.by_name()[name]
                self.assertEqual((verdict.code, verdict.line("a reason")), (code, start + "a reason"))

    def test_the_manuals_table_says_each_verdict_and_its_exit_code(self):
        with open(os.path.join(fx.SOURCE_ROOT, "release", "README.md"), encoding="utf-8") as f:
            table = dict(re.findall(r"^   \| `([A-Z' ]+)` \| ([0-9]) \|", f.read(), re.M))
        self.assertEqual(table, {start[:-2]: str(code) for _, start, code in VECTORS})


if __name__ == "__main__":
    unittest.main()
