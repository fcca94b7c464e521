"""SSH signatures made field by field, for the forms that ssh-keygen -Y sign
never writes: another hash, a reserved field, trailing bytes, RSA with
SHA-256 or SHA-1. The keys are openssl's, made fresh; the signature is
openssl's over the SSHSIG signed data (PROTOCOL.sshsig)."""

import base64
import hashlib
import os
import struct
import subprocess


def string(data):
    return struct.pack(">I", len(data)) + data


def mpint(n):
    raw = n.to_bytes(n.bit_length() // 8 + 1, "big")
    return string(raw)


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Ed25519:
    kind = b"ssh-ed25519"

    def __init__(self, folder, name):
        self.pem = os.path.join(folder, name + ".pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.pem)
        raw = openssl("pkey", "-in", self.pem, "-pubout", "-outform", "DER")[-32:]
        self.blob = string(self.kind) + string(raw)

    def sign(self, data, algorithm=None):
        path = self.pem + ".data"
        with open(path, "wb") as f:
            f.write(data)
        try:
            value = openssl("pkeyutl", "-sign", "-inkey", self.pem, "-rawin", "-in", path)
        finally:
            os.remove(path)
        return string(algorithm or self.kind) + string(value)


class Rsa:
    kind = b"ssh-rsa"
    DIGESTS = {b"rsa-sha2-512": "-sha512", b"rsa-sha2-256": "-sha256", b"ssh-rsa": "-sha1"}

    def __init__(self, folder, name, bits=2048, exponent=65537):
        self.pem = os.path.join(folder, name + ".pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                "-pkeyopt", "rsa_keygen_pubexp:%d" % exponent, "-out", self.pem)
        modulus = openssl("rsa", "-in", self.pem, "-modulus", "-noout").decode().split("=")[1]
        self.blob = string(self.kind) + mpint(exponent) + mpint(int(modulus, 16))

    def sign(self, data, algorithm=b"rsa-sha2-512"):
        return string(algorithm) + string(
            openssl("dgst", self.DIGESTS[algorithm], "-sign", self.pem, data=data))


def public_line(key):
    """KEYTYPE KEY, as in a .pub file."""
    return "%s %s" % (key.kind.decode(), base64.b64encode(key.blob).decode())


def armor(blob):
    text = base64.b64encode(blob).decode()
    lines = [text[i:i + 70] for i in range(0, len(text), 70)]
    return ("-----BEGIN SSH SIGNATURE-----\n" + "\n".join(lines) +
            "\n-----END SSH SIGNATURE-----\n").encode()


def sshsig(key, message, namespace=b"velmor-release", hash_name=b"sha512", reserved=b"",
           signed_reserved=b"", version=1, algorithm=None, trailing=b"", signed_namespace=None):
    """An armored signature of message; signed_reserved and signed_namespace
    are the fields inside the signed data, reserved and namespace the blob's."""
    digest = {b"sha512": hashlib.sha512, b"sha256": hashlib.sha256,
              b"sha384": hashlib.sha384}[hash_name](message).digest()
    signed = b"SSHSIG" + string(signed_namespace or namespace) + string(signed_reserved) + \
        string(hash_name) + string(digest)
    value = key.sign(signed, algorithm) if algorithm else key.sign(signed)
    blob = b"SSHSIG" + struct.pack(">I", version) + string(key.blob) + string(namespace) + \
        string(reserved) + string(hash_name) + string(value) + trailing
    return armor(blob)


class SmallOrder:
    """An Ed25519 "key" of small order, the identity point: the signature
    with R the identity and S = 0 verifies for every message, no private key
    needed."""
    IDENTITY = b"\x01" + bytes(31)

    def __init__(self, kind=b"ssh-ed25519"):
        # A security key's also names its application.
        self.kind = kind
        self.blob = string(kind) + string(self.IDENTITY) + (
            string(b"ssh:") if kind.startswith(b"sk-") else b"")

    def sign(self, data, algorithm=None):
        return string(algorithm or self.kind) + string(self.IDENTITY + bytes(32))


L = 2 ** 252 + 27742317777372353535851937790883648493


def strings(blob, at=0):
    out = []
    while at < len(blob):
        size = int.from_bytes(blob[at:at + 4], "big")
        out.append(blob[at + 4:at + 4 + size])
        at += 4 + size
    return out


def unarmor(sig):
    return base64.b64decode("".join(sig.decode().strip().splitlines()[1:-1]))


def from_fields(key, signature, namespace=b"velmor-release", hash_name=b"sha512"):
    """An armored signature of these fields, whatever it signs."""
    return armor(b"SSHSIG" + struct.pack(">I", 1) + string(key) + string(namespace) +
                 string(b"") + string(hash_name) + string(signature))


def edited(sig, key=None, signature=None):
    """The armored signature with its key blob or its signature field
    changed by the functions given; neither is covered by the signature."""
    blob = unarmor(sig)
    fields = strings(blob, 10)
    return from_fields((key or bytes)(fields[0]), (signature or bytes)(fields[4]),
                       fields[1], fields[3])


def padded_rsa(key):
    """An RSA key blob with a zero byte more before its modulus: ssh-keygen
    reads it as the same key."""
    kind, e, n = strings(key)
    return string(kind) + string(e) + string(b"\0" + n)


def s_plus_l(signature):
    """An Ed25519 signature field with L added to S: ssh-keygen, which
    checks only S's top three bits, still accepts it: S + L < 2^253 for all
    but a 10^-38 share of S."""
    kind, value = strings(signature)
    s = int.from_bytes(value[32:], "little") + L
    assert s < 2 ** 253
    return string(kind) + string(value[:32] + s.to_bytes(32, "little"))
