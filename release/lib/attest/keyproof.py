#!/usr/bin/env python3
"""A rebuilder's proof that they hold the key they ask to be added to the
signers file with: the maintainer writes a fresh challenge, the rebuilder
signs it in the namespace velmor-release-key (which no attestation uses),
and the maintainer checks it here, not with ssh-keygen alone, which would
take a key of small order or a short one. release/attest.sh challenge,
prove and check-proof run it.

  keyproof.py challenge FILE
      writes a fresh challenge to the new FILE
  keyproof.py proof CHALLENGE NAME PUB
      checks that the key in the .pub file PUB, one that may sign, signed
      CHALLENGE (CHALLENGE.sig), and prints the signers line for NAME
"""

import re
import secrets
import sys
import tempfile
import time

from . import attestations
from ..common import cli
from . import sshkeys
from ..common.data import MAX_SIGNATURE, MAX_STATEMENT, PROOF_NAMESPACE, RULES, reason
from ..common.text import shown

# Its date in a statement's form.
CHALLENGE = re.compile(re.escape(PROOF_NAMESPACE) + r" challenge\nnonce: [0-9a-f]{64}\n"
                       r"date: (?:%s)\n" % dict(RULES["statement"])["date"])


def run_challenge(args):
    # A fresh nonce each time: the proof signs this one, so no signature
    # made before it was written can stand in.
    text = "%s challenge\nnonce: %s\ndate: %s\n" % (
        PROOF_NAMESPACE, secrets.token_hex(32),
        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    with open(args.file, "x") as f:
        f.write(text)
    print("Challenge: %s; send it to the rebuilder, who signs it with "
          "release/attest.sh prove %s --key SSH_KEY and sends back %s and their .pub"
          % (ascii(args.file), ascii(args.file), ascii(args.file + ".sig")))
    return 0


def proof(challenge, sig_path, name, pub_path):
    """The signers line for name, once sig_path proves that the key in
    pub_path signed the challenge; else cli.Error with why not. ssh-keygen
    alone would take a key of small order or a short one, so those are
    refused here first."""
    if not attestations.NAME.fullmatch(name):
        raise cli.Error("the name %s is not a signer's name: %s"
                        % (shown(name[:80]), reason("name-form")), code=2)
    with open(challenge, "rb") as f:
        message = f.read(MAX_STATEMENT + 1)
    if not CHALLENGE.fullmatch(message.decode("ascii", "replace")):
        raise cli.Error("%s is not a challenge that release/attest.sh challenge wrote: make one, "
                        "and have the rebuilder sign that" % ascii(challenge))
    with open(pub_path, "rb") as f:
        pub = f.read(MAX_SIGNATURE + 1).decode("ascii", "replace")
    try:
        kind, text, key = sshkeys.public_key(pub)
    except sshkeys.BadKey as e:
        raise cli.Error("the public key %s: %s" % (ascii(pub_path), shown(str(e))))
    with open(sig_path, "rb") as f:
        raw = f.read(MAX_SIGNATURE + 1)
    try:
        signed, namespace = attestations.signature_key(raw)
    except attestations.NotCounted as e:
        raise cli.Error("the proof %s does not count: %s" % (ascii(sig_path), e))
    if namespace != PROOF_NAMESPACE:
        raise cli.Error("the proof %s is signed for the namespace %r, not %s: the rebuilder "
                        "signs the challenge with release/attest.sh prove"
                        % (ascii(sig_path), shown(namespace), PROOF_NAMESPACE))
    if signed != key:
        raise cli.Error("the proof %s is signed by the key %s, not by the key in %s (%s)"
                        % (ascii(sig_path), attestations.fingerprint(signed), ascii(pub_path),
                           attestations.fingerprint(key)))
    line = "%s %s %s" % (name, kind, text)
    with tempfile.NamedTemporaryFile("w", prefix="velmor-proof-", suffix=".signers") as f:
        f.write(line + "\n")
        f.flush()
        checked = attestations.ssh_keygen("-Y", "verify", "-f", f.name, "-I", name,
                                          "-n", PROOF_NAMESPACE, "-s", sig_path, data=message)
    if checked.returncode != 0:
        raise cli.Error("the proof %s does not verify: it is not the key's signature of %s"
                        % (ascii(sig_path), ascii(challenge)))
    return line, attestations.fingerprint(key)


def run_proof(args):
    line, key = proof(args.challenge, args.challenge + ".sig", args.name, args.pub)
    print("Proved: the key %s signed this challenge; add this line to release/allowed_signers:"
          % key)
    print(line)
    return 0


def main(argv):
    tool = cli.Tool("keyproof.py", "A rebuilder's proof that they hold their key, checked "
                    "before their signers line is added (release/attest.sh runs it).")
    challenge_command = tool.command("challenge", "writes a fresh challenge to the new FILE",
                                     run_challenge)
    challenge_command.argument("file", metavar="FILE", help="a file that does not exist yet")
    proof_command = tool.command("proof", "checks that the key in PUB signed CHALLENGE "
                                 "(CHALLENGE.sig), and prints the signers line for NAME",
                                 run_proof)
    proof_command.argument("challenge", metavar="CHALLENGE",
                           help="the challenge, as keyproof.py challenge wrote it")
    proof_command.argument("name", metavar="NAME", help="the rebuilder's NAME")
    proof_command.argument("pub", metavar="PUB", help="the rebuilder's public key file (.pub)")
    return tool.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
