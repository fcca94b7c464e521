"""OpenSSH's ssh-keygen for the tests' keys and signatures."""

import subprocess

from .files import read


def ssh_keygen(*args):
    return subprocess.run(["ssh-keygen", "-q", *args], check=True, stdin=subprocess.DEVNULL,
                          capture_output=True)


def public(key):
    """The "TYPE BASE64" of the public key beside the private key at key."""
    return " ".join(read(key + ".pub").decode().split()[:2])
