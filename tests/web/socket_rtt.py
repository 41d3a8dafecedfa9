#!/usr/bin/python3
"""What the WebSocket path costs a round trip, against the pty a native host uses: the
loader's test frame (12 bytes) and a program line's frame (40 bytes, refused before the
unlock), each with its answer (6 bytes), 300 times each, to f28sim paced at 115200
bit/s: over its pty, over its WebSocket from Python, and over its WebSocket from headless
Chromium (a bare socket: no library, no page). Prints the median of each. A measure for
BENCHMARKS.md, not a test.

  socket_rtt.py BUILD SITE     BUILD: the linux build folder; SITE: the web build's site
"""
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
import tty

BUILD, SITE = sys.argv[1:3]
sys.argv = [sys.argv[0]]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_test as bt  # noqa: E402
import websockets  # noqa: E402

FRAMES = {
    "test frame": bytes.fromhex("A55A0F00000000000000000E"),
    "line frame": bytes.fromhex("A55A050000300032463338353377206F68656C752067706172656466207869757465722"
                                "02C70610A"),
}
N = 300
ANSWER = 6


def pty_rtt(pty, frame):
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    times = []
    for _ in range(N):
        t = time.perf_counter()
        os.write(fd, frame)
        got = b""
        while len(got) < ANSWER:
            got += os.read(fd, 64)
        times.append(time.perf_counter() - t)
    os.close(fd)
    return statistics.median(times) * 1000


async def python_rtt(url, frame):
    async with websockets.connect(url) as w:
        await w.send(json.dumps({"baudRate": 115200}))
        times = []
        for _ in range(N):
            t = time.perf_counter()
            await w.send(frame)
            got = b""
            while len(got) < ANSWER:
                got += await w.recv()
            times.append(time.perf_counter() - t)
        return statistics.median(times) * 1000


CHROMIUM_RTT = """(async () => {
  const ws = new WebSocket(%s);
  ws.binaryType = 'arraybuffer';
  await new Promise((r) => { ws.onopen = r; });
  ws.send(JSON.stringify({ baudRate: 115200 }));
  const frame = new Uint8Array(%s);
  const times = [];
  for (let k = 0; k < %d; ++k) {
    let got = 0;
    const t = performance.now();
    await new Promise((done) => {
      ws.onmessage = (m) => { got += m.data.byteLength; if (got >= %d) done(); };
      ws.send(frame);
    });
    times.push(performance.now() - t);
  }
  ws.close();
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
})()"""


async def chromium_rtt(browser, site, url, frame):
    page = await bt.Page.open(browser.url, "http://127.0.0.1:%d/index.html" % site.server_address[1])
    try:
        return await page.value(CHROMIUM_RTT % (json.dumps(url), json.dumps(list(frame)), N, ANSWER))
    finally:
        await page.close()


def main():
    site = bt.serve_site(SITE)
    browser = bt.Browser()
    try:
        for name, frame in FRAMES.items():
            sim = subprocess.Popen([os.path.join(BUILD, "tools/sim/f28sim"), "--start-in-loader", "--baud", "115200",
                                    "--websocket", "127.0.0.1:0", "-q"], stdout=subprocess.PIPE, text=True)
            pty, url = sim.stdout.readline().strip(), sim.stdout.readline().strip()
            wire = (len(frame) + ANSWER) * 10 / 115.2
            print("%s (%d + %d bytes, %.2f ms on the wire): pty %.2f ms, WebSocket from Python %.2f ms, "
                  "from Chromium %.2f ms" % (name, len(frame), ANSWER, wire, pty_rtt(pty, frame),
                                             asyncio.run(python_rtt(url, frame)),
                                             asyncio.run(chromium_rtt(browser, site, url, frame))))
            sim.terminate()
            sim.wait()
    finally:
        browser.close()
        site.shutdown()


if __name__ == "__main__":
    main()
