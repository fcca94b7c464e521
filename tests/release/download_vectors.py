"""The vectors of vectors/downloads.json made real: each case's bytes, with
the program's hash and the others filled in, and what each side says.
test_vectors runs them against release/lib/record/downloads.py and verify.sh,
test_check_page against the page's functions."""

import hashlib
import json
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors", "downloads.json")
# The file the vectors' SHA256SUMS names: not a program, so that its hash is its own.
PROGRAM = b"not a program: the file the vectors attest\n"
RELEASED = hashlib.sha256(PROGRAM).hexdigest()
OTHER = hashlib.sha256(b"another file").hexdigest()


def table():
    with open(PATH, encoding="utf-8") as f:
        return json.load(f)


def fill(text):
    for key, value in (("{released}", RELEASED), ("{upper}", RELEASED.upper()),
                       ("{other}", OTHER), ("{short}", RELEASED[:63])):
        text = text.replace(key, value)
    return text


def data(row):
    """The case's bytes: its text, each character a byte, padded as it says."""
    raw = fill(row["text"]).encode("latin-1")
    if "pad before" in row:
        raw = b"#" * row["pad before"] + raw
    if "pad to" in row:
        raw += b"#" * (row["pad to"] - len(raw))
    return raw


def sums():
    return [(row["case"], data(row), fill(row["line"])) for row in table()["sums"]]


def mixups():
    return [(row["case"], row["given"], data(row), row["page"], row["cli"])
            for row in table()["mixups"]]


# The fields of a layout, as pe.py's Layout names them and as the page's layout() does.
LAYOUT_FIELDS = {"checksum": "checksum", "security": "security", "cert_offset": "certOffset",
                 "cert_size": "certSize", "image_end": "imageEnd"}


def layouts():
    """(case, bytes, reason or None, layout or None) of vectors/layouts.json."""
    with open(os.path.join(os.path.dirname(PATH), "layouts.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    out = []
    for row in cases:
        raw = bytearray(row["length"])
        for at, *value in row["set"]:
            part = value[0].encode("latin-1") if len(value) == 1 else value[1].to_bytes(value[0], "little")
            raw[at:at + len(part)] = part
        out.append((row["case"], bytes(raw[:row["length"]]), row["says"], row["layout"]))
    return out
