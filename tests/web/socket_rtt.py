#!/usr/bin/python3
"""What the WebSocket path costs a round trip, against the pty a native host uses: the
loader's test frame (12 bytes) and its answer (6), 300 times each, to f28sim paced at
115200 bit/s, over its pty, over its WebSocket from Python, and over its WebSocket from
the page's browser (headless Chromium). Prints the median of each. A measure for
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

B = BUILD
FRAME=bytes.fromhex("A55A0F00000000000000000E")
N=300
sim=subprocess.Popen([B+"/tools/sim/f28sim","--start-in-loader","--baud","115200","--websocket","127.0.0.1:0","-q"],stdout=subprocess.PIPE,text=True)
pty=sim.stdout.readline().strip(); url=sim.stdout.readline().strip()
def pty_rtt():
    fd=os.open(pty, os.O_RDWR|os.O_NOCTTY); tty.setraw(fd); 
    ts=[]
    for _ in range(N):
        t=time.perf_counter(); os.write(fd, FRAME); got=b""
        while len(got)<6: got+=os.read(fd, 64)
        ts.append(time.perf_counter()-t)
    os.close(fd); return statistics.median(ts)*1000
async def ws_rtt():
    async with websockets.connect(url) as w:
        await w.send(json.dumps({"baudRate":115200}))
        ts=[]
        for _ in range(N):
            t=time.perf_counter(); await w.send(FRAME); got=b""
            while len(got)<6: got+=await w.recv()
            ts.append(time.perf_counter()-t)
        return statistics.median(ts)*1000
print("pty  %.3f ms" % pty_rtt())
print("ws python %.3f ms" % asyncio.run(ws_rtt()))
srv=bt.serve_site(SITE); b=bt.Browser()
async def page():
    p=await bt.Page.open(b.url,"http://127.0.0.1:%d/index.html"%srv.server_address[1])
    r=await p.value("""(async () => { const ws = new WebSocket(%s); ws.binaryType='arraybuffer';
      await new Promise(r => ws.onopen = r); ws.send(JSON.stringify({baudRate:115200}));
      const f = new Uint8Array(%s); const ts = [];
      for (let k = 0; k < %d; ++k) { let got = 0; const t = performance.now();
        await new Promise(done => { ws.onmessage = (m) => { got += m.data.byteLength; if (got >= 6) done(); }; ws.send(f); });
        ts.push(performance.now() - t); }
      ws.close(); ts.sort((a,b)=>a-b); return ts[ts.length>>1]; })()""" % (json.dumps(url), json.dumps(list(FRAME)), N))
    await p.close(); return r
print("ws chromium %.3f ms" % asyncio.run(page()))
b.close(); srv.shutdown(); sim.terminate(); sim.wait()
