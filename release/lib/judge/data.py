"""The release tools' fixed data: the attestations' namespace and the
limits on what is read. verify.sh reads the caps on the files its options
name from here too (release_lib.sh's lib_data), before Python is
installed: each stays one NAME = number or "text" line."""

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
# Entries of the attestations folder read in all, attestations or not.
MAX_ENTRIES = 100000
# A build record is a few KiB: a line per package of the toolchain.
MAX_RECORD = 64 * 1024
MAX_RECORD_LINE = 4 * 1024
MAX_RECORD_LINES = 1000
# The files the options name, checked before anything reads them: a CA
# file holds roots (the system's whole bundle is about 200 KiB), a signers
# file a line per rebuilder, and the program is the check page's limit.
MAX_CA_FILE = 4 * 1024 * 1024
MAX_SIGNERS_FILE = 1024 * 1024
MAX_PROGRAM = 512 * 1024 * 1024
