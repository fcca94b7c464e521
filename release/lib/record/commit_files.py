#!/usr/bin/env python3
"""A commit's files, written from its git objects alone; release_lib.sh's
commit_files, which publish.sh and verify.sh call, says why."""

import os
import subprocess
import sys

from ..common.text import shown_bytes

USAGE = """usage: commit_files.py ROOT COMMIT DEST
Writes the files of COMMIT, from the git objects of the checkout ROOT, into
the new folder DEST; prints why and exits 1 when the commit is refused.
  -h, --help   show this help
"""


def refuse(why):
    print(why)
    sys.exit(1)


def shown(path):
    return shown_bytes(path) or "(an empty name)"


def write_commit(root, commit, dest):
    git = [b"git", b"-C", root]
    listing = subprocess.run(git + [b"ls-tree", b"-r", b"-z", b"--full-tree", commit + b"^{tree}"],
                             stdin=subprocess.DEVNULL, capture_output=True)
    if listing.returncode:
        refuse("git ls-tree could not list commit %s: %s" % (
            os.fsdecode(commit), listing.stderr.decode(errors="replace").strip()[:200]))
    MODES = {b"100644": 0o644, b"100755": 0o755, b"120000": None}
    entries = []
    for record in listing.stdout.split(b"\0")[:-1]:
        meta, tab, path = record.partition(b"\t")
        fields = meta.split(b" ")
        if not tab or len(fields) != 3:
            refuse("git ls-tree wrote a line of another form")
        mode, kind, sha = fields
        if mode == b"160000":
            refuse("commit %s has a submodule at %s, whose files are not in this repository: "
                   "a release is built from one commit's files"
                   % (os.fsdecode(commit), shown(path)))
        parts = path.split(b"/")
        if any(p in (b"", b".", b"..") or p.lower() == b".git" for p in parts):
            refuse("commit %s has a path that would leave its folder: %s"
                   % (os.fsdecode(commit), shown(path)))
        if mode not in MODES or kind != b"blob":
            refuse("commit %s has an entry of mode %s at %s" % (
                os.fsdecode(commit), mode.decode(errors="replace"), shown(path)))
        entries.append((mode, sha, path))

    wanted = sorted({sha for _, sha, _ in entries})
    batch = subprocess.run(git + [b"cat-file", b"--batch"],
                           input=b"".join(s + b"\n" for s in wanted), capture_output=True)
    if batch.returncode:
        refuse("git cat-file failed: " + batch.stderr.decode(errors="replace").strip()[:200])
    blobs, out, at = {}, batch.stdout, 0
    for sha in wanted:
        end = out.find(b"\n", at)
        header = out[at:end].split(b" ")
        if end < 0 or len(header) != 3 or header[0] != sha or header[1] != b"blob":
            refuse("the object %s of commit %s is missing or not a file"
                   % (sha.decode(errors="replace"), os.fsdecode(commit)))
        size = int(header[2])
        blobs[sha] = out[end + 1:end + 1 + size]
        at = end + 2 + size

    # Folders first and files in them, made here and never there before; links
    # last, so nothing is written through one.
    try:
        os.mkdir(dest, 0o755)
    except OSError as e:
        refuse("cannot make %s: %s" % (shown(dest), e.strerror))
    made = {b""}

    def twice(name):
        refuse("commit %s names %s twice" % (os.fsdecode(commit), shown(name)))

    def parent(path):
        folder = os.path.dirname(path)
        missing = []
        while folder not in made:
            missing.append(folder)
            folder = os.path.dirname(folder)
        for folder in reversed(missing):
            try:
                os.mkdir(os.path.join(dest, folder), 0o755)
            except FileExistsError:
                twice(folder)
            made.add(folder)

    try:
        for mode, sha, path in sorted(entries, key=lambda e: e[0] == b"120000"):
            parent(path)
            full = os.path.join(dest, path)
            if mode == b"120000":
                os.symlink(blobs[sha], full)
                continue
            fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(blobs[sha])
                os.fchmod(f.fileno(), MODES[mode])
    except FileExistsError:
        twice(path)
    except OSError as e:
        refuse("writing the files of commit %s failed: %s" % (os.fsdecode(commit), e.strerror))


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(USAGE)
        return 0
    if len(argv) != 3 or any(a.startswith("-") for a in argv):
        sys.stderr.write(USAGE)
        return 2
    write_commit(*(os.fsencode(a) for a in argv))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
