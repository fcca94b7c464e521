#!/usr/bin/env python3
"""Reads and checks a signed program's Authenticode signature without
relying on any osslsigncode version's wording.

It computes the file's Authenticode digest itself and compares it with the
one the signature holds, checks the signer's signature over its attributes
with openssl, and finds the timestamp among the signer's unsigned
attributes. A timestamp is the RFC 3161 token that Microsoft nests there
(1.3.6.1.4.1.311.3.3.1); it stamps the signer's signature value, and
`openssl ts -verify` checks both that and the time-stamping server's chain.
The older Authenticode counter-signature (1.2.840.113549.1.9.6) is only
reported as such: it is not checked here, so a verdict must not rest on it.

  authenticode.py facts SIGNED DIR [TSA_CA]
      prints "key: value" lines (digest, signature, Subject, Issuer,
      Signing time, timestamp, Timestamp time, timestamp check) and leaves
      signer.pem, certs.pem and, with a token, token.der in DIR; exits 1
      with "unreadable: why" when the signature cannot be read
"""

import base64
import datetime
import hashlib
import os
import subprocess
import sys

import pe_signature

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
OID_RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
OID_TST_INFO = "1.2.840.113549.1.9.16.1.4"
DIGESTS = {"1.3.14.3.2.26": "sha1", "2.16.840.1.101.3.4.2.1": "sha256",
           "2.16.840.1.101.3.4.2.2": "sha384", "2.16.840.1.101.3.4.2.3": "sha512"}


class Unreadable(Exception):
    pass


class Der:
    """One DER element: tag, where its content is, and the bytes around it."""

    def __init__(self, data, offset=0, end=None):
        end = len(data) if end is None else end
        if offset + 2 > end:
            raise Unreadable("a DER element runs past its container")
        self.data, self.offset, self.tag = data, offset, data[offset]
        if self.tag & 0x1F == 0x1F:
            raise Unreadable("multi-byte DER tags are not used in signatures")
        first = data[offset + 1]
        if first < 0x80:
            self.start, length = offset + 2, first
        else:
            n = first & 0x7F
            if not 1 <= n <= 4:
                raise Unreadable("a DER length is unreadable")
            self.start = offset + 2 + n
            length = int.from_bytes(data[offset + 2:self.start], "big")
        self.end = self.start + length
        if self.end > end:
            raise Unreadable("a DER element runs past its container")

    @property
    def content(self):
        return self.data[self.start:self.end]

    @property
    def encoded(self):
        return self.data[self.offset:self.end]

    def children(self):
        out, at = [], self.start
        while at < self.end:
            child = Der(self.data, at, self.end)
            out.append(child)
            at = child.end
        return out

    def child(self, index, tag=None):
        kids = self.children()
        if index >= len(kids) or (tag is not None and kids[index].tag != tag):
            raise Unreadable("the signature's structure is not Authenticode's")
        return kids[index]

    def oid(self):
        if self.tag != 0x06 or not self.content:
            raise Unreadable("an object identifier was expected")
        raw, parts, value = self.content, [], 0
        for byte in raw:
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                parts.append(value)
                value = 0
        first = min(parts[0] // 40, 2)
        return ".".join(map(str, [first, parts[0] - 40 * first] + parts[1:]))


def attributes(element):
    """{oid: [value elements]} of a SET OF Attribute ([0] or [1] implicit)."""
    out = {}
    for attr in element.children():
        out.setdefault(attr.child(0).oid(), []).extend(attr.child(1, 0x31).children())
    return out


def pe_digest(data, layout, algorithm):
    """The Authenticode digest: the file up to its certificate table, less
    the header checksum and the certificate-table entry."""
    h = hashlib.new(algorithm)
    h.update(data[:layout.checksum])
    h.update(data[layout.checksum + 4:layout.security])
    h.update(data[layout.security + 8:layout.cert_offset])
    return h.digest()


def der_time(element):
    """UTCTime or GeneralizedTime, in osslsigncode's and openssl's style."""
    text = element.content.decode("ascii", "replace").rstrip("Z")
    if element.tag == 0x17:
        text = ("19" if int(text[:2]) >= 50 else "20") + text
    elif element.tag != 0x18:
        raise Unreadable("a time was expected")
    when = datetime.datetime.strptime(text.split(".")[0], "%Y%m%d%H%M%S")
    return when.strftime("%b ") + "%2d" % when.day + when.strftime(" %H:%M:%S %Y GMT")


def pem(der):
    lines = base64.b64encode(der).decode()
    body = "\n".join(lines[i:i + 64] for i in range(0, len(lines), 64))
    return "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % body


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True)


def signer_certificate(certs, signer_id):
    """The certificate whose issuer and serial number the signer names."""
    issuer, serial = signer_id.child(0).encoded, signer_id.child(1, 0x02).encoded
    for cert in certs:
        tbs = cert.child(0, 0x30)
        fields = tbs.children()
        at = 1 if fields and fields[0].tag == 0xA0 else 0  # the optional version
        if fields[at].encoded == serial and fields[at + 2].encoded == issuer:
            return cert
    raise Unreadable("the signature does not carry its signer's certificate")


def facts(path, folder, tsa_ca=None):
    with open(path, "rb") as f:
        data = f.read()
    layout = pe_signature.Layout(data)
    if not layout.cert_offset:
        raise Unreadable("the file is not signed")
    record = data[layout.cert_offset + 8:layout.cert_offset + layout.cert_size]
    info = Der(record, 0)
    if info.tag != 0x30 or info.child(0).oid() != OID_SIGNED_DATA:
        raise Unreadable("the certificate record does not hold PKCS#7 signed data")
    signed = info.child(1, 0xA0).child(0, 0x30)
    parts = signed.children()
    content = parts[2].child(1, 0xA0).child(0, 0x30)
    certs = next((p.children() for p in parts[3:] if p.tag == 0xA0), [])
    signers = parts[-1].children()
    if parts[-1].tag != 0x31 or len(signers) != 1:
        raise Unreadable("the signature does not have exactly one signer")
    signer = signers[0].children()
    algorithm = DIGESTS.get(signer[2].child(0).oid())
    if algorithm is None:
        raise Unreadable("the signature uses an unknown digest algorithm")
    out = {}

    # The file's digest, as the signed content states it and as computed.
    digest_info = content.child(1, 0x30)
    stated_algorithm = DIGESTS.get(digest_info.child(0, 0x30).child(0).oid())
    stated = digest_info.child(1, 0x04).content
    matches = stated_algorithm and pe_digest(data, layout, stated_algorithm) == stated
    out["digest"] = "match" if matches else "mismatch"

    # The signer's signature: over its authenticated attributes, which must
    # hold the digest of the signed content.
    signed_attrs = signer[3]
    if signed_attrs.tag != 0xA0:
        raise Unreadable("the signer has no authenticated attributes")
    attrs = attributes(signed_attrs)
    value = signer[5]
    cert = signer_certificate(certs, signer[1])
    with open(os.path.join(folder, "signer.pem"), "w") as f:
        f.write(pem(cert.encoded))
    with open(os.path.join(folder, "certs.pem"), "w") as f:
        f.write("".join(pem(c.encoded) for c in certs))
    key = openssl("x509", "-in", os.path.join(folder, "signer.pem"), "-noout", "-pubkey").stdout
    key_file = os.path.join(folder, "signer-key.pem")
    with open(key_file, "wb") as f:
        f.write(key)
    sig_file = os.path.join(folder, "signature.bin")
    with open(sig_file, "wb") as f:
        f.write(value.content)
    as_set = b"\x31" + signed_attrs.encoded[1:]
    checked = openssl("dgst", "-" + algorithm, "-verify", key_file, "-signature", sig_file,
                      data=as_set).returncode == 0
    content_digest = [d.content for d in attrs.get(OID_MESSAGE_DIGEST, [])]
    checked = checked and content_digest == [hashlib.new(algorithm, content.content).digest()]
    out["signature"] = "valid" if checked else "invalid"
    for name, option in (("Subject", "-subject"), ("Issuer", "-issuer")):
        line = openssl("x509", "-in", os.path.join(folder, "signer.pem"), "-noout", option,
                       "-nameopt", "compat").stdout.decode().strip()
        out[name] = line.split("=", 1)[1]
    if OID_SIGNING_TIME in attrs:
        out["Signing time"] = der_time(attrs[OID_SIGNING_TIME][0])

    # The timestamp.
    unsigned = attributes(signer[6]) if len(signer) > 6 and signer[6].tag == 0xA1 else {}
    tokens = unsigned.get(OID_RFC3161_TIMESTAMP, [])
    if tokens:
        out["timestamp"] = "rfc3161"
        token = tokens[0]
        token_file = os.path.join(folder, "token.der")
        with open(token_file, "wb") as f:
            f.write(token.encoded)
        tst = Der(token.child(1, 0xA0).child(0, 0x30).child(2, 0x30).child(1, 0xA0)
                  .child(0, 0x04).content)
        out["Timestamp time"] = der_time(tst.child(4, 0x18))
        if tsa_ca:
            # The token's messageImprint is the digest of the signature value.
            verified = openssl("ts", "-verify", "-token_in", "-in", token_file,
                               "-data", sig_file, "-CAfile", tsa_ca).returncode == 0
            out["timestamp check"] = "valid" if verified and len(tokens) == 1 else "invalid"
    elif OID_COUNTER_SIGNATURE in unsigned:
        out["timestamp"] = "counter-signature"
    else:
        out["timestamp"] = "none"
    return out


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "facts":
        try:
            found = facts(argv[2], argv[3], argv[4] if len(argv) == 5 else None)
        except (Unreadable, pe_signature.Malformed, IndexError, ValueError) as e:
            print("unreadable: %s" % (e if isinstance(e, (Unreadable, pe_signature.Malformed))
                                      else "the signature's structure is not Authenticode's"))
            return 1
        for key, value in found.items():
            print("%s: %s" % (key, value))
        return 0
    print(__doc__.split("\n\n")[-1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
