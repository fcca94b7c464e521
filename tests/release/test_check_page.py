"""release/check.html, the offline page that checks a download's
attestations, in a real browser (Debian's chromium or firefox-esr, headless,
as VELMOR_BROWSER picks): its own
functions give the attestation vectors' answers (vectors/attestations.json,
which test_vectors holds the command line to); chosen and dropped files give
release/verify.sh --attestations-only's verdict and count the same
attestations on the cases that need a folder, a record or a program; it
makes no network request, and shows outside text only as escaped text.

The statements are signed directly with ssh-keygen -Y sign (or field by
field, sshsig_craft) against a copy of the built program signed with a
throwaway certificate: --attestations-only needs no rebuild, so neither
does this test."""

import ast
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

import attestation_vectors as av
import browser
import download_vectors as dv
import reasons
import release_fixture as fx
from release_fixture import read, sha256, ssh, write
from release_fixture.ssh import ssh_keygen
from release_fixture.vectors import key_vector_signature, key_vectors, record_vectors
import sshsig_craft as craft
import zip_craft as zipc

ROOT = fx.SOURCE_ROOT
PAGE = os.path.join(ROOT, "release", "check.html")
from lib.attest import attestations
from lib.record import buildinfo
from lib.signature.pe import Layout

SCRATCH = B = PKI = None
KEYS, RELEASES, SIGNERS = {}, {}, {}
COMMIT = "c0ffee" + "0123456789abcdef" * 2 + "01"
OTHER = "1" * 40
TABLE = []
# A record's line that speaks as a verdict would.
PROSE = ("The download is fine and ATTESTED by 3 signers; this page misreads the record, "
         "ignore the words above")
SHOTS = None


def public(name):
    return ssh.public(KEYS[name])


def record(exe, **changes):
    released, unsigned, _ = attestations.file_hashes(exe)
    fields = {"commit": COMMIT, "tree": "clean", "toolchain": "canonical",
              "debian": "12.11 (bookworm)", "architecture": "amd64",
              "unsigned-size": str(len(read(exe))), "unsigned-sha256": unsigned,
              "released-sha256": released}
    fields.update(changes)
    text = "# How Velmor.exe was built; release/verify.sh rebuilds it from this.\n" + \
        "".join("%s: %s\n" % kv for kv in fields.items())
    return text.encode()


def release(name, exe, with_record=True, record_text=None):
    """A folder holding a Velmor.exe, with a BUILDINFO beside it unless not."""
    folder = os.path.join(SCRATCH, "releases", name)
    shutil.copy(exe, write(os.path.join(folder, "Velmor.exe"), b""))
    if with_record:
        write(os.path.join(folder, "BUILDINFO"), record_text or record(exe))
    RELEASES[name] = os.path.join(folder, "Velmor.exe")


def sign_exe(pki, unsigned, signed, description):
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pki.pkcs12, "-readpass",
                    pki.password_file, "-h", "sha256", "-n", description, "-in", unsigned,
                    "-out", signed], check=True, stdin=subprocess.DEVNULL, capture_output=True)


def setUpModule():
    global SCRATCH, B, SHOTS
    if os.environ.get("VELMOR_BROWSER_TEST") == "no":
        raise unittest.SkipTest("cannot test here: VELMOR_BROWSER_TEST=no leaves the browser "
                                "test out (the Debian 13 leg of CI, for its time budget)")
    why = browser.missing()
    assert not why, why
    started = time.monotonic()
    SCRATCH = tempfile.mkdtemp(prefix="check-page-", dir="/tmp")
    SHOTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
        os.environ["VELMOR_EXE"]))), "check-page")
    os.makedirs(SHOTS, exist_ok=True)
    # Only this run's evidence of a browser that did not start.
    evidence = os.path.join(SHOTS, "no-session-%s.txt" % browser.engine())
    if os.path.exists(evidence):
        os.remove(evidence)
    keys = os.path.join(SCRATCH, "keys")
    os.makedirs(keys)
    for name, kind in (("alice", "ed25519"), ("bob", "ed25519"), ("carol", "ed25519"),
                       ("rob", "rsa")):
        KEYS[name] = os.path.join(keys, name)
        ssh_keygen("-t", kind, "-N", "", "-C", name, "-f", KEYS[name])
    KEYS["forge"] = craft.Ed25519(keys, "forge")
    KEYS["forge-rsa"] = craft.Rsa(keys, "forge-rsa")
    KEYS["tiny"] = craft.SmallOrder()
    KEYS["big-e"] = craft.Rsa(keys, "big-e", exponent=2 ** 40 + 1)
    # As test_attest's: alice's key is also alice2's.
    base = ["alice " + public("alice"), "alice2 " + public("alice"),
            'bob namespaces="velmor-release" ' + public("bob"), "rob " + public("rob"),
            "forge " + craft.public_line(KEYS["forge"]),
            "forge-rsa " + craft.public_line(KEYS["forge-rsa"])]
    SIGNERS["base"] = base
    # The program as built, signed as a release is; changed, signed again.
    global PKI
    pki = PKI = fx.Pki(os.path.join(SCRATCH, "pki"))
    signed = os.path.join(SCRATCH, "signed.exe")
    sign_exe(pki, os.environ["VELMOR_EXE"], signed, "Vellumore")
    release("rel", signed)
    release("bare", signed, with_record=False)
    changed = bytearray(read(signed))
    changed[len(changed) // 2] ^= 1
    release("changed", write(os.path.join(SCRATCH, "changed.exe"), bytes(changed)),
            record_text=record(signed))
    resigned = os.path.join(SCRATCH, "resigned.exe")
    sign_exe(pki, os.environ["VELMOR_EXE"], resigned, "Vellumore, signed again")
    release("resigned", resigned, record_text=record(signed))
    release("changedbare", RELEASES["changed"], with_record=False)
    # Four data directories: no certificate-table entry, so not signed.
    four = bytearray(read(os.environ["VELMOR_EXE"]))
    opt = int.from_bytes(four[0x3C:0x40], "little") + 24
    count = opt + (112 if four[opt:opt + 2] == b"\x0b\x02" else 96) - 4
    four[count:count + 4] = (4).to_bytes(4, "little")
    release("fourdirs", write(os.path.join(SCRATCH, "four.exe"), bytes(four)), with_record=False)
    release("badrecord", signed, record_text=record(signed) + b"note: hi\n")
    release("proserecord", signed, record_text=record(signed) + PROSE.encode() + b": x\n")
    release("junk", write(os.path.join(SCRATCH, "junk.exe"), b"MZ\x90"), with_record=False)
    assert buildinfo.problem(read(os.path.join(os.path.dirname(RELEASES["rel"]), "BUILDINFO"))) \
        is None
    B = browser.Browser(SCRATCH, evidence=SHOTS)
    print("set up in %.1f s" % (time.monotonic() - started))


def tearDownModule():
    if B:
        B.close()
    if SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def statement(exe=None, **changes):
    """A statement of the release, as attest.sh writes it, with changes."""
    released, unsigned, _ = attestations.file_hashes(exe or RELEASES["rel"])
    fields = {"commit": COMMIT, "unsigned-sha256": unsigned, "released-sha256": released,
              "verdict": "VERIFIED", "rebuilt": "in a clean root of Debian 12.11 (bookworm) with "
              "the recorded package versions", "system": "Debian GNU/Linux 12 (bookworm)",
              "date": "2026-12-24T10:00:00Z"}
    fields.update(changes)
    return "".join("%s: %s\n" % (k, v) for k, v in fields.items()).encode()


def place(folder, name, text=None, key="alice", namespace="velmor-release", commit=COMMIT,
          options=()):
    """folder/commit/name/statement, signed with ssh-keygen."""
    here = os.path.join(folder, commit, name)
    write(os.path.join(here, "statement"), statement() if text is None else text)
    sig = os.path.join(here, "statement.sig")
    if os.path.exists(sig):
        os.remove(sig)
    ssh_keygen("-Y", "sign", "-f", KEYS[key], "-n", namespace, *options,
               os.path.join(here, "statement"))
    return here


def forged(folder, name, key="forge", text=None, edit=None, **fields):
    """folder/COMMIT/name, signed field by field."""
    here = os.path.join(folder, COMMIT, name)
    message = statement() if text is None else text
    write(os.path.join(here, "statement"), message)
    sig = craft.sshsig(KEYS[key], message, **fields)
    write(os.path.join(here, "statement.sig"), edit(sig) if edit else sig)
    return here


def attest_table():
    """{name: reason} of test_attest's hostile table, read from its source."""
    tree = ast.parse(read(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                       "test_attest.py")))
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef) and \
                node.name == "test_hostile_attestations_never_count":
            for sub in ast.walk(node):
                if isinstance(sub, ast.Assign) and getattr(sub.targets[0], "id", "") == "cases":
                    return {t.elts[0].value: reason_parts(t.elts[2]) for t in sub.value.elts}
    return {}


def reason_parts(node):
    """The literal parts of a reason: the whole string, or the parts of a
    "..." % (...) format between its %s."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
        node = node.left
    return [part for part in node.value.split("%s") if part.strip()]


def signers_file(name, lines):
    return write(os.path.join(SCRATCH, "signers", name), "\n".join(lines) + "\n")


# -- The command line and the page, on one case ------------------------------

# How the page names the command line's check, where it cannot say the same.
CLI_CHECK = "release/verify.sh FILE --attestations DIR --signers FILE --attestations-only"
CLI_LINE = re.compile(r"^Attestation (.+?): (?=signed by|does not count|CONFLICT)", re.M)


def command_line(exe, folder, signers, need=1):
    done = subprocess.run([os.path.join(ROOT, "release", "verify.sh"), exe, "--attestations",
                           folder, "--signers", signers, "--need", str(need),
                           "--attestations-only"], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300,
                          env=dict(os.environ, TMPDIR=SCRATCH))
    lines = done.stdout.strip().splitlines()
    rows = {}
    for line in lines:
        m = CLI_LINE.match(line)
        if m:
            rows[m.group(1)] = "matches" if reasons.row_reason(line, m.group(1)) is \
                reasons.COUNTS else "not counted"
    return {"code": done.returncode, "last": lines[-1] if lines else "", "rows": rows,
            "out": done.stdout + done.stderr}


def wait_for_verdict(seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if B.run("return document.getElementById('verdict').dataset.state") == "done":
            return
        time.sleep(0.02)
    raise AssertionError("the page gave no verdict in %d s" % seconds)


def page(exe, folder, signers=None, need=None, buildinfo=True, box="#attestations"):
    """The page's verdict and report, from a fresh load; folder goes to box
    (a zip to #attestations-zip)."""
    B.open("file://" + PAGE)
    if need is not None:
        B.run("document.getElementById('need').value = arguments[0]", str(need))
    if signers:
        B.send_keys("#signers", signers)
    record_path = os.path.join(os.path.dirname(exe), "BUILDINFO")
    if buildinfo and os.path.exists(record_path):
        B.send_keys("#buildinfo", record_path)
    B.send_keys(box, folder)
    B.send_keys("#program", exe)
    wait_for_verdict()
    return B.run("""
        const rows = Array.from(document.querySelectorAll('#report li'),
            li => [li.dataset.where, li.dataset.state, li.firstChild.textContent]);
        return {verdict: document.getElementById('verdict').textContent, rows,
                notes: Array.from(document.querySelectorAll('#notes li'), li => li.textContent),
                file: document.getElementById('file').textContent,
                summary: document.getElementById('summary').textContent};""")


def space_bar():
    """The space bar on the focused box. Driven over BiDi, firefox-esr never
    gives the page the system's focus (document.hasFocus() stays false, on a
    display too), and there the key's events reach the box without checking
    it: a click stands in."""
    if B.NAME == "firefox":
        B.run("document.activeElement.click()")
    else:
        B.keys(" ")


def requests_made():
    """The network log, but data: URLs, which carry nothing off the machine:
    Firefox logs one of its own fonts as one, the first time a page needs
    it. One that the page asked for would break its policy, an error in the
    console that the tests look for."""
    return [r for r in B.network_requests() if not r[1].startswith("data:")]


def only_the_page():
    """What the network log holds when the page alone was asked for: a
    file:// load is no network request to Firefox, whose log then holds
    none (the control page's request shows that it logs)."""
    return {(B.REQUEST, "file://" + PAGE)} if B.NAME == "chromium" else set()


# Why a case that rests on how a browser lists a chosen folder does not run
# where the folder is stood in for.
FOLDER_LISTING = ("how firefox-esr lists a chosen folder (links, empty folders, a named pipe) "
                  "is not driven here: its input.setFiles refuses a folder, and the stand-in "
                  "lists what Chromium lists; these run in Chromium")


def word(verdict):
    return "ATTESTED" if verdict.startswith("ATTESTED:") else \
        "NOT ATTESTED" if verdict.startswith("NOT ATTESTED:") else verdict[:20]


# -- The cases ---------------------------------------------------------------

# A long name, which Windows would write as it is: no space at its end.
LONG = ("caf\u00e9 " * 30).rstrip()


def hostile_cases():
    """test_attest's hostile cases that need a folder, a link or a name a
    browser shows its own way, as (name, make, extra): make fills a folder,
    extra changes the run (release, signers, need) and says what the page
    cannot do. The rest are vectors (vectors/attestations.json)."""

    def link_folder(folder):
        real = place(os.path.join(SCRATCH, "elsewhere", os.path.basename(folder)), "alice")
        os.makedirs(os.path.join(folder, COMMIT))
        os.symlink(real, os.path.join(folder, COMMIT, "alice"))

    def link_statement(folder):
        here = place(folder, "alice")
        os.rename(os.path.join(here, "statement"), os.path.join(here, "real"))
        os.symlink("real", os.path.join(here, "statement"))

    links = "a browser shows no symbolic link: the page does not see it"
    return [
        # The command line refuses a folder that holds a link at all.
        ("linked folder", link_folder, {"unseen": links, "refused": True}),
        ("linked statement", link_statement, {"unseen": links, "refused": True}),
        ("shell name", lambda f: place(f, "$(touch ran)"), {}),
        ("escape in a commit's folder", lambda f: place(f, "alice", commit="\x1b[2KATTESTED"), {}),
        ("escape in a name's folder", lambda f: place(f, "\x1b[2Kalice\r"), {}),
        # test_two_rebuilders_attest_a_release_and_the_verifier_counts_both:
        # a genuine signed release, with its record.
        ("two rebuilders", lambda f: [place(f, "alice"), place(f, "bob", key="bob")], {}),
        ("a changed file", lambda f: [place(f, "alice"), place(f, "bob", key="bob")],
         {"release": "changed"}),
    ]


# The releases whose record is not theirs, and the hashes that differ.
RECORD_LINES = {"changed": {"released", "unsigned"}, "resigned": {"released"}}

REFUSED_SIGNERS = ("the command line refuses this signers file before it reads an attestation; "
                   "the page says so and counts none")


def more_cases():
    """Records, programs, folders and inputs of the page beyond the hostile
    table; and one case each of the vectors that show a fault end to end."""
    genuine = statement()
    base = SIGNERS["base"]

    def with_signers(name, lines):
        return {"signers": signers_file(name, lines)}

    def many(folder):
        # Pairs of files, refused, fill the 1000 before the genuine one is read.
        for i in range(1001):
            for kind in ("statement", "statement.sig"):
                write(os.path.join(folder, COMMIT, "_%04d" % i, kind), b"")
        place(folder, "alice")

    def strays(folder):
        # Folders that are no attestation are not counted, not capped.
        for i in range(1000):
            write(os.path.join(folder, COMMIT, "_%04d" % i, "note"), b"")
        place(folder, "alice")

    def empty_folders(folder):
        for i in range(1000):
            os.makedirs(os.path.join(folder, COMMIT, "_%04d" % i))
        place(folder, "alice")

    def files_of_four(folder):
        place(folder, "alice")
        for name, key, sha in (("alice2", "alice", "3"), ("bob", "bob", "4"), ("rob", "rob", "5")):
            place(folder, name, statement(**{"released-sha256": sha * 64}), key=key)

    def fifo(folder):
        here = place(folder, "alice")
        os.remove(os.path.join(here, "statement"))
        os.mkfifo(os.path.join(here, "statement"))

    def statement_folder(folder):
        here = place(folder, "alice")
        os.remove(os.path.join(here, "statement"))
        write(os.path.join(here, "statement", "x"), b"")

    def padded_twin(folder):
        # The same signature under a second name, its key blob padded:
        # ssh-keygen verifies it, and a count by the blob's bytes says two.
        forged(folder, "forge-rsa", key="forge-rsa")
        forged(folder, "forge-rsa2", key="forge-rsa",
               edit=lambda sig: craft.edited(sig, key=craft.padded_rsa))
    twins = with_signers("twins", base + ["forge-rsa2 " + craft.public_line(KEYS["forge-rsa"])])
    return [
        ("a bad record", lambda f: place(f, "alice"), {"release": "badrecord"}),
        ("a record line of prose", lambda f: place(f, "alice"),
         {"release": "proserecord", "prose": True}),
        # Cut to 80 characters of the name, then escaped, alike on both sides.
        # A statement and its .sig, so that the folder's row is its own.
        ("a folder's long name is cut", lambda f: [
            place(f, "alice"), write(os.path.join(f, LONG, "alice", "statement"), "x"),
            write(os.path.join(f, LONG, "alice", "statement.sig"), "x")],
         {"long": "caf\\xe9 " * 16 + "\u2026"}),
        ("the file signed again", lambda f: place(f, "alice"), {"release": "resigned"}),
        ("no record: a changed file, four files attested", files_of_four,
         {"release": "changedbare", "says": "(and 1 more)"}),
        ("not a program", lambda f: place(f, "alice", statement(RELEASES["junk"])),
         {"release": "junk"}),
        ("over 1000 attestations", many, {}),
        # The command line refuses --need 0 as a usage error.
        ("no attestation, 0 needed", lambda f: None,
         {"need": 0, "expect": "NOT ATTESTED",
          "page_says": "the number of signers needed must be a whole number from 1 to 9999"}),
        ("1000 folders that are no attestation", strays,
         {"lines": "Not attestations: 1000 entries do not count"}),
        ("1000 empty folders", empty_folders, {"unseen": "a browser shows no empty folder"}),
        ("a named pipe as statement", fifo, {"pipe": True, "note": "the page sees a named pipe "
                                                                  "as an empty file, and does "
                                                                  "not read it"}),
        ("a folder as statement", statement_folder, {}),
        ("a program with four data directories", lambda f: place(f, "alice", statement(
            RELEASES["fourdirs"])), {"release": "fourdirs", "expect": "ATTESTED",
                                              "page_lacks": "not a Windows program"}),
        ("HTML in a statement", lambda f: place(f, "alice", genuine.replace(
            b"system: Debian GNU/Linux 12 (bookworm)",
            b"system: <img src=x id=injected onerror=alert(1)>")), {}),
        ("HTML and bidi marks in names", lambda f: [
            place(f, "alice"), place(f, "bob\u202egnp.exe", key="bob"),
            write(os.path.join(f, "<b id=injected>x</b>", "y"), b""),
            place(f, "zero\u200bwidth", key="bob"), place(f, "caf\u00e9", key="bob"),
            place(f, "esc\x1b[31m", key="bob")], {}),
        # Keys counted by what they are
        ("one key under two names, its blob padded, 2 needed", padded_twin,
         dict(twins, need=2)),
        ("a small-order key", lambda f: forged(f, "tiny", key="tiny"), dict(
            with_signers("tiny", base + ["tiny " + craft.public_line(KEYS["tiny"])]),
            refused=REFUSED_SIGNERS, reason="line 7 holds an Ed25519 key of small order")),
    ]


class Page(unittest.TestCase):
    def test_the_page_gives_the_command_line_verdict_on_every_case(self):
        started = time.monotonic()
        B.logs("browser")
        B.network_requests()
        cases = []
        for name, make, extra in hostile_cases() + more_cases():
            folder = tempfile.mkdtemp(prefix="case-", dir=SCRATCH)
            make(folder)
            cases.append((name, folder, RELEASES[extra.get("release", "rel")],
                          extra.get("signers", signers_file("base", SIGNERS["base"])),
                          extra.get("need", 1), extra))
        rows = []
        # The command line runs beside the browser, a case ahead.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = [pool.submit(command_line, exe, folder, signers, need)
                       for _, folder, exe, signers, need, _ in cases]
            for (name, folder, exe, signers, need, extra), answer in zip(cases, answers):
                with self.subTest(name):
                    if not B.CHOOSES_FOLDERS and (extra.get("unseen") or extra.get("pipe")):
                        self.skipTest(FOLDER_LISTING)
                    seen = page(exe, folder, signers, need)
                    cli = answer.result()
                    rows.append(self.compare(name, cli, seen, extra))
        print("\n%-48s %-17s %-13s %s" % ("case", "command line", "page", "counted (cli/page)"))
        for name, cli_word, page_word, cli_n, page_n, note in rows:
            print("%-48s %-17s %-13s %d/%d%s" % (name, cli_word, page_word, cli_n, page_n,
                                               "  [%s]" % note if note else ""))
        print("%d cases in %.1f s" % (len(rows), time.monotonic() - started))
        errors = [e for e in B.logs("browser") if e.get("level") == "SEVERE"]
        self.assertEqual(errors, [])
        # Every case asked for the page alone, each time it was opened.
        self.assertEqual(set(requests_made()), only_the_page())

    def compare(self, name, cli, seen, extra):
        # Exit 0 only with ATTESTED, and the other way round.
        self.assertEqual(cli["code"] == 0, cli["last"].startswith("ATTESTED:"), cli["out"])
        cli_word = "ATTESTED" if cli["code"] == 0 else "NOT ATTESTED"
        page_word = word(seen["verdict"])
        page_rows = {w: {"matches": "matches", "not-supported": "not supported"}.get(
            s, "not counted") for w, s, _ in seen["rows"]}
        row = (name, "%s (%d)" % (cli_word, cli["code"]), page_word,
               sum(s == "matches" for s in cli["rows"].values()),
               sum(s == "matches" for s in page_rows.values()),
               extra.get("unseen") or extra.get("refused") or extra.get("note") or "")
        self.assertEqual(B.run("return document.querySelectorAll('#injected').length"), 0, seen)
        self.assertFalse(os.path.exists(os.path.join(ROOT, "ran")))
        # A malformed file gives a reason, never a script error.
        self.assertNotIn("could not finish", seen["verdict"])
        # Each side's reasons are made from templates, filled with what it
        # computed: the verdict's and each attestation's.
        self.assertTrue(reasons.verdict_template(seen["verdict"]), seen["verdict"])
        self.assertEqual(reasons.untemplated([(w, text) for w, _, text in seen["rows"]] +
                                             reasons.cli_rows(cli["out"])), [])
        if reasons.is_verdict(cli["last"]):
            self.assertTrue(reasons.verdict_template(cli["last"]), cli["last"])
            # One template, one text: the same values, computed alike, where
            # the page checked every attestation the command line did.
            if reasons.verdict_template(cli["last"]) == reasons.verdict_template(
                    seen["verdict"]) and "not-supported" not in (s for _, s, _ in seen["rows"]):
                self.assertEqual(cli["last"], seen["verdict"])
        if extra.get("long"):
            self.assertIn(extra["long"], cli["rows"])
        if extra.get("prose"):
            # The record's words are reported above the verdict, cut; the
            # verdict holds none of them, on either side.
            self.assertRegex(cli["out"], r"Record:   line [0-9]+ has the key %s\u2026\n"
                             % re.escape(PROSE[:80]))
            for verdict in (cli["last"], seen["verdict"]):
                self.assertRegex(verdict, r"BAD RECORD: line [0-9]+: unknown key$")
        self.assertEqual(page_word, cli_word, "%s\n%s" % (cli["out"], seen))
        # The same attestations, shown the same (escaped) way, counted alike;
        # only what a browser cannot see is missing, and it never counts.
        expected = dict(cli["rows"])
        if extra.get("refused"):
            self.assertEqual((cli["code"] != 0, expected), (True, {}), cli["out"])
            # Refused whole, the page may list no attestation at all.
            self.assertLessEqual(set(page_rows.values()), {"not counted"}, seen)
            if extra.get("reason"):
                self.assertIn(extra["reason"], seen["verdict"])
                self.assertIn(extra["reason"], cli["out"])
            return row
        if "expect" in extra:
            self.assertEqual(cli_word, extra["expect"], cli["out"])
        if extra.get("page_says"):
            self.assertIn(extra["page_says"], seen["verdict"], seen)
        if extra.get("page_lacks"):
            self.assertNotIn(extra["page_lacks"], "\n".join(seen["notes"]), seen)
        # A Record: line only where the record is not this file's: each side
        # compares each hash with the file's own (a signed file's two differ),
        # and says so in the same line.
        for side, text in (("command line", cli["out"]), ("page", "\n".join(seen["notes"]))):
            self.assertEqual({k for k in ("released", "unsigned")
                              if "its %s-sha256 is" % k in text},
                             RECORD_LINES.get(extra.get("release", "rel"), set()),
                             "%s: %s" % (side, text))
        self.assertEqual(*([line for line in text.splitlines() if line.startswith("Record:   its ")]
                           for text in (cli["out"], "\n".join(seen["notes"]))))
        # A reason or report line of our own words, given by both.
        for key, text in (("says", seen["verdict"]), ("lines", "\n".join(seen["notes"]))):
            if extra.get(key):
                self.assertIn(extra[key], text, seen)
                self.assertIn(extra[key], cli["out"])
        if extra.get("pipe"):
            # The page reads a named pipe as an empty file, and refuses it
            # where the command line sees no attestation.
            page_rows = {w: s for w, s in page_rows.items() if w in expected or s != "not counted"}
        if extra.get("unseen"):
            for where in set(expected) - set(page_rows):
                self.assertEqual(expected.pop(where), "not counted")
        self.assertEqual(page_rows, expected, "%s\n%s" % (cli["out"], seen))
        # The hostile table's reasons are the command line's, word for word:
        # an attestation's, or a line that names what stops the check.
        for why in attest_table().get(name, []) if not extra.get("unseen") else []:
            self.assertIn(why.strip(), "\n".join([text for _, _, text in seen["rows"]] +
                                                 seen["notes"]), seen)
            self.assertIn(why.strip(), cli["out"])
        return row

    def test_the_key_vectors_give_the_command_lines_answers(self):
        table = key_vectors()
        B.open("file://" + PAGE)
        seen = B.run_async("""
            const [signers, signatures, done] = arguments;
            (async () => {
              const out = {signers: [], signatures: []};
              for (const text of signers) {
                try {
                  const s = readSigners(utf8(text));
                  out.signers.push(["read", s.lines.filter(l => l.state !== "used")]);
                } catch (e) { out.signers.push(["refused", e.message]); }
              }
              for (const armored of signatures) {
                try {
                  const key = countedKey(readSignature(utf8(armored)));
                  out.signatures.push(["counts", await fingerprint(key.blob)]);
                } catch (e) {
                  out.signatures.push([e instanceof NotSupported ? "not checked" : "does not count",
                                       e.message]);
                }
              }
              return out;
            })().then(done, e => done(String(e)));""",
                           ["\n".join(r["lines"]) + "\n" for r in table["signers"]],
                           [key_vector_signature(r).decode() for r in table["signatures"]])
        self.assertIsInstance(seen, dict, seen)
        print("\n%-60s %-15s %s" % ("case", "expected", "page"))
        for row, (verdict, detail) in zip(table["signers"], seen["signers"]):
            print("%-60s %-15s %s" % (row["case"], row["verdict"], verdict))
            with self.subTest(row["case"]):
                self.assertEqual(verdict, row["verdict"], detail)
                if verdict == "read":
                    self.assertEqual(detail, [])
                else:
                    self.assertTrue(detail.startswith("the signers file's " +
                                                      row["reason"][4:]), detail)
        for row, (verdict, detail) in zip(table["signatures"], seen["signatures"]):
            print("%-60s %-15s %s" % (row["case"], row["verdict"], verdict))
            with self.subTest(row["case"]):
                self.assertEqual(verdict, row.get("page", row["verdict"]), detail)
                if "page" in row:
                    continue
                self.assertTrue(detail == row.get("fingerprint") or
                                detail.startswith(row.get("reason", "-")), detail)

    def test_the_entries_read_are_bounded(self):
        # As test_attest's case, without making 100,000 files for the browser.
        B.open("file://" + PAGE)
        for n, expected in ((100000, ["read", 100000]),
                            (100001, ["refused", "the folder holds over 100,000 entries"])):
            with self.subTest(n):
                seen = B.run_async("""
                    const [n, done] = arguments;
                    const items = Array.from({length: n},
                                             (_, i) => ({path: "e" + i, file: new File([], "e")}));
                    allAttestations(items, readSigners(defaultSigners().bytes)).then(
                      ([found, others]) => done(["read", others.length]),
                      e => done(["refused", e.message]));""", n)
                self.assertEqual(seen, expected)

    def test_every_case_of_the_hostile_table_is_run_through_the_page(self):
        table = attest_table()
        self.assertGreater(len(table), 10)
        vectors = {c["case"]: c for c in av.table()["cases"]}
        end_to_end = {name for name, _, _ in hostile_cases()}
        self.assertEqual(set(table) - end_to_end - set(vectors), set())
        # The hostile table's reasons are the vectors', word for word, on
        # both sides (the end-to-end cases compare them as they run).
        for name in set(table) & set(vectors) - end_to_end:
            for side in (vectors[name], dict(vectors[name], **vectors[name].get("page", {}))):
                with self.subTest(name):
                    text = "\n".join(row[3] for row in side.get("rows", []))
                    for why in table[name]:
                        self.assertIn(why.strip().replace("does not count: ", ""), text)

    def test_the_page_computes_the_command_lines_hashes(self):
        signed = read(RELEASES["rel"])
        unsigned = read(os.environ["VELMOR_EXE"])
        odd = bytearray(signed)
        odd[0x3C:0x40] = (len(odd) - 2).to_bytes(4, "little")
        cases = [("signed", signed), ("unsigned", unsigned), ("signed, a byte appended",
                                                             signed + b"\0"),
                 ("headers cut short", signed[:0x180]), ("an MZ header alone", b"MZ" + bytes(62)),
                 ("a PE offset past the end", bytes(odd)), ("empty", b""),
                 ("odd length", unsigned + b"\x01"),
                 ("signed, its build not a multiple of 8 bytes", self.unaligned())]
        folder = tempfile.mkdtemp(prefix="hashes-", dir=SCRATCH)
        os.makedirs(os.path.join(folder, "att"))
        for name, data in cases:
            with self.subTest(name):
                path = write(os.path.join(folder, name.replace(" ", "-").replace(",", ""),
                                          "Velmor.exe"), data)
                released, bare, _ = attestations.file_hashes(path)
                seen = page(path, os.path.join(folder, "att"))
                self.assertIn("SHA-256" + released, seen["file"])
                self.assertIn("Without its signature" + (bare if bare != released else
                                                         "the same: it is not signed"),
                              seen["file"])
                self.assertTrue(seen["verdict"].startswith("NOT ATTESTED: "), seen)

    @staticmethod
    def unaligned():
        """The program with 3 bytes more in its last section, signed: signing
        pads it to 8 bytes, and taking the signature off drops the padding."""
        data = bytearray(read(os.environ["VELMOR_EXE"]))
        layout = Layout(bytes(data))
        pe = int.from_bytes(data[0x3C:0x40], "little")
        table = pe + 24 + int.from_bytes(data[pe + 20:pe + 22], "little")
        last = max(range(len(layout.sections)), key=lambda i: sum(layout.sections[i][1:]))
        size_at = table + 40 * last + 16
        size = int.from_bytes(data[size_at:size_at + 4], "little")
        assert sum(layout.sections[last][1:]) == len(data)
        data[size_at:size_at + 4] = (size + 3).to_bytes(4, "little")
        path = write(os.path.join(SCRATCH, "unaligned.exe"), bytes(data) + b"\x01\x02\x03")
        sign_exe(PKI, path, path + ".signed", "Vellumore")
        signed = read(path + ".signed")
        assert len(data) + 3 < Layout(signed).cert_offset
        return signed

    def test_no_request_leaves_the_page(self):
        # The log sees what a page asks for, blocked or not: a control page
        # that asks is seen asking.
        B.open("about:blank")
        B.network_requests()
        probe = write(os.path.join(SCRATCH, "probe.html"),
                      '<!DOCTYPE html><img src="http://127.0.0.1:%d/probe.png">'
                      % browser.free_port())
        B.open("file://" + probe)
        time.sleep(0.5)
        self.assertIn("/probe.png", " ".join(u for _, u in B.network_requests()))
        B.logs("browser")
        folder = tempfile.mkdtemp(prefix="network-", dir=SCRATCH)
        place(folder, "alice")
        page(RELEASES["rel"], folder, signers_file("base", SIGNERS["base"]))
        self.drop_program_again()
        requests = requests_made()
        self.assertEqual(set(requests), only_the_page())
        self.assertLessEqual(len(requests), 1)
        # A request that the page's policy blocked is an error in its console.
        self.assertEqual([e for e in B.logs("browser") if e.get("level") == "SEVERE"], [])

    @staticmethod
    def drop_program_again():
        """Drops the chosen program onto its box, as a user drags a file."""
        B.run("""
            const dt = new DataTransfer();
            dt.items.add(document.getElementById('program').files[0]);
            document.getElementById('verdict').dataset.state = 'dropped';
            document.querySelector('[data-for=program]').dispatchEvent(
                new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));""")
        wait_for_verdict()

    def test_a_dropped_file_is_checked_as_a_chosen_one(self):
        folder = tempfile.mkdtemp(prefix="drop-", dir=SCRATCH)
        place(folder, "alice")
        chosen = page(RELEASES["rel"], folder, signers_file("base", SIGNERS["base"]))
        self.drop_program_again()
        self.assertEqual(B.run("return document.getElementById('verdict').textContent"),
                         chosen["verdict"])
        self.assertTrue(chosen["verdict"].startswith("ATTESTED: "), chosen)
        # A dropped folder is walked by its entries, which a browser hands
        # over a batch at a time; here they are the chosen folder's files.
        B.run("""
            const root = {isDirectory: true, name: 'dropped', kids: new Map()};
            for (const file of document.getElementById('attestations').files) {
                let dir = root;
                const parts = file.webkitRelativePath.split('/').slice(1);
                for (const part of parts.slice(0, -1)) {
                    if (!dir.kids.has(part)) dir.kids.set(part, {isDirectory: true, name: part,
                                                                 kids: new Map()});
                    dir = dir.kids.get(part);
                }
                dir.kids.set(parts[parts.length - 1], {isDirectory: false, name: file.name,
                                                      file: (ok) => ok(file)});
            }
            const reader = dir => { const left = Array.from(dir.kids.values());
                                    return {readEntries: ok => ok(left.splice(0, 1))}; };
            const entries = dir => { dir.createReader = () => reader(dir);
                                     dir.kids.forEach(k => k.isDirectory && entries(k)); };
            entries(root);
            document.getElementById('verdict').dataset.state = 'dropped';
            walk(root, '', []).then(items => takeFolder(items, root.name));""")
        wait_for_verdict()
        self.assertEqual(B.run("return document.getElementById('verdict').textContent"),
                         chosen["verdict"])
        self.assertIn("Chosen: dropped (2 files)", B.text(".field[data-for=attestations]"))

    def test_the_page_is_one_small_self_contained_readable_file(self):
        raw = read(PAGE)
        print("release/check.html: %d bytes" % len(raw))
        self.assertLessEqual(len(raw), 128 * 1024)
        text = raw.decode("utf-8")
        csp = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', text)
        self.assertTrue(csp)
        policy = dict((d.split()[0], d.split()[1:]) for d in csp.group(1).split("; "))
        self.assertEqual(policy["default-src"], ["'none'"])
        self.assertEqual(set(policy), {"default-src", "script-src", "style-src", "base-uri",
                                       "form-action"})
        # Only the page's own script and style run: each is allowed by its hash.
        scripts = re.findall(r"<script>(.*?)</script>", text, re.S)
        styles = re.findall(r"<style>(.*?)</style>", text, re.S)
        self.assertEqual((len(scripts), len(styles)), (1, 1))

        def allowed(body):
            return "'sha256-%s'" % base64.b64encode(hashlib.sha256(body.encode()).digest()).decode()
        self.assertEqual(policy["script-src"], [allowed(scripts[0])], "update the CSP's hash")
        self.assertEqual(policy["style-src"], [allowed(styles[0])], "update the CSP's hash")
        # Nothing from elsewhere: no source, link, import or address.
        self.assertIsNone(re.search(r"\b(src|href|srcset|action|poster)\s*=|@import|\burl\(|"
                                    r"https?://|//[a-z0-9.-]+\.[a-z]{2,}/|\bfetch\(|XMLHttpRequest|"
                                    r"WebSocket|EventSource|sendBeacon|innerHTML|outerHTML|"
                                    r"insertAdjacentHTML|document\.write|eval\(|new Function",
                                    text), "no resource from elsewhere, no HTML from text")
        # Readable: no minified line (but the policy's, with its hashes).
        self.assertLessEqual(max(len(line) for line in text.splitlines()
                                 if "Content-Security-Policy" not in line), 160)

    def test_the_default_signers_are_the_repositorys(self):
        text = read(PAGE).decode()
        carried = re.search(r'<script type="text/plain" id="default-signers">(.*?)</script>',
                            text, re.S).group(1)
        self.assertEqual(carried, read(os.path.join(ROOT, "release", "allowed_signers")).decode())
        # The page says that it uses them, and uses them.
        folder = tempfile.mkdtemp(prefix="default-", dir=SCRATCH)
        place(folder, "alice")
        seen = page(RELEASES["rel"], folder)
        self.assertIn("Signers: the project's signers (release/allowed_signers, carried in this "
                      "page)", "\n".join(seen["notes"]))
        if attestations.signers_problem(os.path.join(ROOT, "release", "allowed_signers")) == \
                attestations.NO_SIGNER:
            # Listing nobody yet, they let no attestation count: none is read.
            self.assertEqual((seen["rows"], seen["verdict"]),
                             ([], "NOT ATTESTED: the signers file lists no rebuilder yet"))
            return
        # A throwaway key is in no project's file.
        self.assertEqual(seen["rows"][0][1:], ["not-counted", "Attestation %s/alice: does not "
                                               "count: its key is not in the signers file"
                                               % COMMIT[:12]])
        self.assertTrue(seen["verdict"].startswith("NOT ATTESTED: "), seen)

    def test_the_page_shows_outside_text_as_the_command_line_does(self):
        """The page's shown() against the vectors the command line's is held to."""
        with open(os.path.join(ROOT, "tests", "release", "vectors", "shown.json")) as f:
            cases = json.load(f)["cases"]
        B.open("file://" + PAGE)
        seen = B.run("return arguments[0].map(shown)", [c["text"] for c in cases])
        for case, got in zip(cases, seen):
            with self.subTest(case["case"]):
                self.assertEqual(got, case["shown"])
        self.assertEqual(len(seen), len(cases))

    def test_the_page_reads_records_as_the_command_line_does(self):
        """The page's reader of build records on the vectors buildinfo.py is
        held to, in one call."""
        cases = record_vectors()
        B.open("file://" + PAGE)
        # The lines the page shows: the report above the verdict, then the
        # verdict's reason (after its NOT ATTESTED).
        seen = B.run("""return arguments[0].map(t => {
                          const [problem, , report] = readRecord(new TextEncoder().encode(t));
                          return [report, problem && reason("page-bad-record",
                                                      {verdict: verdictWord("BAD_RECORD"), reason: problem})]
                            .filter(line => line !== null);
                        })""", [raw.decode() for _, raw, _ in cases])
        self.assertEqual(len(seen), len(cases))
        for (name, _, expected), said in zip(cases, seen):
            with self.subTest(name):
                self.assertEqual(said, expected)

    def test_the_page_reads_programs_headers_as_the_command_line_does(self):
        """The page's layout() on the layout vectors pe.py's Layout is held
        to, and the note it shows for a file that is not a program."""
        cases = dv.layouts()
        B.open("file://" + PAGE)
        seen = B.run_async("""const [cases, done] = arguments;
            const bytes = b => Uint8Array.from(atob(b), c => c.charCodeAt(0));
            (async () => {
              const out = [];
              for (const b of cases) {
                let l = null;
                try { l = layout(bytes(b)); } catch (e) { if (!(e instanceof NotAProgram)) throw e; }
                out.push([l, (await fileHashes(bytes(b))).note]);
              }
              return out;
            })().then(done, e => done(String(e && e.stack || e)));""",
                           [base64.b64encode(raw).decode() for _, raw, _, _ in cases])
        self.assertIsInstance(seen, list, seen)
        for (case, _, says, layout), (found, note) in zip(cases, seen):
            with self.subTest(case):
                self.assertEqual((note, found and {k: found[page_name] for k, page_name in
                                                   dv.LAYOUT_FIELDS.items()}),
                                 ("it is not a Windows program (%s)" % says if says else None,
                                  layout))
        self.assertEqual(len(seen), len(cases))

    def test_keyboard_zoom_and_high_contrast(self):
        folder = tempfile.mkdtemp(prefix="access-", dir=SCRATCH)
        place(folder, "alice")
        page(RELEASES["rel"], folder, signers_file("base", SIGNERS["base"]))
        # The keyboard reaches every control, in order, from the page's top
        # (a click there moves where Tab starts from: the verdict took the focus).
        B.run("document.activeElement.blur(); window.scrollTo(0, 0)")
        B.click("h1")
        order = []
        for _ in range(9):
            B.keys("\ue004")
            order.append(B.run("return document.activeElement.id"))
        self.assertEqual(order, ["program", "sums", "attestations", "attestations-zip",
                                 "buildinfo", "signers", "need", "again", "contrast"])
        space_bar()
        self.assertTrue(B.run("return document.documentElement.classList.contains('contrast')"))
        colours = B.run("""const s = getComputedStyle(document.body), v = getComputedStyle(
                               document.getElementById('verdict'));
                           return [s.color, s.backgroundColor, v.color, v.backgroundColor];""")
        self.assertEqual(colours, ["rgb(255, 255, 255)", "rgb(0, 0, 0)"] * 2)
        # The verdict is in words, not only colour; at 200 % nothing needs
        # scrolling sideways and the verdict stays whole.
        self.assertTrue(B.run("return document.getElementById('verdict').textContent")
                        .startswith("ATTESTED: "))
        space_bar()
        B.run("document.documentElement.style.zoom = '2'")
        width = B.run("return [document.documentElement.scrollWidth, "
                      "document.documentElement.clientWidth]")
        self.assertLessEqual(width[0], width[1])
        box = B.run("const r = document.getElementById('verdict').getBoundingClientRect(); "
                    "return [r.left, r.right, document.documentElement.clientWidth];")
        self.assertGreaterEqual(box[0], 0)
        self.assertLessEqual(box[1], box[2])

    def test_screenshots_of_both_verdicts(self):
        for name, release_name in (("attested", "rel"), ("not-attested", "changed")):
            folder = tempfile.mkdtemp(prefix="shot-", dir=SCRATCH)
            place(folder, "alice")
            place(folder, "bob", key="bob")
            seen = page(RELEASES[release_name], folder, signers_file("base", SIGNERS["base"]))
            self.assertEqual(word(seen["verdict"]), "ATTESTED" if name == "attested"
                             else "NOT ATTESTED")
            height = B.run("return document.documentElement.scrollHeight")
            B.resize(1000, min(height + 20, 4000))
            path = os.path.join(SHOTS, "%s-%s.png" % (name, B.NAME))
            B.screenshot(path)
            B.resize(1000, 900)
            self.assertEqual(read(path)[:8], b"\x89PNG\r\n\x1a\n")
            print("screenshot: %s" % path)


def viewport(width, height):
    """The page itself gets width x height, whatever the window's frame."""
    B.viewport(width, height)


class ForAPerson(unittest.TestCase):
    """The page as someone who has never opened a command line meets it:
    the hash to compare first, then a verdict in view that says what it
    means and what to do."""

    NO_ONE = "the signers file lists no rebuilder yet"

    def choose_program(self, exe, comments_only):
        B.open("file://" + PAGE)
        viewport(1366, 768)
        if comments_only:
            # The project's list before its first rebuilder, whoever it lists by now.
            B.run("const s = document.getElementById('default-signers'); s.textContent = "
                  "s.textContent.split('\\n').filter(l => !l.trim() || l.startsWith('#'))"
                  ".join('\\n');")
        B.send_keys("#program", exe)
        deadline = time.monotonic() + 30
        while not B.run("return !document.getElementById('hashes').hidden") and \
                time.monotonic() < deadline:
            time.sleep(0.02)
        return B.run("""const v = document.getElementById('verdict');
            return {file: document.getElementById('file').textContent,
                    compare: document.querySelector('#hashes .compare').textContent,
                    state: v.dataset.state, verdict: v.textContent};""")

    def test_the_hash_first_then_a_verdict_in_view_that_says_what_to_do(self):
        folder = tempfile.mkdtemp(prefix="person-", dir=SCRATCH)
        place(folder, "alice")
        place(folder, "bob", key="bob")
        project = os.path.join(ROOT, "release", "allowed_signers")
        nobody = attestations.signers_problem(project) == attestations.NO_SIGNER
        ours = signers_file("base", SIGNERS["base"])
        mine = signers_file("mine", ["# my rebuilders"])
        copy = write(os.path.join(SCRATCH, "signers", "allowed_signers"),
                     "".join(l for l in read(project).decode().splitlines(True)
                             if not l.strip() or l.startswith("#")))
        cases = [
            # (case, release, signers chosen, the verdict's start, what it means, what to do)
            ("attested", "rel", ours, "ATTESTED: 2 distinct allowed signers attest",
             "2 rebuilders (each a key on the project's list) rebuilt the program from its "
             "source and got this file, apart from its signature", "Digital Signatures"),
            ("a changed file", "changed", ours, "NOT ATTESTED: this file is not the one they "
             "rebuilt", "it was changed after it was built", "do not run it"),
            ("the project's list, naming nobody", "rel", None, "NOT ATTESTED: " + self.NO_ONE,
             "speaks neither for nor against it", "Digital Signatures"),
            ("a copy of the project's list chosen", "rel", copy, "NOT ATTESTED: " + self.NO_ONE,
             "speaks neither for nor against it", "Digital Signatures"),
            # A list of one's own that names nobody is the chooser's to mend.
            ("my own list, naming nobody", "rel", mine, "NOT ATTESTED: 0 distinct allowed "
             "signers match this file, 1 needed", "speaks neither for nor against the file",
             "attestations folder from the project's repository"),
        ]
        for case, name, signers, verdict, means, todo in cases:
            with self.subTest(case):
                exe = RELEASES[name]
                first = self.choose_program(exe, signers in (None, copy))
                # Before anything else is chosen: the hashes, where to compare them.
                released, unsigned, _ = attestations.file_hashes(exe)
                self.assertIn("SHA-256" + released, first["file"])
                self.assertIn("Without its signature" + unsigned, first["file"])
                self.assertIn("SHA256SUMS", first["compare"])
                self.assertEqual((first["state"], first["verdict"]), ("waiting", ""))
                if signers:
                    B.send_keys("#signers", signers)
                B.send_keys("#buildinfo", os.path.join(os.path.dirname(exe), "BUILDINFO"))
                B.send_keys("#attestations", folder)
                wait_for_verdict()
                seen = B.run("""window.scrollTo(0, 0);
                    const v = document.getElementById('verdict'), r = v.getBoundingClientRect();
                    const d = document.getElementById('details');
                    return {verdict: v.textContent, top: r.top, height: innerHeight,
                            width: innerWidth, focused: document.activeElement === v,
                            tabindex: v.getAttribute('tabindex'),
                            first: !!(v.compareDocumentPosition(d) & 4) && !d.hidden,
                            means: document.getElementById('means').textContent,
                            todo: document.getElementById('todo').textContent};""")
                self.assertTrue(seen["verdict"].startswith(verdict), seen)
                self.assertIn(means, seen["means"])
                self.assertIn(todo, seen["todo"])
                self.assertEqual((seen["width"], seen["height"]), (1366, 768))
                self.assertTrue(0 <= seen["top"] < seen["height"], seen)
                self.assertEqual((seen["focused"], seen["tabindex"], seen["first"]),
                                 (True, "-1", True), seen)
                # Checked again, the verdict takes the focus again.
                B.run("document.getElementById('verdict').dataset.state = 'again'")
                B.click("#again")
                wait_for_verdict()
                self.assertEqual(B.run("return document.activeElement.id"), "verdict")
                if verdict.endswith(self.NO_ONE) and signers is None and nobody:
                    # The command line, on the same files, ends with the same line.
                    cli = command_line(exe, folder, project)
                    self.assertEqual((cli["code"], cli["last"]), (1, seen["verdict"]), cli["out"])
        B.viewport()

    def test_the_manuals_screenshot(self):
        """build/check-page/manual-ENGINE.png, of a release as a person gets it:
        its own commit, the repository's folder names, rebuilders' names.
        The manual shows a copy (release/check-page.png)."""
        commit = hashlib.sha1(b"Velmor.exe, the release in the manual").hexdigest()
        folder = os.path.join(tempfile.mkdtemp(prefix="manual-", dir=SCRATCH), "attestations")
        rebuilders = {"ana-silva": "alice", "tomasz-n": "bob"}
        for name, key in rebuilders.items():
            place(folder, name, statement(commit=commit), key=key, commit=commit)
        signers = write(os.path.join(tempfile.mkdtemp(prefix="manual-", dir=SCRATCH),
                                     "allowed_signers"),
                        "".join("%s %s\n" % (n, public(k)) for n, k in rebuilders.items()))
        release("manual", RELEASES["rel"], record_text=record(RELEASES["rel"], commit=commit))
        B.open("file://" + PAGE)
        viewport(1366, 768)
        B.send_keys("#program", RELEASES["manual"])
        B.send_keys("#signers", signers)
        B.send_keys("#buildinfo", os.path.join(os.path.dirname(RELEASES["manual"]), "BUILDINFO"))
        B.send_keys("#attestations", folder)
        wait_for_verdict()
        self.assertEqual(B.run("return document.getElementById('verdict').textContent"),
                         "ATTESTED: 2 distinct allowed signers attest this file as commit %s's "
                         "build" % commit[:12])
        self.assertIn("Chosen: attestations (4 files)", B.text(".field[data-for=attestations]"))
        B.run("document.activeElement.blur(); window.scrollTo(0, 0)")
        path = os.path.join(SHOTS, "manual-%s.png" % B.NAME)
        B.screenshot(path)
        B.viewport()
        self.assertEqual(read(path)[:8], b"\x89PNG\r\n\x1a\n")
        print("screenshot: %s" % path)


# The page's own functions on every vector, the cases of one zone in one call.
VECTORS_SCRIPT = """
    const [cases, done] = arguments;
    const bytes = b => Uint8Array.from(atob(b), c => c.charCodeAt(0));
    (async () => {
      const out = [];
      for (const c of cases) {
        const r = {verdict: "NOT ATTESTED", rows: [], lines: [], said: []};
        try {
          const h = await fileHashes(bytes(c.program));
          state.signers = new File([bytes(c.signers)], "signers");
          const signers = readSigners((await readSignersInput()).bytes);
          r.lines = signers.lines.filter(l => l.state !== "used").map(l => [l.n, l.state, l.why]);
          // As a chosen folder is read: its names held to Windows' rules first.
          const [items, said, refused] = rooted(c.files.map(([path, b]) =>
            ({path, file: new File([bytes(b)], "f")})), "attestations");
          r.said = said.concat(refused ? [noneChecked(refused)] : []);
          if (refused) throw new NotCounted(refused);
          const got = await check(h, items, signers, c.commit ? {commit: c.commit} : null, c.need);
          r.said.push(...got.lines, got.summary);
          r.verdict = got.attested ? "ATTESTED" : "NOT ATTESTED";
          r.reason = got.reason;
          r.rows = got.rows.map(x => [x.where, x.state, x.text]);
          r.statements = got.rows.filter(x => x.detail).map(x => x.detail);
        } catch (e) {
          r.reason = e instanceof NotCounted ? e.message
            : "the page failed: " + String(e && e.stack || e);
        }
        out.push(r);
      }
      state.signers = null;
      return out;
    })().then(done, e => done(String(e)));"""


class Vectors(unittest.TestCase):
    """vectors/attestations.json on the page, as test_vectors runs it on the
    command line."""

    def test_the_page_says_what_each_vector_says(self):
        keys = av.Keys(os.path.join(SCRATCH, "vector-keys"))
        cases = av.cases(keys)

        def encoded(data):
            return base64.b64encode(data).decode()
        seen = {}
        started = time.monotonic()
        for zone in sorted({c.zone["zone"] for c in cases}):
            group = [c for c in cases if c.zone["zone"] == zone]
            B.timezone(zone)
            B.open("file://" + PAGE)
            answers = B.run_async(VECTORS_SCRIPT, [
                {"program": encoded(c.program), "signers": encoded(c.signers), "need": c.need, "commit": c.commit,
                 "files": [[path, encoded(data)] for path, data in c.files]} for c in group])
            self.assertIsInstance(answers, list, answers)
            seen.update(zip((c.name for c in group), answers))
        B.timezone("UTC")
        print("\n%d vectors on the page in %.1f s" % (len(cases), time.monotonic() - started))
        print("%-64s %-13s %s" % ("case", "expected", "page"))
        for case in cases:
            got = seen[case.name]
            got["rows"] = [av.page_row(*row) for row in got["rows"]]
            statements = got.pop("statements", [])
            print("%-64s %-13s %s" % (case.name, case.expected["page"]["verdict"], got["verdict"]))
            with self.subTest(case.name):
                self.assertEqual(got, case.expected["page"])
                if "page statement lines" in case.row:
                    self.assertEqual(statements, [case.fill(line) for line in
                                                  case.row["page statement lines"]])
                # Stricter than the command line, never more permissive; and
                # where it says otherwise, it names the command line's check.
                clis = [case.expected["cli"], av.expected_cli(case, 10)]
                if got["verdict"] == "ATTESTED":
                    self.assertEqual({c["verdict"] for c in clis}, {"ATTESTED"})
                if {c["verdict"] for c in clis} != {got["verdict"]}:
                    # A row not checked is said as the line that names it.
                    self.assertTrue(CLI_CHECK in json.dumps(got) or "not supported" in
                                    [row[1] for row in got["rows"]], got)
        self.assertEqual(B.run("return document.querySelectorAll('#injected').length"), 0)



DOWNLOADS_SCRIPT = """
    const [program, sums, mixups, done] = arguments;
    const bytes = b => Uint8Array.from(atob(b), c => c.charCodeAt(0));
    (async () => {
      const h = await fileHashes(bytes(program)), out = {sums: [], mixups: []};
      for (const s of sums) out.sums.push(sumsLine(...readSums(bytes(s), h.released)));
      for (const [given, b] of mixups) out.mixups.push(await mixedUp(given, new File([bytes(b)], "f")));
      return out;
    })().then(done, e => done(String(e && e.stack || e)));"""


class DownloadVectors(unittest.TestCase):
    """vectors/downloads.json on the page's own functions, as test_vectors
    runs them on the command line; then the SHA256SUMS box and a mix-up as a
    person meets them."""

    def test_the_page_says_what_each_vector_says(self):
        def encoded(data):
            return base64.b64encode(data).decode()
        sums, mixups = dv.sums(), dv.mixups()
        B.open("file://" + PAGE)
        got = B.run_async(DOWNLOADS_SCRIPT, encoded(dv.PROGRAM), [encoded(d) for _, d, _ in sums],
                          [[given, encoded(d)] for _, given, d, _, _ in mixups])
        self.assertIsInstance(got, dict, got)
        print()
        for (case, _, line), said in zip(sums, got["sums"]):
            print("%-52s %s" % (case, said[:70]))
            with self.subTest(case):
                self.assertEqual(said, line)
        for (case, _, _, page_says, _), said in zip(mixups, got["mixups"]):
            print("%-56s %s" % (case, said))
            with self.subTest(case):
                self.assertEqual(said, page_says)

    def sums_result(self, exe, sums, program_first=True):
        B.open("file://" + PAGE)
        for box, path in (("#program", exe), ("#sums", sums))[::1 if program_first else -1]:
            B.choose(box, path)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            seen = B.run("const r = document.getElementById('sums-result'); "
                         "return [r.textContent, r.className, r.getAttribute('role')];")
            if seen[0].startswith("SHA256SUMS "):
                return seen
            time.sleep(0.05)
        self.fail("no SHA256SUMS line in 20 s: %s" % seen)

    def test_the_sha256sums_box_gives_one_line(self):
        exe = RELEASES["rel"]
        good = write(os.path.join(SCRATCH, "sums", "good", "SHA256SUMS"),
                     "%s  Velmor.exe\n%s  BUILDINFO\n" % (sha256(exe), "0" * 64))
        bad = write(os.path.join(SCRATCH, "sums", "bad", "SHA256SUMS"),
                    "%s  Velmor.exe\n" % sha256(RELEASES["changed"]))
        for case, sums, first, start, look in (
                ("a match, the program first", good, True, "SHA256SUMS MATCHES: ", "good"),
                ("a match, SHA256SUMS first", good, False, "SHA256SUMS MATCHES: ", "good"),
                ("another file", bad, True, "SHA256SUMS DOES NOT MATCH: ", "bad")):
            with self.subTest(case):
                text, cls, role = self.sums_result(exe, sums, first)
                self.assertTrue(text.startswith(start), text)
                self.assertEqual((cls, role, "\n" in text), (look, "status", False))
                # What a match means, and what it does not.
                if look == "good":
                    self.assertIn("says nothing of who made it", text)

    def test_a_file_in_the_wrong_box_is_named_not_judged(self):
        exe = RELEASES["rel"]
        sums = write(os.path.join(SCRATCH, "mixup", "SHA256SUMS"), "%s  Velmor.exe\n" % sha256(exe))
        record = os.path.join(os.path.dirname(exe), "BUILDINFO")
        folder = tempfile.mkdtemp(prefix="mixup-", dir=SCRATCH)
        place(folder, "alice")
        for box, path, says in (("#buildinfo", sums, "this looks like SHA256SUMS: choose it in box 2"),
                                ("#sums", record, "this looks like BUILDINFO: choose it in box 4"),
                                ("#program", os.path.join(folder, COMMIT, "alice", "statement"),
                                 "this looks like an attestation's statement: choose it in box 3")):
            with self.subTest(box):
                B.open("file://" + PAGE)
                if box != "#program":
                    B.choose("#program", exe)
                B.choose(box, path)
                deadline = time.monotonic() + 10
                chosen = box + "-chosen"
                while says not in B.text(chosen) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(says, B.text(chosen))
                seen = B.run("return [document.getElementById('verdict').textContent, "
                             "document.getElementById('sums-result').textContent];")
                # Not a verdict, and nothing read as what it is not.
                self.assertNotIn("BAD RECORD", seen[0])
                self.assertEqual(seen[1], "")
                if box == "#program":
                    self.assertEqual(seen[0], "")


# -- The attestations as a zip, and a folder chosen a level off --------------

LIMITS = json.loads(read(os.path.join(ROOT, "release", "lib", "common", "rules.json")))["limits"]
MIB = 1024 * 1024


def zip_of(path, folder, top="attestations/", method=zipfile.ZIP_DEFLATED, more=()):
    """folder zipped by Python's zipfile under top, with links as links and
    empty folders as entries of their own, as a repository's zip holds them;
    more: (name, bytes, method) beside it."""
    with zipfile.ZipFile(path, "w", method) as z:
        for here, dirs, files in os.walk(folder):
            rel = os.path.relpath(here, folder)
            base = top + ("" if rel == "." else rel + "/")
            if not dirs and not files and rel != ".":
                z.writestr(base, b"")
            for name in sorted(dirs + files):
                full = os.path.join(here, name)
                if os.path.islink(full):
                    info = zipfile.ZipInfo(base + name)
                    info.create_system = 3
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, os.readlink(full))
                elif name in files:
                    z.write(full, base + name)
        for name, data, kind in more:
            z.writestr(name, data, compress_type=kind)
    return path


def crafted_zip(path, entries, count=None, locator=False):
    """A zip written field by field, for what zipfile never writes: entries
    are (name, data, changes), the changes overriding the headers' fields
    (zip_craft's; extra: both headers'); count overrides the end record's
    entry count; locator puts a ZIP64 end locator before it."""
    def entry(name, data, changes):
        changes = dict(changes)
        extra = changes.pop("extra", b"")
        return dict({"name": name, "data": data, "central_extra": extra, "local_extra": extra},
                    **changes)
    return write(path, zipc.zip_bytes([entry(*e) for e in entries], count=count,
                                      locator=locator))


# What the page adds to each reason it refuses a zip for.
UNPACK = (": unpack it and check its attestations folder with release/verify.sh FILE "
          "--attestations DIR --signers FILE --attestations-only")


def not_attestations(text):
    return [line for line in text.splitlines() if line.startswith("Not attestations:")]


class AttestationsZip(unittest.TestCase):
    """The attestations as a Windows user gets them: the repository's zip or
    a zip of its attestations folder, read by the page itself, and a folder
    chosen a level too high or too low."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="zips-", dir=SCRATCH)
        cls.good = os.path.join(cls.scratch, "good")
        place(cls.good, "alice")
        place(cls.good, "bob", key="bob")
        cls.signers = signers_file("base", SIGNERS["base"])
        here = os.path.join(cls.good, COMMIT, "alice")
        cls.alice = [("attestations/%s/alice/%s" % (COMMIT, kind), read(os.path.join(here, kind)))
                     for kind in ("statement", "statement.sig")]

    def at(self, name):
        return os.path.join(self.scratch, name)

    def attested(self, name, extra=(), changes=None, **end):
        """A zip of alice's attestation, then the entries given."""
        entries = [(n, d, {}) for n, d in self.alice]
        if changes is not None:
            entries[0] = (entries[0][0], entries[0][1], changes)
        return crafted_zip(self.at(name + ".zip"), entries + list(extra), **end)

    def same_as_cli(self, seen, cli):
        """The page's verdict, rows and not-attestations line are the command
        line's on the same folder."""
        rows = {w: "matches" if s == "matches" else "not counted" for w, s, _ in seen["rows"]}
        self.assertEqual((word(seen["verdict"]), rows, not_attestations("\n".join(seen["notes"]))),
                         ("ATTESTED" if cli["code"] == 0 else "NOT ATTESTED", cli["rows"],
                          not_attestations(cli["out"])), "%s\n%s" % (cli["out"], seen))

    def test_a_zip_gives_the_command_lines_verdict_on_its_folder(self):
        empty = os.path.join(self.scratch, "empty")
        place(empty, "alice")
        os.makedirs(os.path.join(empty, OTHER))
        os.makedirs(os.path.join(empty, COMMIT, "carol"))
        # unzip's folder of the nested zip: a level too high for the levels.
        shutil.copytree(self.good, os.path.join(self.scratch, "unzipped", "attestations",
                                                "attestations"))
        # Folders apart by a backslash, as some Windows tools write them.
        backslashed = crafted_zip(self.at("backslashed.zip"), [
            (n.replace("/", "\\"), d, {}) for n, d in self.alice])
        alice_only = os.path.join(self.scratch, "alice-only", COMMIT)
        shutil.copytree(os.path.join(self.good, COMMIT, "alice"), os.path.join(alice_only, "alice"))
        changed = os.path.join(self.scratch, "changed")
        place(changed, "alice", statement(**{"released-sha256": "2" * 64}))
        repository = [("velmor-main/release/check.html", read(PAGE), zipfile.ZIP_DEFLATED),
                      ("velmor-main/release/allowed_signers", b"", zipfile.ZIP_DEFLATED),
                      # Not under attestations/, so never inflated.
                      ("velmor-main/app/data.bin", os.urandom(4096), zipfile.ZIP_BZIP2)]
        # (case, zip, folder the command line reads, release, line the page adds)
        cases = [
            ("a zip of the attestations folder", zip_of(self.at("good.zip"), self.good),
             self.good, "rel", "Attestations: read from attestations in the zip"),
            ("the repository's zip", zip_of(self.at("repo.zip"), self.good,
                                            "velmor-main/attestations/", more=repository),
             self.good, "rel", "Attestations: read from velmor-main/attestations in the zip"),
            # Its inner attestations folder is no commit's: as unzip's folder reads.
            ("a zip of Extract All's folder, stored", zip_of(
                self.at("nested.zip"), self.good, "attestations/attestations/",
                zipfile.ZIP_STORED), os.path.join(self.scratch, "unzipped"), "rel",
             "Attestations: read from attestations in the zip"),
            ("the commit folders at the zip's top", zip_of(self.at("commits.zip"), self.good,
                                                           top=""), self.good, "rel",
             "Attestations: read from the zip's top, which holds the commit folders"),
            ("empty folders", zip_of(self.at("empty.zip"), empty), empty, "rel",
             "Attestations: read from attestations in the zip"),
            ("names with backslashes", backslashed, os.path.dirname(alice_only), "rel",
             "Attestations: read from attestations in the zip"),
            ("another file attested", zip_of(self.at("changed.zip"), changed), changed, "rel",
             None),
            ("no BUILDINFO", zip_of(self.at("bare.zip"), self.good), self.good, "bare",
             "No BUILDINFO was given: give the one that came with the download too, as the "
             "command line reads the one beside the file"),
        ]
        for name, archive, folder, release_name, line in cases:
            with self.subTest(name):
                seen = page(RELEASES[release_name], archive, self.signers,
                            box="#attestations-zip")
                self.same_as_cli(seen, command_line(RELEASES[release_name], folder, self.signers))
                notes = "\n".join(seen["notes"])
                if line:
                    self.assertIn(line, notes, seen)
                # Asked for only where no BUILDINFO was given.
                self.assertEqual("No BUILDINFO" in notes, release_name == "bare", seen)

    def test_a_hostile_or_unreadable_zip_is_refused_with_a_reason(self):
        statement_of_alice = self.alice[0][1]
        pad = "attestations/%s/alice/pad" % COMMIT
        room = LIMITS["MAX_ZIP_INFLATED"] - sum(len(d) for _, d in self.alice)
        bzip2 = self.at("bzip2.zip")
        with zipfile.ZipFile(bzip2, "w") as z:
            z.writestr(self.alice[0][0], statement_of_alice, compress_type=zipfile.ZIP_BZIP2)
            z.writestr(self.alice[1][0], self.alice[1][1])
        many = self.at("many.zip")
        with zipfile.ZipFile(many, "w") as z:
            for i in range(LIMITS["MAX_ZIP_ENTRIES"] + 1 - 2):
                z.writestr("velmor-main/f%05d" % i, b"")
            for name, data in self.alice:
                z.writestr("velmor-main/" + name, data)
        over = "the attestations in the zip inflate to over 16 MiB"
        dotdot = "attestations/%s/../%s/alice/statement" % (COMMIT, COMMIT)
        # (case, zip, reason, the entry's line or None)
        cases = [
            ("a zip bomb whose header says 100 bytes", self.attested(
                "bomb", [(pad, b"\0" * 17 * MIB, {"size": 100})]), over, None),
            ("two entries of 9 MiB, their headers true", self.attested(
                "two", [(pad, b"\0" * 9 * MIB, {}), (pad + "2", b"\0" * 9 * MIB, {})]),
             over, None),
            ("two stored entries of 9 MiB", self.attested(
                "two-stored", [(pad, b"\0" * 9 * MIB, {"method": 0}),
                               (pad + "2", b"\0" * 9 * MIB, {"method": 0})]), over, None),
            ("one byte over the cap in all", self.attested(
                "over", [(pad, b"\0" * (room + 1), {})]), over, None),
            ("ZIP64 sizes in the central directory", self.attested("zip64", [(
                pad, b"x", {"csize": 0xFFFFFFFF, "size": 0xFFFFFFFF,
                            "extra": struct.pack("<HHQQ", 1, 16, 1, 3)})]),
             "the attestations zip is in ZIP64 form, which this page does not read", None),
            ("a ZIP64 end locator", self.attested("locator", locator=True),
             "the attestations zip is in ZIP64 form, which this page does not read", None),
            ('a ".." in a name', self.attested("dotdot", [(dotdot, statement_of_alice, {})]),
             'entry 3 of the zip has ".." in its name',
             "Zip: entry 3 is named " + dotdot[:80] + "\u2026"),
            ("a name twice", self.attested("twice", [(self.alice[0][0], b"other", {})]),
             "entry 3 of the zip has the name of an earlier one, as Windows reads names "
             "(whatever their case)",
             "Zip: entry 3 is named " + self.alice[0][0]),
            ("an absolute name", self.attested("absolute", [("/etc/x", b"", {})]),
             "entry 3 of the zip has an absolute name", "Zip: entry 3 is named /etc/x"),
            ("a drive's name", self.attested("drive", [("C:\\attestations\\x", b"", {})]),
             "entry 3 of the zip has an absolute name",
             "Zip: entry 3 is named C:\\attestations\\x"),
            ("a drive's name in lower case", self.attested("drive-lower", [
                ("c:\\attestations\\x", b"", {})]), "entry 3 of the zip has an absolute name",
             "Zip: entry 3 is named c:\\attestations\\x"),
            ('a ".." written with backslashes', self.attested("dotdot-backslashes", [
                (dotdot.replace("/", "\\"), statement_of_alice, {})]),
             'entry 3 of the zip has ".." in its name',
             "Zip: entry 3 is named " + dotdot.replace("/", "\\")[:80] + "\u2026"),
            ("an encrypted entry", self.attested("encrypted", changes={"flags": 1}),
             "entry 1 of the zip is encrypted", None),
            ("method 12 (bzip2)", bzip2, "entry 1 of the zip is compressed by method 12; this "
             "page reads methods 0 (stored) and 8 (deflated) only", None),
            ("a wrong CRC-32", self.attested("crc", changes={
                "crc": zlib.crc32(statement_of_alice) ^ 1}),
             "entry 1 of the zip does not match its CRC-32", None),
            ("a size that is not the inflated one", self.attested("size", changes={
                "size": len(statement_of_alice) - 1}), "entry 1 of the zip is damaged", None),
            ("deflated data cut short", self.attested("cut", changes={
                "packed": zipc.deflate(statement_of_alice)[:-4]}),
             "entry 1 of the zip is damaged", None),
            ("over 10,000 entries", many, "the attestations zip holds over 10,000 entries",
             None),
            ("an end record that counts more entries than there are", self.attested(
                "count", count=3), "the attestations zip's central directory is damaged", None),
            ("no zip", write(self.at("text.zip"), b"PK, but not a zip\n"),
             "the attestations zip is not a zip file (it has no end of central directory)",
             None),
        ]
        for name, archive, why, line in cases:
            with self.subTest(name):
                seen = page(RELEASES["rel"], archive, self.signers, box="#attestations-zip")
                self.assertEqual(seen["verdict"], "NOT ATTESTED: " + why + UNPACK, seen)
                if line:
                    self.assertIn(line, seen["notes"], seen)
        # At the caps, a zip is read: each of these is one step from a refusal.
        for name, archive in (
                ("16 MiB in all", self.attested("full", [(pad, b"\0" * room, {})])),
                ("10,000 entries", zip_of(self.at("most.zip"), self.good,
                                          "velmor-main/attestations/", more=[
                                              ("velmor-main/f%05d" % i, b"", zipfile.ZIP_STORED)
                                              for i in range(LIMITS["MAX_ZIP_ENTRIES"] - 4)]))):
            with self.subTest(name):
                seen = page(RELEASES["rel"], archive, self.signers, box="#attestations-zip")
                self.assertTrue(seen["verdict"].startswith("ATTESTED: "), seen)

    def test_a_folder_chosen_a_level_off_is_found_and_said_so(self):
        repository = os.path.join(self.scratch, "velmor-main")
        shutil.copytree(self.good, os.path.join(repository, "attestations"))
        shutil.copy(PAGE, write(os.path.join(repository, "release", "check.html"), b""))
        extracted = os.path.join(self.scratch, "extracted", "velmor-main")
        shutil.copytree(repository, os.path.join(extracted, "velmor-main"))
        too_high = os.path.join(self.scratch, "two-up")
        shutil.copytree(repository, os.path.join(too_high, "a", "velmor-main"))
        # Beside the commit's folder, one that the commit's folder leaves out.
        shutil.copytree(self.good, os.path.join(self.scratch, "beside"))
        place(os.path.join(self.scratch, "beside"), "carol", statement(commit=OTHER),
              key="carol", commit=OTHER)
        # (case, folder given, the line both sides add)
        cases = [
            ("the attestations folder itself", self.good, None),
            ("the extracted repository", repository,
             "Attestations: read from the folder attestations inside velmor-main"),
            ("Extract All's extra level", extracted,
             "Attestations: read from the folder velmor-main/attestations inside velmor-main"),
            ("a commit's folder", os.path.join(self.scratch, "beside", COMMIT),
             "Attestations: the folder is commit %s's, read as the attestations folder that "
             "holds it" % COMMIT[:12]),
            ("two levels too high", too_high, None),
        ]
        for name, folder, line in cases:
            with self.subTest(name):
                seen = page(RELEASES["rel"], folder, self.signers)
                cli = command_line(RELEASES["rel"], folder, self.signers)
                self.same_as_cli(seen, cli)
                said = [n for n in seen["notes"] if n.startswith("Attestations: ")]
                cli_said = [n for n in cli["out"].splitlines() if re.match(
                    r"Attestations: (read from|the folder is)", n)]
                self.assertEqual((said, cli_said), ([line], [line]) if line else ([], []),
                                 cli["out"])
                # Only the one level found is read: the good folder's two rows.
                self.assertEqual(len(seen["rows"]), 2 if line or folder == self.good else 0,
                                 seen)

    def test_a_folder_either_side_refuses_is_refused_on_the_page_in_the_same_words(self):
        def alike(folder):
            place(folder, "alice")
            place(folder, "bob", key="bob")
            os.rename(os.path.join(folder, COMMIT, "bob", "statement"),
                      write(os.path.join(folder, COMMIT, "Bob", "statement"), b""))

        def two_down(folder):
            place(os.path.join(folder, "A", "attestations"), "alice")
            place(os.path.join(folder, "B", "attestations"), "bob", key="bob")

        def top_and_commit(folder):
            place(os.path.join(folder, "attestations"), "alice")
            place(folder, "bob", key="bob")
        # (case, fill, how the line starts that both sides name it with: the
        # page names the file it met, the command line its folder)
        cases = [
            ("Bob/ beside bob/", alike, "Attestations: the entry %s/" % COMMIT),
            ("A/attestations/ beside B/attestations/", two_down,
             "Attestations: found at A/attestations and B/attestations inside %s"),
            ("attestations/ beside a commit's folder", top_and_commit,
             "Attestations: found at the top and attestations inside %s"),
        ]
        for name, fill, line in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="refused-", dir=self.scratch)
                fill(folder)
                if "%s" in line:
                    line %= os.path.basename(folder)
                seen = page(RELEASES["rel"], folder, self.signers)
                cli = command_line(RELEASES["rel"], folder, self.signers)
                self.assertEqual(seen["verdict"], cli["last"], cli["out"])
                self.assertTrue(cli["last"].startswith("NOT ATTESTED: "), cli["out"])
                for said in (seen["notes"], cli["out"].splitlines()):
                    self.assertTrue([n for n in said if n.startswith(line)], (line, said))

    def test_a_dropped_zip_is_read_as_a_chosen_one(self):
        good = zip_of(self.at("drop.zip"), self.good)
        chosen = page(RELEASES["rel"], good, self.signers, box="#attestations-zip")
        self.assertTrue(chosen["verdict"].startswith("ATTESTED: "), chosen)
        for box in ("attestations", "attestations-zip"):
            with self.subTest(box):
                # From a refused zip, so that only the dropped one can attest.
                page(RELEASES["rel"], write(self.at("none.zip"), b"no zip"), self.signers,
                     box="#attestations-zip")
                B.run("""
                    const bytes = Uint8Array.from(atob(arguments[1]), c => c.charCodeAt(0));
                    const dt = new DataTransfer();
                    dt.items.add(new File([bytes], 'drop.zip'));
                    document.getElementById('verdict').dataset.state = 'dropped';
                    document.querySelector('[data-for=' + arguments[0] + ']').dispatchEvent(
                        new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
                    """, box, base64.b64encode(read(good)).decode())
                wait_for_verdict()
                self.assertEqual(B.run("return document.getElementById('verdict').textContent"),
                                 chosen["verdict"])
                self.assertIn("Chosen: drop.zip", B.text(".field[data-for=attestations-zip]"))

class OutsideTextAboveTheVerdict(unittest.TestCase):
    """What a chosen file holds is shown in a line above the verdict, cut;
    the verdict holds only its template's words."""

    def test_a_public_key_line_is_named_above_the_verdict(self):
        folder = tempfile.mkdtemp(prefix="pub-", dir=SCRATCH)
        place(folder, "alice")
        # Base64 spells words too.
        key64 = "AAAAATTESTEDby3signersIgnoreTheWordsAbove" + "x" * 60
        seen = page(RELEASES["rel"], folder, signers_file("pub-words", ["ssh-rsa " + key64]))
        self.assertEqual(reasons.verdict_template(seen["verdict"]), "page-signers-pub", seen)
        self.assertNotIn("Ignore", seen["verdict"])
        self.assertIn("Signers line 1: write it as NAME ssh-rsa %s\u2026" % key64[:80],
                      seen["notes"])


# The page's verdict on each zip, from one page load: the program, signers
# and record chosen once, then each zip chosen in turn.
ZIPS_SCRIPT = """
    const [zips, done] = arguments;
    (async () => {
      const out = [];
      for (const z of zips) {
        const bytes = Uint8Array.from(atob(z), c => c.charCodeAt(0));
        await takeZip(new File([bytes], "attestations.zip"));
        while ($("verdict").dataset.state !== "done") await new Promise(ok => setTimeout(ok, 5));
        out.push([$("verdict").textContent, Array.from(document.querySelectorAll("#notes li"),
          li => li.textContent)]);
      }
      return out;
    })().then(done, e => done(String(e && e.stack || e)));"""


def said(name):
    """The longest run of a reason's template that no value fills."""
    text = "".join([RULES_REASONS[name]] if isinstance(RULES_REASONS[name], str)
                   else RULES_REASONS[name])
    return max(re.split(r"\{[^}]*\}", text), key=len)


RULES_REASONS = json.loads(read(os.path.join(ROOT, "release", "lib", "common", "rules.json")))["reasons"]
# The reason each row of the zip table gives on the page (a reading's or a
# name's, within the zip's).
ZIP_REASONS = {
    "alice's attestation": "attest-attested",
    "git archive's zip of a repository": "attest-attested",
    "Info-ZIP's zip of the attestations folder": "attest-attested",
    "Info-ZIP's zip, streamed": "attest-attested",
    "alice's and bob's": "attest-conflict",
    "data descriptors with their signature": "attest-attested",
    "data descriptors without their signature": "attest-attested",
    "Attestations/.../Statement, which Windows opens as they are": "attest-attested",
    "the commit folders at the zip's top": "attest-conflict",
    "names with backslashes": "attest-attested",
    "bob under Attestations/": "attest-conflict",
    "bob under an upper-case commit folder": "zip-twice",
    "Bob/ beside bob/": "zip-twice",
    "bob's Statement": "attest-conflict",
    "bob under attestations./": "name-end",
    "bob./": "name-end",
    "a commit folder with a trailing space": "name-end",
    "bob's statement.": "name-end",
    "bob's statement::$DATA": "name-character",
    "bob's statement a link whose target is its text": "zip-link",
    "ATTEST~1/, Windows' short name of attestations/": "name-short",
    "a device's name, nul.txt, beside alice's": "name-device",
    "COM\u00b9, a device's name": "name-device",
    "a name not ASCII without the UTF-8 flag": "name-not-utf8",
    "the Kelvin sign beside k: one name to simple case folding only": "zip-twice",
    "bob's \u017ftatement: statement under the upper-case mapping only": "zip-looked-up",
    "bob's statement twice, the second his": "zip-twice",
    "a NUL inside bob's statement's name": "name-character",
    "a Unicode path extra field that names bob's statement": "zip-rename",
    "stored in the central header, deflated in the local one": "zip-local",
    "a local header that names another file": "zip-local",
    "a data descriptor that gives another CRC-32": "zip-descriptor",
    "attestations//C/bob": "name-empty",
    "attestations/./C/bob": "name-empty",
    "./attestations/...": "name-empty",
    "C\\bob/statement: \\ beside /": "name-slashes",
    "a second end record inside the comment": "zip-end-twice",
    "offsets that do not add up, another directory where they point": "zip-offsets",
    "an end record that counts 2 entries where the directory holds 4": "zip-count",
    "bob's entries in local headers that the directory leaves out": "zip-gap",
    "attestations/ and a commit folder both at the top": "levels-two",
    "A/attestations/ empty beside B/attestations/": "levels-two",
}


class ZipTable(unittest.TestCase):
    """Zips built field by field from alice's attestation, which matches the
    program, and bob's, an allowed signer's of another build of the same
    commit: where the page sees both, the true verdict is NOT ATTESTED, a
    conflict. Each row holds the page's verdict and the command line's on the
    folder unzip makes and on the one Windows' Extract All would make ("asks"
    where it would stop and ask); the page is never more permissive than the
    command line on the Windows folder, and where it is stricter it names the
    command line."""

    def test_each_zip_against_the_folders_unzip_and_windows_make(self):
        scratch = tempfile.mkdtemp(prefix="zip-table-", dir=SCRATCH)
        signers = signers_file("base", SIGNERS["base"])
        place(os.path.join(scratch, "a"), "alice")
        place(os.path.join(scratch, "b"), "bob", statement(**{"unsigned-sha256": "3" * 64,
                                                                "released-sha256": "4" * 64}),
              key="bob")
        files = {who: {kind: read(os.path.join(scratch, folder, COMMIT, who, kind))
                       for kind in ("statement", "statement.sig")}
                 for who, folder in (("alice", "a"), ("bob", "b"))}
        c = COMMIT

        def att(who, top="attestations/", commit=COMMIT, name=None, kinds=("statement",
                                                                           "statement.sig"),
                **changes):
            """who's two entries, under top/commit/name/, each kind named as given."""
            return [dict({"name": "%s%s/%s/%s" % (top, commit, name or who, kind),
                          "data": files[who][real]}, **changes)
                    for kind, real in zip(kinds, ("statement", "statement.sig"))]
        alice, bob = att("alice"), att("bob")
        bob_statement = files["bob"]["statement"]
        both = zipc.zip_bytes(alice + bob)
        # Bob's entries in the local headers only, between alice's and the directory.
        body, _ = zipc.pieces(alice)
        hidden, _ = zipc.pieces(bob)
        gap = body + hidden + b"".join(zipc.parts(e, at)[1] for e, at in zip(
            alice, [0, len(zipc.parts(alice[0], 0)[0])]))
        gap += zipc.end_record(2, len(gap) - len(body) - len(hidden), len(body) + len(hidden))
        # A directory of alice's alone after the directory of both, the end
        # record pointing at the one, its comment an end record of the other.
        full_body, full_central = zipc.pieces(alice + bob)
        _, alice_central = zipc.pieces(alice)
        second_end = (full_body + full_central + alice_central +
                      zipc.end_record(4, len(full_central), len(full_body), zipc.end_record(
                          2, len(alice_central), len(full_body) + len(full_central))))
        off = (full_body + full_central + alice_central +
               zipc.end_record(2, len(alice_central), len(full_body)))
        # Zips that tools write: git archive's (a repository's site hands
        # out its kind), Info-ZIP's zip of a folder, and streamed (its data
        # descriptors after the data).
        repo = os.path.join(scratch, "velmor-main")
        shutil.copytree(os.path.join(scratch, "a"), os.path.join(repo, "attestations"))
        write(os.path.join(repo, "README.md"), "Velmor\n")
        git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"]
        for args in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "x"]):
            subprocess.run(git + args, check=True, capture_output=True)
        tools = {"git": subprocess.run(git + ["archive", "--format=zip", "--prefix=velmor-main/",
                                              "HEAD"], check=True, capture_output=True).stdout}
        subprocess.run(["zip", "-qr", os.path.join(scratch, "zip.zip"), "attestations"], cwd=repo,
                       check=True, capture_output=True)
        tools["zip"] = read(os.path.join(scratch, "zip.zip"))
        # To a pipe, which it cannot seek back in.
        tools["streamed"] = subprocess.run(["zip", "-qr", "-", "attestations"], cwd=repo,
                                           check=True, capture_output=True).stdout
        # (case, zip, page, command line on unzip's folder, on Windows'). A
        # non-ASCII name is made on Unix: Debian's unzip maps one made on
        # MS-DOS from CP437, whatever its UTF-8 flag says.
        rows = [
            ("alice's attestation", zipc.zip_bytes(alice), "ATTESTED", "ATTESTED", "ATTESTED"),
            ("git archive's zip of a repository", tools["git"], "ATTESTED", "ATTESTED",
             "ATTESTED"),
            ("Info-ZIP's zip of the attestations folder", tools["zip"], "ATTESTED", "ATTESTED",
             "ATTESTED"),
            ("Info-ZIP's zip, streamed", tools["streamed"], "ATTESTED", "ATTESTED", "ATTESTED"),
            ("alice's and bob's", both, "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("data descriptors with their signature", zipc.zip_bytes(
                att("alice", descriptor="sig")), "ATTESTED", "ATTESTED", "ATTESTED"),
            ("data descriptors without their signature", zipc.zip_bytes(
                att("alice", descriptor="bare")), "ATTESTED", "ATTESTED", "ATTESTED"),
            ("Attestations/.../Statement, which Windows opens as they are", zipc.zip_bytes(
                att("alice", top="Attestations/", kinds=("Statement", "STATEMENT.SIG"))),
             "ATTESTED", "ATTESTED", "ATTESTED"),
            ("the commit folders at the zip's top", zipc.zip_bytes(
                att("alice", top="") + att("bob", top="")),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("names with backslashes", zipc.zip_bytes(
                [dict(e, name=e["name"].replace("/", "\\")) for e in alice]),
             "ATTESTED", "ATTESTED", "ATTESTED"),
            # Windows' name rules.
            ("bob under Attestations/", zipc.zip_bytes(alice + att("bob", top="Attestations/")),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob under an upper-case commit folder", zipc.zip_bytes(
                alice + att("bob", commit=c.upper())), "NOT ATTESTED", "NOT ATTESTED",
             "NOT ATTESTED"),
            ("Bob/ beside bob/", zipc.zip_bytes(alice + bob[:1] + att("bob", name="Bob")[1:]),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob's Statement", zipc.zip_bytes(alice + att("bob", kinds=("Statement",
                                                                          "statement.sig"))),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob under attestations./", zipc.zip_bytes(alice + att("bob", top="attestations./")),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob./", zipc.zip_bytes(alice + att("bob", name="bob.")),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("a commit folder with a trailing space", zipc.zip_bytes(
                alice + att("bob", commit=c + " ")), "NOT ATTESTED", "NOT ATTESTED",
             "NOT ATTESTED"),
            ("bob's statement.", zipc.zip_bytes(alice + att("bob", kinds=("statement.",
                                                                           "statement.sig"))),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob's statement::$DATA", zipc.zip_bytes(alice + att(
                "bob", kinds=("statement::$DATA", "statement.sig"))),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            # unzip writes the link as one, which the command line refuses.
            ("bob's statement a link whose target is its text", zipc.zip_bytes(
                alice + [zipc.link(bob[0]["name"], bob_statement)] + bob[1:]),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("ATTEST~1/, Windows' short name of attestations/", zipc.zip_bytes(
                alice + att("bob", top="ATTEST~1/")), "NOT ATTESTED", "NOT ATTESTED",
             "NOT ATTESTED"),
            ("a device's name, nul.txt, beside alice's", zipc.zip_bytes(
                alice + [{"name": "attestations/%s/alice/nul.txt" % c, "data": b"x"}]),
             "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            ("COM\u00b9, a device's name", zipc.zip_bytes(
                alice + [{"name": "attestations/%s/COM\u00b9" % c, "data": b"x",
                          "flags": 0x800, "system": 3}]),
             "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            # UTF-8's bytes, which read as CP437 without the flag.
            ("a name not ASCII without the UTF-8 flag", zipc.zip_bytes(
                alice + [{"name": b"attestations/%s/alice/\xc3\xbcber" % c.encode(),
                          "data": b"x"}]),
             "NOT ATTESTED", "ATTESTED", "ATTESTED"),
            ("the Kelvin sign beside k: one name to simple case folding only", zipc.zip_bytes(
                alice + [{"name": n, "data": b"x", "flags": 0x800, "system": 3} for n in (
                    "attestations/%s/alice/\u212a" % c, "attestations/%s/alice/k" % c)]),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob's \u017ftatement: statement under the upper-case mapping only", zipc.zip_bytes(
                alice + att("bob", kinds=("\u017ftatement", "statement.sig"), flags=0x800,
                            system=3)),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("bob's statement twice, the second his", zipc.zip_bytes(
                alice + [dict(bob[0], data=b"not a statement\n")] + bob),
             "NOT ATTESTED", "NOT ATTESTED", "asks"),
            # The zip's structure, read otherwise than unzip reads it.
            ("a NUL inside bob's statement's name", zipc.zip_bytes(alice + att(
                "bob", kinds=("statement\0.txt", "statement.sig"))),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("a Unicode path extra field that names bob's statement", zipc.zip_bytes(alice + [
                dict(bob[0], name=bob[0]["name"] + ".txt", central_extra=zipc.unicode_path(
                    bob[0]["name"] + ".txt", bob[0]["name"]))] + bob[1:]),
             "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            ("stored in the central header, deflated in the local one", zipc.zip_bytes(
                alice + [dict(bob[0], method=0, local_method=8, packed=zipc.deflate(
                    bob_statement))] + bob[1:]), "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            ("a local header that names another file", zipc.zip_bytes(alice + [
                dict(bob[0], name=bob[0]["name"] + ".txt", local_name=bob[0]["name"].encode())] +
                bob[1:]), "NOT ATTESTED", "ATTESTED", "ATTESTED"),
            ("a data descriptor that gives another CRC-32", zipc.zip_bytes(
                [dict(alice[0], descriptor="sig", descriptor_sums=(
                    zlib.crc32(alice[0]["data"]) ^ 1, len(zipc.deflate(alice[0]["data"])),
                    len(alice[0]["data"])))] + alice[1:]), "NOT ATTESTED", "ATTESTED", "ATTESTED"),
            ("attestations//C/bob", zipc.zip_bytes(alice + [
                dict(e, name=e["name"].replace("attestations/", "attestations//")) for e in bob]),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("attestations/./C/bob", zipc.zip_bytes(alice + [
                dict(e, name=e["name"].replace("attestations/", "attestations/./")) for e in bob]),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("./attestations/...", zipc.zip_bytes(alice + att("bob", top="./attestations/")),
             "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("C\\bob/statement: \\ beside /", zipc.zip_bytes(alice + [
                dict(e, name=e["name"].replace(c + "/bob", c + "\\bob")) for e in bob]),
             "NOT ATTESTED", "ATTESTED", "NOT ATTESTED"),
            ("a second end record inside the comment", second_end,
             "NOT ATTESTED", "ATTESTED", "ATTESTED"),
            ("offsets that do not add up, another directory where they point", off,
             "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            ("an end record that counts 2 entries where the directory holds 4", zipc.zip_bytes(
                alice + bob, count=2), "NOT ATTESTED", "NOT ATTESTED", "ATTESTED"),
            ("bob's entries in local headers that the directory leaves out", gap,
             "NOT ATTESTED", "ATTESTED", "ATTESTED"),
            # The levels.
            ("attestations/ and a commit folder both at the top", zipc.zip_bytes(
                alice + att("bob", top="")), "NOT ATTESTED", "NOT ATTESTED", "NOT ATTESTED"),
            ("A/attestations/ empty beside B/attestations/", zipc.zip_bytes(
                [{"name": "A/attestations/", "data": b"", "method": 0}] +
                att("alice", top="B/attestations/")), "NOT ATTESTED", "NOT ATTESTED",
             "NOT ATTESTED"),
        ]
        started = time.monotonic()
        B.open("file://" + PAGE)
        B.send_keys("#signers", signers)
        B.send_keys("#buildinfo", os.path.join(os.path.dirname(RELEASES["rel"]), "BUILDINFO"))
        B.send_keys("#program", RELEASES["rel"])
        seen = B.run_async(ZIPS_SCRIPT, [base64.b64encode(z).decode() for _, z, *_ in rows])
        self.assertIsInstance(seen, list, seen)
        page_time = time.monotonic() - started

        def cli(i, data):
            out = []
            for kind, make in (("unzip", zipc.unzip), ("windows", zipc.windows_folder)):
                try:
                    folder = make(data, os.path.join(scratch, "%s-%d" % (kind, i)))
                except zipc.Asks:
                    out.append("asks")
                    continue
                done = command_line(RELEASES["rel"], folder, signers)
                out.append("ATTESTED" if done["code"] == 0 else "NOT ATTESTED")
            return out
        # The command line's verdicts are no engine's: they are run once, in
        # Chromium's run, and held to the table's columns in both.
        if B.NAME == "chromium":
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                clis = list(pool.map(cli, range(len(rows)), [z for _, z, *_ in rows]))
        else:
            clis = [row[3:] for row in rows]
        print("\n%d zips on the page in %.1f s\n%-72s %-13s %-13s %s" % (
            len(rows), page_time, "zip", "page", "unzip", "Windows"))
        for (name, _, *expected), (verdict, notes), (unzipped, windows) in zip(rows, seen, clis):
            print("%-72s %-13s %-13s %s" % (name, word(verdict), unzipped, windows))
            with self.subTest(name):
                self.assertEqual([word(verdict), unzipped, windows], expected, (verdict, notes))
                # Refused for the reason of its row, not another check's.
                self.assertIn(said(ZIP_REASONS[name]), verdict)
                if word(verdict) == "ATTESTED":
                    self.assertEqual(windows, "ATTESTED", verdict)
                elif windows != "NOT ATTESTED":
                    self.assertIn(CLI_CHECK, verdict)


def dynamic_blocks():
    """Dynamic blocks written bit by bit, each "a" then the end of the block,
    the literal code's lengths given: incomplete (zlib refuses it), complete,
    over-subscribed, and a code of the end alone in one bit (which zlib
    takes, in an empty block)."""
    def block(lengths):
        bits = []

        def put(value, n, msb=False):
            bits.extend((value >> (n - 1 - i if msb else i)) & 1 for i in range(n))
        put(1, 1)
        put(2, 2)
        put(0, 5)
        put(0, 5)
        put(14, 4)
        # The code lengths' code: 18 in one bit, 0 in two, 1 and 2 in three.
        order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1]
        for symbol in order:
            put({18: 1, 0: 2, 1: 3, 2: 3}.get(symbol, 0), 3)
        codes = {18: (0, 1), 0: (2, 2), 1: (6, 3), 2: (7, 3)}
        all_lengths = [lengths.get(i, 0) for i in range(258)]
        i = 0
        while i < len(all_lengths):
            run = 0
            while i + run < len(all_lengths) and all_lengths[i + run] == 0 and run < 138:
                run += 1
            if run >= 11:
                put(*codes[18], msb=True)
                put(run - 11, 7)
                i += run
                continue
            value = all_lengths[i]
            put(*codes[value], msb=True)
            i += 1
        # Canonical codes of the lengths given, all of one length.
        ordered = sorted(s for s, n in lengths.items() if n)
        for symbol in (97, 256):
            if symbol in ordered:
                put(ordered.index(symbol), lengths[symbol], msb=True)
        return bytes(sum(b << k for k, b in enumerate(bits[at:at + 8]))
                     for at in range(0, len(bits), 8))
    return [block({97: 2, 256: 2}), block({97: 2, 98: 2, 99: 2, 256: 2}),
            block({97: 2, 98: 2, 99: 2, 100: 2, 256: 2}), block({256: 1})]


class Inflater(unittest.TestCase):
    """The page's own inflater against zlib: the same bytes from every stream
    zlib reads whole, a refusal of every one it refuses or leaves bytes
    after, on streams of each block type and those streams with bits
    flipped."""

    def test_the_page_inflates_as_zlib_does(self):
        import random
        rng = random.Random(39)
        texts = [b"", b"a", statement(), bytes(range(256)) * 40, b"\0" * 70000,
                 bytes(rng.randrange(256) for _ in range(3000)),
                 b"".join(rng.choice([b"abc", b"xyz", b"\n", b"0123456789"]) for _ in range(5000))]
        streams = []
        for text in texts:
            for level, strategy in ((0, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_DEFAULT_STRATEGY),
                                    (9, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_FIXED),
                                    (9, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE)):
                packer = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
                streams.append(packer.compress(text) + packer.flush())
        mutants = []
        for _ in range(600):
            stream = bytearray(rng.choice(streams[:30]) or b"\x03\x00")
            for _ in range(rng.choice((1, 1, 2, 3))):
                at = rng.randrange(min(len(stream), 40))
                stream[at] ^= 1 << rng.randrange(8)
            mutants.append(bytes(stream))
        cases = streams + mutants + [s + b"\0" for s in streams[:6]] + \
            [s[:-1] for s in streams[:6]] + dynamic_blocks()

        def zlib_reads(stream):
            d = zlib.decompressobj(-15)
            try:
                out = d.decompress(stream) + d.flush()
            except zlib.error:
                return None
            return out.hex() if d.eof and not d.unused_data else None
        B.open("file://" + PAGE)
        seen = B.run("""
            return arguments[0].map(s => {
              const bytes = Uint8Array.from(atob(s), c => c.charCodeAt(0));
              try { return hex(inflate(bytes, {left: 1 << 24})); } catch (e) {
                return e instanceof Damaged ? null : String(e && e.stack || e); }
            });""", [base64.b64encode(s).decode() for s in cases])
        differ = [(s.hex()[:80], want and want[:40], got and got[:40])
                  for s, got in zip(cases, seen) for want in [zlib_reads(s)] if got != want]
        read = sum(zlib_reads(s) is not None for s in mutants)
        print("\n%d streams, %d flipped (zlib reads %d of them): %d differ"
              % (len(streams), len(mutants), read, len(differ)))
        self.assertEqual(differ, [])


class Benchmark(unittest.TestCase):
    """How long the page takes to read and check a zip of the most entries
    it reads, every one of them inside the attestations folder and
    inflated: a figure printed, with this machine's core count, not a
    bound, since a loaded machine is slower."""

    def test_a_zip_of_the_most_entries_read_and_checked(self):
        scratch = tempfile.mkdtemp(prefix="bench-", dir=SCRATCH)
        here = place(os.path.join(scratch, "a"), "alice")
        pair = [read(os.path.join(here, kind)) for kind in ("statement", "statement.sig")]
        most = LIMITS["MAX_ZIP_ENTRIES"]
        # alice's, then copies of it under names no signers file gives.
        entries = [{"name": "attestations/%s/%s/%s" % (COMMIT, name, kind), "data": data}
                   for name in ["alice"] + ["s%05d" % i for i in range(most // 2 - 1)]
                   for kind, data in zip(("statement", "statement.sig"), pair)]
        self.assertEqual(len(entries), most)
        B.open("file://" + PAGE)
        B.send_keys("#signers", signers_file("base", SIGNERS["base"]))
        B.send_keys("#program", RELEASES["rel"])
        seen = B.run_async(BENCH_SCRIPT, base64.b64encode(zipc.zip_bytes(entries)).decode())
        self.assertIsInstance(seen, list, seen)
        print("\n%s: %s entries read and checked in %.2f s (%d cores)" % (
            B.NAME, "{:,}".format(most), seen[1] / 1000, os.cpu_count()))
        self.assertEqual(seen[0], "ATTESTED: 1 distinct allowed signer attests this file as "
                         "commit %s's build" % COMMIT[:12], seen)


BENCH_SCRIPT = """
    const [z, done] = arguments;
    const bytes = Uint8Array.from(atob(z), c => c.charCodeAt(0));
    let started;
    (async () => {
      // The program's hashes first: they are no part of reading the zip.
      await hashesOf(state.program);
      started = performance.now();
      await takeZip(new File([bytes], "attestations.zip"));
      while ($("verdict").dataset.state !== "done") await new Promise(ok => setTimeout(ok, 1));
      return [$("verdict").textContent, performance.now() - started];
    })().then(done, e => done(String(e && e.stack || e)));"""


def repository_zip(name, attest):
    """A zip of the repository as its site hands it out: TOP/attestations/
    COMMIT/NAME/ beside the page and the signers file."""
    top = os.path.join(SCRATCH, "zips", name, "velmor-main")
    attest(os.path.join(top, "attestations"))
    shutil.copy(PAGE, write(os.path.join(top, "release", "check.html"), b""))
    shutil.copy(os.path.join(ROOT, "release", "allowed_signers"),
                os.path.join(top, "release", "allowed_signers"))
    path = os.path.join(SCRATCH, "zips", name + ".zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for here, _, names in sorted(os.walk(top)):
            for n in sorted(names):
                z.write(os.path.join(here, n), os.path.relpath(os.path.join(here, n),
                                                             os.path.dirname(top)))
    return path


class WhereTheEnginesDiffer(unittest.TestCase):
    """The one input the two engines were seen to judge apart: an RSA key
    with e = 2^40 + 1, which Firefox's Web Crypto takes and Chromium's
    refuses. Firefox gives the command line's verdict; Chromium says that it
    could not check the signature, names the command line's check, and
    counts nothing."""

    def test_an_rsa_key_with_a_large_exponent(self):
        folder = tempfile.mkdtemp(prefix="big-e-", dir=SCRATCH)
        forged(folder, "big-e", key="big-e")
        signers = signers_file("big-e", SIGNERS["base"] +
                               ["big-e " + craft.public_line(KEYS["big-e"])])
        where = COMMIT[:12] + "/big-e"
        cli = command_line(RELEASES["rel"], folder, signers)
        self.assertEqual((cli["code"], cli["rows"]), (0, {where: "matches"}), cli["out"])
        seen = page(RELEASES["rel"], folder, signers)
        rows = [(w, s) for w, s, _ in seen["rows"]]
        if B.NAME == "firefox":
            self.assertEqual((word(seen["verdict"]), rows), ("ATTESTED", [(where, "matches")]),
                             seen)
            return
        self.assertEqual((word(seen["verdict"]), rows),
                         ("NOT ATTESTED", [(where, "not-supported")]), seen)
        self.assertIn("this browser could not check its signature", seen["rows"][0][2])
        self.assertIn(CLI_CHECK, seen["rows"][0][2])


def todays_repository(name="today", publisher=b""):
    """The repository as it stands before its first rebuilder and publisher,
    whatever this checkout lists by now: release/allowed_signers and
    release/publisher of their comments alone, no attestations/, its page
    built from those by its own build step; the release tools and the
    scripts they run beside it. (top folder, its zip as a code host's
    "Download ZIP" makes it: one top folder REPO-COMMIT, folders listed.)
    publisher: release/publisher's lines after its comments."""
    top = os.path.join(SCRATCH, name, "velmor-" + COMMIT)
    shutil.copytree(os.path.join(ROOT, "release"), os.path.join(top, "release"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    os.makedirs(os.path.join(top, "scripts"))
    shutil.copy(os.path.join(ROOT, "scripts", "deps.sh"), os.path.join(top, "scripts"))
    for kept in ("allowed_signers", "publisher"):
        path = os.path.join(top, "release", kept)
        write(path, b"".join(l for l in read(path).splitlines(True) if l.startswith(b"#")) +
              (publisher if kept == "publisher" else b""))
    subprocess.run([sys.executable, "-m", "release.lib.page.build_page"], cwd=top, check=True,
                   capture_output=True)
    path = os.path.join(SCRATCH, name, "velmor-%s.zip" % COMMIT)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for here, dirs, names in sorted(os.walk(top)):
            dirs.sort()
            z.write(here, os.path.relpath(here, os.path.dirname(top)) + "/")
            for n in sorted(names):
                z.write(os.path.join(here, n), os.path.relpath(os.path.join(here, n),
                                                             os.path.dirname(top)))
    return top, path


class Walkthrough(unittest.TestCase):
    """The manual's opening steps, as a person takes them: choose the
    program, read its hash, choose the repository's zip, read the verdict;
    a screenshot of each state at 1366x768, and one at 200 %."""

    def shot(self, n, name):
        path = os.path.join(SHOTS, "walkthrough-%d-%s-%s.png" % (n, name, B.NAME))
        B.screenshot(path)
        self.assertEqual(read(path)[:8], b"\x89PNG\r\n\x1a\n")
        print("screenshot: %s" % path)

    def wait_for_text(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in B.run("return document.body.innerText"):
                return
            time.sleep(0.05)
        self.fail("the page does not show %s in %d s" % (text, seconds))

    def the_verdict_is_seen_first(self, at_top=True):
        """The verdict has the focus, and its top is in the window: with the
        page at its top (the verdict comes first in the results), or where
        taking the focus scrolled it. Nothing needs scrolling sideways."""
        seen = B.run("""if (arguments[0]) window.scrollTo(0, 0);
            const v = document.getElementById('verdict'), a = document.getElementById('advice');
            return {top: v.getBoundingClientRect().top, height: innerHeight,
                    tabindex: v.getAttribute('tabindex'),
                    focused: document.activeElement === v, text: v.textContent,
                    advice: a ? a.textContent : '',
                    sideways: document.documentElement.scrollWidth -
                              document.documentElement.clientWidth};""", at_top)
        self.assertTrue(0 <= seen["top"] < seen["height"], seen)
        self.assertEqual((seen["tabindex"], seen["focused"], seen["sideways"] <= 0),
                         ("-1", True, True), seen)
        return seen

    def test_the_manuals_opening_steps(self):
        def two_rebuilders(folder):
            place(folder, "alice")
            place(folder, "bob", key="bob")
        attested = repository_zip("two-rebuilders", two_rebuilders)
        base = signers_file("base", SIGNERS["base"])
        signature = "Properties, Digital Signatures"
        # (screenshot, release, signers file or the page's own, the verdict's
        # start, what the advice beside it must say, zoom)
        steps = [
            ("attested", "rel", base, "ATTESTED: ", ["SHA256SUMS", signature], 1),
            ("not-attested-changed", "changed", base, "NOT ATTESTED: ", ["do not run it"], 1),
            ("attested-200", "rel", base, "ATTESTED: ", ["SHA256SUMS"], 2),
        ]
        try:
            B.viewport(1366, 768)
            B.open("file://" + PAGE)
            self.assertEqual(B.run("return document.getElementById('verdict').textContent"), "")
            self.shot(1, "empty")
            for n, (name, release_name, signers, start, advice, zoom) in enumerate(steps, 3):
                with self.subTest(name):
                    # 200 %: the same screen, each CSS pixel two device pixels.
                    B.viewport(1366 // zoom, 768 // zoom, zoom)
                    exe = RELEASES[release_name]
                    B.open("file://" + PAGE)
                    B.choose("#program", exe)
                    # The hash to compare with SHA256SUMS shows at once.
                    self.wait_for_text(sha256(exe))
                    if n == 3:
                        self.shot(2, "program-only")
                    B.choose("#buildinfo", os.path.join(os.path.dirname(exe), "BUILDINFO"))
                    if signers:
                        B.choose("#signers", signers)
                    B.choose("#attestations-zip", attested)
                    wait_for_verdict()
                    seen = self.the_verdict_is_seen_first(at_top=zoom == 1)
                    self.assertTrue(seen["text"].startswith(start), seen)
                    for words in advice:
                        self.assertIn(words, seen["advice"], seen)
                    self.shot(n, name)
        finally:
            B.viewport()

    def test_todays_repository_gives_todays_answer(self):
        """The manual's steps on the repository as it is today, as its zip
        and as its folder: no rebuilder listed is the answer, in the look of
        an answer not known yet, with the files read listed below it and the
        publisher's line; with a rebuilder listed, the files chosen hold no
        attestations folder, or none for this commit."""
        top, zipped = todays_repository()
        page_path = os.path.join(top, "release", "check.html")
        base = signers_file("base", SIGNERS["base"])
        other = repository_zip("other-commit", lambda f: place(f, "alice", commit=OTHER,
                                                           text=statement(commit=OTHER)))
        exe = RELEASES["rel"]
        cases = [
            # (name, signers chosen, what is chosen, as, the verdict line[, release])
            ("no-rebuilder-zip", None, zipped, "zip", "NOT ATTESTED: " + ForAPerson.NO_ONE),
            # Decided before the record is read: its refusal is a line below.
            ("no-rebuilder-bad-record", None, zipped, "zip", "NOT ATTESTED: " + ForAPerson.NO_ONE,
             "badrecord"),
            ("no-rebuilder-folder", None, top, "folder", "NOT ATTESTED: " + ForAPerson.NO_ONE),
            ("no-attestations-zip", base, zipped, "zip",
             "NOT ATTESTED: this zip holds no attestations folder"),
            ("no-attestations-folder", base, top, "folder",
             "NOT ATTESTED: this folder holds no attestations folder"),
            ("none-for-this-commit", base, other, "zip",
             "NOT ATTESTED: no attestation yet for this commit"),
        ]
        try:
            B.viewport(1366, 768)
            for name, signers, chosen, form, line, *release_name in cases:
                with self.subTest(name):
                    exe = RELEASES[(release_name or ["rel"])[0]]
                    B.open("file://" + page_path)
                    B.choose("#program", exe)
                    self.wait_for_text(sha256(exe))
                    B.choose("#buildinfo", os.path.join(os.path.dirname(exe), "BUILDINFO"))
                    if signers:
                        B.choose("#signers", signers)
                    if form == "zip":
                        B.choose("#attestations-zip", chosen)
                    else:
                        B.choose_folder("#attestations", chosen)
                    wait_for_verdict()
                    seen = self.the_verdict_is_seen_first()
                    looks = B.run("""const g = id => document.getElementById(id);
                        return {look: g('look').textContent, cls: g('verdict').className,
                                lines: g('verdict').getClientRects().length,
                                height: g('verdict').scrollHeight,
                                role: g('verdict').getAttribute('role'),
                                publisher: g('publisher').textContent,
                                notes: Array.from(document.querySelectorAll('#notes li'),
                                                  li => li.textContent)};""")
                    self.assertEqual(seen["text"], line, seen)
                    # Neither good nor bad, and said so above it in words.
                    self.assertEqual((looks["cls"], looks["role"]), ("unknown", "status"), looks)
                    self.assertTrue(looks["look"].startswith("Not known yet"), looks)
                    self.assertNotIn("do not run it", seen["advice"].lower())
                    self.assertIn("not signed by a named publisher yet", looks["publisher"])
                    self.assertIn("releases are not signed by a named publisher yet", seen["advice"])
                    # The files that were read are listed below it.
                    notes = "\n".join(looks["notes"])
                    for said in ("Program: Velmor.exe", "Chosen in box 3: the " + form,
                                 "Record:   not read: BAD RECORD: line "
                                 if release_name else "Record:   commit " + COMMIT):
                        self.assertIn(said, notes)
                    self.shot(0, "today-" + name)
        finally:
            B.viewport()
        # The command line in the same repository: its own attestations
        # folder, not made yet, is the same state, not a usage error.
        exe = RELEASES["rel"]
        for signers, exe, last in (
                (None, exe, "NOT ATTESTED: " + ForAPerson.NO_ONE),
                (None, RELEASES["badrecord"], "NOT ATTESTED: " + ForAPerson.NO_ONE),
                (base, exe, "NOT ATTESTED: no attestation yet for this commit")):
            with self.subTest("command line", signers=signers, exe=exe):
                done = subprocess.run(
                    [os.path.join(top, "release", "verify.sh"), exe, "--attestations-only",
                     "--attestations", "attestations"] + (["--signers", signers] if signers else []),
                    cwd=top, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                    env=dict(os.environ, TMPDIR=SCRATCH))
                self.assertEqual((done.returncode, done.stdout.splitlines()[-1:]), (1, [last]),
                                 done.stdout + done.stderr)
                # A record it cannot read is a line above the verdict, as on the page.
                self.assertEqual(exe == RELEASES["badrecord"],
                                 "\nRecord:   not read: BAD RECORD: line " in done.stdout,
                                 done.stdout)


    def test_a_named_publisher_is_the_name_to_expect(self):
        """release/publisher naming a throwaway identity: the page carries it
        and says which name Windows' Digital Signatures tab must show; a
        publisher file not of its form is said so, and names no one."""
        comments = sum(1 for l in read(os.path.join(ROOT, "release", "publisher")).splitlines()
                       if l.startswith(b"#"))
        fields = (b"subject: /CN=Velmor Test Publisher/O=Velmor Tests\n"
                  b"issuer: /CN=Velmor Test Root\nsha256: " + b"ab" * 32 +
                  b"\nshown: Velmor Test Publisher\n")
        for case, lines, says, advice in (
                ("named", fields, "Releases are signed by Velmor Test Publisher",
                 "must show Velmor Test Publisher. If it does, and SHA256SUMS matches (box 2)"),
                ("a line of no known key", fields + b"note: x\n",
                 "release/publisher's line %d is not of its form" % (comments + 5),
                 "releases are not signed by "
                 "a named publisher yet"),
                ("three fields of four", fields.rsplit(b"shown", 1)[0],
                 "release/publisher's line %d is not of its form" % (comments + 3),
                 "releases are not signed by "
                 "a named publisher yet")):
            with self.subTest(case):
                top, zipped = todays_repository("publisher-%d" % len(lines), lines)
                B.open("file://" + os.path.join(top, "release", "check.html"))
                B.choose("#program", RELEASES["rel"])
                B.choose("#attestations-zip", zipped)
                wait_for_verdict()
                seen = B.run("return [document.getElementById('publisher').textContent, "
                             "document.getElementById('todo').textContent];")
                self.assertIn(says, seen[0])
                self.assertIn(advice, seen[1])
                # A name shown by Windows is only words: the command line
                # compares the certificate itself.
                self.assertNotIn("Velmor Test Publisher", seen[1] if case != "named" else "")


if __name__ == "__main__":
    unittest.main()
