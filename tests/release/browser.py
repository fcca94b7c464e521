"""A headless browser driven from this interpreter's standard library:
Debian's python3-selenium belongs to /usr/bin/python3, and the tests may
run under another python3. Two engines, one API (open a page, run a
script, choose files or a folder, keys, viewport, screenshot, logs, the
requests made), picked by VELMOR_BROWSER (chromium, the default, or
firefox):

- Chromium through chromedriver, in WebDriver's plain HTTP protocol; what
  the page asks for is in its performance log (CDP Network events);
- Firefox ESR over WebDriver BiDi, which it serves itself on a WebSocket
  (no geckodriver), through the small RFC 6455 client below.

Each browser has a fresh profile of its own and is told to make no request
of its own (updates, sync, pings)."""

import base64
import hashlib
import json
import os
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from release_fixture import free_port

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
FIREFOX = "/usr/bin/firefox-esr"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ENGINES = ("chromium", "firefox")


def engine():
    """The engine VELMOR_BROWSER names (chromium when unset)."""
    name = os.environ.get("VELMOR_BROWSER") or "chromium"
    if name not in ENGINES:
        raise WebDriverError("VELMOR_BROWSER=%s: not an engine here; set it to chromium or "
                             "firefox" % name)
    return name


def missing():
    """Why the chosen engine cannot be driven here, or None."""
    needs = {"chromium": ((CHROMIUM, CHROMEDRIVER), "chromium and chromium-driver"),
             "firefox": ((FIREFOX,), "firefox-esr")}[engine()]
    for path in needs[0]:
        if not os.access(path, os.X_OK):
            return "%s is not installed (scripts/deps.sh test installs %s)" % (path, needs[1])
    return None


def Browser(scratch, **options):
    """A started browser of the engine VELMOR_BROWSER names."""
    return {"chromium": Chromium, "firefox": Firefox}[engine()](scratch, **options)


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


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def keep_evidence(evidence, name, report):
    if evidence:
        os.makedirs(evidence, exist_ok=True)
        with open(os.path.join(evidence, "no-session-%s.txt" % name), "w") as f:
            f.write(report + "\n")


class Chromium:
    NAME = "chromium"
    # The event network_requests() names a plain request by.
    REQUEST = "Network.requestWillBeSent"
    # A folder is chosen as a person chooses it: the driver hands the path.
    CHOOSES_FOLDERS = True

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
        keep_evidence(evidence, self.NAME, report)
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

    def choose(self, css, *paths):
        """Chooses files in a file input, as the file dialog would."""
        self.send_keys(css, "\n".join(paths))

    def choose_folder(self, css, folder):
        self.send_keys(css, folder)
    def timezone(self, zone):
        """Makes the page read local times in zone (an IANA name, such as
        Asia/Tokyo), whatever this machine's zone is."""
        self._session("POST", "/goog/cdp/execute", {"cmd": "Emulation.setTimezoneOverride",
                                                    "params": {"timezoneId": zone}})

    def resize(self, width, height):
        self._session("POST", "/window/rect", {"width": width, "height": height})

    def viewport(self, width=None, height=None, scale=1):
        """The page's viewport in CSS pixels, at scale device pixels each (a
        browser's zoom of 200 % is scale 2 of half the width and height);
        without a size, the window's own again. It outlasts a page."""
        if width is None:
            self._session("POST", "/goog/cdp/execute", {
                "cmd": "Emulation.clearDeviceMetricsOverride", "params": {}})
            return
        self._session("POST", "/goog/cdp/execute", {
            "cmd": "Emulation.setDeviceMetricsOverride",
            "params": {"width": width, "height": height, "deviceScaleFactor": scale,
                       "mobile": False}})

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
        stop(self.driver)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


# -- WebDriver BiDi over a WebSocket (RFC 6455) -------------------------------

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 1, 2, 0, 8, 9, 10


class WebSocket:
    """A client's end: the handshake, masked frames out, whole messages in
    (fragments joined, pings answered), and the closing handshake."""

    def __init__(self, host, port, path, timeout=120):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        try:
            self._handshake(host, port, path)
        except BaseException:
            self.sock.close()
            raise

    def _handshake(self, host, port, path):
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n"
                          % (path.encode(), host.encode(), port, key))
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        if lines[0].split()[1:2] != ["101"]:
            raise WebDriverError("the WebSocket handshake was refused: %s" % lines[0])
        fields = {k.strip().lower(): v.strip() for k, _, v in
                  (line.partition(":") for line in lines[1:])}
        expected = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
        if fields.get("sec-websocket-accept") != expected:
            raise WebDriverError("the WebSocket handshake's accept key is wrong")
        self.closed = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise WebDriverError("the browser closed its WebSocket")
        self.buffer += data

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _send(self, opcode, payload):
        # A client masks every frame it sends (section 5.3).
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + mask_bytes(payload, mask))

    def send(self, text):
        self._send(TEXT, text.encode("utf-8"))

    def _frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        mask = self._take(4) if b1 & 0x80 else None
        payload = self._take(n)
        return bool(b0 & 0x80), b0 & 0x0F, mask_bytes(payload, mask) if mask else payload

    def receive(self):
        """The next whole text or binary message."""
        parts, kind = [], None
        while True:
            fin, opcode, payload = self._frame()
            if opcode == PING:
                self._send(PONG, payload)
                continue
            if opcode == PONG:
                continue
            if opcode == CLOSE:
                if not self.closed:
                    self.closed = True
                    self._send(CLOSE, payload[:2])
                raise WebDriverError("the browser closed its WebSocket (%s)" % (
                    struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else "no code"))
            if opcode in (TEXT, BINARY):
                if kind is not None:
                    raise WebDriverError("a new WebSocket message began inside another")
                kind = opcode
            elif opcode != CONTINUATION or kind is None:
                raise WebDriverError("an unknown WebSocket frame (opcode %d)" % opcode)
            parts.append(payload)
            if fin:
                data = b"".join(parts)
                return data.decode("utf-8") if kind == TEXT else data

    def close(self, seconds=5):
        try:
            if not self.closed:
                self.closed = True
                self._send(CLOSE, struct.pack(">H", 1000))
                self.sock.settimeout(seconds)
                while True:
                    if self._frame()[1] == CLOSE:
                        break
        except (OSError, WebDriverError, ValueError):
            pass
        finally:
            self.sock.close()


def mask_bytes(data, mask):
    if not data:
        return data
    # XOR by whole integers: a frame may hold megabytes of files.
    n = len(data)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return (int.from_bytes(data, "big") ^ key).to_bytes(n, "big")


def bidi_value(value):
    """A Python value as a BiDi LocalValue."""
    if value is None:
        return {"type": "null"}
    if isinstance(value, bool):
        return {"type": "boolean", "value": value}
    if isinstance(value, (int, float)):
        return {"type": "number", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, (list, tuple)):
        return {"type": "array", "value": [bidi_value(v) for v in value]}
    if isinstance(value, dict):
        return {"type": "object", "value": [[str(k), bidi_value(v)] for k, v in value.items()]}
    raise TypeError("cannot pass %r to the page" % type(value).__name__)


def python_value(remote):
    """A BiDi RemoteValue as WebDriver's JSON clone of it."""
    kind, value = remote.get("type"), remote.get("value")
    if kind in ("undefined", "null"):
        return None
    if kind in ("string", "boolean"):
        return value
    if kind == "number":
        return {"NaN": float("nan"), "-0": -0.0, "Infinity": float("inf"),
                "-Infinity": float("-inf")}.get(value, value) if isinstance(value, str) else value
    if kind == "bigint":
        return int(value)
    if kind in ("array", "set", "nodelist", "htmlcollection"):
        return [python_value(v) for v in value or []]
    if kind in ("object", "map"):
        return {(k if isinstance(k, str) else str(python_value(k))): python_value(v)
                for k, v in value or []}
    if kind == "node":
        return {ELEMENT: remote.get("sharedId")}
    if kind == "date":
        return value
    raise WebDriverError("the page returned a %s, which has no JSON form" % kind)


# What a fresh profile would otherwise fetch by itself: updates, experiments,
# safe-browsing lists, telemetry, new-tab content, captive-portal probes.
FIREFOX_PREFS = {
    "app.update.disabledForTesting": True, "app.update.auto": False,
    "app.normandy.enabled": False, "messaging-system.rsexperimentloader.enabled": False,
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "browser.shell.checkDefaultBrowser": False, "browser.startup.page": 0,
    "browser.startup.homepage_override.mstone": "ignore", "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False, "browser.topsites.contile.enabled": False,
    "browser.newtabpage.activity-stream.feeds.system.topstories": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.region.network.url": "", "browser.search.update": False,
    "geo.provider.network.url": "", "media.gmp-manager.updateEnabled": False,
    "extensions.update.enabled": False, "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False, "toolkit.telemetry.server": "",
    "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True, "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0, "toolkit.startup.max_resumed_crashes": -1,
    # A headless window never has the system's focus: without this the page
    # never has it either, and a space bar checks no box.
    "focusmanager.testmode": True,
}
LEVELS = {"error": "SEVERE", "warn": "WARNING", "info": "INFO", "debug": "DEBUG"}


class Firefox:
    NAME = "firefox"
    REQUEST = "network.beforeRequestSent"
    # input.setFiles refuses a folder: choose_folder() stands in for the dialog.
    CHOOSES_FOLDERS = False

    def __init__(self, scratch, width=1000, height=900, evidence=None, zone=None):
        """zone: the time zone it starts in (TZ), where it has no command to
        change it."""
        self.started = (scratch, evidence)
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=scratch)
        self.window = (width, height)
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in FIREFOX_PREFS.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.log_path = os.path.join(scratch, "firefox.log")
        self.log = open(self.log_path, "wb")
        self.ws = self.session = self.context = None
        self.next_id = 0
        self.events = {"log.entryAdded": [], "network.beforeRequestSent": []}
        # Port 0: the browser takes a free one and writes it into the profile.
        self.process = subprocess.Popen(
            [FIREFOX, "--headless", "--no-remote", "--remote-debugging-port=0",
             "--profile", self.profile, "about:blank"], stdin=subprocess.DEVNULL,
            stdout=self.log, stderr=subprocess.STDOUT,
            env=dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1",
                     **({"TZ": zone} if zone else {})))
        try:
            self.ws = WebSocket("127.0.0.1", self._wait_for_port(), "/session")
            self.session = self._call("session.new", {"capabilities": {}})["sessionId"]
            self.context = self._call("browsingContext.getTree", {})["contexts"][0]["context"]
            self._call("session.subscribe", {"events": list(self.events)})
            self.viewport()
        except (WebDriverError, OSError, KeyError, IndexError) as e:
            cause = "%s could not start a browser session: %s" % (
                os.path.basename(FIREFOX), " ".join(str(e).split()))
            self.log.flush()
            report = "%s\n--- last %d lines of firefox.log:\n%s" % (cause, TAIL,
                                                                     tail(self.log_path))
            keep_evidence(evidence, self.NAME, report)
            self.close()
            raise WebDriverError(report) from None
        except Exception:
            self.close()
            raise

    def _wait_for_port(self, seconds=60):
        where = os.path.join(self.profile, "WebDriverBiDiServer.json")
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(where) as f:
                    return json.load(f)["ws_port"]
            except (OSError, ValueError, KeyError):
                if self.process.poll() is not None:
                    raise WebDriverError("%s ended at once, status %d (see firefox.log)" % (
                        os.path.basename(FIREFOX), self.process.returncode))
                time.sleep(0.1)
        raise WebDriverError("%s opened no WebDriver BiDi port in %d s" % (
            os.path.basename(FIREFOX), seconds))

    def _call(self, method, params):
        self.next_id += 1
        mine = self.next_id
        self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("type") == "event":
                self.events.setdefault(message["method"], []).append(message["params"])
            elif message.get("id") == mine:
                if message.get("type") == "error":
                    raise WebDriverError("%s: %s: %s" % (method, message.get("error"),
                                                         message.get("message", "")[:300]))
                return message["result"]

    def _function(self, declaration, args, wait=True):
        answer = self._call("script.callFunction", {
            "functionDeclaration": declaration, "awaitPromise": wait,
            "arguments": [bidi_value(a) for a in args], "target": {"context": self.context},
            "resultOwnership": "none"})
        if answer["type"] == "exception":
            details = answer["exceptionDetails"]
            raise WebDriverError("the page's script failed: %s" % details.get("text", "")[:300])
        return python_value(answer["result"])

    def open(self, url):
        self._call("browsingContext.navigate", {"context": self.context, "url": url,
                                                "wait": "complete"})

    def run(self, script, *args):
        # As WebDriver's execute: the body of a function, its arguments in
        # `arguments`, a returned promise awaited.
        return self._function("function () {\n%s\n}" % script, args)

    def run_async(self, script, *args):
        """As WebDriver's async execute: the last argument is the callback
        that gives the result."""
        return self._function("function (...args) { return new Promise((done, fail) => {\n"
                              "  try { (function () {\n%s\n}).apply(null, args.concat([done])); }\n"
                              "  catch (e) { fail(e); } }); }" % script, args)

    def element(self, css):
        answer = self._call("script.callFunction", {
            "functionDeclaration": "css => document.querySelector(css)",
            "arguments": [bidi_value(css)], "target": {"context": self.context},
            "awaitPromise": False})
        if answer["type"] != "success" or answer["result"].get("type") != "node":
            raise WebDriverError("no element matches %s" % css)
        return answer["result"]["sharedId"]

    def choose(self, css, *paths):
        self._call("input.setFiles", {"context": self.context, "element": {
            "sharedId": self.element(css)}, "files": list(paths)})

    def send_keys(self, css, text):
        """As WebDriver's: paths to a file input (a folder through the
        stand-in), keys to anything else."""
        if self.run("return document.querySelector(arguments[0]).type", css) == "file":
            if os.path.isdir(text):
                return self.choose_folder(css, text)
            return self.choose(css, *text.split("\n"))
        self.run("document.querySelector(arguments[0]).focus()", css)
        self.keys(text)

    def choose_folder(self, css, folder):
        """Stands in for choosing a folder in a webkitdirectory input: its
        regular files, read by the browser from disk, carry their
        webkitRelativePath, and the input's change event fires. As Chromium
        lists a chosen folder: no symbolic link, no empty folder, and any
        other entry that is not a folder an empty file."""
        top = os.path.basename(os.path.normpath(folder))
        files, others = [], []
        for here, dirs, names in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if not os.path.islink(os.path.join(here, d)))
            for name in sorted(names):
                path = os.path.join(here, name)
                relative = "/".join([top] + os.path.relpath(path, folder).split(os.sep))
                mode = os.lstat(path).st_mode
                if stat.S_ISREG(mode):
                    files.append((path, relative))
                elif not stat.S_ISLNK(mode):
                    others.append(relative)
        helper = "velmor-folder-%d" % self.next_id
        self.run("""const i = document.createElement('input');
                    i.type = 'file'; i.multiple = true; i.hidden = true; i.id = arguments[0];
                    document.body.append(i);""", helper)
        if files:
            self.choose("#" + helper, *[path for path, _ in files])
        self.run("""
            const [helper, css, relative, others] = arguments;
            const h = document.getElementById(helper), input = document.querySelector(css);
            const stand = (file, path) => Object.defineProperty(file, 'webkitRelativePath',
                                                                {value: path});
            const files = Array.from(h.files, (f, n) => stand(f, relative[n])).concat(
                others.map(p => stand(new File([], p.split('/').pop()), p)));
            h.remove();
            Object.defineProperty(input, 'files', {value: files, configurable: true});
            input.dispatchEvent(new Event('input', {bubbles: true}));
            input.dispatchEvent(new Event('change', {bubbles: true}));""",
                 helper, css, [r for _, r in files], others)

    def text(self, css):
        return self.run("return document.querySelector(arguments[0]).innerText", css)

    def click(self, css):
        # As WebDriver's element click: scrolled into view first.
        self.run("document.querySelector(arguments[0]).scrollIntoView({behavior: 'instant', "
                 "block: 'end', inline: 'nearest'})", css)
        self._call("input.performActions", {"context": self.context, "actions": [{
            "type": "pointer", "id": "mouse", "actions": [
                {"type": "pointerMove", "x": 0, "y": 0, "origin": {
                    "type": "element", "element": {"sharedId": self.element(css)}}},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})

    def keys(self, text):
        steps = [step for c in text for step in ({"type": "keyDown", "value": c},
                                                 {"type": "keyUp", "value": c})]
        self._call("input.performActions", {"context": self.context, "actions": [
            {"type": "key", "id": "keyboard", "actions": steps}]})

    def viewport(self, width=None, height=None, scale=1):
        # A headless window's size is its viewport's: the window's own is
        # the size asked for at the start.
        if width is None:
            width, height = self.window
        self._call("browsingContext.setViewport", {
            "context": self.context, "viewport": {"width": width, "height": height},
            "devicePixelRatio": scale})

    def resize(self, width, height):
        self.window = (width, height)
        self.viewport()

    def timezone(self, zone):
        """Makes the page read local times in zone (an IANA name, such as
        Asia/Tokyo), whatever this machine's zone is: a page opened after
        this call."""
        try:
            self._call("emulation.setTimezoneOverride", {"timezone": zone,
                                                         "contexts": [self.context]})
        except WebDriverError as e:
            if "unknown command" not in str(e):
                raise
            # Firefox ESR 140 (Debian 12 without its security updates) has
            # no such command: a browser started afresh in TZ stands in.
            scratch, evidence = self.started
            self.close()
            self.__init__(scratch, *self.window, evidence=evidence, zone=zone)

    def screenshot(self, path):
        shot = self._call("browsingContext.captureScreenshot", {"context": self.context})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def _drain(self, method):
        # A command's answer comes after every event sent before it.
        self._call("session.status", {})
        taken, self.events[method] = self.events[method], []
        return taken

    def logs(self, kind):
        """The console's entries since the last call, as Chromium's browser
        log gives them: {level: SEVERE|WARNING|INFO|DEBUG, message}."""
        if kind != "browser":
            raise WebDriverError("%s keeps no %s log here" % (os.path.basename(FIREFOX), kind))
        return [{"level": LEVELS.get(e.get("level"), e.get("level")),
                 "message": e.get("text") or "", "source": e.get("source", {}).get("realm")}
                for e in self._drain("log.entryAdded")]

    def network_requests(self):
        return [("network.beforeRequestSent", e["request"]["url"])
                for e in self._drain("network.beforeRequestSent")]

    def close(self):
        if self.ws:
            try:
                if self.session:
                    self._call("browser.close", {})
            except (WebDriverError, OSError):
                pass
            self.ws.close()
            self.ws = self.session = None
        try:
            # browser.close lets it end by itself.
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            stop(self.process)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
