"""Two releases of this source, published once for a module's tests from a
copy of the checkout: one unsigned, one signed with the test PKI; and the
edits of a release's copy that the tests of the record make."""

import os
import re
import shutil
import subprocess
import tempfile

from .files import read
from .pki import Pki
from .run import Runner
from .signed_files import fix_checksum
from .sources import source_copy


class Releases:
    """scratch: the module's folder; pki, run (the Runner) and repo (the
    copy published from); folders: "unsigned" / "signed", the folder
    holding that release."""

    def __init__(self, prefix):
        self.scratch = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.pki = Pki(os.path.join(self.scratch, "pki"))
        self.run = Runner(os.path.join(self.scratch, "run"), [self.pki.password])
        self.repo = source_copy(os.path.join(self.scratch, "src"))
        self.folders = {}
        for name, config in (("unsigned", {}),
                             ("signed", dict(VELMOR_SIGN_PKCS12=self.pki.pkcs12,
                                             VELMOR_SIGN_PASSWORD_FILE=self.pki.password_file))):
            done = self.run.run(self.repo, "publish.sh", ["--here"], **config)
            assert done.returncode == 0, done.stdout + done.stderr
            self.folders[name] = os.path.join(self.scratch, name)
            shutil.move(os.path.join(self.repo, "dist"), self.folders[name])

    def remove(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def edited(self, name, kind, edit):
        """A folder holding a copy of a release (its record too), edited."""
        folder = tempfile.mkdtemp(prefix=name + "-", dir=self.scratch)
        shutil.copytree(self.folders[kind], folder, dirs_exist_ok=True)
        edit(folder)
        return os.path.join(folder, "Velmor.exe")


def record(folder):
    """BUILDINFO's fields; a repeated key gives a list."""
    fields = {}
    for line in read(os.path.join(folder, "BUILDINFO")).decode().splitlines():
        if line.startswith("#"):
            continue
        key, value = line.split(": ", 1)
        fields.setdefault(key, []).append(value)
    return fields


def flip_byte(folder, checksum=False):
    """A byte of the program changed; with checksum, the header checksum is
    made right again, as someone covering their tracks would."""
    path = os.path.join(folder, "Velmor.exe")
    data = bytearray(read(path))
    data[len(data) // 2] ^= 0x01
    if checksum:
        data = fix_checksum(data)
    with open(path, "wb") as f:
        f.write(data)


def edit_record(pattern, replacement):
    def edit(folder):
        path = os.path.join(folder, "BUILDINFO")
        text, n = re.subn(pattern, replacement, read(path).decode(), flags=re.M)
        assert n == 1, "no %r in the record" % pattern
        with open(path, "w") as f:
            f.write(text)
    return edit


def dpkg_version(name):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                          text=True, check=True).stdout
