"""The judge's rules are the standards', not our fixtures': each fault a
rule written from the samples at hand would have is planted back into the
judge here, in this process, and the corpus of genuine signatures
(test_corpus) must then fail on the services that fault refuses. Each
fault is taken out again before the next, and the corpus judged whole once
more: what fails is the planted fault, nothing else."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

from release_fixture import corpus
from release_fixture.corpus import TABLE

from lib.common import verdicts
from lib.signature import engine, profile


def token_certificate_kinds():
    """The field that reads the token's carried certificates, one of each
    kind RFC 5652 10.2.2 allows."""
    return next(f for path, f, _ in profile.TOKEN.walk() if path == "token.certificates").item


class PlantedFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="planted-test-", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def verdicts(self):
        """{row name: (verdict's name, its last line)} of the whole corpus."""
        names = {v: name for name, v in verdicts.by_name().items()}
        out = {}
        for row in TABLE["rows"]:
            verdict, lines = corpus.judged(row, self.scratch)
            out[row["name"]] = (names[verdict], lines[-1] if lines else "")
        return out

    def test_each_fault_planted_back_fails_the_corpus_where_it_should(self):
        services = {row["name"]: row["service"] for row in TABLE["rows"]}
        right = {row["name"]: row["expect"]["verdict"] for row in TABLE["rows"]}
        x509_only = [f for f in token_certificate_kinds().fields if f.name == "certificate"]
        faults = [
            # (the fault, how it is planted, the services it must fail, the words)
            ("digest identifiers compared by encoding",
             mock.patch.object(profile, "same_algorithm",
                               lambda a, b: a.element.encoded == b.element.encoded),
             ["Certum"], "its timestamp names its digest algorithm otherwise than its signer"),
            ("a closed list of signed attributes",
             mock.patch.multiple(profile.TOKEN_ATTRIBUTES, item=None),
             ["Microsoft Public RSA Time Stamping Authority"],
             "its signed attributes hold one of a type the profile does not hold"),
            ("our signature's signed attributes closed too",
             mock.patch.multiple(profile.SIGNER_ATTRIBUTES, item=None),
             ["none: sbsign writes no timestamp"],
             "its signed attributes hold one of a type the profile does not hold"),
            ("X.509 certificates only in the token",
             mock.patch.multiple(token_certificate_kinds(), fields=x509_only),
             ["Microsoft Time-Stamp Service"], "is none of the forms it may take"),
        ]
        self.assertEqual({name: v for name, (v, _) in self.verdicts().items()}, right)
        for label, planted, failing, words in faults:
            with self.subTest(label):
                with planted:
                    judged = self.verdicts()
                changed = {name for name, (v, _) in judged.items() if v != right[name]}
                must = {name for name in right if any(services[name].startswith(s)
                                                      for s in failing)
                        and right[name] != "BAD_SIGNATURE"}
                self.assertTrue(must, "no row of the corpus is of %s" % failing)
                self.assertLessEqual(must, changed, judged)
                for name in must:
                    self.assertEqual(judged[name][0], "BAD_SIGNATURE", judged[name])
                    self.assertIn(words, judged[name][1])
            # Taken out again, the corpus is right again.
            self.assertEqual({name: v for name, (v, _) in self.verdicts().items()}, right)


if __name__ == "__main__":
    unittest.main()
