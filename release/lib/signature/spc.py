"""SpcPeImageData, the signed content's description of the program
(Authenticode PE, "SpcPeImageData"), held to what Authenticode allows for
a PE file whose digest is computed here:

  SpcPeImageData ::= SEQUENCE {
      flags  SpcPeImageFlags DEFAULT { includeResources },
      file   [0] EXPLICIT SpcLink }
  SpcPeImageFlags ::= BIT STRING { includeResources (0),
      includeDebugInfo (1), includeImportAddressTable (2) }
  SpcLink ::= CHOICE { url [0] IMPLICIT IA5String,
      moniker [1] IMPLICIT SpcSerializedObject, file [2] EXPLICIT SpcString }
  SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString,
      ascii [1] IMPLICIT IA5String }

The flags are ignored by the digest (Authenticode PE: the file is hashed
the one way whatever they say), so any of the three named bits passes; the
link is the file choice, its string the "<<<Obsolete>>>" that signing
writes or the empty one signtool writes. A URL in its place is refused, and
so are page hashes (the moniker), a stated stricter rule: our signing
writes none, and they are not checked against the file here."""

from ..common.verdicts import BadSignature
from .x509 import der_fault

OBSOLETE = "<<<Obsolete>>>".encode("utf-16-be")


def refuse(why):
    raise BadSignature("its signed content's description of the program %s" % why)


def check_pe_image_data(node):
    """The check of the signed content's SpcPeImageData (its node)."""
    element = node.element
    kids = element.children()
    if kids and kids[0].tag == 0x03:
        flags = kids.pop(0)
        bits = flags.content
        if der_fault(flags) or len(bits) > 2 or len(bits) == 2 and bits[1] & 0x1F or \
                len(bits) == 1 and bits[0] != 0:
            refuse("holds flags other than Authenticode's three, in DER (Authenticode PE, "
                   "SpcPeImageFlags)")
    if len(kids) != 1 or kids[0].tag != 0xA0:
        refuse("lacks its file link (Authenticode PE: file is always present)")
    link = kids[0].children()
    if len(link) != 1:
        refuse("holds a file link that is not one SpcLink")
    link = link[0]
    if link.tag == 0xA1:
        refuse("holds page hashes, which releases' signing never writes and which are not "
               "checked here (a stated stricter rule)")
    if link.tag != 0xA2:
        refuse("links a URL or another object in place of the file (Authenticode PE: the "
               "file choice, <<<Obsolete>>>)")
    string = link.children()
    if len(string) != 1 or string[0].tag != 0x80 or string[0].content not in (OBSOLETE, b""):
        refuse("names a file other than <<<Obsolete>>> (Authenticode PE, SpcLink)")

