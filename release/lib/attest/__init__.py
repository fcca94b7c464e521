"""Attestations: statements and their folders (attestations), signers'
keys and signatures (sshkeys) and a key holder's proof (keyproof)."""
