#!/usr/bin/env python3
"""The one escaping of outside text (a file's, a certificate's, a
record's) for a terminal; the check page has its twin, and both are held
to tests/release/vectors/shown.json.

  text.py -- WORD...   prints each WORD shown, a line each: the shell
                       scripts hand outside text here rather than escape it
                       themselves
"""

import os
import sys


def shown(text):
    """Text from a file or a certificate, safe on a terminal: anything but
    printable ASCII is escaped, by its whole code point."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
                   for c in text)


def cut(text, most=80):
    """Outside text for a report line: at most its first most characters,
    shown, with "…" where it was cut."""
    return shown(text[:most]) + ("…" if len(text) > most else "")


def shown_bytes(raw):
    """Bytes that should be UTF-8 (a path, a word from a command line), with
    each byte that is not shown as \\xNN."""
    return shown(raw.decode("utf-8", "backslashreplace"))


def main(argv):
    usage = "usage: text.py -- WORD...\nPrints each WORD as the release tools show outside text.\n"
    if argv[:1] == ["--"]:
        for word in argv[1:]:
            # The bytes the shell passed, whatever the locale made of them.
            print(shown_bytes(os.fsencode(word)))
        return 0
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(usage)
        return 0
    sys.stderr.write(usage)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
