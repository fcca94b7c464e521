"""The release tools' fixed data: the attestations' namespace and the
limits on what is read."""

# SSH signatures of attestations are made and checked in this namespace.
NAMESPACE = "velmor-release"
# A rebuilder proves they hold their key by signing a challenge in this one,
# which no attestation uses.
PROOF_NAMESPACE = "velmor-release-key"
# A release's table is about 10 KiB; nothing bigger is read.
MAX_TABLE = 1024 * 1024
MAX_CERTIFICATES = 8
# How far a time-stamping server's clock may run ahead of ours.
CLOCK_SKEW = 300
# An attestation's statement and signature are a few hundred bytes; a
# folder holds one per commit, name and signer.
MAX_STATEMENT = 4096
MAX_SIGNATURE = 8192
MAX_ATTESTATIONS = 1000
