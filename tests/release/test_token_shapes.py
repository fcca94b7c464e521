"""A release time-stamped by each public time-stamping service, as its
tokens are shaped (release_fixture/token_shapes.py), published with
publish.sh and verified with verify.sh, under each osslsigncode a publisher
may have: each ends VERIFIED, with the time the token states, and the
released file holds the token exactly as the server issued it. The
builds share the compile cache: each run links the one build again, none
compiles it afresh. Each shape's token is first held to the outline of
the genuine token it stands for (tests/release/corpus), so that what is
proven here is what those services write."""

import concurrent.futures
import hashlib
import os
import shlex
import shutil
import sys
import tempfile
import time
import unittest

import release_fixture as fx
from release_fixture import Runner, last_line, read, token_shapes

from corpus import take
from lib.signature.certificates import Certificate
from lib.signature.der import Der, whole

SCRATCH = None

# Each shape; whether osslsigncode can take its token from the server as
# it is (OpenSSL reads X.509 certificates only in a token); and the
# genuine signature in the corpus whose token it is shaped after.
SHAPES = [
    ("certum", True, "iscc"),
    ("microsoft-service", False, "conpty"),
    ("microsoft-authority", True, "node"),
    ("digicert", True, "snoretoast-x64"),
]
OID_SIGNER_ATTR = "1.2.840.113549.1.9.16.2.18"
ESS = {"1.2.840.113549.1.9.16.2.12": "sha1", "1.2.840.113549.1.9.16.2.47": "sha256"}


def token_of(blob):
    """The RFC 3161 token among a signature's unsigned attributes."""
    sd = whole(blob).child(1).child(0)
    signer = sd.children()[-1].child(0)
    unsigned = signer.children()[-1]
    (value,) = [attr.child(1).child(0) for attr in unsigned.children()
                if attr.child(0).oid() == "1.3.6.1.4.1.311.3.3.1"]
    return value.encoded


def outline(token):
    """What a token's shape is, names, keys and values aside: the corpus's
    reading of it (take.py), with each carried certificate by its place on
    the server's path, each ESSCertID(v2) by what it names, and each
    attribute certificate by its holder and issuer."""
    shape, _, encapsulated = take.signed_data(whole(token))
    shape["tstInfo"] = tst = take.tst_info(encapsulated)
    tst["genTime"] = "with a fraction" if "." in tst["genTime"] else "whole seconds"
    del tst["policy"]
    sd = whole(token).child(1).child(0)
    signer = sd.children()[-1].child(0).children()
    carried = next(k for k in sd.children() if k.tag == 0xA0).children()
    x509 = [Certificate(c) for c in carried if c.tag == 0x30]
    server = next(c for c in x509 if c.serial == signer[1].child(1).encoded and
                  c.issuer == signer[1].child(0).encoded)
    # An attribute certificate, whatever its tag, as the SEQUENCE it is.
    attribute_certs = [b"\x30" + c.encoded[1:] for c in carried if c.tag != 0x30]

    def place(cert):
        return "server" if cert.der == server.der else "server's issuer" if \
            cert.subject == server.issuer else "root" if cert.self_issued else \
            "above, not self-signed"

    shape["certificates"] = [place(Certificate(c)) if c.tag == 0x30 else
                             "attribute certificate [%d]" % (c.tag & 0x1F) for c in carried]
    named = {"attribute certificate": attribute_certs}
    for cert in x509:
        named.setdefault(place(cert), []).append(cert.der)

    def names(digest, value):
        return next((what for what, ders in named.items()
                     if any(hashlib.new(digest, d).digest() == value for d in ders)),
                    "nothing carried")

    ess, holders = [], []
    for attr in signer[3].children():
        oid, values = attr.child(0).oid(), attr.child(1).child(0)
        if oid in ESS:
            ess.append([(names(ESS[oid], e.child(0).content) if e.child(0).tag == 0x04 else
                         "a stated hash", "issuerSerial" if len(e.children()) > 1 else "")
                        for e in values.child(0).children()])
        if oid == OID_SIGNER_ATTR:
            attribute_certs += [Der(c.content, 0).encoded for c in values.children()
                                if c.tag == 0xA1]
    for ac in attribute_certs:
        info = whole(ac).child(0).children()
        holder = {0xA0: "baseCertificateID", 0xA1: "entityName", 0xA2: "objectDigestInfo"}
        digest = [h for h in info[1].children() if h.tag == 0xA2]
        holders.append(dict(
            holder=[holder[h.tag] for h in info[1].children()],
            digest="the server's" if digest and digest[0].children()[-1].content[1:] ==
            hashlib.sha1(server.der).digest() else "another",
            issuer="the server's issuer" if info[2].child(0).child(0).content ==
            server.issuer else "another"))
    shape["ess"], shape["attribute certificates"] = ess, holders
    return shape

# osslsigncode, then the server's token put back whole into the signed
# file where the reply had to leave out what OpenSSL cannot read: the file
# as a signing tool that keeps the token's bytes would have written it.
# Python is handed this folder and release/ as its path (the stand-in runs
# from the release's copy, not from here).
PUT_BACK = """#!/bin/sh
PYTHONPATH=%s exec %s -c %s "$@"
"""
PUT_BACK_PYTHON = """import subprocess, sys
from release_fixture.signed_files import put_back
done = subprocess.run([%r] + sys.argv[1:])
if done.returncode == 0 and sys.argv[1:2] == ["sign"]:
    put_back(sys.argv[sys.argv.index("-out") + 1], %r)
sys.exit(done.returncode)
"""


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="token-shapes-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


class Fidelity(unittest.TestCase):
    def test_each_shape_is_the_genuine_tokens(self):
        """The fixture's token of each shape has the outline of the genuine
        one, but for what the tests need: the test root, carried last, as
        a real server's root is the system's and the test root is not."""
        pki = fx.Pki(os.path.join(SCRATCH, "fidelity"))
        # A request as the genuine tokens answered: SHA-256, certificates asked
        # for, no nonce (none of them echoes one).
        query = token_shapes.seq(token_shapes.integer(1), token_shapes.seq(
            token_shapes.algorithm(token_shapes.DIGEST_OIDS["sha256"], "null"),
            token_shapes.der(0x04, bytes(32))), b"\x01\x01\xff")
        for shape, _, genuine in SHAPES:
            with self.subTest(shape):
                _, token, _ = token_shapes.reply(shape, pki.shape_material(), query)
                mine = outline(token)
                self.assertEqual(mine["certificates"][-1], "root")
                del mine["certificates"][-1]
                real = outline(token_of(read(os.path.join(
                    fx.SOURCE_ROOT, "tests", "release", "corpus", "blobs", genuine + ".der"))))
                self.assertEqual(mine, real)


class TokenShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = fx.Pki(os.path.join(SCRATCH, "pki"))
        cls.pki.shape_material()
        cls.versions = fx.osslsigncode_versions()

    def release(self, shape, readable, version, tools, as_served=False):
        """publish.sh then verify.sh of a copy of this checkout, stamped by a
        server of shape under the osslsigncode in tools; as_served, with
        the token as osslsigncode takes it, nothing put back."""
        folder = os.path.join(SCRATCH, "%s-%s%s" % (shape, version, "-served" * as_served))
        os.makedirs(folder)
        repo = fx.source_copy(os.path.join(folder, "src"))
        put_back = not readable and not as_served
        tsa = fx.TimeStampServer(self.pki, requests=1, lifetime=300, shape=shape,
                                 readable=put_back)
        try:
            if put_back:
                real = os.path.join(tools, "osslsigncode") if tools else \
                    shutil.which("osslsigncode")
                tools = os.path.join(folder, "tools")
                os.makedirs(tools)
                path = os.pathsep.join((os.path.dirname(os.path.abspath(__file__)),
                                        os.path.join(fx.SOURCE_ROOT, "release")))
                fx.write(os.path.join(tools, "osslsigncode"), PUT_BACK % (
                    shlex.quote(path), shlex.quote(sys.executable),
                    shlex.quote(PUT_BACK_PYTHON % (real, tsa.log + ".tokens"))), 0o755)
            runner = Runner(os.path.join(folder, "run"), [self.pki.password], tools)
            started = time.monotonic()
            published = runner.run(repo, "publish.sh", ["--here"],
                                   VELMOR_SIGN_PKCS12=self.pki.pkcs12,
                                   VELMOR_SIGN_PASSWORD_FILE=self.pki.password_file,
                                   VELMOR_TIMESTAMP_URL=tsa.url)
            verified = None
            if published.returncode == 0:
                verified = runner.run(repo, "verify.sh", ["dist/Velmor.exe", "--ca",
                                                          self.pki.root])
            seconds = time.monotonic() - started
        finally:
            tsa.stop()
        released = os.path.join(repo, "dist", "Velmor.exe")
        return dict(published=published, verified=verified, seconds=seconds,
                    tokens=tsa.tokens(), times=tsa.times(),
                    released=read(released) if os.path.exists(released) else b"")

    def test_each_shape_is_published_and_verified_under_each_osslsigncode(self):
        self.assertEqual(len(self.versions), 2, self.versions)
        runs = [(shape, readable, version, tools) for shape, readable, _ in SHAPES
                for version, tools in self.versions]
        # Where osslsigncode cannot read the token, the release stops with
        # the server named, and nothing is published.
        unreadable = [(shape, readable, version, tools, True) for shape, readable, _ in SHAPES
                      if not readable for version, tools in self.versions]
        # Each build uses every core; a few at a time keeps a small machine
        # from being swamped.
        workers = max(2, len(os.sched_getaffinity(0)) // 4)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            results = list(pool.map(lambda run: self.release(*run), runs + unreadable))
        for (shape, _, version, _, _), got in zip(unreadable, results[len(runs):]):
            with self.subTest(shape=shape, osslsigncode=version, token="as served"):
                done = got["published"]
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertRegex(done.stderr, r"\Apublish: the time-stamping server "
                                 r"(http://127\.0\.0\.1:[0-9]+/) did not give a timestamp: "
                                 r"Failed to convert timestamp reply from \1[^\n]*\n\Z")
                self.assertEqual(got["released"], b"")
        table = []
        for (shape, _, version, _), got in zip(runs, results[:len(runs)]):
            published, verified = got["published"], got["verified"]
            table.append("%-20s | osslsigncode %-4s | %.1f s | %s" % (
                shape, version, got["seconds"],
                last_line(verified.stdout) if verified else
                "publish.sh: " + (published.stderr.strip() or last_line(published.stdout))))
            with self.subTest(shape=shape, osslsigncode=version):
                self.assertEqual(published.returncode, 0, published.stdout + published.stderr)
                self.assertEqual(published.stderr, "")
                # The server's one token, as it issued it, is the release's.
                self.assertEqual(len(got["tokens"]), 1, got["tokens"])
                self.assertIn(got["tokens"][0], got["released"])
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertEqual(verified.stderr, "")
                self.assertTrue(last_line(verified.stdout).startswith(
                    "VERIFIED: this source's build (commit "), verified.stdout)
                self.assertIn("Velmor Test Publisher", last_line(verified.stdout))
                stamp_time, = got["times"]
                self.assertIn("\nTimestamp:    %s (time-stamping server)\n" % stamp_time,
                              verified.stdout)
        print("\n" + "\n".join(table))


if __name__ == "__main__":
    unittest.main()
