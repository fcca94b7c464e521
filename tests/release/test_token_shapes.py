"""A release time-stamped by each public time-stamping service, as its
tokens are shaped (release_fixture/token_shapes.py), published with
publish.sh and verified with verify.sh, under each osslsigncode a publisher
may have: each ends VERIFIED, with the time the token states, and the
released file holds the token exactly as the server issued it. The
builds share the compile cache: each run links the one build again, none
compiles it afresh."""

import concurrent.futures
import os
import shutil
import sys
import tempfile
import time
import unittest

import release_fixture as fx
from release_fixture import token_shapes
from release_run import Runner, last_line, read

SCRATCH = None

# Each shape, and whether osslsigncode can take its token from the server
# as it is (OpenSSL reads X.509 certificates only in a token).
SHAPES = [
    ("certum", True),
    ("microsoft-service", False),
    ("microsoft-authority", True),
    ("digicert", True),
]

# osslsigncode, then the server's token put back whole into the signed
# file where the reply had to leave out what OpenSSL cannot read: the file
# as a signing tool that keeps the token's bytes would have written it.
PUT_BACK = """#!/usr/bin/env python3
import subprocess, sys
sys.path.insert(0, %r)
from test_token_shapes import put_back
done = subprocess.run([%r] + sys.argv[1:])
if done.returncode == 0 and sys.argv[1:2] == ["sign"]:
    put_back(sys.argv[sys.argv.index("-out") + 1], %r)
sys.exit(done.returncode)
"""


def put_back(path, tokens_file):
    """The signed file at path with the last token the server issued as its
    timestamp, in place of the one osslsigncode was given."""
    from test_judge import stamped_with
    with open(tokens_file, "rb") as f:
        token = token_shapes.elements(f.read())[-1][1]
    data = stamped_with(read(path), token)
    with open(path, "wb") as f:
        f.write(data)


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.mkdtemp(prefix="token-shapes-", dir="/tmp")


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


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
                fx.write(os.path.join(tools, "osslsigncode"),
                         PUT_BACK % (os.path.dirname(os.path.abspath(__file__)), real,
                                     tsa.log + ".tokens"), 0o755)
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
        runs = [(shape, readable, version, tools) for shape, readable in SHAPES
                for version, tools in self.versions]
        # Where osslsigncode cannot read the token, the release stops with
        # the server named, and nothing is published.
        unreadable = [(shape, readable, version, tools, True) for shape, readable in SHAPES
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
