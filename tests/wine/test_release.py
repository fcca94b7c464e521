"""release/publish.sh: unsigned and signed releases (PKCS#12 file and token,
with and without a timestamp), the signed program under Wine, and the
mistakes that must stop a release before it touches dist/."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness as h
from harness import EDGE

# The signing material and the runs are the release tests' own (tests/release
# is on the path, as release/ is: tests/wine/CMakeLists.txt).
import release_fixture as fx
from release_fixture import Runner, last_line, read
from release_fixture.run import osslsigncode

from lib.signature import pe
from lib.signature.policy import Judge

SIZE_BUDGET = 262144
SCRATCH = PKI = TOKEN = RUN = VERSIONS = None


def setUpModule():
    global SCRATCH, PKI, TOKEN, RUN, VERSIONS
    SCRATCH = tempfile.mkdtemp(prefix="release-test-", dir="/tmp")
    PKI = fx.Pki(os.path.join(SCRATCH, "pki"))
    TOKEN = fx.Token(os.path.join(SCRATCH, "token"), PKI)
    RUN = Runner(os.path.join(SCRATCH, "run"), [PKI.password, TOKEN.pin])
    # verify.sh under the machine's osslsigncode and another version.
    VERSIONS = {version: Runner(os.path.join(SCRATCH, "run-" + version),
                                [PKI.password, TOKEN.pin], tools)
                for version, tools in fx.osslsigncode_versions()}


def tearDownModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)


def pkcs12_config(**extra):
    return dict(dict(VELMOR_SIGN_PKCS12=PKI.pkcs12, VELMOR_SIGN_PASSWORD_FILE=PKI.password_file),
                **extra)


def token_config(**extra):
    return dict(dict(VELMOR_SIGN_PKCS11_MODULE=fx.SOFTHSM_MODULE, VELMOR_SIGN_KEY=TOKEN.key_uri,
                     VELMOR_SIGN_CERTS=PKI.chain, VELMOR_SIGN_PIN_FILE=TOKEN.pin_file,
                     SOFTHSM2_CONF=TOKEN.conf), **extra)


class ReleaseCase(unittest.TestCase):
    def setUp(self):
        self.repo = fx.source_copy(tempfile.mkdtemp(prefix="repo-", dir=SCRATCH) + "/src")
        self.dist = os.path.join(self.repo, "dist")
        self.build = read(os.environ["VELMOR_EXE"])

    def release(self, expect_code=0, **config):
        done = RUN.run(self.repo, "publish.sh", ["--here"], **config)
        self.assertEqual(done.returncode, expect_code, done.stdout + done.stderr)
        return done

    def assertSignedBuild(self, signed):
        """signed is the reproducible build plus a signature, and taking the
        signature off (osslsigncode's way and ours) gives the build back."""
        self.assertEqual(pe.unsign(signed, pe.Layout(signed)), self.build)
        path = os.path.join(self.repo, "signed.exe")
        with open(path, "wb") as f:
            f.write(signed)
        removed = osslsigncode("remove-signature", "-in", path, "-out", path + ".removed")
        self.assertEqual(removed.returncode, 0, removed.stdout)
        self.assertEqual(read(path + ".removed"), self.build)
        layout = pe.Layout(signed)
        touched = set(range(layout.checksum, layout.checksum + 4)) | set(
            range(layout.security, layout.security + 8))
        changed = {i for i, (a, b) in enumerate(zip(signed, self.build)) if a != b}
        self.assertLessEqual(changed, touched)
        self.assertEqual(layout.cert_offset + layout.cert_size, len(signed))
        self.assertLessEqual(len(signed), SIZE_BUDGET)
        self.assertLess(len(signed) - len(self.build), 16384, "a few KiB over the unsigned one")

    def verify_report(self, root=None):
        args = ["-CAfile", root or PKI.root, "-TSA-CAfile", root or PKI.root]
        done = osslsigncode("verify", *args, "-in", os.path.join(self.dist, "Velmor.exe"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def signature_report(self):
        """What the judge (release/lib/signature/) reports of the released signature,
        judged against the test root."""
        judge = Judge(os.path.join(self.dist, "Velmor.exe"), PKI.root, PKI.root,
                      tempfile.mkdtemp(prefix="judge-", dir=SCRATCH))
        self.assertIn("Velmor Test Publisher", judge.run())
        return judge.report

    def assertPublished(self):
        self.assertEqual(sorted(os.listdir(self.dist)), ["BUILDINFO", "SHA256SUMS", "Velmor.exe"])
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.dist,
                               capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout), (0, "Velmor.exe: OK\nBUILDINFO: OK\n"))


class Releases(ReleaseCase):
    def test_unsigned_release_is_the_clean_build_and_verifies_as_unsigned(self):
        done = self.release()
        commit = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=self.repo,
                                capture_output=True, text=True).stdout.strip()
        self.assertIn("Releasing commit " + commit, done.stdout)
        self.assertEqual([l for l in done.stdout.splitlines() if "nsigned" in l],
                         ["Unsigned: no signing configured (VELMOR_SIGN_PKCS12 or "
                          "VELMOR_SIGN_PKCS11_MODULE)"])
        self.assertEqual(read(os.path.join(self.dist, "Velmor.exe")), self.build)
        self.assertIn("%d bytes, sha256 %s" % (len(self.build), pe_sha(self.build)), done.stdout)
        self.assertPublished()
        verified = RUN.run(self.repo, "verify.sh", ["dist/Velmor.exe"])
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertTrue(last_line(verified.stdout).startswith(
            "UNSIGNED: exactly this source's build (commit " + commit), verified.stdout)

    def test_pkcs12_signed_and_timestamped_release_verifies_and_runs(self):
        tsa = fx.TimeStampServer(PKI, requests=3, lifetime=300)
        self.addCleanup(tsa.stop)
        done = self.release(**pkcs12_config(VELMOR_TIMESTAMP_URL=tsa.url))
        self.assertNotIn("warning", done.stdout + done.stderr)
        # Each long step says when it starts and how long it took.
        self.assertRegex(done.progress, r"\A\.\.\. building commit [0-9a-f]{12} with this "
                         r"machine's toolchain\n\.\.\. built in [0-9]+ s\n\.\.\. signing, and "
                         r"time-stamping with %s\n\.\.\. signed in [0-9]+ s\n\Z" % re.escape(tsa.url))
        self.assertEqual(tsa.answered(), 1)
        signed = read(os.path.join(self.dist, "Velmor.exe"))
        self.assertIn("Signed: %d bytes, sha256 %s, timestamped by %s" % (
            len(signed), pe_sha(signed), tsa.url), done.stdout)
        self.assertSignedBuild(signed)
        self.assertPublished()
        report = self.verify_report()
        for line in ("Text description: Vellumore", "Signature verification: ok"):
            self.assertIn(line, report)
        stamp_time, = tsa.times()
        self.assertIn("Timestamp:    %s (time-stamping server)" % stamp_time,
                      self.signature_report())
        for version, runner in sorted(VERSIONS.items()):
            with self.subTest(osslsigncode=version):
                verified = runner.run(self.repo, "verify.sh",
                                      ["dist/Velmor.exe", "--ca", PKI.root])
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertRegex(verified.progress, r"\A\.\.\. rebuilding commit [0-9a-f]{12} "
                                 r"here\n\.\.\. rebuilt in [0-9]+ s\n\Z")
                self.assertIn("Velmor Test Publisher", last_line(verified.stdout))
                self.assertTrue(last_line(verified.stdout).startswith(
                    "VERIFIED: this source's build"), verified.stdout)
                self.assertIn("\nTimestamp:    %s (time-stamping server)\n" % stamp_time,
                              verified.stdout)
        self.assertRunsUnderWine(signed, report)

    def assertRunsUnderWine(self, signed, report):
        case = h.new_case("signed")
        self.addCleanup(case.remove)
        exe = os.path.join(case.downloads, "Velmor.exe")
        with open(exe, "wb") as f:
            f.write(signed)
        url = h.run(exe, ["--url"], env=case.env, ui=False).stdout.decode().strip()
        self.assertIn("URL description: %s\n" % url, report)
        h.place_standin(os.path.join(case.pf, *EDGE))
        h.place_standin(os.path.join(case.bin, "powershell.exe"), "psshortcut")
        result = h.run(exe, [], env=case.env, wait_tree=True)
        self.assertEqual(result.code, 0, (result.stderr, result.boxes))
        self.assertEqual(read(os.path.join(case.local, "Vellumore", "Velmor.exe")), signed)

    def test_secret_files_as_publishers_write_them(self):
        """The password or PIN is the file's first line, one CR dropped (a
        file saved on Windows); a file that others can read is released
        with a warning. A .pfx that also carries the time-stamping server's
        certificate, under the signer's own root, is released."""
        with_tsa = PKI.path("signer-and-tsa.p12")
        fx.openssl("pkcs12", "-export", "-inkey", PKI.key, "-in", PKI.cert, "-certfile",
                   PKI.concat("root-and-tsa.pem", PKI.root, PKI.tsa_cert), "-passout",
                   "file:" + PKI.password_file, "-out", with_tsa, cwd=PKI.dir)
        password = fx.write(os.path.join(SCRATCH, "password-crlf"),
                            PKI.password + "\r\nnot the password\r\n", 0o644)
        pin = fx.write(os.path.join(SCRATCH, "pin-crlf"), TOKEN.pin + "\r\n", 0o640)
        warning = "warning: %s: %s can be read by others than you (mode %s): chmod 600 %s"
        no_stamp = "warning: VELMOR_TIMESTAMP_URL is not set: the signature will stop being " \
                   "valid when the certificate expires"
        cases = [
            ("PKCS#12", pkcs12_config(VELMOR_SIGN_PKCS12=with_tsa,
                                      VELMOR_SIGN_PASSWORD_FILE=password),
             warning % ("VELMOR_SIGN_PASSWORD_FILE", password, "644", password)),
            ("token", token_config(VELMOR_SIGN_PIN_FILE=pin),
             warning % ("VELMOR_SIGN_PIN_FILE", pin, "640", pin)),
        ]
        for name, config, line in cases:
            with self.subTest(name):
                done = self.release(**config)
                self.assertEqual([l for l in (done.stdout + done.stderr).splitlines()
                                  if "warning" in l], [line, no_stamp])
                self.assertIn("\nSigned: ", done.stdout)
                self.assertIn("Signature verification: ok", self.verify_report())
                self.assertSignedBuild(read(os.path.join(self.dist, "Velmor.exe")))
                # What that check left in the tree is no part of the next release.
                for name in ("signed.exe", "signed.exe.removed"):
                    os.remove(os.path.join(self.repo, name))

    def test_token_signed_release_without_timestamp_warns(self):
        done = self.release(**token_config())
        self.assertEqual([l for l in (done.stdout + done.stderr).splitlines() if "warning" in l],
                         ["warning: VELMOR_TIMESTAMP_URL is not set: the signature will stop "
                          "being valid when the certificate expires"])
        signed = read(os.path.join(self.dist, "Velmor.exe"))
        self.assertSignedBuild(signed)
        report = self.verify_report()
        self.assertIn("Signature verification: ok", report)
        self.assertIn("Subject: /CN=Velmor Test Publisher", report)
        self.assertIn("Timestamp:    none: the signature is valid only until the certificate "
                      "expires", self.signature_report())


class FailedReleases(ReleaseCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.dist)
        self.previous = {"Velmor.exe": b"the previous release", "SHA256SUMS": b"its sums\n"}
        for name, data in self.previous.items():
            with open(os.path.join(self.dist, name), "wb") as f:
                f.write(data)

    def assertFailed(self, config, message, built, code=1):
        """The release stops with one line that starts with message."""
        done = self.last_failure = self.release(expect_code=code, **config)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("publish: " + message), lines[0])
        self.assertEqual("Built:" in done.stdout, built, done.stdout)
        self.assertNotIn("Signed:", done.stdout)
        self.assertEqual({n: read(os.path.join(self.dist, n)) for n in os.listdir(self.dist)},
                         self.previous)

    def test_configuration_mistakes_stop_before_the_build(self):
        wrong = fx.write(os.path.join(SCRATCH, "wrong-secret"), fx.secret() + "\n")
        missing = os.path.join(SCRATCH, "no-such.p12")
        # The signer's certificate alone, without the root it leads to.
        leaf_only = PKI.path("leaf-only.p12")
        fx.openssl("pkcs12", "-export", "-inkey", PKI.key, "-in", PKI.cert, "-passout",
                   "file:" + PKI.password_file, "-out", leaf_only, cwd=PKI.dir)
        cases = [
            (pkcs12_config(VELMOR_SIGN_PASSWORD_FILE=wrong),
             "VELMOR_SIGN_PASSWORD_FILE: wrong password for " + PKI.pkcs12),
            (pkcs12_config(VELMOR_SIGN_PKCS12=missing),
             "VELMOR_SIGN_PKCS12: no readable file at " + missing),
            (token_config(VELMOR_SIGN_PIN_FILE=wrong),
             "VELMOR_SIGN_PIN_FILE: wrong PIN for the token"),
            (token_config(VELMOR_SIGN_CERTS=PKI.tsa_cert),
             "VELMOR_SIGN_CERTS: the first certificate does not match the key " + TOKEN.key_uri),
            (dict(token_config(), **pkcs12_config()),
             "set VELMOR_SIGN_PKCS12 or the VELMOR_SIGN_PKCS11_* variables, not both"),
            (pkcs12_config(VELMOR_SIGN_PKCS12=leaf_only),
             "VELMOR_SIGN_PKCS12: the signing certificate does not lead to a root that it carries "
             "or that this system trusts (unable to get local issuer certificate): give the "
             "chain up to its root"),
            (token_config(VELMOR_SIGN_CERTS=PKI.cert),
             "VELMOR_SIGN_CERTS: the signing certificate does not lead to a root that it carries "
             "or that this system trusts (unable to get local issuer certificate)"),
            (token_config(VELMOR_SIGN_CERTS=PKI.concat("chain-and-other.pem", PKI.chain,
                                                       PKI.ca("stray-root", "Velmor Test Stray"))),
             "VELMOR_SIGN_CERTS: it also carries a certificate that leads to no trusted root "
             "(/CN=Velmor Test Stray), for which the verifier would refuse the release: give it "
             "only the signing certificate and its chain up to the root"),
        ]
        for config, message in cases:
            with self.subTest(message):
                self.assertFailed(config, message, built=False)

    def test_a_tree_that_is_not_its_commit_is_not_released(self):
        """What the commit lacks would not be in the release: named, exit 2,
        before the build. Ignored files (dist/ here) are no change."""
        def run(*git):
            subprocess.run(["git", "-C", self.repo, *git], check=True, capture_output=True)

        def write(name, text=b"x\n"):
            fx.write(os.path.join(self.repo, name), text)
        many = ["note-%d.txt" % i for i in range(10)]
        commit = subprocess.run(["git", "-C", self.repo, "rev-parse", "--short=12", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        cases = [
            ("modified", lambda: write("README.md"), "README.md (modified)"),
            ("untracked", lambda: write("notes.txt"), "notes.txt (untracked)"),
            ("deleted", lambda: os.remove(os.path.join(self.repo, "README.md")),
             "README.md (deleted)"),
            ("added", lambda: (write("added.txt"), run("add", "added.txt")), "added.txt (added)"),
            ("odd name", lambda: write("n\x1bote.txt"), '"n\\033ote.txt" (untracked)'),
            ("many", lambda: [write(n) for n in many],
             ", ".join("%s (untracked)" % n for n in many[:8]) + ", and 2 more; "),
        ]
        for name, change, named in cases:
            with self.subTest(name):
                change()
                self.assertFailed({}, "the tree has changes that commit %s lacks, which would "
                                  "not be in the release: " % commit, built=False, code=2)
                self.assertIn(named, self.last_failure.stderr)
                self.assertIn("--allow-dirty", self.last_failure.stderr)
                run("reset", "-q", "--hard")
                run("clean", "-q", "-f")
        subprocess.run(["rm", "-rf", os.path.join(self.repo, ".git")], check=True)
        self.assertFailed({}, "%s is not a git checkout with a commit" % self.repo, built=False,
                          code=2)

    def test_an_unreachable_time_stamping_server_fails_the_release(self):
        url = "http://127.0.0.1:%d/" % fx.free_port()
        self.assertFailed(pkcs12_config(VELMOR_TIMESTAMP_URL=url),
                          "the time-stamping server %s did not give a timestamp: " % url,
                          built=True)

    def test_a_signature_the_verifier_would_refuse_is_not_released(self):
        """A key file that carries a certificate leading to no trusted root
        (here another root) would sign fine, and the verifier would refuse
        the result: found before the build, with the next step named."""
        other = PKI.ca("other-root", "Velmor Test Other Root")
        extra = PKI.concat("root-and-other.pem", PKI.root, other)
        p12 = PKI.path("signer-extra.p12")
        fx.openssl("pkcs12", "-export", "-inkey", PKI.key, "-in", PKI.cert, "-certfile", extra,
                   "-passout", "file:" + PKI.password_file, "-out", p12, cwd=PKI.dir)
        self.assertFailed(pkcs12_config(VELMOR_SIGN_PKCS12=p12),
                          "VELMOR_SIGN_PKCS12: it also carries a certificate that leads to no "
                          "trusted root (/CN=Velmor Test Other Root), for which the verifier "
                          "would refuse the release: export the .pfx with only the signer's "
                          "chain (openssl pkcs12 -export -inkey KEY -in CERT -certfile CHAIN.pem "
                          "-out NEW.pfx)", built=False)

    def test_a_signing_tool_that_signs_something_else_is_caught(self):
        """An osslsigncode that signs a changed copy of the build makes a sound
        signature of the wrong program: the release compares, and stops."""
        tools = os.path.join(SCRATCH, "doctored-tools")
        os.makedirs(tools, exist_ok=True)
        fx.write(os.path.join(tools, "osslsigncode"), DOCTORED % shutil.which("osslsigncode"),
                 0o755)
        runner = Runner(tempfile.mkdtemp(prefix="doctored-", dir=SCRATCH), [PKI.password], tools)
        done = runner.run(self.repo, "publish.sh", ["--here"], **pkcs12_config())
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "publish: the signed file is not exactly the build plus a "
                                      "signature\n")
        self.assertEqual({n: read(os.path.join(self.dist, n)) for n in os.listdir(self.dist)},
                         self.previous)


class OneSource(ReleaseCase):
    """publish.sh and verify.sh build the same source: the commit's files as
    git's objects hold them. A commit whose .gitattributes marks the build's
    CMakeLists.txt export-subst (git archive would put the commit's id into
    the host name) and its tests export-ignore (git archive would leave out
    a folder the build needs), and a tree that also holds an ignored file
    that the build would read, an uncommitted change and an untracked file:
    each of them, reaching the build, gives another program."""

    TAG = hashlib.md5(b"$Format:%H$").hexdigest()[:12].encode()

    def setUp(self):
        def edit(root):
            with open(os.path.join(root, ".gitattributes"), "a") as f:
                f.write("CMakeLists.txt export-subst\ntests/** export-ignore\n")
            path = os.path.join(root, "CMakeLists.txt")
            text, n = re.subn(
                r'set\(VELMOR_APP_HOST "[^"]+"(.*)\n',
                r'string(MD5 velmor_tag "$Format:%H$")\n'
                r'string(SUBSTRING "${velmor_tag}" 0 12 velmor_tag)\n'
                r'set(VELMOR_APP_HOST "v${velmor_tag}.example"\1\n'
                r'include(${CMAKE_SOURCE_DIR}/out/host.cmake OPTIONAL)\n', read(path).decode())
            assert n == 1, "no VELMOR_APP_HOST default to change"
            with open(path, "w") as f:
                f.write(text)
        self.repo = fx.source_copy(tempfile.mkdtemp(prefix="attributes-", dir=SCRATCH) + "/src",
                                   edit, commit_edit=True)
        self.dist = os.path.join(self.repo, "dist")
        self.git = ["git", "-C", self.repo]

    def test_the_commit_alone_is_released_and_verified(self):
        head = subprocess.run(self.git + ["rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        # The fixture shows the fault: git archive gives other files.
        archived = subprocess.run(self.git + ["archive", "HEAD"], capture_output=True,
                                  check=True).stdout
        listed = subprocess.run(["tar", "-t"], input=archived, capture_output=True,
                                check=True).stdout.decode().split()
        self.assertNotIn("tests/wine/CMakeLists.txt", listed)
        substituted = subprocess.run(["tar", "-xO", "CMakeLists.txt"], input=archived,
                                     capture_output=True, check=True).stdout
        self.assertIn(b'string(MD5 velmor_tag "%s")' % head.encode(), substituted)
        os.makedirs(os.path.join(self.repo, "out"))
        fx.write(os.path.join(self.repo, "out", "host.cmake"),
                 'set(VELMOR_APP_HOST "ignored.example")\n', 0o644)
        fx.write(os.path.join(self.repo, "notes.txt"), "not committed\n", 0o644)
        path = os.path.join(self.repo, "CMakeLists.txt")
        fx.write(path, read(path).decode().replace('.example"', '.uncommitted.example"'), 0o644)
        os.makedirs(self.dist)
        fx.write(os.path.join(self.dist, "Velmor.exe"), "the previous release", 0o644)

        refused = RUN.run(self.repo, "publish.sh", ["--here"])
        self.assertEqual(refused.returncode, 2, refused.stdout + refused.stderr)
        self.assertEqual(refused.stderr,
                         "publish: the tree has changes that commit %s lacks, which would not be "
                         "in the release: CMakeLists.txt (modified), notes.txt (untracked); "
                         "commit them, or give --allow-dirty to publish the commit without "
                         "them\n" % head[:12])
        self.assertNotIn("Built:", refused.stdout)
        self.assertEqual(os.listdir(self.dist), ["Velmor.exe"])
        self.assertEqual(read(os.path.join(self.dist, "Velmor.exe")), b"the previous release")

        done = RUN.run(self.repo, "publish.sh", ["--here", "--allow-dirty"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("\nLeft out (--allow-dirty): changes that commit %s lacks: CMakeLists.txt "
                      "(modified), notes.txt (untracked)\n" % head[:12], done.stdout)
        self.assertPublished()
        released = read(os.path.join(self.dist, "Velmor.exe"))
        self.assertIn(b"https://v%s.example/" % self.TAG, released)
        for other in (b"ignored.example", b"uncommitted.example"):
            self.assertNotIn(other, released)
        with open(os.path.join(self.dist, "BUILDINFO")) as f:
            record = f.read()
        self.assertIn("\ncommit: %s\ntree: clean\n" % head, record)

        verified = RUN.run(self.repo, "verify.sh", ["dist/Velmor.exe"])
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertTrue(last_line(verified.stdout).startswith(
            "UNSIGNED: exactly this source's build (commit %s)" % head[:12]), verified.stdout)


class CommitFiles(unittest.TestCase):
    """release_lib.sh's commit_files, which both scripts take the source
    with: the blobs as they are, and paths from objects that may have been
    fetched from anyone kept inside the folder. No build."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="commit-files-", dir=SCRATCH)
        self.repo = os.path.join(self.dir, "repo")
        subprocess.run(["git", "init", "-q", self.repo], check=True, capture_output=True)

    def git(self, *args, data=None):
        return subprocess.run(["git", "-C", self.repo, *args], input=data,
                              capture_output=True, check=True).stdout.decode().strip()

    def blob(self, data):
        return self.git("hash-object", "-w", "--stdin", data=data)

    def tree(self, *entries):
        """A tree object of (mode, name, object) exactly as given: unsorted,
        twice the same name or names git itself never writes."""
        raw = b"".join(b"%s %s\0" % (mode.encode(), name) + bytes.fromhex(sha)
                       for mode, name, sha in entries)
        return self.git("hash-object", "-t", "tree", "-w", "--stdin", "--literally", data=raw)

    def commit_of(self, tree):
        return self.git("-c", "user.name=t", "-c", "user.email=t@invalid", "commit-tree", tree,
                        "-m", "t")

    def written(self, commit):
        out = os.path.join(self.dir, "out-" + commit[:8])
        lib = os.path.join(fx.SOURCE_ROOT, "release", "lib", "common", "release_lib.sh")
        done = subprocess.run(["bash", "-c", '. "$0" && commit_files "$@"', lib, self.repo,
                               commit, out], capture_output=True, text=True)
        return done, out

    def test_the_blobs_are_written_as_they_are_with_modes_and_links(self):
        files = {".gitattributes": b"* text eol=crlf\nsubst.txt export-subst filter=velmor\n"
                                   b"ignore/** export-ignore\n",
                 ".gitignore": b"/out/\n", "subst.txt": b"$Format:%H$\n",
                 "ignore/tool": b"#!/bin/sh\n", "bin": b"\0\r\n\xff"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.repo, name)), exist_ok=True)
            with open(os.path.join(self.repo, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(self.repo, "ignore", "tool"), 0o755)
        os.symlink("../subst.txt", os.path.join(self.repo, "ignore", "link"))
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@invalid", "commit", "-q", "-m", "t")
        head = self.git("rev-parse", "HEAD")
        # The working tree's extras and a filter that would change a file.
        os.makedirs(os.path.join(self.repo, "out"))
        fx.write(os.path.join(self.repo, "out", "ignored"), "x", 0o644)
        fx.write(os.path.join(self.repo, "untracked"), "x", 0o644)
        self.git("config", "filter.velmor.smudge", "sed s/Format/Changed/")
        done, out = self.written(head)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        found = {}
        for folder, dirs, names in os.walk(out):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, out)] = (
                    os.readlink(path).encode() if os.path.islink(path) else read(path),
                    "link" if os.path.islink(path) else oct(os.stat(path).st_mode & 0o777))
        # Exactly the commit's blobs (git add made bin's line end LF).
        want = {name: (subprocess.run(["git", "-C", self.repo, "cat-file", "blob",
                                       "HEAD:" + name], capture_output=True).stdout,
                       "0o755" if name == "ignore/tool" else "0o644") for name in files}
        want["ignore/link"] = (b"../subst.txt", "link")
        self.assertEqual(want["bin"][0], b"\0\n\xff")
        self.assertEqual(found, want)

    def test_a_commit_that_cannot_be_written_safely_is_refused(self):
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        blob = self.blob(b"x\n")
        link = self.blob(outside.encode())
        inner = self.tree(("100644", b"f", blob))
        head = self.commit_of(self.tree(("100644", b"f", blob)))
        cases = [
            ("dot-dot", [("100644", b"..", blob)], "has a path that would leave its folder: .."),
            ("git", [("40000", b".Git", inner)], "has a path that would leave its folder: .Git/f"),
            ("through a link", [("120000", b"a", link), ("40000", b"a", inner)],
             "names a twice"),
            ("twice", [("100644", b"f", blob), ("100644", b"f", blob)], "names f twice"),
            ("submodule", [("160000", b"lib", head)],
             "has a submodule at lib, whose files are not in this repository"),
            ("missing", [("100644", b"f", "01" * 20)], "the object %s of commit " % ("01" * 20)),
            ("a folder as a file", [("100644", b"f", inner)], "is missing or not a file"),
        ]
        for name, entries, why in cases:
            with self.subTest(name):
                done, out = self.written(self.commit_of(self.tree(*entries)))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
                self.assertIn(why, done.stdout)
                self.assertEqual(done.stderr, "")
                self.assertEqual(os.listdir(outside), [])


class CompileCache(unittest.TestCase):
    """The release tests' compile cache (release_fixture.compile_cache)
    must never hide a change: an object is reused only for the same source
    tree and command, and a reused one's dependency file names its own
    folder. A false hit would let a rebuild of another source pass."""

    def test_an_object_is_reused_only_for_the_same_source(self):
        cache = tempfile.mkdtemp(prefix="compile-cache-", dir=SCRATCH)
        launcher = fx.compile_launcher(cache)["CMAKE_CXX_COMPILER_LAUNCHER"]

        def compile(folder, code, header="int g();\n"):
            src, build = os.path.join(folder, "src"), os.path.join(folder, "build")
            os.makedirs(os.path.join(src, "release", "lib", "common"))
            os.makedirs(build)
            fx.write(os.path.join(src, "release", "lib", "common", "release_lib.sh"), "", 0o644)
            fx.write(os.path.join(src, "a.h"), header, 0o644)
            fx.write(os.path.join(src, "a.cpp"), '#include "a.h"\n' + code, 0o644)
            done = subprocess.run([launcher, "x86_64-w64-mingw32-g++-win32", "-I" + src, "-Os",
                                   "-MD", "-MT", "a.obj", "-MF", "a.obj.d", "-o", "a.obj", "-c",
                                   os.path.join(src, "a.cpp")], cwd=build, capture_output=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            return read(os.path.join(build, "a.obj")), read(os.path.join(build, "a.obj.d"))

        first = tempfile.mkdtemp(prefix="a-", dir=SCRATCH)
        again = tempfile.mkdtemp(prefix="a-longer-name-", dir=SCRATCH)
        code = "int f() { return g() + 1; }\n"
        obj, dep = compile(first, code)
        self.assertIn(first.encode() + b"/src/a.h", dep)
        reused, reused_dep = compile(again, code)
        self.assertTrue(reused == obj, "the identical compile was not reused")
        self.assertEqual(reused_dep, dep.replace(first.encode(), again.encode()))
        self.assertEqual(len([n for n in os.listdir(cache) if n != "launch"]), 1)
        # The same command on a tree that differs in a header only is
        # compiled afresh.
        header, _ = compile(tempfile.mkdtemp(prefix="b-", dir=SCRATCH), code, "int g(int = 2);\n")
        self.assertTrue(header != obj, "another tree's object was reused")
        self.assertEqual(len([n for n in os.listdir(cache) if n != "launch"]), 2)


# Signs a copy of its -in file with one byte changed, then is the real tool.
DOCTORED = """#!/usr/bin/env python3
import os, sys, tempfile
real, args = %r, sys.argv[1:]
if args[:1] == ["sign"] and "-in" in args:
    at = args.index("-in") + 1
    with open(args[at], "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 1
    fd, args[at] = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(__file__)))
    os.write(fd, data)
    os.close(fd)
os.execv(real, [real] + args)
"""


def pe_sha(data):
    return hashlib.sha256(data).hexdigest()


if __name__ == "__main__":
    unittest.main()
