"""The one escaping of outside text (a file's, a certificate's, a
record's) for a terminal."""


def shown(text):
    """Text from a file or a certificate, safe on a terminal: anything but
    printable ASCII is escaped."""
    return "".join(c if " " <= c <= "~" else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
                   for c in text)
