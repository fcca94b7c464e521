#!/usr/bin/env python3
"""Checks rebuilders' attestations of a release: signed statements of the
hashes that a clean-root rebuild of a commit gave. They are outside input:
nothing in them is run, every value shown is escaped, and one that is not
exactly of the form attest.sh writes, or not validly signed by the identity
its folder names in the signers file (namespace velmor-release), never
counts.

  attestations.py check FILE DIR SIGNERS [--commit C] [--need K] [--only]
      DIR holds COMMIT/NAME/statement and statement.sig; SIGNERS is an
      OpenSSH allowed_signers file. Prints a line for each attestation and
      one that sums them up. With --only, ends with ATTESTED (exit 0) when
      K distinct allowed keys (default 1) attest this file and no allowed
      signer attests another build of its commit, else NOT ATTESTED (exit 1).
  attestations.py statement KEY=VALUE...
      prints a statement of the fields given, in their order, checked
"""

import base64
import hashlib
import os
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authenticode  # noqa: E402
from authenticode import shown  # noqa: E402

NAMESPACE = "velmor-release"
MAX_STATEMENT = 4096
MAX_SIGNATURE = 8192
MAX_ATTESTATIONS = 1000
FIELDS = [
    ("commit", r"[0-9a-f]{40}"),
    ("unsigned-sha256", r"[0-9a-f]{64}"),
    ("released-sha256", r"[0-9a-f]{64}"),
    ("verdict", r"VERIFIED|UNSIGNED"),
    ("rebuilt", r"[ -~]{1,300}"),
    ("system", r"[ -~]{1,200}"),
    ("date", r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"),
]
COMMIT = re.compile(r"[0-9a-f]{40}")
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._@+-]{0,63}")


class NotCounted(Exception):
    pass


def parse_statement(raw):
    """{field: value} of a statement of exactly the written form."""
    if len(raw) > MAX_STATEMENT:
        raise NotCounted("the statement is over %d bytes" % MAX_STATEMENT)
    if any((b < 0x20 and b != 0x0A) or b > 0x7E for b in raw):
        raise NotCounted("the statement holds a control character or a non-ASCII byte")
    text = raw.decode("ascii")
    if not text.endswith("\n"):
        raise NotCounted("the statement does not end with a line feed")
    lines = text[:-1].split("\n")
    if len(lines) != len(FIELDS):
        raise NotCounted("the statement has %d lines, not %d" % (len(lines), len(FIELDS)))
    out = {}
    for line, (key, form) in zip(lines, FIELDS):
        name, sep, value = line.partition(": ")
        if name != key or not sep or not re.fullmatch(form, value):
            raise NotCounted("the statement's line %r is not a %s line"
                             % (shown(line[:60]), key))
        out[key] = value
    return out


def read_bounded(path, limit, what):
    with open(path, "rb") as f:
        raw = f.read(limit + 1)
    if len(raw) > limit:
        raise NotCounted("the %s is over %d bytes" % (what, limit))
    return raw


def signature_key(raw):
    """The public key blob and the namespace inside an armored SSH signature."""
    text = raw.decode("ascii", "replace").strip().splitlines()
    if len(text) < 3 or text[0] != "-----BEGIN SSH SIGNATURE-----" or \
            text[-1] != "-----END SSH SIGNATURE-----":
        raise NotCounted("the signature is not an SSH signature")
    try:
        blob = base64.b64decode("".join(text[1:-1]), validate=True)
    except ValueError:
        raise NotCounted("the signature is not an SSH signature")
    if blob[:6] != b"SSHSIG":
        raise NotCounted("the signature is not an SSH signature")
    at, fields = 10, []
    for _ in range(2):
        if at + 4 > len(blob):
            raise NotCounted("the signature is not an SSH signature")
        size = int.from_bytes(blob[at:at + 4], "big")
        fields.append(blob[at + 4:at + 4 + size])
        at += 4 + size
    return fields[0], fields[1].decode("ascii", "replace")


def fingerprint(key):
    return "SHA256:" + base64.b64encode(hashlib.sha256(key).digest()).decode().rstrip("=")


def ssh_keygen(*args, data=None):
    return subprocess.run(["ssh-keygen", *args], input=data, capture_output=True)


def entries(folder):
    """The folder's entries, none of them followed if a link."""
    with os.scandir(folder) as it:
        return sorted(it, key=lambda e: e.name)


def attestation(folder, commit_dir, name, signers):
    """(statement fields, key fingerprint) of a validly signed attestation;
    raises NotCounted with the reason."""
    if not NAME.fullmatch(name):
        raise NotCounted("its folder's name is not a signer's name")
    here = os.path.join(folder, commit_dir, name)
    files = {}
    for kind in ("statement", "statement.sig"):
        info = os.lstat(os.path.join(here, kind)) if os.path.lexists(
            os.path.join(here, kind)) else None
        if info is None or not stat.S_ISREG(info.st_mode):
            raise NotCounted("its %s is %s" % (kind, "missing" if info is None else
                                               "not a plain file"))
        files[kind] = os.path.join(here, kind)
    raw = read_bounded(files["statement"], MAX_STATEMENT, "statement")
    sig = read_bounded(files["statement.sig"], MAX_SIGNATURE, "signature")
    fields = parse_statement(raw)
    if fields["commit"] != commit_dir:
        raise NotCounted("it is filed under another commit than it names")
    key, namespace = signature_key(sig)
    if namespace != NAMESPACE:
        raise NotCounted("it is signed for the namespace %r, not %s"
                         % (shown(namespace), NAMESPACE))
    # The signers file decides, through OpenSSH itself; find-principals only
    # says why when it refuses.
    checked = ssh_keygen("-Y", "verify", "-f", signers, "-I", name, "-n", NAMESPACE,
                         "-s", files["statement.sig"], data=raw)
    if checked.returncode != 0:
        found = ssh_keygen("-Y", "find-principals", "-s", files["statement.sig"], "-f", signers)
        principals = found.stdout.decode("ascii", "replace").split() if found.returncode == 0 \
            else []
        if not principals:
            raise NotCounted("its key is not in the signers file")
        if name not in principals:
            raise NotCounted("its key is given to %s in the signers file, not %s"
                             % (", ".join(shown(p) for p in principals), name))
        raise NotCounted("its signature does not verify for %s" % name)
    return fields, fingerprint(key)


def all_attestations(folder, signers):
    """[(where, fields or None, key or None, reason or None)]."""
    out = []
    for commit_entry in entries(folder):
        where = shown(commit_entry.name)
        if commit_entry.is_symlink():
            out.append((where, None, None, "it is a symbolic link"))
            continue
        if not commit_entry.is_dir(follow_symlinks=False):
            continue
        if not COMMIT.fullmatch(commit_entry.name):
            out.append((where, None, None, "its folder's name is not a commit"))
            continue
        for name_entry in entries(commit_entry.path):
            here = "%s/%s" % (commit_entry.name[:12], shown(name_entry.name))
            if len(out) >= MAX_ATTESTATIONS:
                out.append((here, None, None, "there are over %d attestations"
                            % MAX_ATTESTATIONS))
                return out
            if name_entry.is_symlink():
                out.append((here, None, None, "it is a symbolic link"))
                continue
            if not name_entry.is_dir(follow_symlinks=False):
                continue
            try:
                fields, key = attestation(folder, commit_entry.name, name_entry.name, signers)
                out.append((here, fields, key, None))
            except NotCounted as e:
                out.append((here, None, None, str(e)))
            except OSError as e:
                out.append((here, None, None, "it cannot be read (%s)" % shown(e.strerror or "")))
    return out


def file_hashes(path):
    with open(path, "rb") as f:
        data = f.read()
    released = hashlib.sha256(data).hexdigest()
    try:
        layout = authenticode.Layout(data)
        unsigned = authenticode.unsign(data, layout) if layout.signed else data
    except authenticode.NotAProgram:
        unsigned = data
    return released, hashlib.sha256(unsigned).hexdigest()


def check(path, folder, signers, commit=None, need=1, only=False):
    released, unsigned = file_hashes(path)
    found = all_attestations(folder, signers)
    valid = [(where, f, key) for where, f, key, why in found if f is not None]
    if commit is None:
        # Without a record, the commit is the one that statements of this
        # very file name.
        named = sorted({f["commit"] for _, f, _ in valid if f["released-sha256"] == released})
        commit = named[0] if len(named) == 1 else None
        if len(named) > 1:
            print("Attestations name %d commits for this file: %s"
                  % (len(named), ", ".join(c[:12] for c in named)))
    matching, conflicting = set(), set()
    for where, fields, key, why in found:
        if fields is None:
            print("Attestation %s: does not count: %s" % (where, why))
            continue
        signer = "signed by %s (%s)" % (where.split("/", 1)[1], key)
        if fields["commit"] != commit:
            print("Attestation %s: %s, does not count: it is for another commit" % (where, signer))
        elif fields["unsigned-sha256"] != unsigned:
            conflicting.add(key)
            print("Attestation %s: %s, CONFLICT: it attests another build of this commit "
                  "(unsigned sha256 %s, this file's %s)" % (where, signer,
                                                            fields["unsigned-sha256"], unsigned))
        elif fields["released-sha256"] != released:
            print("Attestation %s: %s, does not count: it is for another file of the same build"
                  % (where, signer))
        else:
            matching.add(key)
            print("Attestation %s: %s, %s, matches this file" % (where, signer, fields["verdict"]))
    print("Attestations: %d by allowed signers match this file, %d conflict"
          % (len(matching), len(conflicting)))
    if not only:
        return 0
    if commit is None:
        print("NOT ATTESTED: no attestation by an allowed signer names this file's commit")
    elif conflicting:
        print("NOT ATTESTED: %d allowed signer%s attest%s another build of commit %s"
              % (len(conflicting), "" if len(conflicting) == 1 else "s",
                 "s" if len(conflicting) == 1 else "", commit[:12]))
    elif len(matching) < need:
        print("NOT ATTESTED: %d distinct allowed signer%s match%s this file, %d needed"
              % (len(matching), "" if len(matching) == 1 else "s",
                 "es" if len(matching) == 1 else "", need))
    else:
        print("ATTESTED: %d distinct allowed signer%s attest%s this file as commit %s's build"
              % (len(matching), "" if len(matching) == 1 else "s",
                 "s" if len(matching) == 1 else "", commit[:12]))
        return 0
    return 1


def statement(pairs):
    fields = dict(p.split("=", 1) for p in pairs)
    text = "".join("%s: %s\n" % (key, fields[key]) for key, _ in FIELDS)
    parse_statement(text.encode("ascii"))
    return text


def main(argv):
    if len(argv) >= 5 and argv[1] == "check":
        options, rest = {}, argv[5:]
        while rest:
            if rest[0] == "--only":
                options["only"], rest = True, rest[1:]
            elif rest[0] in ("--commit", "--need") and len(rest) > 1:
                options[rest[0][2:]], rest = rest[1], rest[2:]
            else:
                break
        if not rest:
            need = options.get("need", "1")
            if not need.isdigit() or int(need) < 1:
                print("attestations.py: --need takes a number of signers", file=sys.stderr)
                return 2
            return check(argv[2], argv[3], argv[4], options.get("commit"), int(need),
                         options.get("only", False))
    if len(argv) > 2 and argv[1] == "statement":
        try:
            sys.stdout.write(statement(argv[2:]))
        except (NotCounted, KeyError, ValueError, UnicodeError) as e:
            print("attestations.py: not a statement: %s" % e, file=sys.stderr)
            return 1
        return 0
    print(__doc__.split("\n\n")[-1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
