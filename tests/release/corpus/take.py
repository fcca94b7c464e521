#!/usr/bin/env python3
"""Takes genuine signatures into the corpus (corpus.json, README.md says
how each was obtained); the programs themselves are never kept.

  take.py blob PROGRAM NAME --package P --version V --path PATH --source S
          [--record N] [--nested]
      writes blobs/NAME.der, the PKCS#7 signed data of the Nth record of
      PROGRAM's certificate table (the first by default), or with --nested
      the signature nested in it, and sets row NAME's provenance and shape
      in corpus.json; the fields set by hand (service, anchors, clock,
      expected verdict) are kept.
  take.py anchor CERTIFICATE NAME --origin TEXT
      writes anchors/NAME.pem (CERTIFICATE in PEM or DER) and pins its
      SHA-256 and origin in corpus.json.
  take.py shape BLOB
      prints a blob's shape.
"""

import base64
import hashlib
import json
import os
import struct
import sys

from lib.common import cli
from lib.common.verdicts import Unreadable
from lib.signature.certificates import Certificate, pem
from lib.signature.der import Der, whole
from lib.signature.oids import OID_NESTED_SIGNATURE, OID_RFC3161_TIMESTAMP

HERE = os.path.dirname(os.path.abspath(__file__))

CORPUS = os.path.join(HERE, "corpus.json")
NAMES = {
    "1.3.14.3.2.26": "SHA-1", "2.16.840.1.101.3.4.2.1": "SHA-256",
    "2.16.840.1.101.3.4.2.2": "SHA-384", "2.16.840.1.101.3.4.2.3": "SHA-512",
    "1.2.840.113549.1.1.1": "RSA", "1.2.840.113549.1.1.5": "SHA-1 with RSA",
    "1.2.840.113549.1.1.11": "SHA-256 with RSA", "1.2.840.113549.1.1.12": "SHA-384 with RSA",
    "1.2.840.113549.1.1.13": "SHA-512 with RSA", "1.2.840.10045.4.3.2": "ECDSA with SHA-256",
    "1.2.840.10045.4.3.3": "ECDSA with SHA-384",
    "1.2.840.113549.1.9.3": "contentType", "1.2.840.113549.1.9.4": "messageDigest",
    "1.2.840.113549.1.9.5": "signingTime", "1.2.840.113549.1.9.6": "counterSignature",
    "1.2.840.113549.1.9.15": "smimeCapabilities", "1.2.840.113549.1.9.25.4": "sequenceNumber",
    "1.2.840.113549.1.9.52": "algorithmProtection",
    "1.2.840.113549.1.9.16.2.12": "signingCertificate",
    "1.2.840.113549.1.9.16.2.47": "signingCertificateV2",
    "1.2.840.113549.1.9.16.2.15": "sigPolicyId", "0.4.0.1733.2.5": "signerAttrV2",
    "1.2.840.113549.1.9.16.2.18": "signerAttr",
    "1.3.6.1.4.1.311.2.1.11": "statementType", "1.3.6.1.4.1.311.2.1.12": "opusInfo",
    "1.3.6.1.4.1.311.10.3.28": "1.3.6.1.4.1.311.10.3.28 (Microsoft)",
    OID_RFC3161_TIMESTAMP: "RFC 3161 token", OID_NESTED_SIGNATURE: "nested signature"}


def named(oid):
    return NAMES.get(oid, oid)


def algorithm(element):
    kids = element.children()
    form = "absent" if len(kids) == 1 else "NULL" if kids[1].encoded == b"\x05\x00" else \
        "other"
    return "%s (parameters %s)" % (named(kids[0].oid()), form)


def attributes(element):
    return [(attr.child(0).oid(), attr.child(1).children()) for attr in element.children()]


def common_name(cert, which="subject"):
    name = cert.name(which)
    at = name.find("CN=")
    return name[at + 3:].split("/")[0] if at >= 0 else name


def certificates(element):
    out = []
    for item in element.children():
        if item.tag != 0x30:
            out.append("[%d] element of %d bytes (not an X.509 certificate)"
                       % (item.tag & 0x1F, len(item.encoded)))
            continue
        cert = Certificate(item)
        kind = "self-signed" if cert.self_issued else "issued by " + common_name(cert, "issuer")
        out.append("%s (%s, %s to %s)" % (common_name(cert), kind, cert.not_before.date(),
                                          cert.not_after.date()))
    return out


def signed_data(info):
    """The shape of a ContentInfo holding SignedData, and its unsigned
    attributes' values by OID."""
    sd = info.child(1).child(0)
    kids = sd.children()
    shape = {"digestAlgorithms": [algorithm(a) for a in kids[1].children()]}
    at = 3
    for kid in kids[3:]:
        if kid.tag == 0xA0:
            shape["certificates"] = certificates(kid)
        elif kid.tag == 0xA1:
            shape["crls"] = len(kid.children())
        else:
            break
        at += 1
    signer = kids[at].child(0).children()
    shape["signer"] = "version %d, sid by %s" % (
        signer[0].integer(), "issuer and serial" if signer[1].tag == 0x30 else "key identifier")
    shape["digestAlgorithm"] = algorithm(signer[2])
    i = 3
    if signer[i].tag == 0xA0:
        shape["signedAttributes"] = [named(oid) + ("" if len(v) == 1 else " (%d values)" % len(v))
                                     for oid, v in attributes(signer[i])]
        i += 1
    shape["signatureAlgorithm"] = algorithm(signer[i])
    unsigned = attributes(signer[i + 2]) if len(signer) > i + 2 else []
    if unsigned:
        shape["unsignedAttributes"] = [named(oid) for oid, _ in unsigned]
    return shape, {oid: values for oid, values in unsigned}, kids[2]


def tst_info(encapsulated):
    tst = whole(encapsulated.child(1).child(0).content).children()
    out = {"policy": tst[1].oid(), "imprint": algorithm(tst[2].child(0)),
           "genTime": tst[4].content.decode()}
    for kid in tst[5:]:
        if kid.tag == 0x30:
            parts = {0x02: "s", 0x80: "ms", 0x81: "us"}
            out["accuracy"] = " ".join("%d %s" % (int.from_bytes(p.content, "big"),
                                                   parts[p.tag]) for p in kid.children())
        elif kid.tag == 0x01:
            out["ordering"] = kid.content != b"\x00"
        elif kid.tag == 0x02:
            out["nonce"] = True
        elif kid.tag == 0xA0:
            out["tsa"] = "named"
        elif kid.tag == 0xA1:
            out["extensions"] = len(kid.children())
    return out


def shape(blob):
    outer, unsigned, _ = signed_data(whole(blob))
    for value in unsigned.get(OID_RFC3161_TIMESTAMP, []):
        token, _, encapsulated = signed_data(value)
        token["tstInfo"] = tst_info(encapsulated)
        outer["timestamp"] = token
    for value in unsigned.get(OID_NESTED_SIGNATURE, []):
        outer.setdefault("nested", []).append(shape(value.encoded))
    return outer


def records(data):
    """The PKCS#7 bytes of each record of a PE file's certificate table."""
    try:
        found = read_records(data)
    except (struct.error, IndexError, Unreadable):
        found = []
    if not found:
        raise cli.Error("it is not a signed PE file (no certificate table read): give the "
                        "signed program itself")
    return found


def read_records(data):
    if data[:2] != b"MZ":
        return []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    offset, size = struct.unpack_from("<II", data, directories + 8 * 4)
    out, at = [], offset
    while at + 8 <= offset + size:
        length, revision, kind = struct.unpack_from("<IHH", data, at)
        if length < 8 or (revision, kind) != (0x200, 2):
            raise cli.Error("record %d of the certificate table is not Authenticode's"
                            % (len(out) + 1))
        body = data[at + 8:at + length]
        out.append(body[:Der(body, 0).end])
        at += (length + 7) & ~7
    return out


def load():
    if not os.path.exists(CORPUS):
        return {"anchors": {}, "rows": []}
    with open(CORPUS, encoding="utf-8") as f:
        return json.load(f)


def save(corpus):
    with open(CORPUS, "w", encoding="utf-8") as f:
        json.dump(corpus, f, indent=1, ensure_ascii=False)
        f.write("\n")


def take_blob(args):
    with open(args.program, "rb") as f:
        data = f.read()
    found = records(data)
    if not 1 <= args.record <= len(found):
        raise cli.Error("the certificate table holds %d records" % len(found))
    blob = found[args.record - 1]
    if args.nested:
        _, unsigned, _ = signed_data(whole(blob))
        nested = unsigned.get(OID_NESTED_SIGNATURE)
        if not nested:
            raise cli.Error("that record holds no nested signature")
        blob = nested[0].encoded
    os.makedirs(os.path.join(HERE, "blobs"), exist_ok=True)
    with open(os.path.join(HERE, "blobs", args.name + ".der"), "wb") as f:
        f.write(blob)
    corpus = load()
    row = next((r for r in corpus["rows"] if r["name"] == args.name), None)
    if row is None:
        row = {"name": args.name}
        corpus["rows"].append(row)
    row.update({"source": args.source, "package": args.package, "version": args.version,
                "path": args.path, "program_sha256": hashlib.sha256(data).hexdigest(),
                "records": len(found), "record": args.record, "nested": args.nested,
                "blob": "blobs/%s.der" % args.name,
                "blob_sha256": hashlib.sha256(blob).hexdigest(), "shape": shape(blob)})
    save(corpus)
    print(json.dumps(row, indent=1, ensure_ascii=False))
    return 0


def take_anchor(args):
    with open(args.certificate, "rb") as f:
        data = f.read()
    if b"-----BEGIN CERTIFICATE-----" in data:
        body = data.split(b"-----BEGIN CERTIFICATE-----")[1].split(b"-----END")[0]
        data = base64.b64decode(b"".join(body.split()))
    cert = Certificate(whole(data))
    os.makedirs(os.path.join(HERE, "anchors"), exist_ok=True)
    with open(os.path.join(HERE, "anchors", args.name + ".pem"), "w") as f:
        f.write(pem("CERTIFICATE", data))
    corpus = load()
    corpus["anchors"][args.name] = {"file": "anchors/%s.pem" % args.name,
                                    "sha256": hashlib.sha256(data).hexdigest(),
                                    "subject": cert.name("subject"), "origin": args.origin}
    save(corpus)
    print(json.dumps(corpus["anchors"][args.name], indent=1, ensure_ascii=False))
    return 0


def print_shape(args):
    with open(args.blob, "rb") as f:
        print(json.dumps(shape(f.read()), indent=1, ensure_ascii=False))
    return 0


def main(argv):
    tool = cli.Tool("take.py", "Takes genuine signatures into the corpus.")
    c = tool.command("blob", "takes a program's signature into blobs/NAME.der and its row",
                     take_blob)
    c.argument("program", metavar="PROGRAM", check=cli.input_file(1 << 30),
               help="the signed program")
    c.argument("name", metavar="NAME", help="the row's name")
    c.argument("--package", required=True, help="the package that ships it")
    c.argument("--version", required=True, help="the package's version")
    c.argument("--path", required=True, help="the program's path inside the package")
    c.argument("--source", required=True, choices=("npm", "debian"),
               help="where the package is from")
    c.argument("--record", type=cli.count, default=1, help="which record of the table")
    c.argument("--nested", action="store_true", help="the signature nested in that record")
    c = tool.command("anchor", "stores a root as anchors/NAME.pem, pinned", take_anchor)
    c.argument("certificate", metavar="CERTIFICATE", check=cli.input_file(1 << 20),
               help="the root, PEM or DER")
    c.argument("name", metavar="NAME", help="the anchor's name")
    c.argument("--origin", required=True, help="where the root was taken from")
    c = tool.command("shape", "prints a blob's shape", print_shape)
    c.argument("blob", metavar="BLOB", check=cli.input_file(1 << 20), help="a blob")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
