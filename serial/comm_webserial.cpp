// The OS seam in a browser: the page's port (Web Serial, or a WebSocket standing in for
// one) behind awaited JavaScript calls. The library's calls stay synchronous C++; each
// awaited call suspends the WebAssembly stack until its promise settles (ASYNCIFY), so
// the page keeps running while the library sleeps or writes.
//
// The script side (web/port.js, as Module.f28port) opens, writes and closes the port
// and hands every chunk its reader receives to web_port_deliver(); web_port_lost()
// reports that the stream ended or the read failed. What a read or a wait then sees is
// decided in serial/port_inbox.h. There is one page and one thread: one port at a time.
#include <emscripten.h>

#include <cstdint>

#include "os_comm.h"
#include "serial/port_inbox.h"

// ---- the script side -------------------------------------------------------------
// Results of the port's calls: 1 done, 0 failed, -1 the port is gone.

EM_ASYNC_JS(int, f28_port_acquire, (const char* name), {
  if (!Module.f28port) return 0;
  return await Module.f28port.acquire(UTF8ToString(name));
});
EM_ASYNC_JS(int, f28_port_configure, (unsigned baud), { return await Module.f28port.configure(baud); });
EM_ASYNC_JS(int, f28_port_write, (const void* data, unsigned long n), {
  return await Module.f28port.write(HEAPU8.slice(data, data + n));
});
EM_ASYNC_JS(void, f28_port_release, (), { await Module.f28port.release(); });
// Returns after ms, or earlier once the reader delivered bytes or lost the port.
EM_ASYNC_JS(void, f28_port_nap, (unsigned ms), { await Module.f28port.nap(ms); });
EM_ASYNC_JS(void, f28_timer, (unsigned ms), { await new Promise(done => setTimeout(done, ms)); });
EM_JS(double, f28_now_ms, (), { return performance.now(); });

namespace {

constexpr os::Handle kPagePort = 3;  // the page's one port
constexpr long kErrNoPort = 1;       // no port chosen, or it could not be reached
constexpr long kErrRefused = 2;      // the port would not open at this rate

webport::Inbox g_inbox;
bool g_acquired = false;
long g_lastError = 0;

os::IoStatus statusOf(webport::Status s) { return s == webport::Status::Gone ? os::IoStatus::Gone : os::IoStatus::Ok; }

}  // namespace

extern "C" {

// A chunk the page's reader received from the device.
EMSCRIPTEN_KEEPALIVE void web_port_deliver(const std::uint8_t* data, int n) {
  if (n > 0) g_inbox.deliver(data, static_cast<std::size_t>(n));
}
// The device is gone: the stream ended, the read failed, or the socket closed.
EMSCRIPTEN_KEEPALIVE void web_port_lost(void) { g_inbox.lose(); }

}  // extern "C"

namespace os {

std::string commDevicePath(const char* portName) { return portName ? portName : ""; }

Handle commOpen(const char* path) {
  if (g_acquired) {
    g_lastError = kErrNoPort;  // one port at a time, held by another call
    return kInvalidHandle;
  }
  g_inbox.reset();
  if (f28_port_acquire(path) != 1) {
    g_lastError = kErrNoPort;
    return kInvalidHandle;
  }
  g_acquired = true;
  g_lastError = 0;
  return kPagePort;
}

void commPrepare(Handle) {}

ApplyResult commApplyFormat(Handle h, const LineFormat& want, LineFormat* sent) {
  if (h != kPagePort || !g_acquired) return ApplyResult::GetStateFailed;
  // The port opens here: Web Serial takes the rate only when it opens. 8N1, no flow control.
  if (f28_port_configure(static_cast<unsigned>(want.baudRate)) != 1) {
    g_lastError = kErrRefused;
    return ApplyResult::SetStateFailed;
  }
  *sent = LineFormat{want.baudRate, 8, 0, 0};
  return ApplyResult::Ok;
}

IoStatus commBytesWaiting(Handle h, unsigned long* waiting) {
  *waiting = 0;
  if (h != kPagePort) return IoStatus::Failed;
  return statusOf(g_inbox.waiting(waiting));
}

IoStatus commRead(Handle h, void* buffer, unsigned long n, unsigned long* got) {
  *got = 0;
  if (h != kPagePort) return IoStatus::Failed;
  return statusOf(g_inbox.read(buffer, n, got));
}

IoStatus commWrite(Handle h, const void* buffer, unsigned long n) {
  if (h != kPagePort) return IoStatus::Failed;
  if (g_inbox.lost()) return IoStatus::Gone;
  const int r = f28_port_write(buffer, n);
  return r == 1 ? IoStatus::Ok : r < 0 ? IoStatus::Gone : IoStatus::Failed;
}

IoStatus commWaitInput(Handle h, unsigned int ms) {
  if (h != kPagePort) return IoStatus::Failed;
  return statusOf(webport::waitInput(g_inbox, ms, [] { return f28_now_ms(); }, [](unsigned int left) { f28_port_nap(left); }));
}

void commClose(Handle h) {
  if (h != kPagePort || !g_acquired) return;
  f28_port_release();
  g_acquired = false;
  g_inbox.reset();
}

long commLastError() { return g_lastError; }

std::string commErrorText(long code) {
  switch (code) {
    case 0: return "no error";
    case kErrNoPort: return "no port chosen, or it cannot be reached";
    case kErrRefused: return "the port did not open (another program may hold it)";
    default: return "error " + std::to_string(code);
  }
}

// One thread: nothing to exclude.
void critInit(CritSec*) {}
void critEnter(CritSec*) {}
void critLeave(CritSec*) {}
void critDelete(CritSec*) {}

void sleepMs(unsigned int ms) { f28_timer(ms); }

std::int64_t monotonicMicros() { return static_cast<std::int64_t>(f28_now_ms() * 1000.0); }

void timerPrecisionBegin() {}
void timerPrecisionEnd() {}

}  // namespace os
