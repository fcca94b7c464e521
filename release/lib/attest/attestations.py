#!/usr/bin/env python3
"""Checks rebuilders' attestations of a release: signed statements of the
hashes that a clean-root rebuild of a commit gave. They are outside input:
nothing in them is run, every value shown is escaped, and one that is not
exactly of the form attest.sh writes, or not validly signed by the identity
its folder names in the signers file (in the rules file's namespace), never
counts. Keys are counted by the public key that signed, whatever
certificate carries it.

  attestations.py check FILE DIR SIGNERS [--commit C] [--need K] [--only]
                  [--recorded-released SHA --recorded-unsigned SHA]
      DIR holds COMMIT/NAME/statement and statement.sig; SIGNERS is an
      OpenSSH allowed_signers file. Prints a line for each attestation and
      one that sums them up; given the record's hashes, first a line for
      each that is not this file's. With --only, ends with ATTESTED (exit 0)
      when K distinct allowed keys (default 1) attest this file and no
      allowed signer attests another build of its commit, else NOT ATTESTED
      (exit 1), or, when they could not be checked (ssh-keygen missing,
      say: why, on stderr), CANNOT VERIFY HERE (exit 2). The project's own
      signers file listing nobody yet is a state, said in one line (the
      verdict's, with --only); another file that lists nobody is refused.
  attestations.py signers [--state] SIGNERS
      exits 0 for what can be an allowed_signers file (the project's own,
      listing nobody yet, among them, for which --state prints
      no-rebuilder); else prints why not (a public key file, say) and exits 1
  attestations.py statement KEY=VALUE...
      prints a statement of the fields given, in their order, checked
"""

import argparse
import base64
import hashlib
import os
import re
import stat
import struct
import subprocess
import sys
import tempfile

from ..common import cli
from . import sshkeys
from ..signature import pe
from ..common.data import (MAX_ATTESTATIONS, MAX_ENTRIES, MAX_PROGRAM, MAX_SIGNATURE,
                        MAX_SIGNERS_FILE, MAX_STATEMENT, NAMESPACE, RULES, filled, reason,
                        row_said)
from ..common import data
from ..common.text import cut, shown
from ..common import verdicts
from ..common.verdicts import NotAProgram
from ..record.buildinfo import record_lines

# The statement's lines, in order, and the form of each value: what a
# rebuild that confirmed the file ends with is a verdict's word.
FIELDS = [(key, form) for key, form in RULES["statement"]]
KEY_VALUE = RULES["key_value"]
assert dict(FIELDS)["verdict"] == "|".join(re.escape(v.word)
                                           for v in (verdicts.VERIFIED, verdicts.UNSIGNED))
COMMIT = re.compile(RULES["commit"])
NAME = re.compile(RULES["name"])
# The verdict's checks in their order, and the summary line's.
ORDER = RULES["attestation_verdict"]
# Each attestation's line.
ROWS = ORDER["rows"]
# The project's own list of rebuilders, beside the release tools.
PROJECT_SIGNERS = os.path.join(data.RELEASE, "allowed_signers")
# Where the repository keeps its attestations: until a first one is
# committed it does not exist, which is a state, not a mistake.
PROJECT_ATTESTATIONS = os.path.join(os.path.dirname(data.RELEASE), "attestations")
NO_SIGNER = "it names no signer: write each signer as a line NAME KEYTYPE KEY"


class NotCounted(Exception):
    pass


def parse_statement(raw):
    """{field: value} of a statement of exactly the written form."""
    if len(raw) > MAX_STATEMENT:
        raise NotCounted(reason("over-bytes", what="statement", most=MAX_STATEMENT))
    text = raw.decode("latin-1")
    if not re.fullmatch("(?:%s)*" % KEY_VALUE["byte"], text):
        raise NotCounted(reason("statement-byte"))
    end = KEY_VALUE["end"]
    if not text.endswith(end):
        raise NotCounted(reason("statement-no-line-feed"))
    lines = text[:-len(end)].split(end)
    if len(lines) != len(FIELDS):
        raise NotCounted(reason("statement-lines", n=len(lines), most=len(FIELDS)))
    out = {}
    for line, (key, form) in zip(lines, FIELDS):
        name, sep, value = line.partition(KEY_VALUE["separator"])
        if name != key or not sep or not re.fullmatch(form, value):
            raise NotCounted(reason("statement-bad-line", text=repr(shown(line[:60])), key=key))
        out[key] = value
    return out


def read_bounded(path, limit, what):
    with open(path, "rb") as f:
        raw = f.read(limit + 1)
    if len(raw) > limit:
        raise NotCounted(reason("over-bytes", what=what, most=limit))
    return raw


def signature_key(raw, namespace=None):
    """The key that signed and the namespace inside an armored SSH
    signature, refused (in the order the check page reads them) unless
    signed for namespace when given, and in a form ssh-keygen reads: the key
    as it is counted (the one a certificate certifies), refused unless in
    the one form ssh-keygen writes, since ssh-keygen accepts a padded number
    as the same key, which would then hash apart and count twice; and
    refused for an Ed25519 signature with S not below the group order, which
    ssh-keygen accepts and a browser does not."""
    try:
        sig = sshkeys.sshsig_fields(sshkeys.armored(raw))
        if namespace is not None and sig["namespace"] != namespace:
            raise NotCounted(reason("attest-namespace", namespace=repr(cut(sig["namespace"])),
                                    ours=namespace))
        why = sshkeys.form_problem(sig)
        if why:
            raise NotCounted(why)
        kind, fields = sshkeys.plain_key(sig["key"])
        canonical = sshkeys.canonical_signature(kind, sig["signature"])
    except sshkeys.BadKey as e:
        # Its reasons are templates, any outside text in them shown and cut.
        raise NotCounted(str(e))
    if not canonical:
        raise NotCounted(reason("attest-not-canonical"))
    return sshkeys.wire(kind.encode(), *fields), sig["namespace"]


def fingerprint(key):
    return sshkeys.fingerprint(key)


def signers_problem(path):
    """Why the file cannot be an allowed_signers file, or None. A public key
    file is the likely mistake: OpenSSH would take its key type for a name
    and refuse every attestation as signed by a key it does not list."""
    with open(path, "rb") as f:
        # As ssh-keygen reads it: lines end at a line feed only, and each
        # is a C string, which a NUL ends.
        lines = [line.split("\0")[0] for line in f.read().decode("utf-8", "replace").split("\n")]
    signers = 0
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if sshkeys.KEY_TYPE.fullmatch(words[0]) and len(words) > 1 and \
                sshkeys.BASE64.fullmatch(words[1]):
            return ("it is an OpenSSH public key (.pub), not an allowed_signers file: its line "
                    "%d is KEYTYPE KEY [COMMENT]; write each signer as a line NAME KEYTYPE KEY, "
                    "here NAME %s %s, with NAME the folder its attestations are under"
                    % (number, words[0], words[1] if len(words[1]) <= 100
                       else words[1][:60] + "..."))
        # ssh-keygen would take these keys; anyone can sign for a key of
        # small order, and a short one may be factored.
        weak = next(filter(None, (sshkeys.weak_key_problem(*key)
                                  for key in sshkeys.line_keys(line))), None)
        if weak:
            return reason("signers-weak", whose="its", line=number, weak=weak)
        signers += 1
    if not signers:
        return NO_SIGNER
    return None


def no_rebuilder(path, why):
    """Whether why is only that the project's own list (this checkout's
    file, or a copy of it) names nobody yet: a state of the project, which
    the person checking cannot mend, not a mistake in their file."""
    if why != NO_SIGNER:
        return False
    try:
        with open(PROJECT_SIGNERS, "rb") as f:
            ours = f.read(MAX_SIGNERS_FILE + 1)
        with open(path, "rb") as f:
            return f.read(len(ours) + 1) == ours
    except OSError:
        return False


def ssh_keygen(*args, data=None):
    try:
        return subprocess.run(["ssh-keygen", *args], input=data, capture_output=True)
    except FileNotFoundError:
        # This machine's lack, not the attestation's fault.
        raise cli.Error("ssh-keygen is not installed here: install OpenSSH's client "
                        "(scripts/deps.sh attest)", code=2)


class TooMany(Exception):
    pass


class Refused(Exception):
    """The folder is not read at all: str() the reason; line the report
    line that names what in it, or path the entry to name."""

    def __init__(self, why, line=None, path=None):
        super().__init__(why)
        self.line, self.path = line, path


# How Windows writes and opens a name (the check page holds a zip to the
# same rules): a folder that Windows would write otherwise, or whose names
# it would read as one, is not the folder a Windows user has.
WINDOWS = RULES["windows_names"]
WINDOWS_PARTS = [(why, re.compile(form)) for why, form in WINDOWS["part"].items()]


def case_key(text, lower):
    """text as Windows' upper-case mapping reads it (lower: then simple case
    folding, taken as the lower case of that), each character on its own."""
    if text.isascii():
        return text.lower() if lower else text.upper()
    out = []
    for c in text:
        u = c.upper() if len(c.upper()) == 1 else c
        out.append(u.lower() if lower and len(u.lower()) == 1 else u)
    return "".join(out)


def part_problem(name):
    """The reason's name for why Windows would write the name otherwise, or None."""
    upper = re.sub("[a-z]+", lambda m: m.group().upper(), name)
    for why, form in WINDOWS_PARTS:
        if form.search(upper if why == "name-device" else name):
            return why
    return None


def windows_names(folder, listed):
    """Refused unless each of a folder's entries is no link, Windows writes
    each name as it is, reads no two as one, and opens a looked-up name only
    by its ASCII letters."""
    keys = set()
    for entry in listed:
        # Windows' Extract All writes a link as a file holding its target,
        # and unzip as a link: the two folders differ, so neither is read.
        if entry.is_symlink():
            raise Refused(reason("names-link"), path=entry.path)
        why = part_problem(entry.name)
        if why:
            raise Refused(reason("names-windows", why=reason(why)), path=entry.path)
        like = next((want for want in WINDOWS["looked_up"] if case_key(entry.name, False) ==
                     case_key(want, False) or case_key(entry.name, True) == want), None)
        if like and not entry.name.isascii():
            raise Refused(reason("names-looked-up", name=like), path=entry.path)
        for key in ("U" + case_key(entry.name, False), "F" + case_key(entry.name, True)):
            if key in keys:
                raise Refused(reason("names-twice"), path=entry.path)
            keys.add(key)


def entries(folder, seen, most=MAX_ENTRIES):
    """The folder's entries, none of them followed if a link, their names
    held to Windows' rules; seen counts the entries read in all, so that a
    folder of millions stops early, after most."""
    out = []
    with os.scandir(folder) as it:
        for entry in it:
            seen[0] += 1
            if seen[0] > most:
                raise TooMany(reason("attest-too-many-entries", most="{:,}".format(most)))
            out.append(entry)
    out.sort(key=lambda e: e.name)
    windows_names(folder, out)
    return out


def looked_up(folder, name):
    """The path that Windows opens for folder/name: the entry of that name
    in any case of its ASCII letters (the names are held to Windows' rules
    first, so there is at most one)."""
    try:
        with os.scandir(folder) as it:
            for entry in it:
                if entry.name.isascii() and entry.name.lower() == name:
                    return entry.path
    except OSError:
        pass
    return os.path.join(folder, name)


def is_pair(path):
    """Whether the folder holds a statement and its .sig as regular files:
    only such a folder is an attestation, and counts toward the cap."""
    for kind in ("statement", "statement.sig"):
        try:
            if not stat.S_ISREG(os.lstat(looked_up(path, kind)).st_mode):
                return False
        except OSError:
            return False
    return True


def attestation(folder, commit_dir, name, signers):
    """(statement fields, key fingerprint) of a validly signed attestation;
    raises NotCounted with the reason."""
    if not NAME.fullmatch(name):
        raise NotCounted(reason("attest-bad-name"))
    here = os.path.join(folder, commit_dir, name)
    files = {}
    for kind in ("statement", "statement.sig"):
        path = looked_up(here, kind)
        info = os.lstat(path) if os.path.lexists(path) else None
        if info is None or not stat.S_ISREG(info.st_mode):
            raise NotCounted(reason("attest-missing" if info is None else "attest-not-plain",
                                    file=kind))
        files[kind] = path
    raw = read_bounded(files["statement"], MAX_STATEMENT, "statement")
    sig = read_bounded(files["statement.sig"], MAX_SIGNATURE, "signature")
    fields = parse_statement(raw)
    if fields["commit"] != commit_dir:
        raise NotCounted(reason("attest-misfiled"))
    key, _ = signature_key(sig, NAMESPACE)
    # The signers file decides, through OpenSSH itself; the rest only says
    # why when it refuses.
    checked = ssh_keygen("-Y", "verify", "-f", signers, "-I", name, "-n", NAMESPACE,
                         "-s", files["statement.sig"], data=raw)
    if checked.returncode != 0:
        raise NotCounted(refusal(files["statement.sig"], sig, raw, name, signers))
    return fields, fingerprint(key)


def own_key(folder, sig, lf=False):
    """(signers file, signature file) in folder that allow the signature's
    own key alone, for any name and namespace (with lf, the signature with
    its armour's CR LF line ends made line feeds); None for a certificate,
    whose CA would have to be trusted for it."""
    blob = sshkeys.sshsig_fields(sshkeys.armored(sig))["key"]
    kind = sshkeys.strings(blob, 1)[0][0]
    if kind.endswith(sshkeys.CERTIFICATE.encode()):
        return None
    paths = [os.path.join(folder, name) for name in ("signers", "lf.sig" if lf else "sig")]
    with open(paths[0], "wb") as f:
        f.write(b"* " + kind + b" " + base64.b64encode(blob) + b"\n")
    with open(paths[1], "wb") as f:
        f.write(sig.replace(b"\r\n", b"\n") if lf else sig)
    return paths


def reads(own):
    """Whether ssh-keygen reads the signature (find-principals parses it
    and matches its key, checking no signature)."""
    return ssh_keygen("-Y", "find-principals", "-s", own[1], "-f", own[0]).returncode == 0


def refusal(path, sig, raw, name, signers):
    """Why ssh-keygen refused a signature that passed our own reading, in the
    check page's order: an armour this ssh-keygen does not read, the signers
    file's lines for its key, the signature itself. Asked of ssh-keygen
    through -Y verify and find-principals, with a signers file of the
    signature's own key, so that no answer rests on its wording."""
    with tempfile.TemporaryDirectory(prefix="velmor-attestation-") as folder:
        own = own_key(folder, sig)
        alone = None if own is None else ssh_keygen(
            "-Y", "verify", "-f", own[0], "-I", "x", "-n", NAMESPACE, "-s", own[1],
            data=raw).returncode == 0
        if alone is False and sshkeys.cr_armour(sig) and not reads(own) and \
                reads(own_key(folder, sig, lf=True)):
            return reason("sig-cr-armour")
    found = ssh_keygen("-Y", "find-principals", "-s", path, "-f", signers)
    # A line of comma-separated principals: split at nothing else, since a
    # principal may hold a VT or FF, which str.split() would drop.
    principals = [p for line in found.stdout.decode("ascii", "replace").split("\n")
                  for p in line.split(",") if p] if found.returncode == 0 else []
    if not principals:
        return reason("attest-unknown-key")
    if name not in principals:
        return reason("attest-given-to", principals=", ".join(cut(p) for p in principals),
                      name=name)
    if alone is None:
        return reason("attest-not-verified", name=name)
    return reason("attest-not-signed" if alone is False else "attest-not-allowed",
                  name=name, ours=NAMESPACE)


def is_folder(path):
    return os.path.isdir(path) and not os.path.islink(path)


def project_attestations(path):
    """Whether path is the repository's own attestations folder, not made yet."""
    return not os.path.lexists(path) and \
        os.path.realpath(path) == os.path.realpath(PROJECT_ATTESTATIONS)


def rooted(folder):
    """(folder, the one commit folder to read in it or None, line or None):
    a folder given a level too high (the repository, or the level that
    Windows' Extract All adds) or too low (a commit's folder) is read where
    the attestations are, by the rules file's levels, as the check page
    reads a chosen folder or a zip; Refused where a level holds two; folder
    None when it is an attestations folder neither by its name nor by what
    it holds."""
    here = os.path.basename(os.path.abspath(folder))
    tops = [e for e in entries(folder, [0]) if e.is_dir(follow_symlinks=False)]

    def attestations_in(path, within):
        return [(os.path.join(path, e.name), None, "Attestations: read from the folder %s inside "
                 "%s" % (cut(within + "attestations"), cut(here)))
                for e in entries(path, [0]) if e.name.lower() == "attestations" and is_folder(
                    os.path.join(path, e.name))]
    forms = {
        ".": lambda: [(folder, None, None)] if any(COMMIT.fullmatch(e.name) for e in tops)
        else [],
        "attestations": lambda: attestations_in(folder, ""),
        "*/attestations": lambda: [found for e in tops
                                   for found in attestations_in(e.path, e.name + "/")],
        "..": lambda: [(os.path.dirname(os.path.abspath(folder)), here, "Attestations: the "
                        "folder is commit %s's, read as the attestations folder that holds it"
                        % here[:12])] if COMMIT.fullmatch(here) else [],
    }
    for level in RULES["levels"]["order"]:
        found = [where for form in level for where in forms[form]()]
        if len(found) > 1:
            raise Refused(reason("levels-two", n=len(found)), "Attestations: found at %s inside %s"
                          % (" and ".join(cut(os.path.relpath(f, folder)) if f != folder
                                          else "the top" for f, _, _ in found), cut(here)))
        if found:
            return found[0]
    # Neither an attestations folder by its name nor one by what it holds
    # (TOP/NAME/statement, as the check page tells a chosen folder).
    return (folder if here.lower() == "attestations" or any(map(holds_pair, tops))
            else None), None, None


def holds_pair(entry):
    """Whether a folder holds NAME/statement or NAME/statement.sig."""
    try:
        return entry.is_dir(follow_symlinks=False) and any(
            os.path.lexists(os.path.join(entry.path, n.name, kind))
            for n in entries(entry.path, [0]) for kind in ("statement", "statement.sig"))
    except (OSError, TooMany):
        return False


def all_attestations(folder, signers, commit_only=None, most_entries=MAX_ENTRIES):
    """([(where, fields or None, key or None, reason or None)], [(where,
    why)] of the entries that are not attestations), of the one commit
    folder commit_only if given; OSError when the folder itself cannot be
    read, TooMany when it holds too much (over most_entries in all)."""
    out, others, seen = [], [], [0]

    def note(where, fields, key, why):
        out.append((where, fields, key, why))
        if len(out) > MAX_ATTESTATIONS:
            out[-1] = (where, None, None, reason("attest-too-many", most=MAX_ATTESTATIONS))
            return False
        return True

    for commit_entry in entries(folder, seen, most_entries):
        if commit_only is not None and commit_entry.name != commit_only:
            continue
        where = cut(commit_entry.name)
        if not commit_entry.is_dir(follow_symlinks=False):
            others.append((where, reason("entry-not-folder")))
            continue
        try:
            names = entries(commit_entry.path, seen, most_entries)
        except OSError as e:
            others.append((where, reason("attest-unreadable", error=shown(e.strerror or ""))))
            continue
        if not names:
            others.append((where, reason("entry-empty")))
        pairs = []
        for name_entry in names:
            here = "%s/%s" % (commit_entry.name[:12], cut(name_entry.name))
            if name_entry.is_dir(follow_symlinks=False):
                # Only for its names: its own count, not the folder's.
                try:
                    entries(name_entry.path, [0])
                except OSError:
                    pass
            if not name_entry.is_dir(follow_symlinks=False):
                others.append((here, reason("entry-not-folder")))
            elif not is_pair(name_entry.path):
                others.append((here, reason("entry-no-pair")))
            else:
                pairs.append((here, name_entry))
        if pairs and not COMMIT.fullmatch(commit_entry.name):
            if not note(where, None, None, reason("attest-not-a-commit")):
                return out, others
            continue
        for here, name_entry in pairs:
            try:
                fields, key = attestation(folder, commit_entry.name, name_entry.name, signers)
                row = (here, fields, key, None)
            except NotCounted as e:
                row = (here, None, None, str(e))
            except OSError as e:
                row = (here, None, None,
                       reason("attest-unreadable", error=shown(e.strerror or "")))
            if not note(*row):
                return out, others
    return out, others


def others_line(others):
    """One line for the entries that are not attestations, with the first few."""
    if not others:
        return None
    return filled(ROWS["strays"], n=len(others), first=listed(["%s: %s" % o for o in others], "; "))


def listed(sums, between=" or "):
    """At most three, then how many more."""
    return between.join(sums[:3]) + (" (and %d more)" % (len(sums) - 3) if len(sums) > 3 else "")


def file_hashes(path):
    with open(path, "rb") as f:
        return hashes(f.read())


def hashes(data):
    """The file's sha256, and that of the file with its signature taken off
    (None, and why, when it cannot be taken off)."""
    released = hashlib.sha256(data).hexdigest()
    try:
        layout = pe.Layout(data)
        unsigned = pe.unsign(data, layout) if layout.signed else data
    except NotAProgram:
        unsigned = data
    except (struct.error, ValueError, IndexError, OverflowError):
        # A certificate-table entry that no signing writes, e.g. one that
        # points into the headers.
        return released, None, reason("layout-not-unsigned")
    return released, hashlib.sha256(unsigned).hexdigest(), None


def refuse_signers(signers):
    """Refuses (cli.Error) a file that can be no allowed_signers file; else
    its problem, which only the project's list naming nobody yet may have."""
    why = signers_problem(signers)
    if why and not no_rebuilder(signers, why):
        raise cli.Error("the signers file %s: %s" % (ascii(signers), why))
    return why


def unread(which, why):
    """The line in the sum's place where no attestation is read."""
    return filled(ORDER["unread"][which], why=why)


def check(path, folder, signers, commit=None, need=1, only=False, recorded=(None, None),
          most_entries=MAX_ENTRIES):
    why = refuse_signers(signers)
    released, unsigned, why_not = file_hashes(path)
    for line in record_lines(released, unsigned, why_not, *recorded):
        print(line)
    if why:
        # No attestation could count: the rebuild's verdict stands alone.
        if not only:
            print(unread("not-checked", data.reason("no-rebuilder")))
            return 0
        print(verdicts.NOT_ATTESTED.line(data.reason("no-rebuilder")))
        return verdicts.NOT_ATTESTED.code
    if project_attestations(folder):
        print("Attestations: the repository has no attestations folder yet")
        if not only:
            return 0
        print(verdicts.NOT_ATTESTED.line(reason("attest-none-yet")))
        return verdicts.NOT_ATTESTED.code
    given = folder
    try:
        folder, commit_only, line = rooted(folder)
        if line:
            print(line)
        if folder is None:
            why = reason("attest-no-folder", what="folder")
            print(unread("none-read", "%s (%s)" % (why, shown(given))))
            if not only:
                return 0
            print(verdicts.NOT_ATTESTED.line(why))
            return verdicts.NOT_ATTESTED.code
        found, strays = all_attestations(folder, signers, commit_only, most_entries)
    except (TooMany, Refused) as e:
        if isinstance(e, Refused):
            print(e.line or "Attestations: the entry %s" % cut(os.path.relpath(e.path, given)))
        print(unread("none-checked", e))
        if not only:
            return 0
        print(verdicts.NOT_ATTESTED.line(str(e)))
        return verdicts.NOT_ATTESTED.code
    except OSError as e:
        print(unread("none-checked", "the folder %s cannot be read (%s)"
                     % (shown(folder), shown(e.strerror or ""))))
        if not only:
            return 0
        print(verdicts.NOT_ATTESTED.line(reason("attest-folder-unreadable")))
        return verdicts.NOT_ATTESTED.code
    valid = [(where, f, key) for where, f, key, why in found if f is not None]
    named = []
    if commit is None:
        # Without a record, the commit is the one that statements of this
        # very file name; statements that name several leave it unknown.
        named = sorted({f["commit"] for _, f, _ in valid if f["released-sha256"] == released})
        commit = named[0] if len(named) == 1 else None
        if len(named) > 1:
            print(filled(ROWS["named"], n=len(named), commits=", ".join(c[:12] for c in named)))
    # The keys that attest this file, another build of its commit (the
    # rebuilders disagree), or another file of it (this is not the file
    # they rebuilt: changed, or the same build signed otherwise).
    matching, builds, files = set(), set(), {}
    for _, fields, key in valid:
        if fields["commit"] != commit:
            continue
        if fields["unsigned-sha256"] != unsigned:
            builds.add(key)
        if fields["unsigned-sha256"] == unsigned and fields["released-sha256"] == released:
            matching.add(key)
        else:
            files.setdefault(fields["released-sha256"], set()).add(key)
    conflicting = builds if matching else set()
    for where, fields, key, why in found:
        print(attestation_line(where, fields, key, why, {
            "not-valid": lambda: fields is None,
            "no-commit-same-build": lambda: commit is None and not named
            and fields["unsigned-sha256"] == unsigned,
            "no-commit": lambda: commit is None and not named,
            "other-commit": lambda: fields["commit"] != commit,
            "unsigned-unknown": lambda: unsigned is None and fields["released-sha256"] == released,
            "another-build": lambda: fields["unsigned-sha256"] != unsigned and bool(matching),
            "other-build": lambda: fields["unsigned-sha256"] != unsigned,
            "other-file": lambda: fields["released-sha256"] != released,
            "always": lambda: True}, {"released": released, "unsigned": unsigned or "unknown"}))
    line = others_line(strays)
    if line:
        print(line)
    others = set().union(*files.values()) - matching
    holds = {
        "commits-named": commit is None and len(named) > 1,
        "unknown-commit": commit is None and bool(valid),
        "commit-unknown": commit is None,
        "other-file": not matching and bool(others),
        "unsigned-unknown": unsigned is None and released in files,
        "other-file-known": not matching and bool(others) and not (unsigned is None
                                                                   and released in files),
        "conflict": bool(conflicting),
        "none-yet": not matching and commit is not None and not any(
            where == commit or where.startswith(commit[:12] + "/")
            for where in [row[0] for row in found] + [o[0] for o in strays]),
        "none-match": not matching,
        "too-few": len(matching) < need,
        "same-build": any(f["unsigned-sha256"] == unsigned for _, f, _ in valid),
        "only-same-build": not builds,
        "always": True,
    }
    facts = {"commits": len(named), "others": len(others), "cannot": why_not, "conflicting": len(conflicting),
             "matching": len(matching), "need": need, "released": released,
             "commit": commit[:12] if commit else "", "sums": listed(sorted(files)),
             "attested": listed(sorted({"sha256 %s (commit %s)" % (
                 f["released-sha256"], f["commit"][:12]) for _, f, _ in valid}))}
    summary = next(row for row in ORDER["summary"] if holds[row["if"]])
    print(filled(summary["line"], **{k: facts[v] for k, v in summary["values"].items()}))
    if not only:
        return 0
    verdict, why = decided(holds, facts)
    print(verdict.line(why))
    return verdict.code


def attestation_line(where, fields, key, why, holds, facts):
    """An attestation's line, by the rules file's rows (of those the command
    line applies), as the check page says it."""
    row = data.first_row([r for r in ROWS["order"] if r.get("side", "cli") == "cli"], holds)
    facts = dict(facts, where=where, why=why)
    if fields is not None:
        facts.update({"name": where.split("/", 1)[1], "key": key, "ours": NAMESPACE,
                      "verdict": fields["verdict"], "its-released": fields["released-sha256"],
                      "its-unsigned": fields["unsigned-sha256"]})
        facts["signer"] = filled(ROWS["signer"], **facts)
    if "reason" in row:
        facts["reason"] = row_said(row, facts)
    return filled(ROWS["lines"][row["line"]], **facts)


def decided(holds, facts):
    """(verdict, reason) by the rules file's order: the first row whose
    condition holds, of those the command line applies."""
    def say(row):
        return reason(row["reason"], **{k: facts[v] for k, v in row.get("values", {}).items()})
    row = next(row for row in ORDER["order"] if row.get("side", "cli") == "cli" and holds[row["if"]])
    why = say(row)
    wrap = row.get("wrap")
    if wrap and holds[wrap["if"]]:
        why = reason(wrap["reason"], reason=why)
    return verdicts.by_name()[row["verdict"]], why


def statement(pairs):
    bad = [p for p in pairs if "=" not in p]
    if bad:
        raise ValueError("%s is not KEY=VALUE" % shown(bad[0][:80]))
    fields = dict(p.split("=", 1) for p in pairs)
    text = "".join(key + KEY_VALUE["separator"] + fields[key] + KEY_VALUE["end"]
                   for key, _ in FIELDS)
    parse_statement(text.encode("ascii"))
    return text


def run_check(args):
    # A signers file refused is the command line's mistake, told before
    # anything is checked; with --only, any failure after it still ends
    # in a verdict.
    refuse_signers(args.signers)
    try:
        return check(args.file, args.dir, args.signers, args.commit, args.need, args.only,
                     (args.recorded_released, args.recorded_unsigned))
    except Exception as e:  # noqa: BLE001 - see above
        if not args.only:
            raise
        what = (str(e) if isinstance(e, cli.Error) else e.strerror if isinstance(e, OSError)
                and e.strerror else "%s: %s" % (type(e).__name__, e))
        print("attestations.py: %s" % shown(what), file=sys.stderr)
        print(verdicts.CANNOT_VERIFY.line(reason("cannot-attestations")))
        return verdicts.CANNOT_VERIFY.code


def run_signers(args):
    why = signers_problem(args.signers)
    if why and not no_rebuilder(args.signers, why):
        print(why)
        return 1
    if why and args.state:
        print("no-rebuilder")
    return 0


def run_statement(args):
    try:
        text = statement(args.fields)
    except KeyError as e:
        raise cli.Error("not a statement: no %s field" % shown(str(e.args[0])))
    except (NotCounted, ValueError, UnicodeError) as e:
        raise cli.Error("not a statement: %s" % shown(str(e)))
    sys.stdout.write(text)
    return 0


def attestations_folder(path):
    """A folder given, or the repository's own before its first attestation."""
    return path if project_attestations(path) else cli.input_folder(path)


def commit_id(text):
    if not COMMIT.fullmatch(text):
        raise argparse.ArgumentTypeError("not a full commit id: %s" % ascii(text[:80]))
    return text


def main(argv):
    tool = cli.Tool("attestations.py", "Checks rebuilders' attestations of a release "
                    "(release/attest.sh writes them).")
    check_command = tool.command("check", "a line for each attestation in DIR and a sum; "
                                 "with --only, ends with ATTESTED or NOT ATTESTED", run_check)
    for name, kind, what in (
            ("file", cli.input_file(MAX_PROGRAM), "the release file"),
            ("dir", attestations_folder,
             "the attestations: COMMIT/NAME/statement and statement.sig"),
            ("signers", cli.input_file(MAX_SIGNERS_FILE),
             "an OpenSSH allowed_signers file: NAME KEYTYPE KEY a line")):
        check_command.argument(name, metavar=name.upper(), check=kind, help=what)
    check_command.argument("--commit", metavar="C", type=commit_id,
                           help="the release's commit (else: the one its statements name)")
    check_command.argument("--need", metavar="K", type=cli.count, default=1,
                           help="distinct allowed keys needed (default 1)")
    check_command.argument("--only", action="store_true",
                           help="end with the verdict: ATTESTED (exit 0), NOT ATTESTED (1) or, "
                                "when they cannot be checked, CANNOT VERIFY HERE (2)")
    check_command.argument("--recorded-released", metavar="SHA", type=cli.sha256,
                           help="the record's released-sha256, compared with the file's")
    check_command.argument("--recorded-unsigned", metavar="SHA", type=cli.sha256,
                           help="the record's unsigned-sha256, compared with the file's")
    signers_command = tool.command("signers", "exits 0 for what can be an allowed_signers "
                                   "file, else says why not (exit 1)", run_signers)
    signers_command.argument("--state", action="store_true",
                             help="print no-rebuilder when it is the project's list naming nobody")
    signers_command.argument("signers", metavar="SIGNERS", check=cli.input_file(MAX_SIGNERS_FILE),
                             help="the file")
    statement_command = tool.command("statement", "prints a statement of the fields, checked",
                                     run_statement)
    statement_command.argument("fields", metavar="KEY=VALUE", nargs="+",
                               help="commit, unsigned-sha256, released-sha256, verdict, "
                                    "rebuilt, system, date")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
