"""A time-stamping server on 127.0.0.1 that answers a bounded number of
requests and stops by itself. Run as `python3 tsa.py tsa ...` it is that
server; it imports nothing of its package, so it runs as a script."""

import http.server
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TimeStampServer:
    """Starts `python3 tsa.py tsa` and waits until it listens."""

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


if __name__ == "__main__" and len(sys.argv) == 7 and sys.argv[1] == "tsa":
    serve_time_stamps(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]),
                      float(sys.argv[6]))
