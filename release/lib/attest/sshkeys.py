"""SSH public keys and signatures read by their fields (OpenSSH's
PROTOCOL.sshsig and PROTOCOL.certkeys): what attestations.py counts and
refuses by itself, where ssh-keygen accepts more than one encoding of a key
or a signature, or a key that anyone can sign for."""

import base64
import hashlib
import re

from ..common.data import MIN_RSA_BITS, RULES, reason
from ..common.text import cut


class BadKey(Exception):
    pass


CERTIFICATE = "-cert-v01@openssh.com"
# The public fields of each kind of key, after its type: a certificate holds
# them after its nonce.
KEY_FIELDS = RULES["key_types"]
CURVES = {"nistp256": 32, "nistp384": 48, "nistp521": 66}
# The types whose key is an Ed25519 point, a security key's among them.
ED25519 = {kind for kind, check in RULES["key_checks"].items() if check == "ed25519"}
NOT_WRITTEN = reason("sig-not-written")
NOT_SSHSIG = reason("sig-not-sshsig")


def strings(blob, count, at=0, why=NOT_SSHSIG):
    """count SSH wire strings of blob from at, and where they end."""
    out = []
    for _ in range(count):
        if at + 4 > len(blob):
            raise BadKey(why)
        size = int.from_bytes(blob[at:at + 4], "big")
        if at + 4 + size > len(blob):
            raise BadKey(why)
        out.append(blob[at + 4:at + 4 + size])
        at += 4 + size
    return out, at


def wire(*fields):
    return b"".join(len(f).to_bytes(4, "big") + f for f in fields)


def minimal_mpint(raw):
    """Whether raw is a positive mpint as ssh-keygen writes it: no leading
    zero byte but one that keeps the top bit clear. ssh-keygen reads a
    padded one as the same number, so a padded key would hash apart."""
    if not raw:
        return True
    if raw[0] & 0x80:
        return False
    return raw[0] != 0 or (len(raw) > 1 and raw[1] & 0x80 != 0)


def plain_key(blob):
    """(type, fields) of the key that signed: the one a certificate
    certifies, else the key itself; BadKey unless every field is in the
    one form ssh-keygen writes and nothing follows."""
    (kind,), at = strings(blob, 1, why=NOT_WRITTEN)
    kind = kind.decode("ascii", "replace")
    certified = kind.endswith(CERTIFICATE)
    if certified:
        plain = kind[:-len(CERTIFICATE)] + ("@openssh.com" if kind.startswith("sk-") else "")
        if plain not in KEY_FIELDS:
            raise BadKey(reason("sig-unknown-cert-kind", kind=cut(kind)))
        (_nonce,), at = strings(blob, 1, at, NOT_WRITTEN)
    else:
        plain = kind
        if plain not in KEY_FIELDS:
            raise BadKey(reason("sig-unknown-kind", kind=cut(kind)))
    fields, at = strings(blob, KEY_FIELDS[plain], at, NOT_WRITTEN)
    # A certificate goes on with its serial, principals and the CA's
    # signature, which the CA's key covers.
    if not certified and at != len(blob):
        raise BadKey(NOT_WRITTEN)
    check_form(plain, fields)
    return plain, fields


def check_form(kind, fields):
    if kind in ("ssh-rsa", "ssh-dss"):
        if not all(minimal_mpint(f) for f in fields):
            raise BadKey(NOT_WRITTEN)
    elif kind in ED25519:
        if len(fields[0]) != 32:
            raise BadKey(NOT_WRITTEN)
    else:
        curve = re.search(r"nistp[0-9]+", kind).group(0)
        point = fields[1]
        # Only the uncompressed point, of the curve that the type names.
        if fields[0].decode("ascii", "replace") != curve or \
                point[:1] != b"\x04" or len(point) != 1 + 2 * CURVES[curve]:
            raise BadKey(NOT_WRITTEN)


def fingerprint(key):
    return "SHA256:" + base64.b64encode(hashlib.sha256(key).digest()).decode().rstrip("=")


# -- Ed25519 (RFC 8032), in plain integers --------------------------------------

P = 2 ** 255 - 19
L = 2 ** 252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decoded_point(raw):
    """(x, y) of a 32-byte encoded point, or None when it is not one: y not
    below p, no x for that y, or x = 0 with its sign bit set."""
    n = int.from_bytes(raw, "little")
    y, sign = n & ((1 << 255) - 1), n >> 255
    if y >= P:
        return None
    u, v = (y * y - 1) % P, (D * y * y + 1) % P
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if v * x * x % P == (-u) % P:
        x = x * SQRT_M1 % P
    elif v * x * x % P != u:
        return None
    if x == 0 and sign:
        return None
    if x & 1 != sign:
        x = P - x
    return x, y


def add(a, b):
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2 % P
    return ((x1 * y2 + y1 * x2) * pow(1 + t, P - 2, P) % P,
            (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P)


def ed25519_problem(raw):
    """Why a 32-byte Ed25519 public key must not count, or None."""
    point = decoded_point(raw)
    if point is None:
        return reason("key-not-a-point")
    for _ in range(3):
        point = add(point, point)
    if point == (0, 1):
        # [8]A is the identity: a signature with R the identity and S = 0
        # verifies for every message.
        return reason("key-small-order")
    return None


def rsa_bits(modulus):
    return int.from_bytes(modulus, "big").bit_length()


def weak_key_problem(kind, fields):
    """Why a key must never be allowed to sign, or None."""
    check = RULES["key_checks"].get(kind)
    if check == "ed25519":
        # ssh-keygen reads no Ed25519 key of another length.
        return ed25519_problem(fields[0]) if len(fields[0]) == 32 else None
    if check == "rsa" and rsa_bits(fields[1]) < MIN_RSA_BITS:
        return reason("key-rsa-short", bits=rsa_bits(fields[1]), most=MIN_RSA_BITS)
    return None


def canonical_signature(kind, signature):
    """Whether an SSH signature blob (its algorithm, then its value) is the
    one encoding that RFC 8032 allows: for Ed25519, S below the group order.
    ssh-keygen checks only S's top three bits, so S + L passes there and
    fails in a browser."""
    (algorithm, value), _ = strings(signature, 2)
    if kind not in ED25519 or \
            algorithm.decode("ascii", "replace") != kind or len(value) != 64:
        return True
    return int.from_bytes(value[32:], "little") < L


def sshsig_fields(blob):
    """{version, key, namespace, hash, signature, trailing} of a decoded SSH
    signature blob."""
    if blob[:6] != b"SSHSIG" or len(blob) < 10:
        raise BadKey(NOT_SSHSIG)
    (key, namespace, _reserved, hash_name, signature), end = strings(blob, 5, 10)
    return {"version": int.from_bytes(blob[6:10], "big"), "key": key,
            "namespace": namespace.decode("ascii", "replace"),
            "hash": hash_name.decode("ascii", "replace"), "signature": signature,
            "trailing": end != len(blob)}


# The digests ssh-keygen signs and verifies an SSH signature's message with.
SIGNED_HASHES = ("sha256", "sha512")


def form_problem(sig):
    """Why ssh-keygen refuses a signature's fields (sshsig_fields) whatever
    its key, or None: each of these it refuses on every version."""
    if sig["version"] > 1:
        return reason("sig-version", n=sig["version"])
    if sig["trailing"]:
        return reason("sig-trailing")
    if sig["hash"] not in SIGNED_HASHES:
        return reason("sig-hash", hash=repr(cut(sig["hash"])))
    return None


BEGIN, END = RULES["armour"]


def cr_armour(raw):
    """Whether the armour's first line ends in a CR LF, which OpenSSH 9.2's
    ssh-keygen refuses and 10's reads."""
    return raw.startswith((BEGIN + "\r\n").encode())


def armored(raw):
    """The blob of an armored SSH signature, read no more loosely than
    ssh-keygen reads it: the file starts with the armour, and the base64
    sets no bit that it does not use, which Python's decoder allows."""
    text = raw.decode("ascii", "replace")
    lines = text.strip().splitlines()
    # splitlines also splits at these, which ssh-keygen's base64 refuses;
    # it finds the last line after a line feed.
    if len(lines) < 3 or lines[0] != BEGIN or lines[-1] != END or \
            not text.startswith((BEGIN + "\n", BEGIN + "\r\n")) or \
            re.search("[\x1c-\x1e]", text) or "\n" + END not in text:
        raise BadKey(NOT_SSHSIG)
    body = "".join(lines[1:-1])
    try:
        blob = base64.b64decode(body, validate=True)
    except ValueError:
        raise BadKey(NOT_SSHSIG)
    if base64.b64encode(blob).decode() != body:
        raise BadKey(NOT_SSHSIG)
    return blob


# Every type ssh-keygen may read, the counted ones and those it knows only
# when built with them (the rules file's), plain or certified.
KEY_TYPE = re.compile("(%s)(%s)?" % ("|".join(map(re.escape, sorted(
    [*KEY_FIELDS, *RULES["key_types_uncounted"]], key=len, reverse=True))), re.escape(CERTIFICATE)))
BASE64 = re.compile(r"AAAA[A-Za-z0-9+/]+=*")


# A key type, then its base64 as ssh-keygen reads a signers line's key: up to
# a space or tab, skipping a CR, VT or FF inside it.
LINE_KEY = re.compile(r"(%s)[ \t]+([A-Za-z0-9+/=\r\x0b\x0c]+)" % KEY_TYPE.pattern)


def line_keys(line):
    """[(type, fields)] of every key that ssh-keygen could read from a
    signers line, wherever it stands (leading zeros dropped): more than it
    reads, never less, so that no weak key it takes goes unseen."""
    out = []
    for m in LINE_KEY.finditer(line):
        text = re.sub(r"[\r\x0b\x0c]", "", m.group(LINE_KEY.groups))
        try:
            blob = base64.b64decode(text, validate=True)
            (kind,), end = strings(blob, 1, why=NOT_WRITTEN)
            kind = kind.decode("ascii", "replace")
            if kind not in KEY_FIELDS:
                continue
            fields, _ = strings(blob, KEY_FIELDS[kind], end, NOT_WRITTEN)
        except (ValueError, BadKey):
            continue
        if kind in ("ssh-rsa", "ssh-dss"):
            fields = [f.lstrip(b"\0") for f in fields]
        out.append((kind, fields))
    return out


# -- Proof that a rebuilder holds their key -----------------------------------

def public_key(text):
    """(type, base64, counted blob) of the key in a .pub file's first line;
    BadKey unless it is a plain key in ssh-keygen's form that may sign."""
    words = text.split("\n", 1)[0].split()
    if len(words) < 2 or not KEY_TYPE.fullmatch(words[0]) or not BASE64.fullmatch(words[1]):
        raise BadKey("it is not an OpenSSH public key file (KEYTYPE KEY [COMMENT])")
    if words[0].endswith(CERTIFICATE):
        raise BadKey("it is a certificate: give the plain public key (.pub) it certifies")
    try:
        blob = base64.b64decode(words[1], validate=True)
    except ValueError:
        raise BadKey(reason("page-signers-not-base64"))
    kind, fields = plain_key(blob)
    if kind != words[0]:
        raise BadKey(reason("page-signers-key-type"))
    weak = weak_key_problem(kind, fields)
    if weak:
        raise BadKey("it holds %s: such a key is never added" % weak)
    return kind, words[1], wire(kind.encode(), *fields)
