"""Reading and writing the tests' files."""

import hashlib
import os


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    with open(path) as f:
        return f.read()


def write(path, data, mode=0o600):
    """data (bytes, or text written as UTF-8) at path, its folder made if
    need be; a new file gets mode, private unless told otherwise, as the
    signing material is."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()
