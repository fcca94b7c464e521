"""The corpus of genuine signatures (tests/release/corpus: corpus.json, and
README.md for how each was obtained), each blob judged without its
program, under the roots stored beside it and at the time pinned for it."""

import calendar
import datetime
import json
import os
import tempfile

from lib.signature import blob

from .sources import SOURCE_ROOT

CORPUS = os.path.join(SOURCE_ROOT, "tests", "release", "corpus")

with open(os.path.join(CORPUS, "corpus.json"), encoding="utf-8") as _f:
    TABLE = json.load(_f)


def read(name, mode="rb"):
    """A file of the corpus, by its name there."""
    with open(os.path.join(CORPUS, name), mode) as f:
        return f.read()


def epoch(text):
    return calendar.timegm(datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").timetuple())


def anchors_file(row, which, scratch):
    """The roots a row names for one side, in one PEM file."""
    path = os.path.join(scratch, "%s-%s.pem" % (row["name"], which))
    with open(path, "w") as f:
        f.write("".join(read(TABLE["anchors"][name]["file"], "r") for name in row[which]))
    return path


def judged(row, scratch):
    """(verdict, lines) of the row's blob, judged in a folder under scratch."""
    folder = tempfile.mkdtemp(prefix=row["name"] + "-", dir=scratch)
    record = row["record_bytes"] if "record_bytes" in row else read(row["blob"])
    return blob.judge_blob(record, anchors_file(row, "ca", scratch),
                           anchors_file(row, "tsa_ca", scratch), folder, epoch(row["now"]))
