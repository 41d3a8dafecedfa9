/*
 * Implements the os serial, clock and lock calls on one process-wide Wire, so library code runs
 * against simulated ports. A write is recorded and handed to the peer, which schedules reply bytes
 * in the port's time-ordered queue; sleeps and waits move the virtual clock on, and bytes whose
 * time has come can then be counted and read. A test calls reset() first, since that creates COM3
 * and drops the peer, then sets its peer and opens the port. The state is guarded by a recursive
 * mutex, so a peer may call back into the wire even from onOpen, which runs with the lock held.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "scripted_wire.h"

namespace scripted {

ScriptPeer& ScriptPeer::reply(std::vector<Chunk> chunks) {
  m_queue.push_back(std::move(chunks));
  return *this;
}

// Queues an empty list, which still uses up one write's turn, so a standing reply does not step in
// for that write.
ScriptPeer& ScriptPeer::silence() {
  m_queue.push_back({});
  return *this;
}

ScriptPeer& ScriptPeer::always(std::vector<Chunk> chunks) {
  m_always = std::move(chunks);
  m_hasAlways = true;
  return *this;
}

ScriptPeer& ScriptPeer::answerTests(double delayMs) {
  m_testDelayMs = delayMs;
  return *this;
}

// The test-frame check comes first and returns early, so such a frame never shifts the replies
// queued for other writes. It needs exactly 12 bytes and a delay of 0 or more.
void ScriptPeer::onWrite(Wire& wire, const std::string& port, const Bytes& bytes) {
  if (m_testDelayMs >= 0 && bytes.size() == 12 && bytes[0] == 0xA5 && bytes[1] == 0x5A && bytes[2] == 0x0F) {
    wire.deliverAfterMs(m_testDelayMs, Bytes{0xA5, 0x5A, 0xA2, 0x0F, 0x0F, 0x00}, port);
    return;
  }
  std::vector<Chunk> chunks;
  if (!m_queue.empty()) {
    chunks = std::move(m_queue.front());
    m_queue.pop_front();
  } else if (m_hasAlways) {
    // Copied, not moved like a queued reply, because the next write needs it again.
    chunks = m_always;
  }
  for (const Chunk& c : chunks) wire.deliverAfterMs(c.delayMs, c.bytes, port);
}

Wire& Wire::instance() {
  static Wire wire;
  return wire;
}

// Handle numbers are not restarted, so a handle from before the reset matches nothing afterwards
// and closing it late has no effect on a new one.
void Wire::reset() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_ports.clear();
  m_handles.clear();
  m_ports["COM3"] = Port{};
  m_nowUs = 0;
  m_peer = nullptr;
  m_writes.clear();
  m_reads.clear();
  m_sleeps.clear();
  m_waits.clear();
  m_failWaits = false;
  m_instantWaits = false;
  m_opens = m_closes = 0;
  m_applyResult = os::ApplyResult::Ok;
  m_failWrites = false;
  m_lastBaud = 0;
  m_lastFormat = os::LineFormat{};
  m_timerBegins = m_timerEnds = m_maxTimerDepth = 0;
  m_refuseLowLatency = false;
  m_lowLatencyRequests = m_lowLatencyRestores = 0;
}

void Wire::setLowLatency(const std::string& path, bool on) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_ports[path].lowLatency = on;
}

bool Wire::lowLatency(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_ports.find(path);
  return it != m_ports.end() && it->second.lowLatency;
}

// A path already known keeps its queued input, open flag and latency setting; only its absence is
// undone.
void Wire::addPort(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Port& p = m_ports[path];
  p.present = true;
  p.goneFromUs = kNever;
}

void Wire::removePort(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_ports.find(path);
  if (it != m_ports.end()) it->second.present = false;
}

void Wire::unplugAtUs(const std::string& path, std::uint64_t atUs) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_ports.find(path);
  if (it != m_ports.end()) it->second.goneFromUs = atUs;
}

void Wire::unplugAfterMs(const std::string& path, double ms) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Adding 0.5 rounds to the nearest microsecond: 1.5 ms becomes 1500. unplugAtUs takes the lock
  // again, which the recursive mutex allows.
  unplugAtUs(path, m_nowUs + static_cast<std::uint64_t>(ms * 1000.0 + 0.5));
}

bool Wire::isOpen(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_ports.find(path);
  return it != m_ports.end() && it->second.open;
}

void Wire::advanceUs(std::uint64_t us) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_nowUs += us;
  }
  // Called after the lock is released, and also when the clock moved by 0, so sleep(0) still gives
  // the peer a turn.
  if (m_peer) m_peer->onTime(*this);
}

// The caller holds the lock. Without a port name the bytes go to the first open port in name
// order, or to COM3 if none is open. Naming an unknown path creates that port.
void Wire::deliverLocked(std::uint64_t atUs, const Bytes& bytes, const std::string& port) {
  Port* target = nullptr;
  if (!port.empty()) {
    target = &m_ports[port];
  } else {
    for (auto& kv : m_ports) {
      if (kv.second.open) {
        target = &kv.second;
        break;
      }
    }
    if (target == nullptr) target = &m_ports["COM3"];
  }
  // Keep the queue ordered by time; bytes of one chunk keep their order.
  for (std::uint8_t b : bytes) {
    // Searches from the back and stops behind the first entry that is not later. With bytes due at
    // 1000 and 3000, one for 2000 lands between them, and a second for 2000 lands behind the
    // first.
    auto it = target->input.end();
    while (it != target->input.begin() && std::prev(it)->atUs > atUs) --it;
    target->input.insert(it, Pending{atUs, b});
  }
}

void Wire::deliverAt(std::uint64_t atUs, const Bytes& bytes, const std::string& port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  deliverLocked(atUs, bytes, port);
}

void Wire::deliverAfterMs(double ms, const Bytes& bytes, const std::string& port) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  deliverLocked(m_nowUs + static_cast<std::uint64_t>(ms * 1000.0 + 0.5), bytes, port);
}

std::size_t Wire::pendingInput() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::size_t n = 0;
  for (const auto& kv : m_ports) n += kv.second.input.size();
  return n;
}

// Gives nullptr for an unknown or closed handle and for a port that is unplugged at the current
// virtual time. The caller holds the lock, and the pointer is only used under it.
Wire::Port* Wire::portOf(os::Handle h) {
  auto it = m_handles.find(h);
  if (it == m_handles.end()) return nullptr;
  auto p = m_ports.find(it->second);
  if (p == m_ports.end() || !presentNow(p->second)) return nullptr;
  return &p->second;
}

std::string Wire::pathOf(os::Handle h) const {
  auto it = m_handles.find(h);
  return it == m_handles.end() ? std::string() : it->second;
}

// A null path fails with error 0. An absent port is reported before a busy one, and a port plugged
// back in stays busy until its old handle is closed. Only successful opens are counted.
os::Handle Wire::open(const char* path) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_lastError = 0;
  if (path == nullptr) return os::kInvalidHandle;
  auto it = m_ports.find(path);
  if (it == m_ports.end() || !presentNow(it->second)) {
    m_lastError = kNoSuchPort;
    return os::kInvalidHandle;
  }
  if (it->second.open) {
    m_lastError = kPortBusy;
    return os::kInvalidHandle;
  }
  it->second.open = true;
  os::Handle h = m_nextHandle++;
  m_handles[h] = path;
  ++m_opens;
  if (m_peer != nullptr) m_peer->onOpen(*this, path);
  return h;
}

void Wire::prepare(os::Handle h) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Port* p = portOf(h);
  if (p == nullptr) return;
  // Counted before the refusal is looked at, so refused requests show up too.
  ++m_lowLatencyRequests;
  if (m_refuseLowLatency || p->lowLatency) return;  // refused, or nothing to change
  p->lowLatency = true;
  // Set only when this call switched the setting on; a port that already had it keeps it after
  // close.
  p->lowLatencyToUndo = true;
}

os::ApplyResult Wire::apply(os::Handle h, const os::LineFormat& want, os::LineFormat* sent) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  (void)h;
  // A scripted failure leaves the last baud rate and format as they were.
  if (m_applyResult != os::ApplyResult::Ok) {
    m_lastError = kNotASerialPort;
    return m_applyResult;
  }
  m_lastBaud = want.baudRate;
  m_lastFormat = want;
  if (sent) *sent = want;
  return os::ApplyResult::Ok;
}

os::IoStatus Wire::waiting(os::Handle h, unsigned long* waiting) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  *waiting = 0;
  Port* p = portOf(h);
  if (p == nullptr) return os::IoStatus::Gone;  // unplugged while open
  unsigned long n = 0;
  for (const Pending& b : p->input) {
    // The queue is in time order, so nothing behind the first future byte can be due.
    if (b.atUs > m_nowUs) break;
    ++n;
  }
  *waiting = n;
  return os::IoStatus::Ok;
}

// Never waits: it takes what is due, up to n. Asked for 10 with 3 bytes due, it returns Ok with 3.
// Reads that get 0 bytes are recorded, reads on a gone port are not.
os::IoStatus Wire::read(os::Handle h, void* buffer, unsigned long n, unsigned long* got) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  *got = 0;
  Port* p = portOf(h);
  if (p == nullptr) return os::IoStatus::Gone;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (*got < n && !p->input.empty() && p->input.front().atUs <= m_nowUs) {
    out[(*got)++] = p->input.front().byte;
    p->input.pop_front();
  }
  m_reads.push_back(ReadRecord{m_nowUs, n, *got});
  return os::IoStatus::Ok;
}

os::IoStatus Wire::write(os::Handle h, const void* buffer, unsigned long n) {
  Bytes bytes;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Port* p = portOf(h);
    if (p == nullptr) return os::IoStatus::Gone;
    // A failed write is neither recorded nor shown to the peer.
    if (m_failWrites) return os::IoStatus::Failed;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    bytes.assign(in, in + n);
    path = pathOf(h);
    m_writes.push_back(WriteRecord{m_nowUs, path, bytes});
  }
  // The peer works on copies made under the lock, so neither the caller's buffer nor the handle
  // table is needed here.
  if (m_peer) m_peer->onWrite(*this, path, bytes);
  return os::IoStatus::Ok;
}

void Wire::close(os::Handle h) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_handles.find(h);
  if (it == m_handles.end()) return;
  // Looks the port up directly instead of through portOf, so that an unplugged port can still be
  // closed and its latency setting given back.
  auto p = m_ports.find(it->second);
  if (p != m_ports.end()) {
    p->second.open = false;
    if (p->second.lowLatencyToUndo) {
      p->second.lowLatency = false;
      p->second.lowLatencyToUndo = false;
      ++m_lowLatencyRestores;
    }
  }
  m_handles.erase(it);
  ++m_closes;
}

void Wire::sleep(unsigned ms) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_sleeps.push_back(ms);
  }
  advanceUs(static_cast<std::uint64_t>(ms) * 1000u);
}

// Works out the end of the wait first, then moves the clock there in one step. At 1000 us with ms
// = 10 the limit is 11000; a byte due at 4000 ends it at 4000, and one due at 500 ends it at once
// without moving the clock.
os::IoStatus Wire::waitInput(os::Handle h, unsigned ms) {
  std::uint64_t untilUs;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::uint64_t startUs = m_nowUs;
    Port* p = portOf(h);
    if (p == nullptr) return os::IoStatus::Gone;
    if (m_failWaits) {
      m_waits.push_back(WaitRecord{startUs, ms, startUs});
      return os::IoStatus::Failed;
    }
    if (m_instantWaits) {
      m_waits.push_back(WaitRecord{startUs, ms, startUs});
      return os::IoStatus::Ok;
    }
    untilUs = startUs + static_cast<std::uint64_t>(ms) * 1000u;
    // The next byte due, or the end of the wait; an unplugging ends it too.
    if (!p->input.empty()) untilUs = std::min(untilUs, std::max(startUs, p->input.front().atUs));
    // A port never due to be unplugged holds the largest value here, so the minimum leaves the end
    // unchanged.
    if (p->goneFromUs > startUs) untilUs = std::min(untilUs, p->goneFromUs);
    m_waits.push_back(WaitRecord{startUs, ms, untilUs});
  }
  // The end is already fixed, so input the peer schedules from onTime does not shorten this wait.
  if (untilUs > m_nowUs) advanceUs(untilUs - m_nowUs);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Ok does not promise input, as the time may simply have run out; Gone means the port vanished
  // by the end of the wait.
  return portOf(h) == nullptr ? os::IoStatus::Gone : os::IoStatus::Ok;
}

void Wire::timerBegin() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  ++m_timerBegins;
  // Taken after the increment, so a single hold counts as depth 1.
  if (timerDepth() > m_maxTimerDepth) m_maxTimerDepth = timerDepth();
}

void Wire::timerEnd() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  ++m_timerEnds;
}

// Pairs up hex digits and skips everything else. "A5" gives 10 * 16 + 5 = 165; an odd last digit
// is dropped, so "A5 5" is one byte.
Bytes hex(const std::string& text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string toHex(const Bytes& bytes) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

}  // namespace scripted

// ---- The seam, implemented on the scripted wire ----------------------------
namespace os {
using scripted::Wire;

std::string commDevicePath(const char* portName) { return portName ? portName : ""; }
Handle commOpen(const char* path) { return Wire::instance().open(path); }
void commPrepare(Handle h) { Wire::instance().prepare(h); }
ApplyResult commApplyFormat(Handle h, const LineFormat& want, LineFormat* sent) {
  return Wire::instance().apply(h, want, sent);
}
IoStatus commBytesWaiting(Handle h, unsigned long* waiting) {
  return Wire::instance().waiting(h, waiting);
}
IoStatus commRead(Handle h, void* buffer, unsigned long n, unsigned long* got) {
  return Wire::instance().read(h, buffer, n, got);
}
IoStatus commWaitInput(Handle h, unsigned int ms) { return Wire::instance().waitInput(h, ms); }
IoStatus commWrite(Handle h, const void* buffer, unsigned long n) {
  return Wire::instance().write(h, buffer, n);
}
void commClose(Handle h) { Wire::instance().close(h); }
long commLastError() { return Wire::instance().lastError(); }
std::string commErrorText(long code) { return "scripted error " + std::to_string(code); }

// The tests run the library's calls on several threads only to check serialisation,
// so a plain std::mutex in the fixed storage is enough.
static_assert(sizeof(std::mutex) <= sizeof(CritSec::raw), "CritSec too small");
// Builds the mutex inside the caller's storage, so it must run before the first critEnter, and
// critDelete must end it while nobody holds it. A thread must not enter again while it is inside.
void critInit(CritSec* cs) { new (cs->raw) std::mutex(); }
void critEnter(CritSec* cs) { reinterpret_cast<std::mutex*>(cs->raw)->lock(); }
void critLeave(CritSec* cs) { reinterpret_cast<std::mutex*>(cs->raw)->unlock(); }
void critDelete(CritSec* cs) { reinterpret_cast<std::mutex*>(cs->raw)->~mutex(); }

void sleepMs(unsigned int ms) { Wire::instance().sleep(ms); }
// Reads the same clock that sleeps and waits move, so time-outs measured with it run out without
// real delay.
std::int64_t monotonicMicros() { return static_cast<std::int64_t>(Wire::instance().nowUs()); }
void timerPrecisionBegin() { Wire::instance().timerBegin(); }
void timerPrecisionEnd() { Wire::instance().timerEnd(); }
}  // namespace os
