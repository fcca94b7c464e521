"""The signature and its time-stamp token, read by the profile's tables
(profile.py) with the one engine (engine.py); what the judge's checks use
of them, by name."""

from . import engine, profile
from .certificates import Certificate
from .der import whole


def carried(node, kind="certificate"):
    """The X.509 certificates of an optional certificates field, each
    whole; with kind "attributeCertificate", the nodes of those."""
    items = [] if node is None else [item for item in node.items if kind in item.kids]
    return [Certificate(item.element) for item in items] if kind == "certificate" else \
        [item[kind] for item in items]


class Signer:
    """One SignerInfo's fields, as its checks use them."""

    def __init__(self, node):
        self.node = node
        self.digest, _ = node["digestAlgorithm"].value
        self.algorithm, _ = node["signatureAlgorithm"].value
        self.attrs = node["signedAttrs"]
        self.attrs_der = self.attrs.element.encoded
        self.value = node["signature"].value
        by_serial = node.get("issuerAndSerialNumber") or node.at("sid.issuerAndSerialNumber")
        self.issuer = self.serial = self.key_id = None
        if by_serial is not None:
            self.issuer = by_serial["issuer"].element.encoded
            self.serial = by_serial["serialNumber"].element.encoded
        else:
            self.key_id = node.at("sid.subjectKeyIdentifier").value


class Signature:
    """The certificate record's signed data."""

    def __init__(self, record):
        self.tree = engine.read(profile.SIGNATURE, whole(record))
        sd = self.tree.at("signedData")
        self.signer = Signer(sd["signerInfos"].item)
        self.certs = carried(sd.get("certificates"))
        indirect = sd.at("contentInfo.spcIndirectData")
        self.content = indirect.element.content
        self.stated = indirect.at("messageDigest.digest")
        self.stated_node = indirect.at("messageDigest.digestAlgorithm")
        self.stated_algorithm, _ = self.stated_node.value
        self.unsigned = self.signer.node.get("unsignedAttrs")


class Token:
    """An RFC 3161 time-stamp token."""

    def __init__(self, element):
        self.tree = engine.read(profile.TOKEN, element)
        t = self.tree.at("token")
        self.node = t
        self.signer = Signer(t["signerInfos"].item)
        self.certs = carried(t.get("certificates"))
        self.attribute_certs = carried(t.get("certificates"), "attributeCertificate")
        self.tst_der = t.at("encapContentInfo.eContent").value
        self.tst = engine.read(profile.TST_INFO, whole(self.tst_der), "token")
        self.imprint_node = self.tst["messageImprint"]
        self.imprint_algorithm, _ = self.imprint_node["hashAlgorithm"].value
        self.imprint = self.imprint_node["hashedMessage"].value
        self.when = self.tst["genTime"].value

    def unbound(self):
        return self.tree.unbound() + self.tst.unbound()
