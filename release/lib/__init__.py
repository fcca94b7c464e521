"""The release room's Python, one package by topic (release/README.md has
the map): common (the rules file and its loader, verdicts, shown, the
option reader), signature (the Authenticode judge), attest (statements,
signers, keys, proofs), record (BUILDINFO and SHA256SUMS) and page (the
check page's source and its build step). The tools run as modules of it,
with release/ on the path: python3 -m lib.attest.attestations ..."""
