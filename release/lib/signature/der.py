"""DER: the reader, the encoder, and the times signatures hold."""

import calendar
import datetime
import re

from ..common.verdicts import Unreadable


# -- DER ---------------------------------------------------------------------

MOST_OID = 128
PAST = "a DER element runs past its container"
NOT_AUTHENTICODE = "the signature's structure is not Authenticode's"


class Der:
    """One DER element: tag, where its content is, and the bytes around it.
    Only definite, minimal lengths are read: DER has no other kind."""

    def __init__(self, data, offset=0, end=None):
        end = len(data) if end is None else end
        if offset + 2 > end:
            raise Unreadable(PAST)
        self.data, self.offset, self.tag = data, offset, data[offset]
        if self.tag & 0x1F == 0x1F:
            raise Unreadable("multi-byte DER tags are not used in signatures")
        first = data[offset + 1]
        if first < 0x80:
            self.start, length = offset + 2, first
        else:
            n = first & 0x7F
            self.start = offset + 2 + n
            length = int.from_bytes(data[offset + 2:self.start], "big")
            if not 1 <= n <= 4 or self.start > end or length < 0x80 or \
                    length >> (8 * (n - 1)) == 0:
                raise Unreadable("a DER length is not in its one DER form")
        self.end = self.start + length
        if self.end > end:
            raise Unreadable(PAST)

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

    def parts(self, tag, *counts):
        """The children, when this element has the tag and one of the
        counts of children."""
        kids = self.children()
        if self.tag != tag or len(kids) not in counts:
            raise Unreadable(NOT_AUTHENTICODE)
        return kids

    def child(self, index, tag=None):
        kids = self.children()
        if index >= len(kids) or (tag is not None and kids[index].tag != tag):
            raise Unreadable(NOT_AUTHENTICODE)
        return kids[index]

    def oid(self):
        if self.tag != 0x06 or not self.content or self.content[-1] & 0x80:
            raise Unreadable("an object identifier was expected")
        # X.690 sets no bound; the longest a signature holds is about 30
        # bytes, and the bound keeps reading one OID as short as its bytes.
        if self.end - self.start > MOST_OID:
            raise Unreadable("an object identifier is over %d bytes long" % MOST_OID)
        parts, value = [], 0
        for byte in self.content:
            value = (value << 7) | (byte & 0x7F)
            if not byte & 0x80:
                parts.append(value)
                value = 0
        first = min(parts[0] // 40, 2)
        return ".".join(map(str, [first, parts[0] - 40 * first] + parts[1:]))

    def integer(self):
        if self.tag != 0x02 or not self.content:
            raise Unreadable("an integer was expected")
        return int.from_bytes(self.content, "big", signed=True)


def whole(data):
    """The one DER element that data is, with nothing after it."""
    element = Der(data, 0)
    if element.end != len(data):
        raise Unreadable("bytes follow a DER structure")
    return element


# The encoder that the model is written back with: each of these gives the
# one DER form of its value.
def enc(tag, *parts):
    content = b"".join(parts)
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def enc_int(value):
    return enc(0x02, value.to_bytes(((value if value >= 0 else ~value).bit_length() + 8) // 8,
                                    "big", signed=True))


def enc_oid(dotted):
    numbers = [int(n) for n in dotted.split(".")]
    body = b""
    for number in [numbers[0] * 40 + numbers[1]] + numbers[2:]:
        chunk = [number & 0x7F]
        number >>= 7
        while number:
            chunk.append(0x80 | (number & 0x7F))
            number >>= 7
        body += bytes(reversed(chunk))
    return enc(0x06, body)


NULL = b"\x05\x00"


def der_time(element):
    """UTCTime or GeneralizedTime as a UTC datetime (fractions dropped)."""
    text = element.content.decode("ascii", "replace")
    if not text.endswith("Z"):
        raise Unreadable("a time is not in UTC")
    text = text[:-1]
    if element.tag == 0x17:
        text = ("19" if text[:2].isdigit() and int(text[:2]) >= 50 else "20") + text
    elif element.tag != 0x18:
        raise Unreadable("a time was expected")
    whole_seconds, _, fraction = text.partition(".")
    if not re.fullmatch(r"[0-9]{14}", whole_seconds) or not re.fullmatch(r"[0-9]*", fraction):
        raise Unreadable("a time is not in its DER form")
    try:
        return datetime.datetime.strptime(whole_seconds, "%Y%m%d%H%M%S")
    except ValueError:
        raise Unreadable("a time is not a real date")


def epoch(when):
    return calendar.timegm(when.timetuple())


def time_shown(when):
    """openssl's and osslsigncode's style, e.g. "Jan  5 10:00:00 2027 GMT"."""
    return when.strftime("%b ") + "%2d" % when.day + when.strftime(" %H:%M:%S %Y GMT")

