"""Runs release/publish.sh and release/verify.sh from a copy of the
source tree for the release tests, and checks on every run that no secret
leaks: not in the output, not on a signing tool's command line (osslsigncode
and openssl are recording wrappers first on PATH), not in a file left
behind (each run has a temp folder of its own that must end up empty).
The builds share one compile cache (compile_cache), so that each source
is compiled once."""

import os
import shutil
import subprocess
import tempfile

from .compile_cache import compile_launcher

RECORDED = ("osslsigncode", "openssl")
CONFIG_NAMES = ("VELMOR_SIGN_PKCS12", "VELMOR_SIGN_PASSWORD_FILE", "VELMOR_SIGN_PKCS11_MODULE",
                "VELMOR_SIGN_KEY", "VELMOR_SIGN_CERTS", "VELMOR_SIGN_PIN_FILE",
                "VELMOR_TIMESTAMP_URL")


class Runner:
    """tools, when given, is a folder put first on PATH: the scripts then run
    the osslsigncode there (another version than the machine's)."""

    def __init__(self, folder, secrets, tools=None):
        self.dir = folder
        self.launcher = compile_launcher()
        self.secrets = [s for s in secrets if s]
        self.bin = os.path.join(folder, "bin")
        self.argv_log = os.path.join(folder, "argv.log")
        self.path = os.pathsep.join([self.bin] + ([tools] if tools else []) + [os.environ["PATH"]])
        os.makedirs(self.bin)
        for name in RECORDED:
            real = shutil.which(name, path=self.path.split(os.pathsep, 1)[1])
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "$0 $*" >>"%s"\nexec %s "$@"\n'
                        % (self.argv_log, real))
            os.chmod(path, 0o755)

    def run(self, repo, script, args=(), timeout=400, new_session=False, **config):
        """Runs scripts/<script> in repo with the given VELMOR_* settings
        (and nothing inherited), then checks that no secret leaked. With
        new_session, the script has no terminal, whoever runs the tests."""
        tmp = tempfile.mkdtemp(prefix="tmp-", dir=self.dir)
        env = {k: v for k, v in os.environ.items() if k not in CONFIG_NAMES}
        env.update(self.launcher, **config)
        env.update(TMPDIR=tmp, PATH=self.path, no_proxy="127.0.0.1")
        done = subprocess.run([os.path.join(repo, "release", script), *args], cwd=repo, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, start_new_session=new_session)
        leftovers = os.listdir(tmp)
        assert leftovers == [], "%s left %s in its temp folder" % (script, leftovers)
        os.rmdir(tmp)
        self.assert_no_secret(done.stdout + done.stderr, "the output of " + script)
        if os.path.exists(self.argv_log):
            with open(self.argv_log) as f:
                self.assert_no_secret(f.read(), "a command line")
        for folder, _, files in os.walk(repo):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assert_no_secret(f.read().decode("latin-1"), os.path.join(folder, name))
        return with_progress_apart(done)

    def assert_no_secret(self, text, where):
        for secret in self.secrets:
            assert secret not in text, "a password or PIN appears in " + where


def with_progress_apart(done):
    """done with the lines that say how long steps take (the scripts' own
    "... " lines and the clean roots') moved from stderr to done.progress,
    so that a test of what went wrong reads only that."""
    lines = done.stderr.splitlines(True)
    done.progress = "".join(l for l in lines if l.startswith(PROGRESS))
    done.stderr = "".join(l for l in lines if not l.startswith(PROGRESS))
    return done


PROGRESS = ("... ", "cleanroot: ")


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


def osslsigncode(*args):
    return subprocess.run(["osslsigncode", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
