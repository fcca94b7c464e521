"""The other of osslsigncode 2.5 and 2.9, fetched privately beside the
build, so that every verdict is checked under both."""

import os
import shutil
import subprocess
import tempfile

from .sources import SOURCE_ROOT


# The osslsigncode that a user of another Debian release has, beside the
# machine's own: Debian 12's, or (where the machine has that one) another
# that the mirror serves. Both must give the same verdicts.
# The versions users meet, each from the suite that ships it: Debian 12's
# own and the one its backports (and Debian 13) bring.
OSSLSIGNCODE_SUITES = {"2.5": "bookworm", "2.9": "bookworm-backports"}


def tool_version(binary):
    if not binary or not os.access(binary, os.X_OK):
        return None
    done = subprocess.run([binary, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    words = (done.stdout + done.stderr).split()
    return words[1].rstrip(",") if len(words) > 1 and done.returncode == 0 else None


def private_apt(cache, suite, *args, cwd=None):
    """apt-get with a configuration of its own that knows only suite on the
    machine's Debian mirror, so a package of another release can be fetched
    whatever sources the machine has, and the machine's apt is left alone."""
    state = os.path.join(cache, "apt-" + suite)
    for sub in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    mirror = subprocess.run([os.path.join(SOURCE_ROOT, "release", "cleanroot.sh"), "mirror"],
                            capture_output=True, text=True, check=True).stdout.strip()
    sources = os.path.join(state, "sources.list")
    with open(sources, "w") as f:
        f.write("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n"
                % (mirror, suite))
    options = ["-o", "Dir::Etc::SourceList=" + sources, "-o", "Dir::Etc::SourceParts=/nonexistent",
               "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
               "-o", "Dir::Cache=" + state, "-o", "APT::Sandbox::User=root"]
    return subprocess.run(["apt-get", "-q"] + options + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, cwd=cwd)


def private_osslsigncode(cache):
    """The folder holding the other version's osslsigncode (2.5 where the
    machine has 2.9, else 2.9), fetched with apt-get download from its own
    suite and unpacked with dpkg -x under cache (kept between runs). The
    system's copy is left alone. Raises when it cannot be had: a test that
    needs it must fail, not pass without it."""
    system = tool_version(shutil.which("osslsigncode")) or ""
    wanted = "2.9" if system.startswith("2.5") else "2.5"
    suite = OSSLSIGNCODE_SUITES[wanted]
    folder = os.path.join(cache, "osslsigncode-" + wanted)
    binary = os.path.join(folder, "usr", "bin", "osslsigncode")
    if not (tool_version(binary) or "").startswith(wanted):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(cache, exist_ok=True)
        download = tempfile.mkdtemp(prefix="download-", dir=cache)
        try:
            got = private_apt(cache, suite, "update")
            if got.returncode == 0:
                got = private_apt(cache, suite, "download", "osslsigncode/" + suite,
                                  cwd=download)
            debs = [n for n in os.listdir(download) if n.startswith("osslsigncode_")]
            if got.returncode or len(debs) != 1:
                raise RuntimeError("fetching osslsigncode from %s failed: %s"
                                   % (suite, got.stderr.strip() or got.stdout.strip()))
            subprocess.run(["dpkg", "-x", os.path.join(download, debs[0]), folder + ".tmp"],
                           check=True, capture_output=True)
            os.rename(folder + ".tmp", folder)
        finally:
            shutil.rmtree(download, ignore_errors=True)
            shutil.rmtree(folder + ".tmp", ignore_errors=True)
        if not (tool_version(binary) or "").startswith(wanted):
            raise RuntimeError("the unpacked osslsigncode %s from %s does not run here"
                               % (wanted, suite))
    return os.path.dirname(binary)


def osslsigncode_versions():
    """[(version, folder to put first on PATH or None)]: the machine's
    osslsigncode and the private one, cached beside the build."""
    cache = os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])),
                         "private-tools")
    private = private_osslsigncode(cache)
    return [(tool_version(shutil.which("osslsigncode")), None),
            (tool_version(os.path.join(private, "osslsigncode")), private)]
