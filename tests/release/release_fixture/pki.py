"""Throwaway keys and certificates: a root CA with a code-signing
certificate and a time-stamping certificate under it, and a PKCS#12 file
whose password is in a file."""

import base64
import os
import subprocess
import time

from .files import write
from .token_shapes import make_material

SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"

CODE_SIGNING = """basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
"""
TIME_STAMPING = """basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""
RSA_2048 = ("RSA", "rsa_keygen_bits:2048")
TSA_CONFIG = """[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {dir}/tsa-serial
signer_cert = {dir}/tsa.pem
certs = {dir}/tsa-chain.pem
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""

# openssl ca, for the leaves' start date (openssl x509 -req cannot set it).
CA_CONFIG = """[ ca ]
default_ca = test_ca
[ test_ca ]
database = {dir}/ca-index.txt
new_certs_dir = {dir}
rand_serial = yes
default_md = sha256
unique_subject = no
policy = any_name
[ any_name ]
commonName = supplied
organizationName = optional
"""


def secret():
    """A random password that no test text could contain by chance."""
    return base64.b32encode(os.urandom(15)).decode()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Pki:
    """Keys and certificates in a folder of their own (mode 0700)."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
        write(self.path("ca-index.txt"), "")
        self.ca_config = write(self.path("ca.cnf"), CA_CONFIG.format(dir=folder))
        self.root = self.ca("root", "Velmor Test Root")
        self.key, self.cert = self.leaf("signer", "Velmor Test Publisher", CODE_SIGNING)
        self.tsa_key, self.tsa_cert = self.leaf("tsa", "Velmor Test Time Stamps", TIME_STAMPING)
        self.other_key = self.new_key("other")
        self.password = secret()
        self.password_file = write(self.path("p12-password"), self.password + "\n")
        self.pkcs12 = self.path("signer.p12")
        openssl("pkcs12", "-export", "-inkey", self.key, "-in", self.cert, "-certfile", self.root,
                "-passout", "file:" + self.password_file, "-out", self.pkcs12, cwd=folder)
        self.chain = self.concat("chain.pem", self.cert, self.root)
        self.concat("tsa-chain.pem", self.tsa_cert, self.root)
        write(self.path("tsa-serial"), "01\n")
        self.tsa_config = write(self.path("tsa.cnf"), TSA_CONFIG.format(dir=folder))
        self._shape_material = None

    def shape_material(self):
        """The keys and certificates of the public servers' token shapes
        (token_shapes.py), made the first time they are asked for."""
        if self._shape_material is None:
            self._shape_material = make_material(self, TIME_STAMPING)
        return self._shape_material

    def path(self, name):
        return os.path.join(self.dir, name)

    def new_key(self, name, kind=RSA_2048):
        """A key of kind, (algorithm, option): a 512-bit RSA key or an EC
        key on a named curve are made as readily as the usual one."""
        openssl("genpkey", "-algorithm", kind[0], "-pkeyopt", kind[1],
                "-out", self.path(name + ".key"), cwd=self.dir)
        return self.path(name + ".key")

    def ca(self, name, common_name, digest="sha256"):
        key = self.new_key(name)
        openssl("req", "-x509", "-" + digest, "-key", key, "-subj", "/CN=" + common_name,
                "-days", "30", "-addext", "basicConstraints=critical,CA:true",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", self.path(name + ".pem"), cwd=self.dir)
        return self.path(name + ".pem")

    def leaf(self, name, common_name, extensions, root="root", kind=RSA_2048, digest="sha256"):
        """A certificate under root, signed with digest, for a new key of
        kind."""
        key = self.new_key(name, kind)
        ext = write(self.path(name + ".ext"), extensions)
        openssl("req", "-new", "-key", key, "-subj", "/CN=%s/O=Velmor Tests" % common_name,
                "-out", self.path(name + ".csr"), cwd=self.dir)
        # Valid from minutes ago: the test server states a second's accuracy,
        # and a token's time less its accuracy must lie inside the
        # certificates, also for a token made in the second they were.
        start = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() - 600))
        openssl("ca", "-batch", "-config", self.ca_config, "-cert", self.path(root + ".pem"),
                "-keyfile", self.path(root + ".key"), "-in", self.path(name + ".csr"),
                "-md", digest, "-startdate", start, "-days", "30",
                "-extfile", ext, "-preserveDN", "-notext",
                "-out", self.path(name + ".pem"), cwd=self.dir)
        return key, self.path(name + ".pem")

    def concat(self, name, *parts):
        with open(self.path(name), "w") as out:
            for part in parts:
                with open(part) as f:
                    out.write(f.read())
        return self.path(name)


def sign(pki, unsigned, signed, timestamp_url=None):
    """Signs a copy of a program directly, as a release would."""
    command = ["osslsigncode", "sign", "-pkcs12", pki.pkcs12, "-readpass", pki.password_file,
               "-h", "sha256", "-n", "Vellumore", "-in", unsigned, "-out", signed]
    if timestamp_url:
        command += ["-ts", timestamp_url]
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, capture_output=True)
    return signed
