"""browser.py's WebSocket client against a small server written here from
RFC 6455, so that its framing is held to the RFC and not to the one
browser that happens to answer it: frames of each length form, masked on
the way out, messages in fragments (split inside a UTF-8 character, a ping
between them) joined on the way in, the closing handshake, and a refused
or wrong handshake."""

import base64
import hashlib
import os
import socket
import struct
import threading
import unittest

import browser

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def server_frame(opcode, payload, fin=True):
    """A frame as a server sends it: never masked."""
    n = len(payload)
    length = bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536 \
        else bytes([127]) + struct.pack(">Q", n)
    return bytes([(0x80 if fin else 0) | opcode]) + length + payload


class Peer:
    """The server's end of one connection, driven by the test."""

    def __init__(self, conn):
        self.conn, self.buffer = conn, b""

    def take(self, n):
        while len(self.buffer) < n:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(fin, opcode, masked, payload unmasked) of the client's next frame."""
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        form = "short"
        if n == 126:
            n, form = struct.unpack(">H", self.take(2))[0], "16-bit"
        elif n == 127:
            n, form = struct.unpack(">Q", self.take(8))[0], "64-bit"
        mask = self.take(4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self.take(n)))
        return {"fin": bool(b0 & 0x80), "opcode": b0 & 0x0F, "masked": bool(b1 & 0x80),
                "form": form, "payload": payload}


class Server:
    def __init__(self, answer=None):
        """answer(key) gives the handshake's reply; by default the RFC's."""
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer = answer or (lambda key: (
            b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: %s\r\n\r\n" % base64.b64encode(
                hashlib.sha1(key + GUID).digest())))
        self.peer, self.request = None, None
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        conn, _ = self.listener.accept()
        # A frame the client never sends fails the test, not hangs it.
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        self.request = data.decode("latin-1")
        key = [line.split(":", 1)[1].strip() for line in self.request.split("\r\n")
               if line.lower().startswith("sec-websocket-key:")][0].encode()
        conn.sendall(self.answer(key))
        self.peer = Peer(conn)

    def connect(self):
        ws = browser.WebSocket("127.0.0.1", self.port, "/session", timeout=10)
        self.thread.join(10)
        return ws

    def close(self):
        if self.peer:
            self.peer.conn.close()
        self.listener.close()


class WebSocketClient(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.ws = self.server.connect()
        self.peer = self.server.peer

    def tearDown(self):
        self.ws.sock.close()
        self.server.close()

    def test_the_handshake_asks_for_an_upgrade(self):
        lines = self.server.request.split("\r\n")
        self.assertEqual(lines[0], "GET /session HTTP/1.1")
        fields = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:]
                                                     if line)}
        self.assertEqual((fields["upgrade"], fields["connection"], fields["sec-websocket-version"],
                          fields["host"]), ("websocket", "Upgrade", "13",
                                            "127.0.0.1:%d" % self.server.port))
        self.assertEqual(len(base64.b64decode(fields["sec-websocket-key"])), 16)

    def test_each_frame_sent_is_masked_in_its_length_form(self):
        # The edges of the 7-bit, 16-bit and 64-bit lengths, and text that
        # is not ASCII.
        for n, form in ((0, "short"), (125, "short"), (126, "16-bit"), (65535, "16-bit"),
                        (65536, "64-bit")):
            with self.subTest(n):
                text = ("\u00e9" * n)[:n // 2] + "x" * (n - 2 * (n // 2)) if n else ""
                self.ws.send(text)
                got = self.peer.frame()
                self.assertEqual((got["fin"], got["opcode"], got["masked"], got["form"]),
                                 (True, 1, True, form))
                self.assertEqual(got["payload"].decode("utf-8"), text)
                self.assertEqual(len(got["payload"]), n)

    def test_messages_in_fragments_are_joined(self):
        # "é" is split between two fragments: the message is decoded whole.
        message = "ab\u00e9" + "z" * 70000
        raw = message.encode()
        self.peer.conn.sendall(server_frame(1, raw[:3], fin=False) +
                               server_frame(9, b"are you there") +
                               server_frame(0, raw[3:200], fin=False) +
                               server_frame(0, raw[200:], fin=True) +
                               server_frame(1, b"next"))
        self.assertEqual(self.ws.receive(), message)
        self.assertEqual(self.ws.receive(), "next")
        # The ping in between was answered, masked, with its own bytes.
        pong = self.peer.frame()
        self.assertEqual((pong["opcode"], pong["masked"], pong["payload"]),
                         (10, True, b"are you there"))

    def test_frames_of_each_length_form_are_read(self):
        for n in (0, 125, 126, 65535, 65536):
            with self.subTest(n):
                self.peer.conn.sendall(server_frame(1, b"y" * n))
                self.assertEqual(self.ws.receive(), "y" * n)

    def test_a_frame_that_breaks_the_rules_is_refused(self):
        for name, frames in (("a continuation with no message", server_frame(0, b"x")),
                             ("a new message inside another",
                              server_frame(1, b"a", fin=False) + server_frame(1, b"b")),
                             ("an unknown opcode", server_frame(3, b"x"))):
            with self.subTest(name):
                self.peer.conn.sendall(frames)
                with self.assertRaises(browser.WebDriverError):
                    self.ws.receive()
                self.tearDown()
                self.setUp()

    def test_the_closing_handshake(self):
        # The server closes: the client says why it cannot read on, and
        # answers with the same code.
        self.peer.conn.sendall(server_frame(8, struct.pack(">H", 1001)))
        with self.assertRaisesRegex(browser.WebDriverError, "1001"):
            self.ws.receive()
        answer = self.peer.frame()
        self.assertEqual((answer["opcode"], answer["masked"], answer["payload"]),
                         (8, True, struct.pack(">H", 1001)))

    def test_the_client_closes(self):
        done = threading.Thread(target=self.ws.close)
        done.start()
        got = self.peer.frame()
        self.assertEqual((got["opcode"], got["masked"], got["payload"]),
                         (8, True, struct.pack(">H", 1000)))
        self.peer.conn.sendall(server_frame(8, got["payload"]))
        done.join(10)
        self.assertFalse(done.is_alive())


class Handshake(unittest.TestCase):
    def test_a_refused_or_wrong_handshake_is_an_error(self):
        for name, answer, says in (
                ("refused", lambda key: b"HTTP/1.1 400 Bad Request\r\n\r\n", "refused"),
                ("a wrong accept key", lambda key: (
                    b"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                    % base64.b64encode(hashlib.sha1(key).digest())), "accept key")):
            with self.subTest(name):
                server = Server(answer)
                try:
                    with self.assertRaisesRegex(browser.WebDriverError, says):
                        server.connect()
                finally:
                    server.close()


if __name__ == "__main__":
    unittest.main()
