"""The attestation vectors (vectors/attestations.json) against the command
line's functions: release/lib/attest/attestations.py's check, with ssh-keygen as
its subprocess, on each case's folder and signers file; and the downloads'
vectors (vectors/downloads.json: SHA256SUMS, files given in the wrong
place) against release/lib/record/downloads.py and verify.sh itself.
test_check_page runs the same vectors against the page's functions."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import attestation_vectors as av
import download_vectors as dv
import reasons
import release_fixture as fx
from lib.common import verdicts
from lib.record import buildinfo
from lib.signature import pe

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
        # Which OpenSSH's answers hold must be known, not guessed.
        self.assertIsNotNone(major, "ssh -V names no OpenSSH version")
        print("\nOpenSSH %s\n%-64s %-13s %s" % (major, "case", "expected", "command line"))
        for i, case in enumerate(av.cases(KEYS)):
            with self.subTest(case.name):
                expected = av.expected_cli(case, major)
                got = av.command_line(case, os.path.join(SCRATCH, "case-%d" % i))
                print("%-64s %-13s %s" % (case.name, expected["verdict"], got["verdict"]))
                self.assertEqual(got, expected)

    def test_ssh_keygen_takes_the_weak_keys_that_the_signers_file_is_refused_for(self):
        # Refused whole by our check, since ssh-keygen alone would take the
        # line: here it verifies a signature made with no private key.
        for i, case in enumerate(av.cases(KEYS)):
            if "ssh-keygen reads" not in case.row:
                continue
            with self.subTest(case.name):
                folder = os.path.join(SCRATCH, "keygen-%d" % i)
                os.makedirs(folder)
                line = case.signers.split(b"\n")[case.row["ssh-keygen reads"] - 1]
                paths = {}
                for name, data in [("signers", line + b"\n")] + [
                        (path.rsplit("/", 1)[1], data) for path, data in case.files[:2]]:
                    paths[name] = os.path.join(folder, name)
                    with open(paths[name], "wb") as f:
                        f.write(data)
                with open(paths["statement"], "rb") as f:
                    done = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", paths["signers"],
                                           "-I", case.row["attestations"][0]["name"], "-n",
                                           "velmor-release", "-s", paths["statement.sig"]],
                                          stdin=f, capture_output=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(case.expected["cli"]["verdict"], "NOT ATTESTED")

    def test_a_record_line_only_for_a_hash_that_is_not_the_files(self):
        # A signed file's two hashes differ: each of the record's is
        # compared with its own, or a genuine release gets a false line.
        released, unsigned = "a" * 64, "b" * 64
        for recorded, lines in [((released, unsigned), []), ((None, None), []),
                                ((unsigned, unsigned), ["released"]),
                                ((released, released), ["unsigned"]),
                                (("c" * 64, "c" * 64), ["released", "unsigned"])]:
            with self.subTest(recorded):
                said = buildinfo.record_lines(released, unsigned, None, *recorded)
                self.assertEqual([re.match(r"Record: +its (\w+)-sha256", line).group(1)
                                  for line in said], lines, said)

    def test_only_the_projects_list_itself_lists_no_rebuilder_yet(self):
        # Its copy is it; a file that starts with it and goes on, or stops
        # short of it, is one of the user's own, a mistake to name.
        with open(av.attestations.PROJECT_SIGNERS, "rb") as f:
            ours = f.read()
        for name, text, state in (("a copy", ours, True), ("longer", ours + b"# mine\n", False),
                                  ("shorter", ours[:-1], False)):
            with self.subTest(name):
                path = os.path.join(SCRATCH, "signers-" + name.replace(" ", "-"))
                with open(path, "wb") as f:
                    f.write(text)
                self.assertEqual(av.attestations.no_rebuilder(path, av.attestations.NO_SIGNER),
                                 state)

    def test_each_attestations_and_signers_lines_reason_is_a_template(self):
        # Both sides must say each case's words exactly, so a reason of no
        # template here is one that a side says in words of its own.
        hexes = {"commit12": 12, "commit": 40, "other": 40, "released": 64, "unsigned": 64}

        def filled(text):
            return reasons._PAGE_ONLY.sub("", re.sub(
                r"\{(%s)\}" % "|".join(hexes), lambda m: "a" * hexes[m.group(1)], text))
        for case in av.table()["cases"]:
            for side in (case, case.get("page", {}), case.get("OpenSSH 10", {})):
                for why in [row[3] for row in side.get("rows", []) if row[1] != "matches"] + [
                        line[2] for line in side.get("lines", [])]:
                    with self.subTest(case["case"], why=why):
                        self.assertTrue(reasons.template_of(filled(why)), why)

    def test_the_cases_are_distinct_and_run_in_two_zones(self):
        cases = av.table()["cases"]
        names = [c["case"] for c in cases]
        self.assertEqual(sorted(set(names)), sorted(names), "two cases share a name")
        # Times without Z are local: one case is read in a zone other than UTC.
        self.assertTrue({c["zone"]["zone"] for c in cases if "zone" in c} - {"UTC"})


VERIFY = os.path.join(av.ROOT, "release", "verify.sh")
# Where each kind of file goes on verify.sh's command line.
GIVEN = {"program": [], "sums": ["--sums"], "buildinfo": ["--buildinfo"],
         "signers": ["--signers"]}


class Downloads(unittest.TestCase):
    def write(self, name, data):
        return fx.write(os.path.join(SCRATCH, name), data)

    def test_sha256sums_by_the_one_rule(self):
        program = self.write("Velmor.exe", dv.PROGRAM)
        print()
        for i, (case, data, line) in enumerate(dv.sums()):
            with self.subTest(case):
                sums = self.write("SHA256SUMS-%d" % i, data)
                # verify.sh --sums prints what downloads.py prints, before the verdict.
                folder = os.path.join(SCRATCH, "attestations")
                os.makedirs(folder, exist_ok=True)
                done = subprocess.run([VERIFY, program, "--attestations-only", "--attestations",
                                       folder, "--sums", sums],
                                      capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                      env=dict(os.environ, TMPDIR=SCRATCH))
                said = [l for l in done.stdout.splitlines() if l.startswith("SHA256SUMS ")]
                print("%-52s %s" % (case, said[0][:70] if said else done.stderr[-200:]))
                self.assertEqual(said, [line], done.stdout + done.stderr)
                self.assertTrue(reasons.template_of(line.split(": ", 1)[1]), line)

    def test_a_file_in_the_wrong_place_is_named_for_what_it_looks_like(self):
        program = self.write("Velmor.exe", dv.PROGRAM)
        print()
        for i, (case, given, data, _, cli) in enumerate(dv.mixups()):
            with self.subTest(case):
                path = self.write("given-%d" % i, data)
                args = [path] + ["--attestations-only", "--attestations", SCRATCH] if \
                    given == "program" else [program, "--attestations-only", "--attestations",
                                             SCRATCH] + GIVEN[given] + [path]
                done = subprocess.run([VERIFY] + args, capture_output=True, text=True,
                                      stdin=subprocess.DEVNULL,
                                      env=dict(os.environ, TMPDIR=SCRATCH))
                option = "FILE" if given == "program" else GIVEN[given][0]
                print("%-56s %s" % (case, done.stderr.strip()[:90] or "taken"))
                if cli is None:
                    self.assertNotIn("this looks like", done.stderr + done.stdout)
                else:
                    self.assertEqual((done.returncode, done.stderr, done.stdout),
                                     (2, "verify.sh: %s: %s\n" % (option, cli), ""))


class Layouts(unittest.TestCase):
    def test_programs_headers_are_read_as_the_vectors_say(self):
        """signature/pe.py's Layout on the layout vectors the check page is
        held to: where it finds what signing touches, or the reason its
        NOT A WINDOWS PROGRAM line gives."""
        for case, raw, says, layout in dv.layouts():
            with self.subTest(case):
                try:
                    found = pe.Layout(raw)
                except verdicts.NotAProgram as e:
                    self.assertEqual((e.line(), layout), ("NOT A WINDOWS PROGRAM: %s" % says, None))
                    continue
                self.assertEqual({k: getattr(found, k) for k in dv.LAYOUT_FIELDS}, layout)
                self.assertIsNone(says)


if __name__ == "__main__":
    unittest.main()
