// The scripted backend of the operating-system seam, for the unit tier.
//
// A virtual clock (sleepMs advances it and returns at once) and scripted ports: a
// peer sees every write with its virtual time and schedules reply bytes that become
// readable from a chosen virtual time on. Every write, read and sleep is recorded,
// so timing rules ("five bytes in the last poll") are exact and fast.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "serial/os_comm.h"

namespace scripted {

using Bytes = std::vector<std::uint8_t>;

struct WriteRecord {
  std::uint64_t atUs;
  std::string port;
  Bytes bytes;
};

// One wait for input (commWaitInput): when it began, how long it might last, when it
// returned.
struct WaitRecord {
  std::uint64_t atUs;
  unsigned ms;
  std::uint64_t endUs;
};

struct ReadRecord {
  std::uint64_t atUs;
  unsigned long asked;
  unsigned long got;
};

class Wire;

// Something on the far side of a port: it sees each write and schedules replies.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) = 0;
  // Called after the virtual clock moved on.
  virtual void onTime(Wire& wire) { (void)wire; }
  // Called when a port has been opened.
  virtual void onOpen(Wire& wire, const std::string& port) {
    (void)wire;
    (void)port;
  }
};

// One reply chunk: bytes readable 'delayMs' after the write they answer.
struct Chunk {
  double delayMs;
  Bytes bytes;
};

// A literal script: each write takes the next queued reply (a list of chunks); writes
// beyond the queue get silence, or the standing reply if one is set.
class ScriptPeer : public Peer {
 public:
  ScriptPeer& reply(std::vector<Chunk> chunks);
  ScriptPeer& silence();  // the next write gets no answer
  ScriptPeer& always(std::vector<Chunk> chunks);  // every write once the queue is empty
  // From now on a loader's test frame (A5 5A 0F) is answered with A5 5A A2 0F 0F 00
  // 'delayMs' after it, and takes nothing from the queue: the test that follows a
  // resent line. A negative delay leaves test frames to the queue again.
  ScriptPeer& answerTests(double delayMs = 1.0);
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override;
  std::size_t pending() const { return m_queue.size(); }

 private:
  std::deque<std::vector<Chunk>> m_queue;
  std::vector<Chunk> m_always;
  bool m_hasAlways = false;
  double m_testDelayMs = -1.0;
};

// The scripted serial connection (the wire): its ports, the virtual clock, the peer on
// the far side, and a record of every write, read and sleep.
class Wire {
 public:
  static Wire& instance();

  // Back to time 0 with the one port "COM3", no peer, nothing recorded.
  void reset();

  // Ports.
  void addPort(const std::string& path);
  void removePort(const std::string& path);  // unplugged now: opens fail, I/O is Gone
  // Unplugged from virtual time atUs on (or 'ms' from now): until then the port works,
  // from then on opens fail and every call on an open handle of it reports Gone, so
  // input that had arrived and was not read stays unread, as with an adapter pulled
  // out. addPort plugs it back in.
  void unplugAtUs(const std::string& path, std::uint64_t atUs);
  void unplugAfterMs(const std::string& path, double ms);
  bool isOpen(const std::string& path) const;
  int openCount() const { return m_opens; }
  int closeCount() const { return m_closes; }
  void failApply(os::ApplyResult r) { m_applyResult = r; }
  void failWrites(bool fail) { m_failWrites = fail; }
  unsigned long lastBaud() const { return m_lastBaud; }
  // The error the last failed open gave: no such port, busy, or not a serial port.
  static constexpr long kNoSuchPort = 2;
  static constexpr long kPortBusy = 16;
  static constexpr long kNotASerialPort = 25;
  long lastError() const { return m_lastError; }
  // The line format the last open asked the driver for.
  const os::LineFormat& lastFormat() const { return m_lastFormat; }

  // Low latency (on Linux the driver's ASYNC_LOW_LATENCY): each port has the driver's
  // setting, off until set here; commPrepare asks for it, and commClose gives back what
  // the port had. A driver that refuses the request (as a pseudo-terminal does) keeps
  // its setting.
  void setLowLatency(const std::string& path, bool on);  // the port's setting before any open
  void refuseLowLatency(bool refuse) { m_refuseLowLatency = refuse; }
  bool lowLatency(const std::string& path) const;  // the port's setting now
  int lowLatencyRequests() const { return m_lowLatencyRequests; }  // commPrepare calls
  int lowLatencyRestores() const { return m_lowLatencyRestores; }  // settings given back

  // Time.
  std::uint64_t nowUs() const { return m_nowUs; }
  double nowMs() const { return static_cast<double>(m_nowUs) / 1000.0; }
  void advanceUs(std::uint64_t us);
  const std::vector<unsigned>& sleeps() const { return m_sleeps; }
  // Every wait for input; a wait moves the clock on to the next byte due or to its end.
  const std::vector<WaitRecord>& waits() const { return m_waits; }
  // Sleeps and waits for input together: the looks a wait made for its answer.
  std::size_t looks() const { return m_sleeps.size() + m_waits.size(); }
  // From now on every wait for input fails (the caller sleeps instead).
  void failWaits(bool fail) { m_failWaits = fail; }
  // Waits for input return Ok at once, bytes or not, and the clock stands still: a
  // driver that ignores its read time-outs, or a poll that is always woken early.
  void instantWaits(bool instant) { m_instantWaits = instant; }

  // Input: bytes readable from virtual time atUs on (on the one open port, or 'port').
  void deliverAt(std::uint64_t atUs, const Bytes& bytes, const std::string& port = "");
  void deliverAfterMs(double ms, const Bytes& bytes, const std::string& port = "");
  std::size_t pendingInput() const;

  // The peer answering writes (not owned); nullptr for silence.
  void setPeer(Peer* peer) { m_peer = peer; }

  // What happened.
  const std::vector<WriteRecord>& writes() const { return m_writes; }
  const std::vector<ReadRecord>& reads() const { return m_reads; }
  int timerBegins() const { return m_timerBegins; }
  int timerEnds() const { return m_timerEnds; }
  int timerDepth() const { return m_timerBegins - m_timerEnds; }
  int maxTimerDepth() const { return m_maxTimerDepth; }

  // Seam entry points (called by the backend functions).
  os::Handle open(const char* path);
  void prepare(os::Handle h);
  os::ApplyResult apply(os::Handle h, const os::LineFormat& want, os::LineFormat* sent);
  os::IoStatus waiting(os::Handle h, unsigned long* waiting);
  os::IoStatus read(os::Handle h, void* buffer, unsigned long n, unsigned long* got);
  os::IoStatus write(os::Handle h, const void* buffer, unsigned long n);
  void close(os::Handle h);
  void sleep(unsigned ms);
  os::IoStatus waitInput(os::Handle h, unsigned ms);
  void timerBegin();
  void timerEnd();

 private:
  struct Pending {
    std::uint64_t atUs;
    std::uint8_t byte;
  };
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  struct Port {
    bool present = true;
    std::uint64_t goneFromUs = kNever;  // present until this virtual time
    bool open = false;
    std::deque<Pending> input;
    bool lowLatency = false;         // the driver's setting
    bool lowLatencyToUndo = false;   // switched on by the open handle's commPrepare
  };
  bool presentNow(const Port& p) const { return p.present && m_nowUs < p.goneFromUs; }
  Port* portOf(os::Handle h);
  std::string pathOf(os::Handle h) const;
  void deliverLocked(std::uint64_t atUs, const Bytes& bytes, const std::string& port);

  mutable std::recursive_mutex m_mutex;
  std::map<std::string, Port> m_ports;
  std::map<os::Handle, std::string> m_handles;
  os::Handle m_nextHandle = 100;
  std::uint64_t m_nowUs = 0;
  Peer* m_peer = nullptr;
  std::vector<WriteRecord> m_writes;
  std::vector<ReadRecord> m_reads;
  std::vector<unsigned> m_sleeps;
  std::vector<WaitRecord> m_waits;
  bool m_failWaits = false;
  bool m_instantWaits = false;
  int m_opens = 0;
  int m_closes = 0;
  os::ApplyResult m_applyResult = os::ApplyResult::Ok;
  bool m_failWrites = false;
  unsigned long m_lastBaud = 0;
  long m_lastError = 0;
  os::LineFormat m_lastFormat{};
  int m_timerBegins = 0;
  int m_timerEnds = 0;
  int m_maxTimerDepth = 0;
  bool m_refuseLowLatency = false;
  int m_lowLatencyRequests = 0;
  int m_lowLatencyRestores = 0;
};

// Hex helpers for readable tests: "A5 5A 0F" -> bytes, and back.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);

}  // namespace scripted
