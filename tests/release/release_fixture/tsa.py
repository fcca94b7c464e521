"""A time-stamping server on 127.0.0.1 that answers a bounded number of
requests and stops by itself: with `openssl ts -reply`, or in one of the
public servers' shapes (token_shapes.py). Run as `python3 tsa.py tsa ...`
it is that server; it imports nothing of its package but token_shapes,
which imports nothing, so it runs as a script."""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

# Beside this file: the package's module, or the script's neighbour.
try:
    from . import token_shapes
except ImportError:
    import token_shapes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TimeStampServer:
    """Starts `python3 tsa.py tsa` and waits until it listens. With shape
    (a name of token_shapes.SHAPES) it writes that shape's tokens, signed
    with keys made once in pki for all shapes; with readable, its replies
    leave out what OpenSSL cannot read (tokens() has them whole)."""

    def __init__(self, pki, requests=4, lifetime=240, shape=None, readable=False):
        self.dir = tempfile.mkdtemp(prefix="tsa-", dir=pki.dir)
        port_file = os.path.join(self.dir, "port")
        self.log = os.path.join(self.dir, "requests")
        config = pki.tsa_config
        if shape:
            config = os.path.join(self.dir, "shape.json")
            with open(config, "w") as f:
                json.dump(dict(shape=shape, readable=readable,
                               material=pki.shape_material()), f)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "tsa", config, port_file,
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

    def tokens(self):
        """The tokens a shaped server issued, whole."""
        try:
            with open(self.log + ".tokens", "rb") as f:
                return [encoded for _, encoded, _ in token_shapes.elements(f.read())]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def openssl_reply(config, query, work, log):
    """`openssl ts -reply`'s answer to query, or None; the time its token
    states goes to the log."""
    path = os.path.join(work, "query.tsq")
    reply = os.path.join(work, "reply.tsr")
    with open(path, "wb") as f:
        f.write(query)
    done = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                           "-queryfile", path, "-out", reply],
                          stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode:
        return None
    with open(reply, "rb") as f:
        body = f.read()
    # The time the token states, read by openssl, for the tests to
    # compare with what the verifier shows.
    text = subprocess.run(["openssl", "ts", "-reply", "-in", reply, "-text"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    with open(log + ".times", "a") as f:
        f.write("".join(l.split(":", 1)[1].strip() + "\n" for l in text.splitlines()
                        if l.startswith("Time stamp:")))
    return body


def shaped_reply(config, query, log):
    """A token of the configured shape (token_shapes.py, beside this file),
    or None for a request it cannot read; the time it states, as openssl
    prints it but without a fraction, goes to the log."""
    try:
        body, token, when = token_shapes.reply(config["shape"], config["material"], query,
                                               config["readable"])
    except (IndexError, ValueError):
        return None
    with open(log + ".times", "a") as f:
        f.write(when.strftime("%b ") + "%2d" % when.day + when.strftime(" %H:%M:%S %Y GMT\n"))
    with open(log + ".tokens", "ab") as f:
        f.write(token)
    return body


def serve_time_stamps(config, port_file, log, requests, lifetime):
    """RFC 3161 over HTTP on 127.0.0.1: a reply per request, for at most
    `requests` requests and `lifetime` seconds. config is openssl's
    configuration, or a shape's (JSON)."""
    work = os.path.dirname(port_file)
    shape = None
    if config.endswith(".json"):
        with open(config) as f:
            shape = json.load(f)

    class Handler(http.server.BaseHTTPRequestHandler):
        requests = 0
        timeout = 10  # seconds a client may take over its request

        def handle(self):
            Handler.requests += 1
            super().handle()

        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = shaped_reply(shape, query, log) if shape else \
                openssl_reply(config, query, work, log)
            if body is None:
                self.send_error(500)
                return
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


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "tsa":
    serve_time_stamps(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]),
                      float(sys.argv[6]))
