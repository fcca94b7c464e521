"""The one engine that reads a structure by its field table (profile.py):
it decodes each field as the table says, encodes what it read again in DER
and names the innermost field whose bytes differ; a field the table does
not hold is refused.

Each field has exactly one rule, and names the clause it is written from
(clause): a row stricter than its clause says so, and why (stricter).
- fixed: one value in one encoding, or (an algorithm identifier) one of
  the algorithms and parameters forms its clause allows;
- signed: covered by a signature that is verified, its value checked
  where an RFC constrains it; written back as it was signed;
- bound: equal to a fact verified elsewhere; its row names the check
  that binds it (by), which the judge has the engine call (bind) with the
  facts it verified, before the structure counts as checked; a bound
  field without a check of its own is bound with the one above it;
- refused: never present.
"""

import re

from .der import NOT_AUTHENTICODE, Der, der_time, enc, enc_int, enc_oid
from ..common.text import shown
from ..common.verdicts import BadSignature, Unreadable

FIXED, SIGNED, BOUND, REFUSED = "fixed", "signed", "bound", "refused"
NOT_DER = "its signature holds bytes that no check covers (%s is not in its one DER form)"
RULES = (FIXED, SIGNED, BOUND, REFUSED)


class Field:
    """One field of a table. kind is what it holds: int, oid, octets, bool,
    time, whole (an element taken whole), alg (an AlgorithmIdentifier with
    forms {OID: parameters' encodings allowed, None for absent}), seq
    (fields), setof (item, counts), choice (fields by tag), wrap (one
    field inside an explicit tag) or attrs (a SET OF Attribute whose fields
    are the attributes' values, each with its oid, held once with one
    value; item, where there is one, reads each value of an attribute of
    any other type, else such an attribute is refused; why the wording
    for one of another type, one twice and one lacking). A field named None is a
    wrapper that paths skip. value is a fixed field's one encoding; to says
    what a bound field is bound to, by what a signed one is covered, why a
    refused one is not written; why is the refusal's wording, or a function
    of the value read and the path that gives it; check runs on the field's
    node once it is read. clause is the standard's clause the row is
    written from (a row without one is its parent's); stricter, for a row
    that refuses what its clause allows, says why."""

    def __init__(self, name, rule, kind, tag=None, optional=False, value=None, to="",
                 fields=(), item=None, counts=None, forms=None, why=None, check=None, oid=None,
                 clause=None, stricter=None, by=None):
        assert rule in RULES, name
        assert by is None or rule == BOUND, name
        self.name, self.rule, self.kind, self.optional = name, rule, kind, optional
        self.tag = tag if tag is not None else DEFAULT_TAGS.get(kind)
        self.value, self.to, self.fields, self.item = value, to, fields, item
        self.counts, self.forms, self.why, self.check = counts, forms, why, check
        self.oid, self.clause, self.stricter, self.by = oid, clause, stricter, by

    def walk(self, path="", clause=None):
        """(path, field, its clause) of this field and every field below
        it."""
        here = path if self.name is None else (path + "." if path else "") + self.name
        clause = self.clause or clause
        yield here, self, clause
        for child in self.fields:
            yield from child.walk(here, clause)
        if self.item is not None:
            # A set of exactly one names its item as a field of the parent.
            yield from self.item.walk(path if self.counts == (1,) else here, clause)


DEFAULT_TAGS = {"int": 0x02, "oid": 0x06, "octets": 0x04, "bool": 0x01, "alg": 0x30,
                "seq": 0x30, "setof": 0x31, "attrs": 0x31}


class Node:
    """What one field read: value (int, str, bytes, bool, datetime,
    (OID, parameters) or the element), kids by name (seq, choice, wrap) or
    items (setof), where it was (element) and its path."""

    def __init__(self, field, path, element):
        self.field, self.path, self.element = field, path, element
        self.kids, self.items, self.value, self.bound = {}, [], None, False

    def __getitem__(self, name):
        return self.kids[name]

    def get(self, name):
        return self.kids.get(name)

    def at(self, path):
        """The node at a dotted path of names below this one (wrappers
        skipped), or None where a field on it is absent."""
        node = self
        for name in path.split("."):
            while name not in node.kids and None in node.kids:
                node = node.kids[None]
            node = node.kids.get(name)
            if node is None:
                return None
        return node

    @property
    def item(self):
        """A set of exactly one's item."""
        return self.items[0]

    def waive(self):
        """Leaves this bound field unchecked, for a caller that has not
        the fact it is bound to (a signature judged without its program)."""
        assert self.field.rule == BOUND, self.path
        self.bound = True

    def nodes(self):
        yield self
        for kid in list(self.kids.values()) + self.items:
            yield from kid.nodes()

    def unbound(self):
        return [n.path for n in self.nodes() if n.field.rule == BOUND and not n.bound]


def bind(node, **facts):
    """Binds a bound field by the check its row names: by(node, **facts)
    returns None where the field equals what it is bound to, else the fault
    (a Fault with its reason) raised here. The bound fields below it that
    have no check of their own are bound with it."""
    assert node.field.rule == BOUND and node.field.by is not None, node.path
    fault = node.field.by(node, **facts)
    if fault is not None:
        raise fault
    for below in node.nodes():
        if below is node or below.field.rule == BOUND and below.field.by is None:
            below.bound = True


def refuse(field, path, value=None, default="its signature's %s is not the one form the "
           "profile allows"):
    why = field.why
    if callable(why):
        why = why(value, path)
    raise BadSignature(default % path if why is None else why)


# GeneralizedTime in DER: Z, seconds, and a fraction without trailing
# zeros, never empty (X.690 11.7).
GENERALIZED_TIME = re.compile(rb"[0-9]{14}(\.[0-9]*[1-9])?Z")
UTC_TIME = re.compile(rb"[0-9]{12}Z")


def decode(field, element, path):
    """field's Node for element, its checks done; raises for a form the
    table does not allow."""
    here = path if field.name is None else (path + "." if path else "") + field.name
    if field.rule == REFUSED:
        refuse(field, here, default="its signature holds %s, which the profile refuses")
    if field.tag is not None and element.tag != field.tag:
        refuse(field, here, default="its signature's %s is not of the type the profile holds")
    node = Node(field, here, element)
    kind = field.kind
    if kind == "int":
        if not element.content:
            refuse(field, here, default="its signature's %s is an empty integer")
        node.value = int.from_bytes(element.content, "big", signed=True)
    elif kind == "oid":
        node.value = element.oid()
    elif kind == "octets":
        node.value = element.content
    elif kind == "bool":
        if element.content not in (b"\x00", b"\xff"):
            refuse(field, here, default="its signature's %s is not a DER boolean")
        node.value = element.content == b"\xff"
    elif kind == "time":
        pattern = GENERALIZED_TIME if element.tag == 0x18 else UTC_TIME
        if not pattern.fullmatch(element.content):
            refuse(field, here, default="its signature's %s is not a time in its DER form")
        node.value = der_time(element)
    elif kind == "alg":
        kids = element.children()
        if len(kids) not in (1, 2):
            refuse(field, here, default="its signature's %s is not an algorithm identifier")
        oid = kids[0].oid()
        params = kids[1].encoded if len(kids) == 2 else None
        if oid not in field.forms or params not in field.forms[oid]:
            refuse(field, here, (oid, params),
                   "its signature's %s is not one of the algorithms and forms it may hold")
        node.value = (oid, params)
    elif kind in ("seq", "wrap"):
        read_fields(node, field, element.children(), here)
    elif kind == "choice":
        choice = next((f for f in field.fields if f.tag == element.tag), None)
        if choice is None:
            refuse(field, here, default="its signature's %s is none of the forms it may take")
        node.kids[choice.name] = decode(choice, element, here)
    elif kind == "attrs":
        read_attributes(node, field, element, here)
    elif kind == "setof":
        kids = element.children()
        if field.counts is not None and len(kids) not in field.counts:
            refuse(field, here, len(kids), "its signature's %s holds a number of items the "
                   "profile does not allow")
        for i, kid in enumerate(kids):
            # A set of exactly one names its item as a field of the parent.
            at = path if field.counts == (1,) else "%s[%d]" % (here, i)
            node.items.append(decode(field.item, kid, at))
    if field.rule == FIXED and field.value is not None and element.encoded != field.value:
        if encode(node) == field.value:
            raise BadSignature(NOT_DER % here)
        refuse(field, here, node.value, "its signature's %s is not the one value the "
               "profile allows")
    if field.check is not None:
        field.check(node)
    return node


def holds_tag(field, tag):
    if field.kind == "choice":
        return any(f.tag == tag for f in field.fields)
    return field.tag is None or field.tag == tag


def read_fields(node, field, kids, path):
    """A seq's children by its fields, in order, each optional one absent
    or present once; nothing after them."""
    at = 0
    for child in field.fields:
        if at < len(kids) and holds_tag(child, kids[at].tag):
            node.kids[child.name] = decode(child, kids[at], path)
            at += 1
        elif not child.optional and child.rule != REFUSED:
            refuse(field, path, default="its signature's %s lacks a field the profile "
                   "requires")
    if at < len(kids):
        refuse(field, path, default="its signature's %s holds a field the profile does "
               "not hold")


def read_attributes(node, field, element, path):
    """Each attribute the table names once, with one value read by its
    field; one of another type, where the table reads them (field.item),
    with each of its values read by that; the required ones present. The
    attributes are kept in the order read (node.attributes: (OID, [value
    nodes])), to be written back so."""
    words = field.why
    node.attributes = []
    for attr in element.children():
        oid_element, values = attr.parts(0x30, 2)
        oid = oid_element.oid()
        entry = next((f for f in field.fields if f.oid == oid), None)
        held = values.parts(0x31, *range(0, 256))
        if entry is None:
            if field.item is None:
                raise BadSignature(words.get("unknown", "its signed attributes hold one of a "
                                             "type the profile does not hold (%s)") % shown(oid))
            read = [decode(field.item, value, "%s[%s]" % (path, oid)) for value in held]
            node.items += read
        else:
            if entry.name in node.kids:
                raise BadSignature(words["twice"] % oid)
            if len(held) != 1:
                # RFC 5652 11: each attribute it reads holds a single value.
                raise BadSignature("its signature's %s holds %s with %d values, not one"
                                   % (path, oid, len(held)))
            node.kids[entry.name] = decode(entry, held[0], path)
            read = [node.kids[entry.name]]
        node.attributes.append((oid, read))
    for entry in field.fields:
        if not entry.optional and entry.name not in node.kids:
            raise BadSignature(words["lacks"] % entry.oid)


def encode(node):
    """The DER of what node read: signed and whole fields as they were."""
    field, element = node.field, node.element
    kind = field.kind
    if kind == "int":
        return enc(element.tag, Der(enc_int(node.value)).content)
    if kind == "oid":
        return enc_oid(node.value)
    if kind == "octets":
        return enc(element.tag, node.value)
    if kind == "bool":
        return enc(0x01, b"\xff" if node.value else b"\x00")
    if kind == "alg":
        oid, params = node.value
        return enc(element.tag, enc_oid(oid), params or b"")
    if kind in ("seq", "wrap", "choice"):
        inner = b"".join(encode(kid) for kid in node.kids.values())
        return inner if kind == "choice" else enc(element.tag, inner)
    if kind == "setof":
        return enc(element.tag, *[encode(item) for item in node.items])
    if kind == "attrs":
        return enc(element.tag, *[enc(0x30, enc_oid(oid), enc(0x31, *map(encode, values)))
                                  for oid, values in node.attributes])
    return element.encoded  # time and whole: taken as signed


def differing(node):
    """The path of the innermost field whose encoding again is not the
    bytes read (its parents' lengths differ with it, so offsets cannot
    tell)."""
    for kid in list(node.kids.values()) + node.items:
        if encode(kid) != kid.element.encoded:
            return differing(kid)
    return node.path


def read(field, element, path=""):
    """The Node of element read by field's table; raises, naming the
    field, where its DER encoding again is not the bytes read."""
    node = decode(field, element, path)
    if encode(node) != element.encoded:
        raise BadSignature(NOT_DER % differing(node))
    return node


def placed(field, element):
    """{name: element} of a seq's fields present in element, matched as
    read matches them (an optional field by its tag, a required one by its
    place) and nothing judged; a field the table does not hold is left
    out. For a structure taken whole (a certificate off every path), whose
    fields only some checks use. Raises Unreadable where a required field
    is missing."""
    kids, at, out = element.children(), 0, {}
    for child in field.fields:
        if at < len(kids) and (holds_tag(child, kids[at].tag) or not child.optional):
            out[child.name] = kids[at]
            at += 1
        elif not child.optional:
            raise Unreadable(NOT_AUTHENTICODE)
    return out


def reach(field, element, path):
    """The element at a dotted path of names, found by field's table and
    nothing else of it read or judged: a look ahead at one field before the
    whole is read (read judges it then). Each seq on the way is matched to
    its fields as read reads them, an optional field by its tag, a required
    one by its place; raises Unreadable where the path is not there."""
    names = path.split(".")
    if field.name is not None:
        if names[0] != field.name:
            raise Unreadable(NOT_AUTHENTICODE)
        names = names[1:]
    while names:
        if field.kind not in ("seq", "wrap"):
            raise Unreadable(NOT_AUTHENTICODE)
        kids, at, found = element.children(), 0, None
        for child in field.fields:
            present = at < len(kids) and (holds_tag(child, kids[at].tag) or not child.optional)
            if present and (child.name == names[0] or child.name is None and any(
                    p.split(".")[0] == names[0] for p, _, _ in child.walk() if p)):
                found = child, kids[at]
                break
            at += present
        if found is None:
            raise Unreadable(NOT_AUTHENTICODE)
        field, element = found
        if field.name is not None:
            names = names[1:]
    return element


def table_rows(field, path=""):
    """(path, kind, rule, to, clause, stricter, by) of every field of a
    table, for a person; by is the name of a bound field's check."""
    return [(at, f.kind, f.rule, f.to, clause, f.stricter, f.by and f.by.__name__)
            for at, f, clause in field.walk(path) if f.name is not None]

