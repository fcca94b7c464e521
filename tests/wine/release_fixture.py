"""Throwaway signing material for the release tests, made fresh each run.

A root CA with a code-signing certificate and a time-stamping certificate
under it, a PKCS#12 file whose password is in a file, a SoftHSM2 token
holding the same key, a time-stamping server on 127.0.0.1 that answers a
bounded number of requests and stops by itself, and copies of the source
tree to release from. Run as `python3 release_fixture.py tsa ...` it is
that server; as `python3 release_fixture.py compile ...`, the compiler
launcher that lets the release tests compile each source once (below).
"""

import base64
import hashlib
import http.server
import os
import pty
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_LABEL = "velmor-test"
KEY_LABEL = "signing-key"

CODE_SIGNING = """basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
"""
TIME_STAMPING = """basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
"""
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


def secret():
    """A random password that no test text could contain by chance."""
    return base64.b32encode(os.urandom(15)).decode()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(path, text, mode=0o600):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(text)
    return path


class Pki:
    """Keys and certificates in a folder of their own (mode 0700)."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, mode=0o700, exist_ok=True)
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

    def path(self, name):
        return os.path.join(self.dir, name)

    def new_key(self, name):
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", self.path(name + ".key"), cwd=self.dir)
        return self.path(name + ".key")

    def ca(self, name, common_name):
        key = self.new_key(name)
        openssl("req", "-x509", "-key", key, "-subj", "/CN=" + common_name, "-days", "30",
                "-addext", "basicConstraints=critical,CA:true",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", self.path(name + ".pem"), cwd=self.dir)
        return self.path(name + ".pem")

    def leaf(self, name, common_name, extensions, root="root"):
        key = self.new_key(name)
        ext = write(self.path(name + ".ext"), extensions)
        openssl("req", "-new", "-key", key, "-subj", "/CN=%s/O=Velmor Tests" % common_name,
                "-out", self.path(name + ".csr"), cwd=self.dir)
        openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path(root + ".pem"),
                "-CAkey", self.path(root + ".key"), "-set_serial", str(int.from_bytes(
                    os.urandom(8), "big")), "-days", "30", "-extfile", ext,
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


def answer_prompts(command, answer, env, timeout=60):
    """Runs command on a terminal, typing answer at every prompt: softhsm2-util
    reads PINs only from a terminal, and this keeps them off its command line."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env,
                            start_new_session=True)
    os.close(slave)
    output, pending = b"", b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            pending += chunk
            if pending.rstrip().endswith(b":"):
                os.write(master, answer.encode() + b"\n")
                pending = b""
        else:
            proc.kill()
    finally:
        os.close(master)
    if proc.wait() != 0:
        raise RuntimeError("%s failed: %s" % (command[:2], output.decode(errors="replace")))


class Token:
    """A SoftHSM2 token, in its own folder, holding the PKI's signing key."""

    def __init__(self, folder, pki):
        os.makedirs(os.path.join(folder, "tokens"), mode=0o700)
        self.conf = write(os.path.join(folder, "softhsm2.conf"),
                          "directories.tokendir = %s\nobjectstore.backend = file\n"
                          "log.level = ERROR\n" % os.path.join(folder, "tokens"))
        self.env = dict(os.environ, SOFTHSM2_CONF=self.conf)
        self.pin = secret()
        self.pin_file = write(os.path.join(folder, "pin"), self.pin + "\n")
        pkcs8 = os.path.join(folder, "key.p8")
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", pki.key, "-out", pkcs8, cwd=folder)
        answer_prompts(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL],
                       self.pin, self.env)
        answer_prompts(["softhsm2-util", "--import", pkcs8, "--token", TOKEN_LABEL,
                        "--label", KEY_LABEL, "--id", "01"], self.pin, self.env)
        os.remove(pkcs8)
        self.key_uri = "pkcs11:token=%s;object=%s;type=private" % (TOKEN_LABEL, KEY_LABEL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TimeStampServer:
    """Starts `python3 release_fixture.py tsa` and waits until it listens."""

    def __init__(self, pki, requests=4, lifetime=240):
        self.dir = tempfile.mkdtemp(prefix="tsa-", dir=pki.dir)
        port_file = os.path.join(self.dir, "port")
        self.log = os.path.join(self.dir, "requests")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "tsa", pki.tsa_config, port_file,
             self.log, str(requests), str(lifetime)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or not os.path.getsize(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the time-stamping server did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:%s/" % f.read().strip()

    def answered(self):
        try:
            with open(self.log) as f:
                return f.read().count("reply\n")
        except FileNotFoundError:
            return 0

    def times(self):
        """The time in each token given, as openssl prints it."""
        try:
            with open(self.log + ".times") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def serve_time_stamps(config, port_file, log, requests, lifetime):
    """RFC 3161 over HTTP on 127.0.0.1: `openssl ts -reply` per request, for
    at most `requests` requests and `lifetime` seconds."""
    work = os.path.dirname(port_file)

    class Handler(http.server.BaseHTTPRequestHandler):
        requests = 0
        timeout = 10  # seconds a client may take over its request

        def handle(self):
            Handler.requests += 1
            super().handle()

        def do_POST(self):
            query = os.path.join(work, "query.tsq")
            reply = os.path.join(work, "reply.tsr")
            with open(query, "wb") as f:
                f.write(self.rfile.read(int(self.headers.get("Content-Length", 0))))
            done = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                                   "-queryfile", query, "-out", reply],
                                  stdin=subprocess.DEVNULL, capture_output=True)
            if done.returncode:
                self.send_error(500)
                return
            with open(reply, "rb") as f:
                body = f.read()
            # The time the token states, read by openssl, for the tests to
            # compare with what the verifier shows.
            text = subprocess.run(["openssl", "ts", "-reply", "-in", reply, "-text"],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
            with open(log + ".times", "a") as f:
                f.write("".join(l.split(":", 1)[1].strip() + "\n" for l in text.splitlines()
                                if l.startswith("Time stamp:")))
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            with open(log, "a") as f:
                f.write("reply\n")

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.timeout = 0.5
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    deadline = time.monotonic() + lifetime
    while Handler.requests < requests and time.monotonic() < deadline:
        server.handle_request()
    server.server_close()


# The osslsigncode that a user of another Debian release has, beside the
# machine's own: Debian 12's, or (where the machine has that one) another
# that the mirror serves. Both must give the same verdicts.
# The versions users meet, each from the suite that ships it: Debian 12's
# own and the one its backports (and Debian 13) bring.
OSSLSIGNCODE_SUITES = {"2.5": "bookworm", "2.9": "bookworm-backports"}


def tool_version(binary):
    if not binary or not os.access(binary, os.X_OK):
        return None
    done = subprocess.run([binary, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    words = (done.stdout + done.stderr).split()
    return words[1].rstrip(",") if len(words) > 1 and done.returncode == 0 else None


def private_apt(cache, suite, *args, cwd=None):
    """apt-get with a configuration of its own that knows only suite on the
    machine's Debian mirror, so a package of another release can be fetched
    whatever sources the machine has, and the machine's apt is left alone."""
    state = os.path.join(cache, "apt-" + suite)
    for sub in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(state, sub), exist_ok=True)
    mirror = subprocess.run([os.path.join(SOURCE_ROOT, "release", "cleanroot.sh"), "mirror"],
                            capture_output=True, text=True, check=True).stdout.strip()
    sources = os.path.join(state, "sources.list")
    with open(sources, "w") as f:
        f.write("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n"
                % (mirror, suite))
    options = ["-o", "Dir::Etc::SourceList=" + sources, "-o", "Dir::Etc::SourceParts=/nonexistent",
               "-o", "Dir::State::Lists=" + os.path.join(state, "lists"),
               "-o", "Dir::Cache=" + state, "-o", "APT::Sandbox::User=root"]
    return subprocess.run(["apt-get", "-q"] + options + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, cwd=cwd)


def private_osslsigncode(cache):
    """The folder holding the other version's osslsigncode (2.5 where the
    machine has 2.9, else 2.9), fetched with apt-get download from its own
    suite and unpacked with dpkg -x under cache (kept between runs). The
    system's copy is left alone. Raises when it cannot be had: a test that
    needs it must fail, not pass without it."""
    system = tool_version(shutil.which("osslsigncode")) or ""
    wanted = "2.9" if system.startswith("2.5") else "2.5"
    suite = OSSLSIGNCODE_SUITES[wanted]
    folder = os.path.join(cache, "osslsigncode-" + wanted)
    binary = os.path.join(folder, "usr", "bin", "osslsigncode")
    if not (tool_version(binary) or "").startswith(wanted):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(cache, exist_ok=True)
        download = tempfile.mkdtemp(prefix="download-", dir=cache)
        try:
            got = private_apt(cache, suite, "update")
            if got.returncode == 0:
                got = private_apt(cache, suite, "download", "osslsigncode/" + suite,
                                  cwd=download)
            debs = [n for n in os.listdir(download) if n.startswith("osslsigncode_")]
            if got.returncode or len(debs) != 1:
                raise RuntimeError("fetching osslsigncode from %s failed: %s"
                                   % (suite, got.stderr.strip() or got.stdout.strip()))
            subprocess.run(["dpkg", "-x", os.path.join(download, debs[0]), folder + ".tmp"],
                           check=True, capture_output=True)
            os.rename(folder + ".tmp", folder)
        finally:
            shutil.rmtree(download, ignore_errors=True)
            shutil.rmtree(folder + ".tmp", ignore_errors=True)
        if not (tool_version(binary) or "").startswith(wanted):
            raise RuntimeError("the unpacked osslsigncode %s from %s does not run here"
                               % (wanted, suite))
    return os.path.dirname(binary)


def osslsigncode_versions():
    """[(version, folder to put first on PATH or None)]: the machine's
    osslsigncode and the private one, cached beside the build."""
    cache = os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])),
                         "private-tools")
    private = private_osslsigncode(cache)
    return [(tool_version(shutil.which("osslsigncode")), None),
            (tool_version(os.path.join(private, "osslsigncode")), private)]


def source_copy(folder, edit=None, commit_edit=False):
    """A copy of this checkout, uncommitted changes included and committed in
    the copy (a release's record names a commit, and verifying rebuilds that
    commit), to release from without touching the checkout's own dist/.
    edit(root) may change it afterwards: left uncommitted, or with
    commit_edit committed on top, as a tree must be to be published."""
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", SOURCE_ROOT, folder], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    tar = subprocess.run(["tar", "-C", SOURCE_ROOT, "--exclude=./build", "--exclude=./.git",
                          "--exclude=./dist", "-cf", "-", "."], check=True, capture_output=True)
    subprocess.run(["tar", "-C", folder, "-xf", "-"], input=tar.stdout, check=True)
    commit(folder, "the checkout as it is")
    if edit:
        edit(folder)
        if commit_edit:
            commit(folder, "an edit for a test")
    return folder


def commit(repo, message):
    """Commits everything in repo but what it ignores, with fixed names and
    dates: copies of the same tree get the same commit."""
    git = ["git", "-C", repo, "-c", "user.name=Velmor Tests", "-c", "user.email=tests@invalid"]
    dated = dict(os.environ, GIT_AUTHOR_DATE="2000-01-01T00:00:00Z",
                 GIT_COMMITTER_DATE="2000-01-01T00:00:00Z")
    subprocess.run(git + ["add", "-A"], check=True, capture_output=True)
    subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", message],
                   check=True, capture_output=True, env=dated)


# The release tests publish and verify the same commit many times, and each
# run builds it afresh in a folder of its own, as it must. The compiles are
# the most of that time, so the tests give the builds a compiler launcher
# (CMake's CMAKE_<LANG>_COMPILER_LAUNCHER, which the scripts know nothing
# of): a compile whose source tree, command, compiler and installed
# packages are those of an earlier one, but for the folder that both are
# in, gets a copy of that one's object file, dependency file and messages,
# with the folder's name put right. The linking, the record's toolchain
# lines and the comparison all run for real on the result; a tree or
# command that differs in anything at all is compiled for real. The cache
# is kept beside the build, like the private tools and the roots, so every
# release test module of a run shares it; entries unused for a week go.
COMPILER_ENV = ("SOURCE_DATE_EPOCH", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH",
                "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "DEPENDENCIES_OUTPUT",
                "SUNPRO_DEPENDENCIES")


def compile_launcher(cache=None):
    """The environment that makes CMake builds use the compile cache."""
    cache = cache or os.path.join(os.path.dirname(os.path.abspath(os.environ["VELMOR_EXE"])),
                                  "compile-cache")
    os.makedirs(cache, exist_ok=True)
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if name != "launch" and os.lstat(path).st_mtime < time.time() - 7 * 86400:
            shutil.rmtree(path, ignore_errors=True)
    launcher = os.path.join(cache, "launch")
    text = '#!/bin/sh\nexec %s %s compile %s "$@"\n' % (sys.executable,
                                                       os.path.abspath(__file__), cache)
    if not os.path.exists(launcher) or read_text(launcher) != text:
        write(launcher + ".%d" % os.getpid(), text, 0o755)
        os.rename(launcher + ".%d" % os.getpid(), launcher)
    return {"CMAKE_C_COMPILER_LAUNCHER": launcher, "CMAKE_CXX_COMPILER_LAUNCHER": launcher}


def read_text(path):
    with open(path) as f:
        return f.read()


def tree_digest(root):
    """Every file, link and executable bit under root."""
    digest = hashlib.sha256()
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, root).encode("utf-8", "surrogateescape") + b"\0")
            if os.path.islink(path):
                digest.update(b"link\0" + os.readlink(path).encode("utf-8", "surrogateescape"))
            else:
                digest.update(b"x\0" if os.access(path, os.X_OK) else b"-\0")
                with open(path, "rb") as f:
                    digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def compile_cached(cache, argv):
    """Runs the compile argv, or gives the result of an identical one."""
    def value(flag):
        return argv[argv.index(flag) + 1] if flag in argv[:-1] else None
    out, dep, source = value("-o"), value("-MF"), value("-c")
    # CMake may put the include folders in a response file (@FILE).
    expanded = []
    for a in argv:
        if a.startswith("@") and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                expanded += shlex.split(f.read())
        else:
            expanded.append(a)
    roots = [a[2:].rstrip("/") for a in expanded if a.startswith("-I/")]
    root = next((r for r in roots if source and source.startswith(r + "/")
                 and os.path.exists(os.path.join(r, "release", "release_lib.sh"))), None)
    base = os.path.dirname(root) if root else None
    cwd = os.getcwd()
    compiler = shutil.which(argv[0])
    if not (out and dep and base and compiler and cwd.startswith(base + "/")):
        os.execvp(argv[0], argv)
    folder = os.fsencode(base + "/")

    def general(data):
        return data.replace(folder, b"\0folder\0")
    # The compiler, and the packages of its headers and libraries as installed.
    identity = [os.stat(p) for p in (compiler, os.path.realpath(compiler), "/var/lib/dpkg/status")
                if os.path.exists(p)]
    key = hashlib.sha256(b"\n".join(
        [tree_digest(root).encode(), general(os.fsencode(cwd)),
         os.fsencode(os.path.realpath(compiler))] +
        [b"%d %d %d" % (st.st_ino, st.st_size, st.st_mtime_ns) for st in identity] +
        [general(os.fsencode(a)) for a in expanded] +
        [os.fsencode("%s=%s" % (n, os.environ.get(n))) for n in COMPILER_ENV])).hexdigest()
    entry = os.path.join(cache, key)
    if os.path.isdir(entry):
        os.utime(entry)
        shutil.copyfile(os.path.join(entry, "object"), out)
        for name, path in (("depends", dep), ("stdout", None), ("stderr", None)):
            with open(os.path.join(entry, name), "rb") as f:
                data = f.read().replace(b"\0folder\0", folder)
            if path:
                with open(path, "wb") as to:
                    to.write(data)
            else:
                getattr(sys, name).buffer.write(data)
        return
    done = subprocess.run(argv, capture_output=True)
    sys.stdout.buffer.write(done.stdout)
    sys.stderr.buffer.write(done.stderr)
    if done.returncode:
        sys.exit(done.returncode)
    with open(out, "rb") as f:
        parts = {"object": f.read()}
    with open(dep, "rb") as f:
        parts["depends"] = general(f.read())
    parts.update(stdout=general(done.stdout), stderr=general(done.stderr))
    if folder in parts["object"]:
        return  # an object that names its folder is not the same elsewhere
    made = tempfile.mkdtemp(prefix=".entry-", dir=cache)
    for name, data in parts.items():
        with open(os.path.join(made, name), "wb") as f:
            f.write(data)
    try:
        os.rename(made, entry)
    except OSError:  # another compile got there first
        shutil.rmtree(made, ignore_errors=True)


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "tsa":
    serve_time_stamps(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]),
                      float(sys.argv[6]))
elif __name__ == "__main__" and len(sys.argv) > 3 and sys.argv[1] == "compile":
    compile_cached(sys.argv[2], sys.argv[3:])
