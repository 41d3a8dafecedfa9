'use strict';
// The page's serial port as the library's seam sees it (Module.f28port, called from
// serial/comm_webserial.cpp). Two kinds of link carry the bytes: a Web Serial port, or
// a WebSocket to a simulated device (?serial=ws://HOST:PORT). A link only opens,
// writes and closes; everything else is shared here.
//
// A link's open(baud, onBytes, onEnd) calls onBytes(Uint8Array) for every chunk that
// arrives and onEnd() once when the device is gone (not after its own close()).

// A Web Serial port, 8N1 without flow control. A line error (framing, parity, a
// break, an overrun) ends one reader but not the port: reading goes on with a new
// one; only a port whose stream is gone (unplugged) ends the link.
function serialLink(serialPort, name) {
  let reader = null;
  let closing = false;
  let reading = Promise.resolve();
  async function readAll(onBytes) {
    while (serialPort.readable && !closing) {
      reader = serialPort.readable.getReader();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          if (value && value.length) onBytes(value);
        }
      } catch (e) {
        // A line error leaves serialPort.readable in place; a lost device does not.
      } finally {
        reader.releaseLock();
        reader = null;
      }
    }
  }
  return {
    name: name || 'Web Serial',
    async open(baud, onBytes, onEnd) {
      closing = false;
      await serialPort.open({ baudRate: baud, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none' });
      reading = readAll(onBytes).then(() => { if (!closing) onEnd(); });
    },
    async write(bytes) {
      const writer = serialPort.writable.getWriter();
      try {
        await writer.write(bytes);
      } finally {
        writer.releaseLock();
      }
    },
    async close() {
      closing = true;
      if (reader) await reader.cancel().catch(() => {});
      await reading;
      await serialPort.close().catch(() => {});
    },
  };
}

// A WebSocket that stands in for a port: binary messages are the device's bytes each
// way; on opening, one text message gives the bit rate. The socket closing is the
// device unplugged.
const kSocketOpenMs = 5000;

// The sockets the page's content policy blocked. The policy names the loopback hosts, but
// some browsers (Chromium) cannot name an IPv6 address in it, and so block [::1].
const blockedSockets = new Set();
document.addEventListener('securitypolicyviolation', (e) => blockedSockets.add(e.blockedURI.replace(/\/$/, '')));

function unreachable(url) {
  if (!blockedSockets.has(url.replace(/\/$/, ''))) return 'cannot reach ' + url;
  return 'this browser does not let the page reach ' + url + ' (its content policy cannot name this host): ' +
      'give the bridge as ws://127.0.0.1:PORT or ws://localhost:PORT';
}

function socketLink(url) {
  let ws = null;
  let closing = false;
  return {
    name: url,
    async open(baud, onBytes, onEnd) {
      closing = false;
      ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      // A device that serves another page already leaves the socket unanswered.
      await new Promise((opened, failed) => {
        const timer = setTimeout(() => { ws.close(); failed(new Error('no answer from ' + url)); }, kSocketOpenMs);
        ws.onopen = () => { clearTimeout(timer); opened(); };
        ws.onerror = () => {
          clearTimeout(timer);
          setTimeout(() => failed(new Error(unreachable(url))), 0);  // after the policy's report
        };
      });
      ws.onerror = null;
      ws.onmessage = (m) => { if (m.data instanceof ArrayBuffer) onBytes(new Uint8Array(m.data)); };
      ws.onclose = () => { if (!closing) onEnd(); };
      ws.send(JSON.stringify({ baudRate: baud }));
    },
    async write(bytes) {
      if (!ws || ws.readyState !== WebSocket.OPEN) throw new Error('the socket is closed');
      ws.send(bytes);
    },
    async close() {
      closing = true;
      if (ws) ws.close();
      ws = null;
    },
  };
}

// What the seam calls. Results: 1 done, 0 failed, -1 the device is gone.
class PagePort {
  constructor(module, link, log) {
    this.module = module;
    this.link = link;
    this.log = log;
    this.opened = false;
    this.gone = false;
    this.wake = null;
  }
  async acquire() {
    this.gone = false;
    return this.link ? 1 : 0;
  }
  async configure(baud) {
    try {
      await this.link.open(baud, (bytes) => this.deliver(bytes), () => this.lost());
      this.opened = true;
      return 1;
    } catch (e) {
      this.log('the port did not open: ' + e.message);
      return 0;
    }
  }
  async write(bytes) {
    if (this.gone) return -1;
    try {
      await this.link.write(bytes);
      return 1;
    } catch (e) {
      this.lost();
      return -1;
    }
  }
  async release() {
    if (this.opened) await this.link.close();
    this.opened = false;
  }
  // Returns after ms, or as soon as bytes arrive or the device is gone.
  nap(ms) {
    return new Promise((done) => {
      const finish = () => {
        clearTimeout(timer);
        this.wake = null;
        done();
      };
      const timer = setTimeout(finish, ms);
      this.wake = finish;
    });
  }
  poke() {
    if (this.wake) this.wake();
  }
  deliver(bytes) {
    const m = this.module;
    const at = m._malloc(bytes.length);
    m.HEAPU8.set(bytes, at);
    m._web_port_deliver(at, bytes.length);
    m._free(at);
    this.poke();
  }
  lost() {
    if (!this.opened || this.gone) return;
    this.gone = true;
    this.module._web_port_lost();
    this.poke();
  }
}
