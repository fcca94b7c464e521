"""The attestation vectors (vectors/attestations.json) against the command
line's functions: release/lib/attestations.py's check, with ssh-keygen as
its subprocess, on each case's folder and signers file. test_check_page
runs the same vectors against the page's functions."""

import os
import shutil
import tempfile
import unittest

import attestation_vectors as av

SCRATCH = KEYS = None


def setUpModule():
    global SCRATCH, KEYS
    SCRATCH = tempfile.mkdtemp(prefix="vectors-test-", dir="/tmp")
    KEYS = av.Keys(os.path.join(SCRATCH, "keys"))


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


class Vectors(unittest.TestCase):
    def test_the_command_line_says_what_each_vector_says(self):
        major = av.openssh_major()
        print("\nOpenSSH %s\n%-64s %-13s %s" % (major, "case", "expected", "command line"))
        for i, case in enumerate(av.cases(KEYS)):
            with self.subTest(case.name):
                expected = av.expected_cli(case, major)
                got = av.command_line(case, os.path.join(SCRATCH, "case-%d" % i))
                print("%-64s %-13s %s" % (case.name, expected["verdict"], got["verdict"]))
                self.assertEqual(got, expected)

    def test_the_cases_are_distinct_and_run_in_two_zones(self):
        cases = av.table()["cases"]
        names = [c["case"] for c in cases]
        self.assertEqual(sorted(set(names)), sorted(names), "two cases share a name")
        # Times without Z are local: one case is read in a zone other than UTC.
        self.assertTrue({c["zone"]["zone"] for c in cases if "zone" in c} - {"UTC"})


if __name__ == "__main__":
    unittest.main()
