"""The tables of vectors/keys.json and vectors/records.json, which the
command line's tests and the check page's run alike."""

import base64
import json
import os

import sshsig_craft as craft

from .sources import SOURCE_ROOT

VECTORS = os.path.join(SOURCE_ROOT, "tests", "release", "vectors")


def key_vectors():
    with open(os.path.join(VECTORS, "keys.json")) as f:
        return json.load(f)


def key_vector_signature(row):
    """The armored signature of a row of keys.json: its key blob and its
    signature field."""
    return craft.from_fields(base64.b64decode(row["key"]),
                             craft.string(row["signature"]["algorithm"].encode()) +
                             craft.string(bytes.fromhex(row["signature"]["value"])))


def record_vectors():
    """(case, record bytes, every line said of it) of records.json."""
    with open(os.path.join(VECTORS, "records.json")) as f:
        table = json.load(f)
    cases = []
    for c in table["cases"]:
        base = "".join(line for line in table["base"] if line.split(":")[0] not in c.get("drop", []))
        text, times = c.get("repeat", ["", 0])
        cases.append((c["case"], (base + c["append"] + text * times).encode(), c["said"]))
    return cases
