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
    """(case, record bytes, (reason, report) or None) of records.json."""
    with open(os.path.join(VECTORS, "records.json")) as f:
        table = json.load(f)
    base = "".join(table["base"])
    return [(c["case"], (base + c["append"]).encode(),
             (c["reason"], c["report"]) if c["verdict"] else None) for c in table["cases"]]
