"""A SoftHSM2 token holding the PKI's signing key, in a folder of its own."""

import os
import pty
import select
import subprocess
import time

from .files import write
from .pki import openssl, secret

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_LABEL = "velmor-test"
KEY_LABEL = "signing-key"


def answer_prompts(command, answer, env, timeout=60):
    """Runs command on a terminal, typing answer at every prompt: softhsm2-util
    reads PINs only from a terminal, and this keeps them off its command line."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env,
                            start_new_session=True)
    os.close(slave)
    output, pending = b"", b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            pending += chunk
            if pending.rstrip().endswith(b":"):
                os.write(master, answer.encode() + b"\n")
                pending = b""
        else:
            proc.kill()
    finally:
        os.close(master)
    if proc.wait() != 0:
        raise RuntimeError("%s failed: %s" % (command[:2], output.decode(errors="replace")))


class Token:
    """A SoftHSM2 token, in its own folder, holding the PKI's signing key."""

    def __init__(self, folder, pki):
        os.makedirs(os.path.join(folder, "tokens"), mode=0o700)
        self.conf = write(os.path.join(folder, "softhsm2.conf"),
                          "directories.tokendir = %s\nobjectstore.backend = file\n"
                          "log.level = ERROR\n" % os.path.join(folder, "tokens"))
        self.env = dict(os.environ, SOFTHSM2_CONF=self.conf)
        self.pin = secret()
        self.pin_file = write(os.path.join(folder, "pin"), self.pin + "\n")
        pkcs8 = os.path.join(folder, "key.p8")
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", pki.key, "-out", pkcs8, cwd=folder)
        answer_prompts(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL],
                       self.pin, self.env)
        answer_prompts(["softhsm2-util", "--import", pkcs8, "--token", TOKEN_LABEL,
                        "--label", KEY_LABEL, "--id", "01"], self.pin, self.env)
        os.remove(pkcs8)
        self.key_uri = "pkcs11:token=%s;object=%s;type=private" % (TOKEN_LABEL, KEY_LABEL)
