"""openssl, as the judge runs it: with nothing trusted but the files it is
given.

`openssl verify -CAfile FILE` also trusts the default certificate folder
and store, and the environment can name others (SSL_CERT_DIR,
SSL_CERT_FILE) or another configuration (OPENSSL_CONF). A path is to be
checked against exactly the roots the verifier was given, so every call
runs without those variables, and every call that builds a path names its
one trusted file and turns the folder and the store off."""

import os
import subprocess

from ..common.text import shown
from ..common.verdicts import CannotJudge

# The variables by which the environment would add trust or configuration.
UNTRUSTED_ENVIRONMENT = ("SSL_CERT_DIR", "SSL_CERT_FILE", "OPENSSL_CONF")
# RFC 5280 6.1.1(c)'s default user-initial-policy-set: openssl's own
# default is an empty set, with which a path that requires an explicit
# policy never passes.
ANY_POLICY = "2.5.29.32.0"
# Debian's bundle of the system's roots: what verify.sh trusts without --ca.
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def openssl(*args, data=None):
    env = {k: v for k, v in os.environ.items() if k not in UNTRUSTED_ENVIRONMENT}
    done = subprocess.run(["openssl", *args], input=data, capture_output=True, env=env)
    if done.returncode in (126, 127) or done.returncode < 0:
        raise CannotJudge("openssl did not run (exit %d)" % done.returncode)
    return done


def trusting_only(anchors):
    """The arguments that make `openssl verify` trust the certificates of
    the file anchors and nothing else, and check policies as RFC 5280
    6.1.1 sets them by default (user-initial-policy-set anyPolicy, no
    explicit policy, mapping or anyPolicy inhibited at the start)."""
    return ["-no-CApath", "-no-CAstore", "-CAfile", anchors, "-policy_check", "-policy",
            ANY_POLICY]


def trust_line(ca, tsa_ca, system=()):
    """The report's line that says which roots were trusted, and that no
    others were; system names the options ("ca", "tsa_ca") that no one
    gave, for which the system's roots stand."""
    def named(path, option):
        if option in system or path == SYSTEM_ROOTS:
            return "the system's roots (%s)" % shown(path)
        return "the roots in %s" % shown(path)
    line = "Trusting:     only %s" % named(ca, "ca")
    if tsa_ca != ca:
        line += "; for the time-stamping server only %s" % named(tsa_ca, "tsa_ca")
    return line
