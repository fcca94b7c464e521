"""The numbers in a certificate's public key, checked as their standards
ask before any signature is verified with it: a key that is not a key
(an RSA exponent of 1, with which anyone can "sign"; a point off its curve)
is refused for what it is. Which kinds and sizes a signer may use is
algorithms.py's table; this reads what the key holds."""

from .der import NULL, enc, enc_int, whole
from ..common.verdicts import Unreadable

# openssl's own largest RSA modulus (OPENSSL_RSA_MAX_MODULUS_BITS): a
# larger one could never verify, and the bound keeps the arithmetic short.
MOST_RSA_BITS = 16384

# The prime field and the b of y^2 = x^3 - 3x + b (FIPS 186-4 D.1.2.3,
# D.1.2.4), by the curve's name as algorithms.py names it.
CURVE_NUMBERS = {
    "P-256": (2 ** 256 - 2 ** 224 + 2 ** 192 + 2 ** 96 - 1,
              0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b),
    "P-384": (2 ** 384 - 2 ** 128 - 2 ** 96 + 2 ** 32 - 1,
              int("b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
                  "c656398d8a2ed19d2a85c8edd3ec2aef", 16)),
}


def rsa_fault(parameters, bits):
    """Why an RSA subjectPublicKey is not a public key, or None. RFC 3279
    2.3.1: the parameters are NULL and the key is an RSAPublicKey in DER;
    RFC 8017 3.1: n is odd (a product of odd primes) and 3 <= e < n, e
    odd (it is prime to the even lambda(n))."""
    if parameters != NULL:
        return "an RSA key whose parameters are not NULL (RFC 3279 2.3.1)"
    key = whole(bits)
    fields = key.parts(0x30, 2)
    if any(f.tag != 0x02 or not f.content for f in fields) or \
            enc(0x30, *[enc_int(f.integer()) for f in fields]) != key.encoded:
        raise Unreadable("a certificate's RSA key is not an RSAPublicKey in DER")
    n, e = (f.integer() for f in fields)
    if n <= 0 or n % 2 == 0 or n.bit_length() > MOST_RSA_BITS:
        return "an RSA key whose modulus is not an odd number of at most %d bits " \
               "(RFC 8017 3.1)" % MOST_RSA_BITS
    if not 3 <= e < n or e % 2 == 0:
        return "an RSA key whose public exponent is %s, not an odd number from 3 to n - 1 " \
               "(RFC 8017 3.1)" % (e if e.bit_length() <= 64 else "over 64 bits")
    return None


def ec_point_fault(curve, point):
    """Why an EC public key's point, on a named curve, is not a point of
    that curve other than infinity, or None (SEC 1 2.3.4 and 3.2.2, as RFC
    5480 2.2 takes them: uncompressed, or compressed)."""
    p, b = CURVE_NUMBERS[curve]
    size = (p.bit_length() + 7) // 8
    form, coordinates = point[:1], point[1:]
    x = int.from_bytes(coordinates[:size], "big")
    right = (pow(x, 3, p) - 3 * x + b) % p
    if form == b"\x04" and len(coordinates) == 2 * size:
        y = int.from_bytes(coordinates[size:], "big")
        if x < p and y < p and (y * y - right) % p == 0:
            return None
    elif form in (b"\x02", b"\x03") and len(coordinates) == size:
        # Some y has y^2 = right when right is 0 or a square mod p.
        if x < p and (right == 0 or pow(right, (p - 1) // 2, p) == 1):
            return None
    return "an EC key whose point is not on %s (SEC 1 3.2.2)" % curve


def parameters_of(identifier):
    """An AlgorithmIdentifier's parameters, encoded, or None."""
    kids = identifier.parts(0x30, 1, 2)
    return kids[1].encoded if len(kids) == 2 else None


def key_fault(public_key, kind, curve):
    """Why a subjectPublicKeyInfo of the kind (and curve) read from it is
    not a public key of its kind, or None; kinds not named here are
    algorithms.py's to refuse."""
    identifier, bits = public_key.parts(0x30, 2)
    content = bits.content[1:]
    if kind == "RSA":
        return rsa_fault(parameters_of(identifier), content)
    if kind == "EC" and curve in CURVE_NUMBERS:
        return ec_point_fault(curve, content)
    return None

