"""The judge on genuine signatures, as public signing and time-stamping
services make them: each blob of the corpus (corpus/corpus.json, and
corpus/README.md for how each was obtained) judged without its program,
under the roots stored beside it and at the time pinned for it, gets its
right verdict with its words."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import tempfile
import unittest

from release_fixture import SOURCE_ROOT
from release_fixture.corpus import CORPUS, TABLE, judged, read

from lib.common import verdicts
from lib.signature import blob
from lib.signature import der as asn1
from lib.signature.certificates import pem_certificates


def signer_info(signed_data):
    """The one SignerInfo of a ContentInfo holding SignedData."""
    return signed_data.child(1).child(0).children()[-1].child(0)


def signer_signature(record):
    return signer_info(asn1.whole(record)).child(5)


def token_signature(record):
    unsigned = signer_info(asn1.whole(record)).child(6)
    return signer_info(unsigned.child(0).child(1).child(0)).child(5)


def spoilt(record, where):
    """record with the last byte of the element where(record) finds
    changed."""
    out = bytearray(record)
    out[where(record).end - 1] ^= 1
    return bytes(out)


class Corpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="corpus-test-", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_pins(self):
        """Each blob and each root is the one its row pins, and each root is
        one certificate, self-signed, of the subject recorded."""
        for row in TABLE["rows"]:
            with self.subTest(row["name"]):
                self.assertEqual(hashlib.sha256(read(row["blob"])).hexdigest(),
                                 row["blob_sha256"])
                for name in row["ca"] + row["tsa_ca"]:
                    self.assertIn(name, TABLE["anchors"])
        for name, anchor in TABLE["anchors"].items():
            with self.subTest(name):
                (cert,) = pem_certificates(os.path.join(CORPUS, anchor["file"]))
                self.assertEqual(hashlib.sha256(cert.der).hexdigest(), anchor["sha256"])
                self.assertTrue(cert.self_issued)
                self.assertEqual(cert.name("subject"), anchor["subject"])

    def judged(self, row):
        return judged(row, self.scratch)

    def test_verdicts(self):
        """Every blob's verdict and its words: the verdict's line names what
        the row says it must (the root not trusted, the weak digest), and an
        untrusted one its signer; the report names the signer, and the
        token's time where the verdict rests on a token judged sound."""
        rows = TABLE["rows"]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(self.judged, rows))
        names = {v: name for name, v in verdicts.by_name().items()}
        for row, (verdict, lines) in zip(rows, results):
            with self.subTest(row["name"], service=row["service"]):
                expect = row["expect"]
                said = "\n".join(lines)
                self.assertEqual(names[verdict], expect["verdict"], said)
                for words in expect["says"]:
                    self.assertIn(words, lines[-1], said)
                if expect["verdict"] == "UNTRUSTED_SIGNATURE":
                    self.assertIn("CN=%s)" % row["signer"], lines[-1], said)
                if expect["verdict"] in ("VERIFIED", "UNTRUSTED_SIGNATURE"):
                    self.assertTrue(any(line.startswith("Signed by:") and
                                        "CN=" + row["signer"] in line for line in lines),
                                    said)
                    if row["timestamp"] is not None:
                        self.assertTrue(any(line.startswith("Timestamp:") and
                                            row["timestamp"] in line and
                                            "not verify" not in line for line in lines), said)

    def test_edits(self):
        """The entry judges the blob, not only its shape: a genuine blob
        with its signer's or its server's signature spoilt, judged at a
        time it does not hold, or without the root it leads to, is
        refused."""
        rows = {row["name"]: row for row in TABLE["rows"]}
        stamped, unstamped = rows["snoretoast-x64"], rows["grubx64"]
        cases = [
            ("the signer's signature spoilt", stamped, {"record_bytes": spoilt(
                read(stamped["blob"]), signer_signature)}, "BAD_SIGNATURE", []),
            ("the token's signature spoilt", stamped, {"record_bytes": spoilt(
                read(stamped["blob"]), token_signature)}, "BAD_SIGNATURE", []),
            ("a clock before its timestamp", stamped, {"now": "2019-01-01T00:00:00Z"},
             "BAD_SIGNATURE", ["later than now"]),
            ("no root for its signer", stamped, {"ca": []}, "UNTRUSTED_SIGNATURE",
             ["DigiCert Assured ID Root CA"]),
            ("no timestamp, a clock past its certificate", unstamped,
             {"now": "2033-01-01T00:00:00Z"}, "BAD_SIGNATURE", ["expired"]),
        ]
        names = {v: name for name, v in verdicts.by_name().items()}
        for what, row, change, verdict, says in cases:
            with self.subTest(what):
                edited = dict(row, name="edit", **change)
                seen, lines = self.judged(edited)
                self.assertEqual(names[seen], verdict, "\n".join(lines))
                for words in says:
                    self.assertIn(words, lines[-1])

    def test_unreached(self):
        """The blob entry leaves the file digest unchecked: no release tool
        may import it, only the tests."""
        release = os.path.join(SOURCE_ROOT, "release")
        for root, _, files in os.walk(release):
            for name in files:
                path = os.path.join(root, name)
                if path == blob.__file__ or not name.endswith((".py", ".sh", ".js", ".html")):
                    continue
                with self.subTest(os.path.relpath(path, SOURCE_ROOT)):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    self.assertIsNone(re.search(r"judge\.blob|from \. import .*\bblob\b|"
                                                r"from \.blob|BlobJudge|judge_blob", text))


if __name__ == "__main__":
    unittest.main()
