"""Headless Chromium driven through chromedriver, in WebDriver's plain HTTP
protocol from this interpreter's standard library: Debian's python3-selenium
belongs to /usr/bin/python3, and the tests may run under another python3.

The browser has a fresh profile of its own and is told to make no request
of its own (updates, sync, pings); what the page asks for is in its
performance log (CDP Network events), which network_requests() reads."""

import base64
import json
import os
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def missing():
    """Why no browser can be driven here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return "%s is not installed (scripts/deps.sh test installs chromium and " \
                "chromium-driver)" % path
    return None


class WebDriverError(Exception):
    pass


TAIL = 20


def tail(path, lines=TAIL):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return "(none: %s)" % e.strerror
    return "\n".join(text.splitlines()[-lines:]) or "(empty)"


def localhost_unresolved():
    """Why localhost has no address here, as getaddrinfo says, or None."""
    try:
        socket.getaddrinfo("localhost", 9515)
        return None
    except OSError as e:
        return "getaddrinfo: %s" % (e.strerror or e)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    def __init__(self, scratch, width=1000, height=900, evidence=None):
        """evidence: a folder that keeps the tails of the driver's log and of
        the browser's stderr when no session starts, since scratch goes with
        the test."""
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=scratch)
        self.port = free_port()
        self.log_path = os.path.join(scratch, "chromedriver.log")
        self.stderr_path = os.path.join(scratch, "chromium.stderr")
        self.log = open(self.log_path, "wb")
        self.driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % self.port],
                                       stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        self.session = None
        try:
            self._wait_for_driver()
            args = ["--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + self.profile,
                    "--window-size=%d,%d" % (width, height)]
            # Chromium's sandbox cannot start as root; anyone else keeps it.
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            caps = {"browserName": "chrome",
                    "goog:chromeOptions": {"binary": self._logging_binary(scratch),
                                           "args": args},
                    "goog:loggingPrefs": {"performance": "ALL", "browser": "ALL"}}
            self.session = self._call("POST", "/session",
                                      {"capabilities": {"alwaysMatch": caps}})["sessionId"]
        except (WebDriverError, OSError) as e:
            report = self._no_session(e, evidence)
            self.close()
            raise WebDriverError(report) from None
        except Exception:
            self.close()
            raise

    def _logging_binary(self, scratch):
        """The browser, started through a script that keeps its stderr: the
        driver shows none of it."""
        path = os.path.join(scratch, "chromium-logged")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\" 2>>%s\n" % (
                shlex.quote(CHROMIUM), shlex.quote(self.stderr_path)))
        os.chmod(path, 0o755)
        return path

    def _no_session(self, error, evidence):
        """One line naming why no session started, then the tails of the
        driver's log and of the browser's stderr (also kept in evidence)."""
        cause = "%s could not start a browser session: %s" % (
            os.path.basename(CHROMEDRIVER), " ".join(str(error).split()))
        unresolved = localhost_unresolved()
        if unresolved:
            cause += "; this system cannot resolve localhost, where the driver reaches " \
                "the browser (%s): install netbase (scripts/deps.sh test)" % unresolved
        self.log.flush()
        parts = [cause]
        for title, path in (("chromedriver.log", self.log_path),
                            ("the browser's stderr", self.stderr_path)):
            parts.append("--- last %d lines of %s:\n%s" % (TAIL, title, tail(path)))
        report = "\n".join(parts)
        if evidence:
            os.makedirs(evidence, exist_ok=True)
            with open(os.path.join(evidence, "no-session.txt"), "w") as f:
                f.write(report + "\n")
        return report

    def _wait_for_driver(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(self.base + "/status", timeout=2).read()
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                if self.driver.poll() is not None:
                    raise WebDriverError("chromedriver ended at once (see chromedriver.log)")
                time.sleep(0.1)
        raise WebDriverError("chromedriver did not answer in %d s" % seconds)

    def _call(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        # The driver is on 127.0.0.1: no proxy may come between.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=timeout) as answer:
                value = json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError("%s %s: %s: %s" % (method, path, value.get("error"),
                                                    value.get("message", "")[:300]))
        return value

    def _session(self, method, path, body=None, **kw):
        return self._call(method, "/session/%s%s" % (self.session, path), body, **kw)

    def open(self, url):
        self._session("POST", "/url", {"url": url})

    def element(self, css):
        return self._session("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def send_keys(self, css, text):
        self._session("POST", "/element/%s/value" % self.element(css), {"text": text})

    def click(self, css):
        self._session("POST", "/element/%s/click" % self.element(css), {})

    def text(self, css):
        return self._session("GET", "/element/%s/text" % self.element(css))

    def run(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)})

    def keys(self, text):
        """Types text (WebDriver key codes, e.g. "\\ue004" for Tab) into
        whatever has the focus."""
        actions = [{"type": "keyDown", "value": c} for c in text]
        ups = [{"type": "keyUp", "value": c} for c in text]
        steps = [a for pair in zip(actions, ups) for a in pair]
        self._session("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": steps}]})

    def timezone(self, zone):
        """Makes the page read local times in zone (an IANA name, such as
        Asia/Tokyo), whatever this machine's zone is."""
        self._session("POST", "/goog/cdp/execute", {"cmd": "Emulation.setTimezoneOverride",
                                                    "params": {"timezoneId": zone}})

    def resize(self, width, height):
        self._session("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session("GET", "/screenshot")))

    def logs(self, kind):
        return self._session("POST", "/se/log", {"type": kind})

    def network_requests(self):
        """[(CDP method, URL)] of every request the page made or tried
        since the last call, blocked ones included."""
        out = []
        for entry in self.logs("performance"):
            message = json.loads(entry["message"])["message"]
            method = message.get("method", "")
            if method.startswith("Network.") and method in (
                    "Network.requestWillBeSent", "Network.webSocketCreated",
                    "Network.webTransportCreated", "Network.requestIntercepted"):
                params = message.get("params", {})
                url = params.get("request", {}).get("url") or params.get("url", "")
                out.append((method, url))
        return out

    def close(self):
        if self.session:
            try:
                self._call("DELETE", "/session/%s" % self.session, timeout=30)
            except (WebDriverError, OSError):
                pass
            self.session = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
