"""The attestation vectors of vectors/attestations.json, made real: keys
made here (none is in the repository), statements and signatures written
as each case says, and the expected texts with their key-dependent
placeholders filled in. test_vectors runs them against attestations.py's
functions, test_check_page against the page's.

Placeholders: {commit} {other} {released} {unsigned} the case's hashes;
{key:NAME} a key's "TYPE BASE64"; {fp:NAME} its fingerprint as ssh-keygen
-l prints it; {utc+Nh} / {utc-Nh} the UTC wall clock N hours from now, as
YYYYMMDDHHMM with no zone (so read in the case's own zone)."""

import base64
import contextlib
import datetime
import hashlib
import io
import json
import os
import re
import subprocess

import download_vectors as dv
import release_fixture as fx
import sshsig_craft as craft

ROOT = fx.SOURCE_ROOT
from lib.attest import attestations
from lib.common import cli
from lib.common.data import MAX_SIGNERS_FILE

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors", "attestations.json")
COMMIT = "c0ffee" + "0123456789abcdef" * 2 + "01"
OTHER = "1" * 40
# Not a program, so that its two hashes are its own.
PROGRAM = b"not a program: the file the vectors attest\n"
UTC = {"posix": "UTC0", "zone": "UTC"}


def table():
    with open(PATH) as f:
        return json.load(f)


def run(*args):
    return subprocess.run(args, check=True, stdin=subprocess.DEVNULL, capture_output=True)


class Keys:
    """The vectors' keys, made fresh in folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.paths, self.crafted = {}, {}
        for name, kind in table()["keys"].items():
            if kind.startswith("craft "):
                continue
            self.paths[name] = os.path.join(folder, name)
            run("ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", self.paths[name])
        # alice's key also carries a certificate for alice, from ca.
        run("ssh-keygen", "-q", "-s", self.paths["ca"], "-I", "alice-cert", "-n", "alice",
            self.paths["alice"] + ".pub")
        for name, kind in table()["keys"].items():
            if kind == "craft ed25519":
                self.crafted[name] = craft.Ed25519(folder, name)
            elif kind.startswith("craft rsa"):
                self.crafted[name] = craft.Rsa(folder, name, bits=int(kind.split()[2]))
            elif kind == "craft small-order":
                self.crafted[name] = craft.SmallOrder()
            elif kind == "craft sk small-order":
                self.crafted[name] = craft.SmallOrder(b"sk-ssh-ed25519@openssh.com")

    def public(self, name):
        if name in self.crafted:
            return craft.public_line(self.crafted[name])
        with open(self.paths[name] + ".pub") as f:
            return " ".join(f.read().split()[:2])

    def fingerprint(self, name):
        return attestations.fingerprint(base64.b64decode(self.public(name).split()[1]))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wall_clock(hours):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=hours)
    return t.strftime("%Y%m%d%H%M")


def program(row):
    """The case's program: PROGRAM, or the layout vector it names with the
    numbers it sets ([offset, width, number], little-endian)."""
    if "program" not in row:
        return PROGRAM
    raw = bytearray(next(data for case, data, _, _ in dv.layouts()
                         if case == row["program"]["layout"]))
    for at, width, number in row["program"].get("set", []):
        raw[at:at + width] = number.to_bytes(width, "little")
    return bytes(raw)


def filler(keys, exe=PROGRAM):
    # {unsigned} is the file's own where its signature cannot be taken off.
    released, unsigned, _ = attestations.hashes(exe)
    values = {"commit": COMMIT, "commit12": COMMIT[:12], "other": OTHER,
              "released": released, "unsigned": unsigned or released}

    def one(m):
        kind, _, arg = m.group(1).partition(":")
        if kind == "key":
            return keys.public(arg)
        if kind == "b64":
            return keys.public(arg).split()[1]
        if kind == "fp":
            return keys.fingerprint(arg)
        if kind.startswith("utc"):
            return wall_clock(int(kind[3:-1]))
        return values[kind]
    return lambda text: re.sub(r"\{([a-z][a-z0-9]*(?::[a-z0-9-]+)?|utc[+-][0-9]+h)\}", one, text)


def statement(fill, attestation):
    """The statement as attest.sh writes it, with the case's changes."""
    fields = {"commit": COMMIT, "unsigned-sha256": fill("{unsigned}"),
              "released-sha256": fill("{released}"), "verdict": "VERIFIED",
              "rebuilt": "in a clean root of Debian 12.11 (bookworm) with the recorded "
                         "package versions",
              "system": "Debian GNU/Linux 12 (bookworm)", "date": "2026-12-24T10:00:00Z"}
    fields.update({k: fill(v) for k, v in attestation.get("statement", {}).items()})
    text = "".join("%s: %s\n" % kv for kv in fields.items())
    for old, new in attestation.get("replace", []):
        assert old in text, old
        text = text.replace(old, fill(new))
    return (text + attestation.get("append", "")).encode("utf-8")


def stray_bits(sig):
    """The same bytes in base64 whose last group sets bits it does not use."""
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    end = sig.index(b"=\n-----END")
    at = end - (2 if sig[end - 1:end] == b"=" else 1)
    return sig[:at] + alphabet[alphabet.index(sig[at]) + 1:][:1] + sig[at + 1:]


def short_lines(sig):
    lines = sig.split(b"\n")
    body = b"".join(lines[1:-2])
    return b"\n".join([lines[0]] + re.findall(rb".{1,8}", body) + [lines[-2], b""])


def inside(sig, what):
    """what put into the first base64 line, after 10 characters."""
    first = sig.split(b"\n")[1]
    return sig.replace(first, first[:10] + what + first[10:], 1)


# Edits of a signature file, named by the vectors. None is covered by the
# signature but those that change what it signs.
EDITS = {
    "text after the armour": lambda s: s + b"ATTESTED\n",
    "CRLF line ends": lambda s: s.replace(b"\n", b"\r\n"),
    "a blank line before": lambda s: b"\n" + s,
    "a space inside the base64": lambda s: inside(s, b" "),
    "a CR inside the base64": lambda s: inside(s, b"\r"),
    "CRLF inside the base64": lambda s: s.replace(b"\n", b"\r\n").replace(
        b"-----\r\n", b"-----\n", 1),
    "a unit separator inside the base64": lambda s: inside(s, b"\x1f"),
    "short base64 lines": short_lines,
    "unpadded base64": lambda s: s.replace(b"=\n-----END", b"\n-----END").replace(
        b"=\n-----END", b"\n-----END"),
    "base64 with stray bits": stray_bits,
    "random bytes": lambda s: os.urandom(300),
    "9000 line feeds after": lambda s: s + b"\n" * 9000,
    "its key blob padded": lambda s: craft.edited(s, key=craft.padded_rsa),
    "S + L": lambda s: craft.edited(s, signature=craft.s_plus_l),
}


def signature(keys, attestation, message):
    key = attestation.get("key", "alice")
    if key in keys.crafted:
        options = {k: v.encode() if isinstance(v, str) else v
                   for k, v in attestation.get("craft", {}).items()}
        return craft.sshsig(keys.crafted[key], message, **options)
    folder = os.path.join(keys.folder, "signing")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "statement")
    with open(path, "wb") as f:
        f.write(message)
    if os.path.exists(path + ".sig"):
        os.remove(path + ".sig")
    sign = attestation.get("sign", {})
    signing_key = keys.paths[key] + ("-cert.pub" if sign.get("certificate") else "")
    run("ssh-keygen", "-q", "-Y", "sign", "-f", signing_key, "-n",
        sign.get("namespace", "velmor-release"),
        *(["-O", "hashalg=" + sign["hashalg"]] if "hashalg" in sign else []), path)
    with open(path + ".sig", "rb") as f:
        return f.read()


class Case:
    """One row of the table, made: its files, its signers file's bytes and
    what each side is expected to say."""

    def __init__(self, keys, row):
        self.row = row
        self.program = program(row)
        self.fill = fill = filler(keys, self.program)
        self.name = row["case"]
        self.files = []
        for attestation in row.get("attestations", []):
            message = statement(fill, attestation)
            sig = signature(keys, attestation, message)
            for edit in attestation.get("edits", []):
                sig = EDITS[edit](sig)
            if attestation.get("changed after signing"):
                message = message.replace(b"2026-12-24", b"2026-12-25")
            here = "%s/%s/" % (fill(attestation.get("commit", "{commit}")),
                               attestation.get("name", attestation.get("key", "alice")))
            self.files += [(here + "statement", message), (here + "statement.sig", sig)]
        # Files beside the attestations, as the folder holds them.
        self.files += [(fill(path), fill(text).encode()) for path, text in row.get("strays", [])]
        base = table()["base signers"]
        lines = []
        for line in row.get("signers", ["{base}"]):
            lines += base if line == "{base}" else [line]
        self.signers = ("\n".join(fill(line) for line in lines) + "\n").encode("utf-8")
        if row.get("signers padded to"):
            pad = row["signers padded to"] - len(self.signers) - 3
            self.signers = b"# " + b"x" * pad + b"\n" + self.signers
        self.need = row.get("need", 1)
        self.commit = COMMIT if row.get("commit known", True) else None
        self.zone = row.get("zone", UTC)
        self.expected = {"cli": self.side(fill, row), "page": self.side(fill, dict(
            row, **row.get("page", {})))}

    @staticmethod
    def side(fill, row):
        return {"verdict": row["verdict"], "reason": fill(row["reason"]),
                "rows": [[where, state, fill(key), fill(why)]
                         for where, state, key, why in row.get("rows", [])],
                "lines": [[n, state, fill(why)] for n, state, why in row.get("lines", [])],
                "said": [fill(line) for line in row.get("said", [])]}


def cases(keys):
    return [Case(keys, row) for row in table()["cases"]]


ROW = re.compile(r"^Attestation (.+?): (?=signed by|does not count|CONFLICT)(.*)$")
ROWS = attestations.ROWS
# The rows' state in the vectors, by the line a side said.
STATES = {"not-checked": "not supported", "not-valid": "not counted",
          "not-counted": "not counted", "conflict": "conflict", "matches": "matches"}
CLI = "release/verify.sh FILE --attestations DIR --signers FILE --attestations-only"


def line_pattern(line, where):
    """The rules file's line, of the folder where, as a pattern whole: the
    signer named by where, the namespace ours, each side's own values
    (fingerprint, reason, the statement's verdict) groups."""
    values = {"where": re.escape(where), "name": re.escape(where.split("/", 1)[-1]),
              "ours": re.escape(attestations.NAMESPACE), "cli": re.escape(CLI),
              "key": "(SHA256:[A-Za-z0-9+/]+)", "reason": "(.+)", "why": "(.+)",
              "verdict": "(VERIFIED|UNSIGNED)"}

    def pattern(template):
        parts = re.split(r"\{(\w+)\}", template)
        return "".join(re.escape(p) if i % 2 == 0 else
                       pattern(ROWS["signer"]) if p == "signer" else values[p]
                       for i, p in enumerate(parts))
    return re.compile(pattern(ROWS["lines"][line]))


def row_of(where, text):
    """[name, state, the signer's fingerprint or "", the reason, or the
    statement's verdict where it matches] of an attestation's line (of the
    folder where), which must be one of the rules file's lines, whole: so a
    side that says one in words of its own fails, and two sides' lines with
    the same row are the same line."""
    for line in ROWS["lines"]:
        m = line_pattern(line, where).fullmatch(text)
        if m:
            found = list(m.groups())
            key = found.pop(0) if "{signer}" in ROWS["lines"][line] else ""
            return [where.split("/", 1)[-1], STATES[line], key, found[0]]
    return [where.split("/", 1)[-1], "of no form", "", text]


def command_line(case, folder):
    """What attestations.py says of the case, run in the case's zone."""
    att = os.path.join(folder, "attestations")
    os.makedirs(att)
    for path, data in case.files:
        full = os.path.join(att, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    signers = os.path.join(folder, "signers")
    with open(signers, "wb") as f:
        f.write(case.signers)
    exe = os.path.join(folder, "Velmor.exe")
    with open(exe, "wb") as f:
        f.write(case.program)
    out = {"verdict": "NOT ATTESTED", "rows": [], "lines": [], "said": []}
    try:
        cli.input_file(MAX_SIGNERS_FILE)(signers)
    except Exception as e:  # argparse's ArgumentTypeError: the size cap
        return dict(out, reason=str(e))
    why = attestations.signers_problem(signers)
    if why:
        return dict(out, reason=why)
    zone = os.environ.get("TZ")
    os.environ["TZ"] = case.zone["posix"]
    try:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            attestations.check(exe, att, signers, case.commit, case.need, only=True)
    finally:
        if zone is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = zone
    lines = printed.getvalue().splitlines()
    for line in lines[:-1]:
        m = ROW.match(line)
        if m:
            out["rows"].append(row_of(m.group(1), line))
        else:
            out["said"].append(line)
    word, _, reason = lines[-1].partition(": ")
    return dict(out, verdict=word, reason=reason)


PAGE_STATES = {"matches": "matches", "not-counted": "not counted", "conflict": "conflict",
               "not-supported": "not supported"}


def page_row(where, state, text):
    """A page's row as row_of gives the command line's, its state the page's own."""
    row = row_of(where, text)
    return row[:1] + [PAGE_STATES[state]] + row[2:]


def openssh_major():
    done = subprocess.run(["ssh", "-V"], capture_output=True, text=True)
    m = re.search(r"OpenSSH_([0-9]+)\.", done.stderr + done.stdout)
    return int(m.group(1)) if m else None


def expected_cli(case, major):
    """What the command line should say with this OpenSSH."""
    if major is not None and major >= 10 and "OpenSSH 10" in case.row:
        return Case.side(case.fill, dict(case.row, **case.row["OpenSSH 10"]))
    return case.expected["cli"]
