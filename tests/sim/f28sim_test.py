#!/usr/bin/python3
"""f28sim and f28sim-image as programs: their usage errors, and f28sim's WebSocket
against hostile clients (raw sockets, so that each can misbehave as it likes).

  f28sim_test.py --sim F28SIM --image-tool F28SIM_IMAGE [unittest arguments]

Suites: UsageTests (exit status 2 for every usage error, a port in use announced
nothing), WebSocketTests (origins, one page at a time, the handshake's deadline, a page
that does not read, fragmented messages, text never on the line, SIGTERM in every state).
"""
import argparse
import base64
import errno
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CONFIG = argparse.Namespace(sim=None, image_tool=None)

# The loader's test frame and its acknowledgement (f28sim --start-in-loader).
TEST_FRAME = bytes.fromhex("A55A0F00000000000000000E")
TEST_ACK = bytes.fromhex("A55AA20F0FBF")
PAGE_ORIGIN = "http://127.0.0.1:8000"  # the page as the browser tests serve it


# ---- the WebSocket's wire, as a client writes and reads it -------------------------

def client_frame(opcode, payload=b"", fin=True):
    """A masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[k % 4] for k, b in enumerate(payload))


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the socket closed")
        data += chunk
    return data


def read_frame(sock):
    """(opcode, payload) of the server's next frame."""
    first, second = read_exact(sock, 2)
    n = second & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(sock, 8))[0]
    return first & 0x0F, read_exact(sock, n)


def request(port, origin=PAGE_ORIGIN):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    return sock


def handshake(port, origin=PAGE_ORIGIN, rcvbuf=None):
    """(socket, HTTP status, the answer's body when it is a refusal)."""
    sock = connect(port, rcvbuf)
    sock.sendall(request(port, origin))
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    body = answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""
    if status != 101:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            body += chunk
    return sock, status, body.decode(errors="replace")


def page(port, origin=PAGE_ORIGIN, wait=5.0):
    """A page's socket once the handshake is done; the previous page's slot may take a
    moment to be given up after it closed."""
    deadline = time.monotonic() + wait
    while True:
        sock, status, body = handshake(port, origin)
        if status == 101:
            return sock
        sock.close()
        if status != 409 or time.monotonic() > deadline:
            raise AssertionError("no page socket: %d %s" % (status, body))
        time.sleep(0.05)


def device_bytes(sock, n):
    """The device's next n bytes, from binary messages (control frames skipped)."""
    got = b""
    while len(got) < n:
        op, payload = read_frame(sock)
        if op == 0x2:
            got += payload
        elif op == 0x8:
            raise EOFError("closed by the server: %r" % payload)
    return got


def close_later(sock, seconds):
    """Closes the socket after so many seconds, as a browser busy elsewhere does."""
    time.sleep(seconds)
    sock.close()


def close_page(sock):
    """A close frame, then the server's own close and the end of the connection."""
    sock.sendall(client_frame(0x8, struct.pack(">H", 1000)))
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass
    sock.close()


def closed_by_server(sock, within):
    """True when the server closes (or resets) the connection within so many seconds."""
    sock.settimeout(within)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def page_with_small_window(port):
    """A page that takes little before the server has to hold what it sends."""
    sock = connect(port, rcvbuf=4096)
    sock.sendall(request(port))
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += sock.recv(1)  # up to the answer's end only: nothing after it is read
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return sock


def flood_pings(sock, seconds):
    """Pings for so many seconds, never reading their pongs; False once the server has
    cut the connection."""
    frame = client_frame(0x9, b"p" * 125)
    sock.setblocking(False)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            try:
                sock.send(frame)
            except BlockingIOError:
                select.select([], [sock], [], 0.01)
    except (BrokenPipeError, ConnectionResetError):
        return False
    finally:
        sock.setblocking(True)
    return True


def peer_gone(sock):
    """The server has closed this connection (without our reading what it sent)."""
    sock.setblocking(False)
    try:
        for _ in range(100):
            try:
                sock.send(client_frame(0x9, b"x"))
            except BlockingIOError:
                pass
            time.sleep(0.02)
    except (BrokenPipeError, ConnectionResetError):
        return True
    finally:
        sock.setblocking(True)
    return False


class Sim:
    """f28sim with a WebSocket on a free loopback port, its frames logged."""

    def __init__(self, folder, *extra):
        self.log = os.path.join(folder, "sim-%d.log" % time.monotonic_ns())
        self.errors = open(self.log + ".err", "w+")
        args = [CONFIG.sim, "--websocket", "127.0.0.1:0", "--log", self.log] + list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.pty = self.proc.stdout.readline().strip()
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("ws://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("f28sim gave no WebSocket address")
        self.port = int(self.url.rsplit(":", 1)[1])

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def said(self, text, within):
        """Whether its standard error holds text, waiting up to so many seconds (its
        status line may come a moment after what it did is seen)."""
        deadline = time.monotonic() + within
        while text not in self.stderr():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def terminate(self):
        """SIGTERM; (seconds to the end, exit status)."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        return time.monotonic() - start, rc

    def frames(self):
        with open(self.log) as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.errors.close()


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="f28sim-test.")
        self.sims = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for sim in self.sims:
            sim.kill()

    def sim(self, *extra):
        """f28sim; in its loader unless the options say how it starts."""
        if "--sample-ms" not in extra:
            extra = ("--start-in-loader",) + extra
        sim = Sim(self.folder, *dict.fromkeys(extra))
        self.sims.append(sim)
        return sim

    def keep(self, sock):
        self.sockets.append(sock)
        return sock

    def assertServed(self, port):
        """A page gets the device: the test frame's acknowledgement comes back."""
        sock = page(port)
        sock.sendall(client_frame(0x2, TEST_FRAME))
        self.assertEqual(device_bytes(sock, len(TEST_ACK)), TEST_ACK)
        close_page(sock)


# ---- usage errors ---------------------------------------------------------------

class UsageTests(SimTestCase):
    def test_every_usage_error_exits_2(self):
        cases = [
            (CONFIG.sim, ["--bogus"]),
            (CONFIG.sim, ["--count", "abc"]),
            (CONFIG.sim, ["--baud"]),
            (CONFIG.sim, ["--usb-latency", "300"]),
            (CONFIG.sim, ["--nak", "nothing:1"]),
            (CONFIG.sim, ["--count", "2", "--tty", "/dev/null"]),
            (CONFIG.sim, ["--websocket", "127.0.0.1:99999"]),
            (CONFIG.sim, ["--websocket", "localhost:0"]),
            (CONFIG.sim, ["--allow-origin", "http://192.0.2.7:8000"]),  # without --websocket
            (CONFIG.image_tool, []),
            (CONFIG.image_tool, ["--bogus"]),
            (CONFIG.image_tool, ["encipher", "only-one"]),
            (CONFIG.image_tool, ["shuffle", "a", "b"]),
            (CONFIG.image_tool, ["check"]),
        ]
        for program, args in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                r = subprocess.run([program] + args, capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNotEqual(r.stderr.strip(), "")

    def test_help_exits_0(self):
        for program in (CONFIG.sim, CONFIG.image_tool):
            with self.subTest(program=os.path.basename(program)):
                r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage", r.stdout)

    def test_a_websocket_port_in_use_fails_before_anything_is_announced(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        link = os.path.join(self.folder, "com5")
        r = subprocess.run([CONFIG.sim, "--websocket", str(port), "--link", link], capture_output=True, text=True,
                           timeout=10)
        taken.close()
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(r.stdout, "")  # no pty path
        self.assertIn("cannot listen on %d" % port, r.stderr)
        self.assertFalse(os.path.lexists(link))


# ---- the WebSocket against hostile clients ---------------------------------------

class WebSocketTests(SimTestCase):
    def test_pages_of_other_origins_are_refused(self):
        sim = self.sim()
        for origin in ("http://192.0.2.2:8000", "http://localhost.example.com", "null"):
            with self.subTest(origin=origin):
                sock, status, body = handshake(sim.port, origin)
                sock.close()
                self.assertEqual(status, 403)
                self.assertIn("may not drive this device", body)
        for origin in ("http://127.0.0.1:8000", "http://localhost:41234", "http://[::1]:9", None):
            with self.subTest(origin=origin):
                close_page(page(sim.port, origin))

    def test_allow_origin_takes_the_origin_named(self):
        sim = self.sim("--allow-origin", "http://192.0.2.2:8000")
        close_page(page(sim.port, "http://192.0.2.2:8000"))
        sock, status, _ = handshake(sim.port, "http://192.0.2.3:8000")
        sock.close()
        self.assertEqual(status, 403)

    def test_a_second_page_is_refused_while_one_is_served(self):
        sim = self.sim()
        first = self.keep(page(sim.port))
        second, status, body = handshake(sim.port)
        second.close()
        self.assertEqual(status, 409)
        self.assertIn("one page at a time", body)
        first.sendall(client_frame(0x2, TEST_FRAME))  # the first page still has the device
        self.assertEqual(device_bytes(first, len(TEST_ACK)), TEST_ACK)
        close_page(first)
        self.assertServed(sim.port)  # and once it has gone, the next one does

    def test_a_page_that_reopens_as_it_closes_is_served(self):
        # The page's probe closes its socket and the upgrade opens the next one at once,
        # without waiting for the close to be answered: the slot is the new socket's.
        sim = self.sim()
        for k in range(20):
            with self.subTest(k):
                sock, status, body = handshake(sim.port)
                self.assertEqual(status, 101, body)
                sock.sendall(client_frame(0x2, TEST_FRAME))
                self.assertEqual(device_bytes(sock, len(TEST_ACK)), TEST_ACK)
                # As a browser closes: its close frame at once, the socket a moment
                # later, while the next page's request is already on its way.
                sock.sendall(client_frame(0x8, struct.pack(">H", 1000)))
                closer = threading.Thread(target=close_later, args=(sock, 0.1))
                closer.start()
                self.addCleanup(closer.join)

    def test_a_slow_handshake_locks_nobody_out_and_is_closed(self):
        sim = self.sim()
        slow = self.keep(connect(sim.port))
        slow.sendall(b"G")  # a byte every 4 s: the next would come after the deadline
        self.assertServed(sim.port)
        self.assertTrue(closed_by_server(slow, 4.0))
        self.assertTrue(sim.said("no whole opening request", 2.0), sim.stderr())

    def test_six_idle_connections_lock_nobody_out(self):
        sim = self.sim()
        idle = [self.keep(connect(sim.port)) for _ in range(6)]
        self.assertServed(sim.port)
        for sock in idle:
            self.assertTrue(closed_by_server(sock, 5.0))

    def test_a_page_that_does_not_read_is_dropped(self):
        # One sends pings and never takes their pongs; one never takes the samples the
        # device streams (its application, sampling every millisecond).
        for name, extra, pings in (("pings", ["--start-in-loader"], True),
                                   ("device output", ["--sample-ms", "1"], False)):
            with self.subTest(name):
                sim = self.sim(*extra)
                sock = self.keep(page_with_small_window(sim.port))
                deadline = time.monotonic() + 15
                while not sim.said("the page does not read", 0.2) and time.monotonic() < deadline:
                    if pings:
                        flood_pings(sock, 0.2)
                self.assertIn("the page does not read", sim.stderr())
                self.assertTrue(peer_gone(sock))
                if pings:
                    self.assertServed(sim.port)
                else:
                    close_page(page(sim.port))
                elapsed, rc = sim.terminate()
                self.assertEqual(rc, 0)

    def test_a_fragmented_binary_message_reaches_the_line_whole(self):
        sim = self.sim()
        sock = self.keep(page(sim.port))
        # Three fragments, a ping between two of them, as the protocol allows.
        sock.sendall(client_frame(0x2, TEST_FRAME[:2], fin=False) + client_frame(0x0, TEST_FRAME[2:7], fin=False) +
                     client_frame(0x9, b"hi") + client_frame(0x0, TEST_FRAME[7:], fin=True))
        got, pong = b"", None
        while len(got) < len(TEST_ACK):
            op, payload = read_frame(sock)
            if op == 0xA:
                pong = payload
            elif op == 0x2:
                got += payload
        self.assertEqual(got, TEST_ACK)
        self.assertEqual(pong, b"hi")
        close_page(sock)
        sim.terminate()
        self.assertEqual(sim.frames().count(" in test "), 1)

    def test_text_messages_never_reach_the_line(self):
        sim = self.sim()
        sock = self.keep(page(sim.port))
        # The page's bit rate in two fragments; then a text message whose continuation is
        # UTF-8 holding a whole loader frame (U+00A5 is C2 A5): on the line, the device
        # would answer it.
        sock.sendall(client_frame(0x1, b'{"baudRate":', fin=False) + client_frame(0x0, b" 115200}", fin=True))
        sock.sendall(client_frame(0x1, b"{", fin=False) + client_frame(0x0, b"\xc2" + TEST_FRAME, fin=True))
        sock.sendall(client_frame(0x2, TEST_FRAME))
        self.assertEqual(device_bytes(sock, len(TEST_ACK)), TEST_ACK)  # the binary frame's alone
        # A text message that is not UTF-8 at all: the connection fails (1007), and the
        # line has nothing of it either.
        sock.sendall(client_frame(0x1, b"{", fin=False) + client_frame(0x0, TEST_FRAME, fin=True))
        op, payload = read_frame(sock)
        while op != 0x8:
            self.assertNotEqual(op, 0x2, "the device answered a text message")
            op, payload = read_frame(sock)
        self.assertEqual(struct.unpack(">H", payload[:2])[0], 1007)
        sock.close()
        self.assertServed(sim.port)
        sim.terminate()
        frames = sim.frames()
        self.assertEqual(frames.count(" in test "), 2, frames)  # the two binary ones
        self.assertNotIn("noise", frames)
        self.assertIn('the page opened its port: {"baudRate": 115200}', sim.stderr())

    def test_sigterm_ends_it_within_a_second_in_every_state(self):
        def idle(sim):
            pass

        def slow_handshake(sim):
            self.keep(connect(sim.port)).sendall(b"GE")

        def page_connected(sim):
            sock = self.keep(page(sim.port))
            sock.sendall(client_frame(0x2, TEST_FRAME))
            device_bytes(sock, len(TEST_ACK))

        def page_not_reading(sim):
            flood_pings(self.keep(page_with_small_window(sim.port)), 1.0)

        def six_idle(sim):
            for _ in range(6):
                self.keep(connect(sim.port))

        def second_page_waiting(sim):
            page_connected(sim)
            self.keep(connect(sim.port)).sendall(request(sim.port))  # waits for the slot
            time.sleep(0.2)

        for state in (idle, slow_handshake, page_connected, page_not_reading, six_idle, second_page_waiting):
            with self.subTest(state.__name__):
                sim = self.sim()
                state(sim)
                elapsed, rc = sim.terminate()
                self.assertEqual(rc, 0, sim.stderr())
                self.assertLess(elapsed, 1.0)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--image-tool", required=True)
    args, rest = parser.parse_known_args()
    CONFIG.sim, CONFIG.image_tool = args.sim, args.image_tool
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
