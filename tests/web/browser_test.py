#!/usr/bin/python3
"""The browser page in Debian's headless Chromium, driven over the DevTools protocol,
against f28sim's WebSocket (the page opened with ?serial=ws://...).

  browser_test.py SITE F28SIM F28SIM_IMAGE PLAIN_HEX PASSWORD ARTEFACTS

Cases: a whole upgrade (#result 0, f28sim VERIFIED, a screenshot kept in ARTEFACTS, the
test bridge's banner); ?serial= addresses off this machine refused with nothing sent, and
the page's policy blocking such sockets; a stop kept at every moment of a run; the table
of signature cases (signature_cases.py) with the tool's verdicts;
a cut image (a non-zero result, no erase); a signature that does not verify (refused,
nothing sent); the device vanishing mid-stream (a non-zero result, the lost-port
explanation). Exits 77 (skipped) when the site or a browser is missing.
"""
import asyncio
import base64
import functools
import http.server
import json
import os
import shutil
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signature_cases  # noqa: E402

try:
    import websockets
except ImportError:  # Debian's python3-websockets
    websockets = None

SKIP = 77
SITE, F28SIM, F28SIM_IMAGE, PLAIN_HEX, PASSWORD, ARTEFACTS, AXE = (sys.argv[1:8] + [""] * 7)[:7]
PLAIN_HEX = os.path.abspath(PLAIN_HEX) if PLAIN_HEX else PLAIN_HEX  # the browser takes no '..' in a file's path
# Where the README's screenshots are written as well, when set (docs/screenshots).
SCREENSHOTS = os.environ.get("F28UP_WEB_SCREENSHOTS", "")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def serve_site(folder):
    """The page on an ephemeral loopback port (a secure context), in a thread."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Browser:
    """Headless Chromium with a fresh profile; its DevTools address from its stderr."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="f28web-chromium.")
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
                "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = None
        deadline = time.time() + 30
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            if line.startswith("DevTools listening on "):
                self.url = line.split(" ", 3)[3].strip()
                break
        if not self.url:
            raise RuntimeError("chromium gave no DevTools address")
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, over its own DevTools session."""

    def __init__(self, socket, session):
        self.socket = socket
        self.session = session

    @classmethod
    async def open(cls, browser_url, url, before=None):
        """The page at url, once its module has loaded; before: a script run ahead of the page's."""
        socket = await websockets.connect(browser_url, max_size=None)
        page = cls(socket, None)
        page.next_id = 0
        target = await page.call("Target.createTarget", url="about:blank")
        attached = await page.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)
        page.session = attached["sessionId"]
        await page.call("Page.enable")
        if before:
            await page.call("Page.addScriptToEvaluateOnNewDocument", source=before)
        await page.call("Page.navigate", url=url)
        await page.until("document.body && document.body.dataset.ready", 30)
        return page

    async def call(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        await self.socket.send(json.dumps(message))
        while True:
            answer = json.loads(await self.socket.recv())
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})

    async def value(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression, r["exceptionDetails"]))
        return r["result"].get("value")

    async def until(self, expression, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if await self.value(expression):
                return
            await asyncio.sleep(0.05)
        raise AssertionError("timed out waiting for " + expression + "; log:\n" + str(await self.text("log")))

    async def text(self, element):
        return await self.value("document.getElementById(%s).textContent" % json.dumps(element))

    async def set_files(self, element, paths):
        doc = await self.call("DOM.getDocument")
        node = await self.call("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector="#" + element)
        await self.call("DOM.setFileInputFiles", nodeId=node["nodeId"], files=paths)

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    async def press(self, key):
        """A key pressed and released as by the keyboard: Tab, Shift+Tab, Enter or Space."""
        codes = {"Tab": 9, "Enter": 13, " ": 32}
        shift = key.startswith("Shift+")
        key = key.split("+")[-1]
        common = {"key": key, "code": "Space" if key == " " else key, "windowsVirtualKeyCode": codes[key],
                  "modifiers": 8 if shift else 0}
        text = {"Enter": "\r", " ": " "}.get(key)
        await self.call("Input.dispatchKeyEvent", type="keyDown", **common, **({"text": text} if text else {}))
        await self.call("Input.dispatchKeyEvent", type="keyUp", **common)

    async def focused(self):
        return await self.value("document.activeElement && document.activeElement.id")

    async def tab_to(self, element, limit=30):
        """Tabs through the page until element has the focus; the ids passed on the way."""
        passed = []
        for _ in range(limit):
            if await self.focused() == element:
                return passed
            await self.press("Tab")
            passed.append(await self.focused())
        raise AssertionError("Tab never reached #%s: %s" % (element, passed))

    async def axe_violations(self):
        """What axe-core finds wrong on the page as it is: [(rule, [targets])]."""
        if not await self.value("typeof axe !== 'undefined'"):
            with open(AXE) as f:
                await self.value(f.read() + "; true")
        found = await self.value("axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations"
                                 ".map((v) => [v.id, v.nodes.map((n) => n.target.join(' '))]))")
        return [tuple(v) for v in found]

    async def close(self):
        await self.socket.close()


# A stand-in for a Web Serial port, put in place of navigator.serial before the page's
# own script runs: its streams carry the bytes of f28sim's WebSocket, so that the page's
# Web Serial code (requestPort, open, the read loop, write, close) runs as with a real
# port. lineError() ends the current read with a framing error and gives a new stream,
# as a real port does; the socket closing errors the stream and drops it (unplugged).
FAKE_SERIAL = """
(() => {
  class FakePort {
    constructor(url) { this.url = url; this.readable = null; this.writable = null; }
    async open(options) {
      if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
      window.f28OpenOptions = options;
      const ws = new WebSocket(this.url);
      ws.binaryType = 'arraybuffer';
      await new Promise((opened, failed) => { ws.onopen = opened; ws.onerror = failed; });
      ws.send(JSON.stringify({ baudRate: options.baudRate }));
      ws.onmessage = (m) => { if (this.ctrl) this.ctrl.enqueue(new Uint8Array(m.data)); };
      ws.onclose = () => {
        if (this.closing) return;
        const c = this.ctrl;
        this.readable = this.writable = null;
        if (c) c.error(new DOMException('The device has been lost.', 'NetworkError'));
      };
      this.ws = ws;
      this.fresh();
      this.writable = new WritableStream({ write: (chunk) => {
        if (ws.readyState !== WebSocket.OPEN) throw new DOMException('The device has been lost.', 'NetworkError');
        ws.send(chunk);
      } });
    }
    fresh() {
      this.readable = new ReadableStream({ start: (c) => { this.ctrl = c; }, cancel: () => { this.ctrl = null; } });
    }
    lineError() {
      const c = this.ctrl;
      this.fresh();
      c.error(new DOMException('A framing error has been detected.', 'FramingError'));
      window.f28LineErrors = (window.f28LineErrors || 0) + 1;
    }
    async close() {
      this.closing = true;
      this.ws.close();
      this.readable = this.writable = null;
    }
  }
  // One port for each address given; each request gives the next one (the last again
  // once all were given).
  const urls = [].concat(%s);
  const ports = urls.map((u) => new FakePort(u));
  let next = 0;
  window.f28FakePort = ports[0];
  Object.defineProperty(Navigator.prototype, 'serial', { configurable: true,
    value: { requestPort: async () => ports[Math.min(next++, ports.length - 1)], getPorts: async () => ports } });
})();
"""


# Notes every WebSocket the page makes (window.f28Sockets), before the page's own script.
SOCKET_SPY = """
(() => {
  const Native = window.WebSocket;
  window.f28Sockets = [];
  window.WebSocket = class extends Native {
    constructor(url, protocols) { window.f28Sockets.push(String(url)); super(url, protocols); }
  };
})();
"""


class Sim:
    """f28sim with its WebSocket on a free loopback port, its frames logged."""

    def __init__(self, folder, image, *extra):
        self.log = os.path.join(folder, "sim-%d.log" % time.monotonic_ns())
        args = [F28SIM, "--websocket", "127.0.0.1:0", "--password", PASSWORD, "--verify", image,
                "--completion-delay", "300", "--log", self.log] + list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pty = self.proc.stdout.readline().strip()
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith("ws://"):
            raise RuntimeError("f28sim gave no WebSocket address: " + self.proc.stderr.read())

    def frames(self):
        with open(self.log) as f:
            return f.read()

    def finish(self):
        """Stops it (SIGTERM ends it normally) and returns its output and exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        out, err = self.proc.communicate(timeout=30)
        return out, err, self.proc.returncode

    def reap(self):
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def loader_hex(runs, password):
    """A loader-form Intel HEX text (word addresses, 16-word records, CR LF) of the runs of
    words [(first word, number of words)] and the CSM password record."""
    lines, upper = [], None

    def record(kind, address, data):
        body = [len(data), (address >> 8) & 0xFF, address & 0xFF, kind] + list(data)
        lines.append(":" + "".join("%02X" % b for b in body + [(-sum(body)) & 0xFF]))

    def at(word):
        nonlocal upper
        if word >> 16 != upper:
            upper = word >> 16
            record(4, 0, [upper >> 8, upper & 0xFF])
        return word & 0xFFFF

    text = b"F28335 demo firmware "
    for first, words in runs:
        for w in range(first, first + words, 16):
            data = bytes(text[(w * 2 + k) % len(text)] for k in range(32))
            record(0, at(w), data)
    record(0, at(0x33FFF8), bytes.fromhex(password))
    record(1, 0, b"")
    return "\r\n".join(lines) + "\r\n"


class BrowserUpgradeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="f28web.")
        cls.image = os.path.join(cls.folder, "image.img")
        subprocess.run([F28SIM_IMAGE, "encipher", PLAIN_HEX, cls.image], check=True, stdout=subprocess.DEVNULL)
        with open(cls.image, "rb") as f:
            content = f.read()
        # Cut short: the end-of-file record and some lines before it are missing.
        cls.cut = os.path.join(cls.folder, "cut.img")
        with open(cls.cut, "wb") as f:
            f.write(content[: len(content) * 2 // 3])
        # Writes all eight CSM password words as 0x0000: the device would be locked for good.
        with open(PLAIN_HEX, newline="") as f:
            lines = f.read().split("\r\n")
        zero = [0x10, 0xFF, 0xF8, 0x00] + [0] * 16
        lines = [(":" + "".join("%02X" % b for b in zero + [(-sum(zero)) & 0xFF]))
                 if l.startswith(":10FFF800") else l for l in lines]
        locking_hex = os.path.join(cls.folder, "locking.hex")
        with open(locking_hex, "w", newline="") as f:
            f.write("\r\n".join(lines))
        cls.locking = os.path.join(cls.folder, "locking.img")
        subprocess.run([F28SIM_IMAGE, "encipher", locking_hex, cls.locking], check=True, stdout=subprocess.DEVNULL)
        cls.key = os.path.join(cls.folder, "release.pem")
        cls.pub = os.path.join(cls.folder, "release.pub")
        cls.other = os.path.join(cls.folder, "other.pem")
        for k in (cls.key, cls.other):
            subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", k], check=True)
        subprocess.run(["openssl", "ec", "-in", cls.key, "-pubout", "-out", cls.pub], check=True,
                       stderr=subprocess.DEVNULL)
        cls.good_sig = cls.image + ".sig"
        cls.bad_sig = os.path.join(cls.folder, "other.sig")
        for k, out in ((cls.key, cls.good_sig), (cls.other, cls.bad_sig)):
            subprocess.run(["openssl", "dgst", "-sha256", "-sign", k, "-out", out, cls.image], check=True)
        # Contiguous words, one run of them across the end of sector H into G: an image
        # such as 'image encode' makes, with no warning.
        cls.plain = os.path.join(cls.folder, "contiguous.img")
        contiguous_hex = os.path.join(cls.folder, "contiguous.hex")
        with open(contiguous_hex, "w", newline="") as f:
            f.write(loader_hex([(0x300000, 0x400), (0x307FC0, 0x80)], PASSWORD))
        subprocess.run([F28SIM_IMAGE, "encipher", contiguous_hex, cls.plain], check=True, stdout=subprocess.DEVNULL)
        cls.server = serve_site(SITE)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_page(self, sim, body, before=None):
        url = "http://127.0.0.1:%d/index.html" % self.server.server_address[1]
        if sim:
            url += "?serial=" + sim.url

        async def drive():
            page = await Page.open(self.browser.url, url, before)
            try:
                return await body(page)
            finally:
                await page.close()

        return asyncio.run(drive())

    async def upgrade(self, page, image, signature=None, timeout=120):
        await page.set_files("image", [image])
        if signature:
            await page.set_files("pubkey", [self.pub])
            await page.set_files("signature", [signature])
        await page.value("document.getElementById('upgrade').click()")
        await page.until("document.getElementById('result').textContent !== ''", timeout)
        return int(await page.text("result")), await page.text("explanation")

    def test_whole_upgrade_verifies_and_keeps_a_screenshot(self):
        # F28UP_WEB_PACE=115200 paces the simulated line, for a measure of the page's rate.
        pace = os.environ.get("F28UP_WEB_PACE", "")
        sim = Sim(self.folder, self.image, "--start-in-loader", *(["--baud", pace] if pace else []))

        async def body(page):
            result = await self.upgrade(page, self.image, self.good_sig)
            facts = (await page.text("sha256"), await page.text("info"), await page.text("log"),
                     await page.value("document.getElementById('phase').dataset.msPerLine || ''"),
                     await page.text("bridge"))
            os.makedirs(ARTEFACTS, exist_ok=True)
            await page.screenshot(os.path.join(ARTEFACTS, "upgrade.png"))
            return result, facts

        (code, explanation), (sha, info, log, ms_per_line, bridge) = self.run_page(sim, body)
        out, err, status = sim.finish()
        self.assertEqual(code, 0, log)
        self.assertEqual(explanation, "success")
        self.assertIn("VERIFIED", out, err)
        self.assertEqual(status, 0)
        import hashlib
        with open(self.image, "rb") as f:
            self.assertEqual(sha, hashlib.sha256(f.read()).hexdigest())
        self.assertIn("password line present", " ".join(info.split()))
        self.assertIn("sector", info)
        self.assertIn("signature verified", log)
        self.assertIn("talking to %s" % sim.url, bridge)
        self.assertIn("not to a serial port", bridge)
        self.assertIn("{\"baudRate\": 115200}", err.replace('{"baudRate":115200}', '{"baudRate": 115200}'))
        sys.stderr.write("web: %s ms a line at 115200 bit/s over the WebSocket\n" % ms_per_line)
        host = os.environ.get("F28UP_WEB_BENCH_HOST", "")
        if pace and host:
            # The native .so on the same simulator, paced the same, in the same run.
            native = Sim(self.folder, self.image, "--start-in-loader", "--baud", pace)
            report = os.path.join(self.folder, "native.json")
            subprocess.run([host, "upgrade", native.pty, "10", report, PASSWORD, self.image], check=True,
                           stdout=subprocess.DEVNULL)
            native.finish()
            with open(report) as f:
                measured = json.load(f)
            native_ms = 1000 * measured["streaming"]["wall_s"] / (measured["lines_confirmed"] - 1)
            sys.stderr.write("web: the .so %.3f ms a line; the page %.2f x the .so\n"
                             % (native_ms, float(ms_per_line) / native_ms))

    def test_unusable_images_are_refused_with_nothing_sent(self):
        cases = [  # the image, the words of its refusal, its code, the next step's words
            ("cut short", self.cut, "cut short", -6, "check how the image was made"),
            ("locks the device for good", self.locking, "secure for good", -6, "other password words"),
            ("plain Intel HEX", PLAIN_HEX, "plain Intel HEX file", -6, "f28upgrade image encode"),
        ]
        for name, image, why, want_code, next_step in cases:
            with self.subTest(name):
                sim = Sim(self.folder, self.image, "--start-in-loader")

                async def body(page):
                    code, explanation = await self.upgrade(page, image)
                    return code, explanation, await self.verdict(page)

                code, explanation, v = self.run_page(sim, body)
                _, err, _ = sim.finish()
                self.assertEqual(code, want_code, v)
                self.assertIn(why, explanation + " " + v["what"])
                self.assertIn(next_step.lower(), v["next"].lower())
                self.assertEqual(v["panel"], "verdict fail")
                self.assertEqual(sim.frames().strip(), "")
                self.assertNotIn("a page connected", err)

    def test_signature_that_does_not_verify_sends_nothing(self):
        sim = Sim(self.folder, self.image, "--start-in-loader")
        code, explanation = self.run_page(sim, lambda page: self.upgrade(page, self.image, self.bad_sig))
        _, err, _ = sim.finish()
        self.assertNotEqual(code, 0)
        self.assertIn("signature does not match", explanation)
        self.assertEqual(sim.frames().strip(), "")
        self.assertNotIn("a page connected", err)

    def test_stop_ends_the_stream_between_two_lines(self):
        sim = Sim(self.folder, self.image, "--start-in-loader", "--baud", "9600")

        async def body(page):
            await page.set_files("image", [self.image])
            await page.value("document.getElementById('upgrade').click()")
            await page.until("document.getElementById('progress').value >= 3", 60)
            await page.value("document.getElementById('stop').click()")
            await page.until("document.getElementById('result').textContent !== ''", 60)
            return (int(await page.text("result")), await page.text("explanation"),
                    await page.value("document.getElementById('progress').value"))

        code, explanation, lines = self.run_page(sim, body)
        sim.finish()
        self.assertEqual(code, -22)
        self.assertIn("stopped at the user's request", explanation)
        self.assertLess(lines, 64)
        self.assertNotIn("in start-update", sim.frames())

    def test_serial_addresses_off_this_machine_are_refused_before_anything_is_sent(self):
        sim = Sim(self.folder, self.image, "--start-in-loader")
        port = sim.url.rsplit(":", 1)[1].strip("/")
        cases = [  # ?serial= values, each refused with the words of its reason
            ("ws://192.0.2.2:%s" % port, "host 192.0.2.2 is not this machine"),
            ("ws://10.0.0.1:%s" % port, "not this machine"),
            ("ws://127.0.0.2:%s" % port, "not this machine"),
            ("ws://localhost.example.com:%s" % port, "not this machine"),
            ("ws://127.1:%s" % port, "not this machine"),
            ("wss://127.0.0.1:%s" % port, "wss:// address, not ws://"),
            ("http://127.0.0.1:%s" % port, "http:// address"),
            ("127.0.0.1:%s" % port, "no ws:// address"),
            ("ws://user:pw@127.0.0.1:%s" % port, "names a user"),
            ("ws://127.0.0.1", "names no port"),
            ("ws://127.0.0.1:0", "no TCP port"),
            ("ws://127.0.0.1:%s/other" % port, "more than a host and a port"),
            ("ws://127.0.0.1:%s?x=1" % port, "more than a host and a port"),
            ("ws://[::1:%s" % port, "no well-formed address"),
            (sim.url, "named twice"),
            (sim.url + "/", "named twice"),
            ("WS://127.0.0.1:%s" % port, "named twice"),
        ]
        base = "http://127.0.0.1:%d/index.html" % self.server.server_address[1]

        async def drive():
            out = []
            for value, _ in cases:
                # A bad value beside a good one refuses the whole page.
                url = base + "?serial=" + urllib.parse.quote(sim.url, safe="") + "&serial=" + \
                    urllib.parse.quote(value, safe="")
                page = await Page.open(self.browser.url, url, SOCKET_SPY)
                try:
                    out.append((await page.value("document.body.dataset.ready"), await page.text("unsupported"),
                                await page.value("document.getElementById('form').hidden"),
                                await page.value("window.f28Sockets")))
                finally:
                    await page.close()
            return out

        got = asyncio.run(drive())
        _, err, _ = sim.finish()
        for (value, why), (ready, text, form_hidden, sockets) in zip(cases, got):
            with self.subTest(value):
                self.assertEqual(ready, "refused")
                self.assertIn("refused, and nothing was sent", text)
                self.assertIn(why, text)
                self.assertIn("ws://127.0.0.1:PORT", text)
                self.assertTrue(form_hidden)
                self.assertEqual(sockets, [])
        self.assertEqual(sim.frames().strip(), "")
        self.assertNotIn("a page connected", err)

    def test_the_pages_policy_lets_sockets_reach_loopback_only(self):
        # Even past the page's own check, the browser refuses sockets off this machine.
        # (Chromium's policy check cannot name [::1], so it is left out here.)
        allowed = ["ws://127.0.0.1:9", "ws://localhost:9", "wss://127.0.0.1:9"]
        refused = ["ws://192.0.2.2:9", "ws://10.0.0.1:9", "wss://192.0.2.2:9", "ws://127.0.0.2:9"]
        probe = """(async () => {
          const blocked = [];
          document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.blockedURI));
          for (const url of %s) {
            try { new WebSocket(url).onerror = () => {}; } catch (e) { blocked.push(url); }
          }
          await new Promise((r) => setTimeout(r, 300));
          return blocked;
        })()""" % json.dumps(allowed + refused)

        blocked = self.run_page(None, lambda page: page.value(probe))
        self.assertEqual(sorted(set(b.rstrip("/") for b in blocked)), sorted(refused))

    def test_a_stop_is_kept_whenever_it_comes(self):
        # Each moment after Upgrade: before the library call, during the test (a device
        # in its application: the test waits), during the wake (the application answers
        # late), during the stream. Each ends with -22 and starts nothing.
        cases = [
            ("before the call", ["--start-in-loader"], None, ""),
            # (a silent device in its application, which takes the test frame for noise: the
            # probe's test, then the upgrade's own 5 s test, wait)
            ("during the test", ["--mute"], "document.getElementById('phase').textContent === 'test begins'",
             "in noise(application)"),
            ("during the wake", ["--late", "stop=3000"],
             "document.getElementById('phase').textContent.startsWith('wake')", "in stop-sampling"),
            ("during the stream", ["--start-in-loader", "--baud", "9600"],
             "document.getElementById('progress').value >= 3", "in line"),
        ]
        for name, extra, moment, sent in cases:
            with self.subTest(name):
                sim = Sim(self.folder, self.image, *extra)

                async def body(page):
                    await page.set_files("image", [self.image])
                    if moment is None:  # in the same turn as the click, before any await
                        await page.value("document.getElementById('upgrade').click();"
                                         "document.getElementById('stop').click()")
                    else:
                        await page.value("document.getElementById('upgrade').click()")
                        await page.until(moment, 60)
                        await page.value("document.getElementById('stop').click()")
                    started = time.monotonic()
                    await page.until("document.getElementById('result').textContent !== ''", 60)
                    return (int(await page.text("result")), await page.text("explanation"),
                            time.monotonic() - started, await page.text("log"))

                code, explanation, seconds, log = self.run_page(sim, body)
                _, err, _ = sim.finish()
                frames = sim.frames()
                self.assertEqual(code, -22, log)
                self.assertIn("stopped at the user's request", explanation)
                self.assertLess(seconds, 3)
                self.assertNotIn("in start-update", frames)
                if sent:
                    self.assertIn(sent, frames)
                    following = {"in noise(application)": "in unlock", "in stop-sampling": "in enter-upgrade",
                                 "in line": "in start-update"}[sent]
                    self.assertNotIn(following, frames)
                else:
                    self.assertEqual(frames.strip(), "")
                    self.assertNotIn("a page connected", err)

    def test_signature_cases_get_the_tools_verdicts(self):
        folder = os.path.join(self.folder, "signatures")
        os.makedirs(folder, exist_ok=True)
        cases = signature_cases.make_cases(folder)

        def b64(path):
            with open(path, "rb") as f:
                return base64.b64encode(f.read()).decode()

        async def body(page):
            out = []
            for _, image, key, sig in cases:
                out.append(await page.value(
                    "(() => { const b = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));"
                    " return judgeSignature(b(%s), b(%s), b(%s)); })()"
                    % (json.dumps(b64(image)), json.dumps(b64(key)), json.dumps(b64(sig)))))
            return out

        got = self.run_page(None, body)
        for (case, _, _, _), judged in zip(cases, got):
            with self.subTest(case["name"]):
                self.assertEqual(judged["verdict"], case["verdict"], judged["problem"])

    # ---- the run, its verdict, the page's use --------------------------------------

    async def begin(self, page, image):
        await page.set_files("image", [image])
        await page.value("document.getElementById('upgrade').click()")

    async def verdict(self, page, timeout=120):
        await page.until("document.getElementById('result').textContent !== ''", timeout)
        return await page.value("""(() => {
          const t = (id) => document.getElementById(id).textContent;
          return { code: Number(t('result')), explanation: t('explanation'), title: t('verdict-title'),
                   what: t('verdict-what'), state: t('verdict-state'), next: t('verdict-next'), log: t('log'),
                   panel: document.getElementById('verdict').className,
                   rawOpen: document.getElementById('raw').open };
        })()""")

    async def keep(self, page, name):
        """A screenshot for the artefacts, and for the README when F28UP_WEB_SCREENSHOTS is set."""
        for folder in filter(None, [ARTEFACTS, SCREENSHOTS]):
            os.makedirs(folder, exist_ok=True)
            await page.screenshot(os.path.join(folder, name))

    def page_url(self, *sims, bridges=None):
        url = "http://127.0.0.1:%d/index.html" % self.server.server_address[1]
        names = bridges if bridges is not None else [sim.url for sim in sims]
        return url + ("?" + "&".join("serial=" + urllib.parse.quote(n, safe="") for n in names) if names else "")

    def test_verdicts_say_what_happened_the_devices_state_and_the_next_step(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        nobody = "ws://127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()  # nothing listens there
        cases = [  # name, f28sim options (None: no device), the moment to act, what to do, expected
            ("success", ["--start-in-loader"], None, None,
             dict(ok=True, title="Upgrade succeeded", what="73 lines programmed", state="Device: Started",
                  next="Nothing more to do"), "page-success.png"),
            ("a running application is woken", [], None, None,
             dict(ok=True, state="Device: Started"), None),
            ("the password is refused", ["--start-in-loader", "--refuse-unlock"], None, None,
             dict(ok=False, title="Upgrade failed", what="unlock was refused", state="Device: Untouched",
                  next="CSM password"), "page-failure.png"),
            ("stopped mid-stream", ["--start-in-loader", "--baud", "9600"],
             "document.getElementById('progress').value >= 3", "stop",
             dict(ok=False, what="stopped at the user's request, at a safe point", state="Device: Partly programmed", next="Upgrade again"), None),
            ("unplugged mid-stream", ["--start-in-loader", "--baud", "9600"],
             "document.getElementById('progress').value >= 3", "kill",
             dict(ok=False, what="was lost", state="Device: Partly programmed", next="Plug the device back in"), None),
            ("nothing listens at the port", None, None, None,
             dict(ok=False, what="could not be opened", state="Device: Untouched",
                  next="check that the device (or its bridge) is on"), None),
        ]
        for name, options, moment, act, want, shot in cases:
            with self.subTest(name):
                sim = Sim(self.folder, self.plain, *options) if options is not None else None

                async def body(page):
                    await self.begin(page, self.plain)
                    if moment:
                        await page.until(moment, 60)
                        if act == "stop":
                            await page.value("document.getElementById('stop').click()")
                        else:
                            sim.proc.kill()
                    got = await self.verdict(page)
                    if shot:
                        await self.keep(page, shot)
                    return got

                async def drive():
                    page = await Page.open(self.browser.url, self.page_url(bridges=[sim.url] if sim else [nobody]))
                    try:
                        return await body(page)
                    finally:
                        await page.close()

                v = asyncio.run(drive())
                if sim and act == "kill":
                    sim.reap()
                elif sim:
                    out, err, _ = sim.finish()
                    if want["ok"]:
                        self.assertIn("VERIFIED", out, err)
                self.assertEqual(v["code"] == 0, want["ok"], v)
                self.assertEqual(v["panel"], "verdict " + ("ok" if want["ok"] else "fail"))
                for field in ("title", "what", "state", "next"):
                    if field in want:
                        self.assertIn(want[field].lower(), v[field].lower(), v)
                self.assertNotIn("--", v["next"] + v["what"], "the tool's options, not the page's words")
                self.assertFalse(v["rawOpen"])
                # The library's messages, GBK ones too, are readable text.
                self.assertIsNone(re.search("[\u2e80-\u9fff\uff00-\uffef\ufffd]", v["log"]), v["log"])
                if name == "nothing listens at the port":
                    self.assertIn("did not take its settings", v["log"])
                if name == "a running application is woken":
                    # The probe, then the wake at once: not the one-shot upgrade's 5 s test.
                    frames = [l.split() for l in sim.frames().splitlines() if " in " in l]
                    kinds = [f[3] for f in frames]
                    self.assertIn("stop-sampling", kinds)
                    self.assertIn("enter-upgrade", kinds)
                    first, wake = int(frames[0][0]), int(frames[kinds.index("stop-sampling")][0])
                    self.assertLess(wake - first, 2500000, kinds)

    def test_no_accessibility_violation_at_start_during_a_run_after_success_and_failure(self):
        if not os.path.exists(AXE):
            self.skipTest("axe-core is not installed (scripts/deps.sh web)")
        found = {}
        for name, options in (("success", ["--start-in-loader", "--baud", "9600"]),
                              ("failure", ["--start-in-loader", "--refuse-unlock"])):
            sim = Sim(self.folder, self.plain, *options)

            async def body(page):
                await page.set_files("image", [self.plain])
                await page.until("document.getElementById('summary-verdict').textContent !== ''", 10)
                found["at the start"] = await page.axe_violations()
                await page.value("document.getElementById('upgrade').click()")
                if name == "success":
                    await page.until("document.getElementById('progress').value >= 3", 60)
                    found["during a run"] = await page.axe_violations()
                await self.verdict(page)
                found["after a " + name] = await page.axe_violations()
                return await page.value("""[document.getElementById('phase').getAttribute('role'),
                    document.getElementById('verdict-body').getAttribute('aria-live')]""")

            live = self.run_page(sim, body)
            sim.finish()
            self.assertEqual(live, ["status", "assertive"])
        self.assertEqual(sorted(found), ["after a failure", "after a success", "at the start", "during a run"])
        for moment, violations in found.items():
            with self.subTest(moment):
                self.assertEqual(violations, [])

    def test_a_whole_run_and_a_stop_by_keyboard_alone(self):
        for name, options in (("to its end", ["--start-in-loader"]), ("stopped", ["--start-in-loader", "--baud", "2400"])):
            with self.subTest(name):
                sim = Sim(self.folder, self.plain, *options)

                async def body(page):
                    # The file is picked in the browser's own chooser, which the keyboard works.
                    await page.set_files("image", [self.plain])
                    passed = await page.tab_to("upgrade")
                    await page.press("Enter")
                    await page.until("document.getElementById('stop').disabled === false", 10)
                    during = await page.focused()
                    if name == "stopped":
                        await page.until("document.getElementById('progress').value >= 2", 60)
                        await page.press(" ")
                    v = await self.verdict(page)
                    await page.until("document.getElementById('upgrade').disabled === false", 10)
                    return passed, during, v, await page.focused()

                passed, during, v, after = self.run_page(sim, body)
                sim.finish()
                self.assertIn("image", passed)
                self.assertEqual(during, "stop", "the focus is on Stop during the run")
                self.assertEqual(after, "verdict-title", "the focus goes to the verdict")
                self.assertEqual(v["code"], 0 if name == "to its end" else -22, v)

    def test_the_run_locks_the_form_keeps_stop_in_view_and_offers_only_rates_that_stream(self):
        sim = Sim(self.folder, self.plain, "--start-in-loader", "--baud", "4800")

        async def body(page):
            rates = await page.value("Array.from(document.getElementById('baud').options, (o) => o.textContent)")
            await self.begin(page, self.plain)
            await page.until("document.getElementById('progress').value >= 3", 60)
            state = await page.value("""(() => {
              const $ = (id) => document.getElementById(id);
              const inView = () => { const r = $('stop').getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; };
              scrollTo(0, 0); const top = inView();
              scrollTo(0, document.body.scrollHeight); const bottom = inView();
              return { locked: $('image-fields').disabled && $('device-fields').disabled && $('upgrade').disabled,
                       stop: !$('stop').disabled, top, bottom, text: $('progress-text').textContent };
            })()""")
            await page.value("document.getElementById('stop').click()")
            v = await self.verdict(page)
            unlocked = await page.value("!document.getElementById('image-fields').disabled")
            return rates, state, v, unlocked

        rates, state, v, unlocked = self.run_page(sim, body)
        sim.finish()
        self.assertEqual(rates, ["%d bit/s" % r for r in (1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200)])
        self.assertTrue(state["locked"] and state["stop"], state)
        self.assertTrue(state["top"] and state["bottom"], "Stop stays in view")
        self.assertRegex(state["text"], r"^\d+ of 73 lines, \d+%, 0:\d\d so far, about \d+:\d\d left$")
        self.assertEqual(v["code"], -22)
        self.assertTrue(unlocked)

    def test_the_image_summary_gives_one_row_to_each_run_of_words(self):
        async def body(page):
            out = []
            for image in (self.plain, self.image):
                await page.set_files("image", [image])
                await page.until("document.getElementById('summary-verdict').textContent !== ''", 10)
                out.append(await page.value("""[Array.from(document.getElementById('ranges').tBodies[0].rows,
                    (r) => Array.from(r.cells, (c) => c.textContent)), document.getElementById('summary-facts').textContent]"""))
                await page.value("document.getElementById('image').value = ''; document.getElementById('summary-verdict')"
                                 ".textContent = ''")
            return out

        (rows, facts), (gapped_rows, gapped_facts) = self.run_page(None, body)
        self.assertEqual(rows, [
            ["0x300000\u20130x3003FF", "1024 words (2048 bytes)", "H", "none"],
            ["0x307FC0\u20130x30803F", "128 words (256 bytes)", "H, G", "none"],
            ["0x33FFF8\u20130x33FFFF", "8 words (16 bytes)", "A", "writes the CSM password words"]])
        self.assertNotIn("warning", facts)
        # Every other run of words empty: 64 runs apart, and the tool's warning.
        self.assertEqual(len(gapped_rows), 65)
        self.assertIn("every other run of words is empty", gapped_facts)

    def test_the_page_works_offline_after_a_first_load(self):
        server = serve_site(SITE)  # its own, to be shut down
        url = "http://127.0.0.1:%d/index.html" % server.server_address[1]

        async def drive():
            page = await Page.open(self.browser.url, url)
            try:
                await page.until("navigator.serviceWorker.controller !== null", 30)
                await page.value("navigator.serviceWorker.ready.then(() => true)")
                server.shutdown()
                server.server_close()
                await page.call("Network.enable")
                await page.call("Network.emulateNetworkConditions", offline=True, latency=0, downloadThroughput=-1,
                                uploadThroughput=-1)
                await page.value("window.f28FirstLoad = true")
                await page.call("Page.reload", ignoreCache=False)
                await page.until("!window.f28FirstLoad && document.body && document.body.dataset.ready === '1'", 30)
                await page.set_files("image", [self.plain])
                await page.until("document.getElementById('summary-verdict').textContent !== ''", 10)
                return (await page.text("summary-verdict"), await page.value("navigator.onLine"),
                        await page.value("fetch('index.html?probe').then(() => 'network', () => 'none')"))
            finally:
                await page.close()

        verdict, online, network = asyncio.run(drive())
        self.assertIn("Usable", verdict)
        self.assertFalse(online)
        self.assertEqual(network, "network")  # the service worker answers in place of the server

    def test_a_gang_of_four_ports_all_verified_and_one_stop_for_all(self):
        pace = os.environ.get("F28UP_WEB_PACE", "")
        paced = ["--baud", pace] if pace else []
        image = self.image if pace else self.plain
        times = {}
        for n in (1, 4):
            sims = [Sim(self.folder, image, "--start-in-loader", *paced) for _ in range(n)]

            async def body(page):
                started = time.monotonic()
                await self.begin(page, image)
                v = await self.verdict(page, 300)
                times[n] = time.monotonic() - started
                rows = await page.value("Array.from(document.getElementById('ports').tBodies[0].rows,"
                                        " (r) => Array.from(r.cells, (c) => c.textContent))")
                if n == 4:
                    await self.keep(page, "page-gang.png")
                return v, rows

            v, rows = self.run_page(sims[0], body) if n == 1 else self._gang(sims, body)
            for sim in sims:
                out, err, status = sim.finish()
                self.assertIn("VERIFIED", out, err)
                self.assertEqual(status, 0)
            self.assertEqual(v["code"], 0, v["log"])
            if n == 4:
                self.assertEqual(v["title"], "4 of 4 ports upgraded")
                self.assertEqual([r[0] for r in rows], [sim.url for sim in sims])
                self.assertTrue(all(r[3] == "0 success" for r in rows), rows)
        sys.stderr.write("web gang: 1 port %.2f s, 4 ports %.2f s (%.2f x)\n" % (times[1], times[4], times[4] / times[1]))

        # One stop ends every port's run between two lines, and starts none.
        sims = [Sim(self.folder, self.plain, "--start-in-loader", "--baud", "9600") for _ in range(4)]

        async def stop_all(page):
            await self.begin(page, self.plain)
            await page.until("document.getElementById('progress').value >= 12", 60)
            await page.value("document.getElementById('stop').click()")
            v = await self.verdict(page)
            rows = await page.value("Array.from(document.getElementById('ports').tBodies[0].rows,"
                                    " (r) => r.cells[3].textContent)")
            return v, rows

        v, rows = self._gang(sims, stop_all)
        for sim in sims:
            sim.finish()
            self.assertNotIn("in start-update", sim.frames())
        self.assertEqual(v["code"], -22)
        self.assertEqual(len(rows), 4)
        self.assertTrue(all(r.startswith("-22 ") for r in rows), rows)

    def test_a_gang_of_web_serial_ports_chosen_one_by_one(self):
        sims = [Sim(self.folder, self.plain, "--start-in-loader") for _ in range(3)]

        async def body(page):
            for _ in sims:
                await page.value("document.getElementById('add-port').click()")
                await page.until("document.getElementById('ports-chosen').textContent !== ''", 10)
            label = await page.text("upgrade")
            await self.begin(page, self.plain)
            v = await self.verdict(page)
            rows = await page.value("Array.from(document.getElementById('ports').tBodies[0].rows,"
                                    " (r) => [r.cells[0].textContent, r.cells[3].textContent])")
            return label, v, rows

        label, v, rows = self.run_page(None, body, before=FAKE_SERIAL % json.dumps([s.url for s in sims]))
        for sim in sims:
            out, err, _ = sim.finish()
            self.assertIn("VERIFIED", out, err)
        self.assertEqual(label, "Upgrade 3 ports")
        self.assertEqual(v["title"], "3 of 3 ports upgraded", v["log"])
        self.assertEqual(rows, [["Web Serial %d" % k, "0 success"] for k in (1, 2, 3)])

    def _gang(self, sims, body):
        async def drive():
            page = await Page.open(self.browser.url, self.page_url(*sims))
            try:
                return await body(page)
            finally:
                await page.close()
        return asyncio.run(drive())

    def test_der_signatures_become_the_raw_form_webcrypto_takes(self):
        r32 = "11" * 32
        cases = [  # DER (hex), raw r || s (hex) or None for a refusal
            ("3044" + "0220" + r32 + "0220" + "22" * 32, r32 + "22" * 32),
            ("3045" + "022100" + "81" * 32 + "0220" + "22" * 32, "81" * 32 + "22" * 32),  # r's sign byte
            ("3043" + "021f" + "33" * 31 + "0220" + "22" * 32, "00" + "33" * 31 + "22" * 32),  # a short r
            ("3006" + "020101" + "020102", "00" * 31 + "01" + "00" * 31 + "02"),
            ("3144" + "0220" + r32 + "0220" + "22" * 32, None),   # no SEQUENCE
            ("3045" + "0220" + r32 + "0220" + "22" * 32 + "00", None),  # a byte behind it
            ("3045" + "0221" + "81" * 33 + "0220" + "22" * 32, None),   # r of 33 bytes
            ("3044" + "0420" + r32 + "0220" + "22" * 32, None),   # no INTEGER
            ("3008" + "020101", None),                           # cut short
        ]

        async def body(page):
            out = []
            for der, _ in cases:
                out.append(await page.value(
                    "(() => { const r = rawOfSignature(Uint8Array.from(%s)); return r && hex(r); })()"
                    % json.dumps(list(bytes.fromhex(der)))))
            return out

        got = self.run_page(None, body)
        for (der, want), raw in zip(cases, got):
            with self.subTest(der[:16]):
                self.assertEqual(raw, want)

    def test_web_serial_port_upgrades_through_a_line_error(self):
        sim = Sim(self.folder, self.image, "--start-in-loader", "--baud", "57600")

        async def body(page):
            await page.set_files("image", [self.image])
            await page.value("document.getElementById('upgrade').click()")
            await page.until("document.getElementById('progress').value >= 20", 60)
            await page.value("window.f28FakePort.lineError()")
            await page.until("document.getElementById('result').textContent !== ''", 120)
            return (int(await page.text("result")), await page.value("window.f28OpenOptions"),
                    await page.value("window.f28LineErrors"), await page.text("log"))

        code, options, errors, log = self.run_page(None, body, before=FAKE_SERIAL % json.dumps(sim.url))
        out, err, _ = sim.finish()
        self.assertEqual(code, 0, log)
        self.assertEqual(errors, 1)
        self.assertIn("VERIFIED", out, err)
        self.assertEqual(options, {"baudRate": 115200, "dataBits": 8, "stopBits": 1, "parity": "none",
                                   "flowControl": "none"})
        self.assertIn("on Web Serial", log)

    def test_web_serial_port_unplugged_mid_stream_is_a_lost_port(self):
        sim = Sim(self.folder, self.image, "--start-in-loader", "--baud", "57600")

        async def body(page):
            await page.set_files("image", [self.image])
            await page.value("document.getElementById('upgrade').click()")
            await page.until("document.getElementById('progress').value >= 10", 60)
            sim.proc.kill()
            await page.until("document.getElementById('result').textContent !== ''", 60)
            return int(await page.text("result")), await page.text("explanation"), await page.text("log")

        code, explanation, log = self.run_page(None, body, before=FAKE_SERIAL % json.dumps(sim.url))
        sim.reap()
        self.assertNotEqual(code, 0, log)
        self.assertIn("port was lost", explanation)

    def test_a_device_serving_another_page_does_not_open(self):
        sim = Sim(self.folder, self.image, "--start-in-loader", "--baud", "2400")
        url = "http://127.0.0.1:%d/index.html?serial=%s" % (self.server.server_address[1], sim.url)

        async def drive():
            first = await Page.open(self.browser.url, url)
            second = await Page.open(self.browser.url, url)
            try:
                await first.set_files("image", [self.image])
                await first.value("document.getElementById('upgrade').click()")
                await first.until("document.getElementById('progress').value >= 1", 60)
                started = time.monotonic()
                code, explanation = await self.upgrade(second, self.image, timeout=30)
                return code, explanation, time.monotonic() - started, await first.text("result")
            finally:
                await first.value("document.getElementById('stop').click()")
                await first.until("document.getElementById('result').textContent !== ''", 60)
                await first.close()
                await second.close()

        code, explanation, seconds, first_result = asyncio.run(drive())
        sim.finish()
        self.assertNotEqual(code, 0)
        self.assertIn("could not be opened", explanation)
        self.assertEqual(first_result, "", "the first page's upgrade was still running")
        self.assertLess(seconds, 20)

    def test_a_browser_without_web_serial_is_told_so(self):
        async def body(page):
            return (await page.text("unsupported"), await page.value("document.getElementById('unsupported').hidden"),
                    await page.value("document.getElementById('form').hidden"))

        text, notice_hidden, form_hidden = self.run_page(None, body, before="delete Navigator.prototype.serial;")
        self.assertIn("no Web Serial", text)
        self.assertFalse(notice_hidden)
        self.assertTrue(form_hidden)

    def test_device_vanishing_mid_stream_is_a_lost_port(self):
        sim = Sim(self.folder, self.image, "--start-in-loader")

        async def body(page):
            await page.set_files("image", [self.image])
            await page.value("document.getElementById('upgrade').click()")
            await page.until("document.getElementById('progress').value >= 10", 60)
            sim.proc.kill()  # the device and its socket vanish at once
            await page.until("document.getElementById('result').textContent !== ''", 60)
            return int(await page.text("result")), await page.text("explanation"), await page.text("log")

        code, explanation, log = self.run_page(sim, body)
        sim.reap()
        self.assertNotEqual(code, 0, log)
        self.assertIn("port was lost", explanation)


if __name__ == "__main__":
    if websockets is None or not CHROMIUM or not os.path.exists(os.path.join(SITE, "f28web.wasm")):
        print("skipped: needs the web build (cmake --preset web), chromium and python3-websockets")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[8:])
