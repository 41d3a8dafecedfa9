/*
 * Simulates the device as application, loader or updating loader, on a clock that its caller
 * supplies. receive() times the incoming bytes, lets advance() settle the deadlines due before
 * them and buffers them in m_rx, from which pump() cuts frames. frameDone() checks a frame and
 * passes it to the dispatcher for the current mode. Answers go through reply(), where the fault
 * rules shape them, to emit(), which queues them one behind the other for popOutput(). The mode
 * also decides which header bytes are looked for, so the order of mode changes, logging and
 * answers matters throughout.
 */
#include "model/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

// Loader frames.
constexpr std::uint8_t kLoaderHead0 = 0xA5;
constexpr std::uint8_t kLoaderHead1 = 0x5A;
constexpr std::uint8_t kAckMark = 0xA2;
constexpr std::uint8_t kCmdUnlock = 0x01;
constexpr std::uint8_t kCmdErase = 0x02;
constexpr std::uint8_t kCmdFullLine = 0x05;
constexpr std::uint8_t kCmdShortLine = 0x07;
constexpr std::uint8_t kCmdStartUpdate = 0x09;
constexpr std::uint8_t kCmdCompletion = 0x0A;
constexpr std::uint8_t kCmdTest = 0x0F;
constexpr std::size_t kControlLength = 12;  // test, erase, start update
constexpr std::size_t kUnlockLength = 20;
constexpr std::size_t kFullLineLength = 40;
constexpr std::size_t kShortLineOverhead = 9;  // header, command, length, address, checksum
constexpr std::size_t kShortLineMaxData = 31;
constexpr std::uint8_t kBackSectorsMask = 0x0F;  // in mask byte 0: every sector
constexpr int kMaskBytes = 8;

// Application frames.
constexpr std::uint8_t kAppHead = 0xAA;
constexpr std::uint8_t kAppTail = 0x55;
constexpr std::size_t kAppLength = 14;
constexpr std::uint8_t kAppControl = 0xFE;
constexpr std::uint8_t kAppStop = 0x01;
constexpr std::uint8_t kAppEnter = 0x08;
constexpr std::uint8_t kAppReadVersion = 0x02;
constexpr std::uint8_t kAppVersionReply = 0x82;
constexpr std::uint8_t kAppSample = 0x01;   // code of the sample frames while sampling
constexpr std::uint8_t kAppRefused = 0xFF;  // code of a refusal (a NAK fault)

constexpr Micros kNoiseFlushUs = 20000;  // noise this long without more is logged as one run
constexpr std::size_t kNoiseRunMax = 64;

// Only the low eight bits are kept: A5 5A 01 adds up to 0x100 and gives 00.
std::uint8_t sum8(const std::uint8_t* p, std::size_t n) {
  unsigned s = 0;
  for (std::size_t k = 0; k < n; ++k) s += p[k];
  return static_cast<std::uint8_t>(s);
}

// The lowest byte comes first: 00 60 3F 00 gives 0x003F6000. The casts come before the shifts so
// that the top byte is not shifted into a sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

const char* commandName(std::uint8_t cmd) {
  switch (cmd) {
    case kCmdTest: return "test";
    case kCmdUnlock: return "unlock";
    case kCmdErase: return "erase";
    case kCmdFullLine: return "line";
    case kCmdShortLine: return "short-line";
    case kCmdStartUpdate: return "start-update";
    case kCmdCompletion: return "completion";
    default: return "unknown";
  }
}

// Full and short lines share one kind, so a fault rule for the third line counts both forms
// together.
Kind kindOfCommand(std::uint8_t cmd) {
  switch (cmd) {
    case kCmdTest: return Kind::Test;
    case kCmdUnlock: return Kind::Unlock;
    case kCmdErase: return Kind::Erase;
    case kCmdFullLine:
    case kCmdShortLine: return Kind::Line;
    case kCmdStartUpdate: return Kind::Update;
    default: return Kind::Any;
  }
}

// How many leading bytes of a loader frame the log may show. The password travels in
// the unlock frame and, as the image's password record, in a program line to the
// password words: such frames are shown no further than their command (and address).
std::size_t loggable(const std::uint8_t* f, std::size_t n) {
  if (n < 3) return n;
  if (f[2] == kCmdUnlock) return 3;
  bool full = f[2] == kCmdFullLine;
  if (!full && f[2] != kCmdShortLine) return n;
  std::size_t addressAt = full ? 3 : 4;
  // Without a whole address the line cannot be compared with the password's place, so it is shown
  // no further than its command.
  if (n < addressAt + 4) return std::min<std::size_t>(n, 3);
  std::uint32_t first = le32(f + addressAt);
  // An odd last byte still touches a word, so the count is rounded up: 3 bytes cover 2 words.
  std::uint32_t words = full ? 16u : (f[3] + 1u) / 2u;
  // The sum is taken in 64 bits because a 32-bit one could wrap for an address near the top and
  // make the overlap test miss.
  std::uint64_t end = static_cast<std::uint64_t>(first) + words;
  // Both ranges exclude their end, so a line that covers even one password word is cut short in
  // the log.
  bool touches = first < Flash::kPasswordAddress + Flash::kPasswordWords && end > Flash::kPasswordAddress;
  return touches ? addressAt + 4 : n;
}

std::string hexWord(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// ---- Names ----------------------------------------------------------------------

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::Application: return "application";
    case Mode::Loader: return "loader";
    case Mode::Updating: return "updating";
  }
  return "?";
}

// ---- Device -------------------------------------------------------------------

Device::Device(const Config& config) : m_cfg(config), m_flash(config.fill) {
  // At 115200 baud this gives (10000000 + 115199) / 115200 = 87 microseconds a byte.
  if (m_cfg.baud > 0) {
    // Ten bit times a byte (start, eight data bits, stop), rounded up to whole microseconds.
    m_byteUs = (10ull * 1000000ull + m_cfg.baud - 1) / m_cfg.baud;
  }
  // The configured password has the high byte of a word first: 12 34 is stored as 0x1234, which an
  // unlock frame carries as 34 12.
  for (int k = 0; k < Flash::kPasswordWords; ++k) {
    m_flash.preset(Flash::kPasswordAddress + static_cast<std::uint32_t>(k),
                   static_cast<std::uint16_t>((m_cfg.password[2 * k] << 8) | m_cfg.password[2 * k + 1]));
  }
  if (m_cfg.startInLoader) {
    bootLoader();
    // Has to follow bootLoader(), which locks the CSM.
    m_unlocked = m_cfg.startUnlocked;
  } else {
    bootApplication(0);
  }
}

void Device::bootApplication(Micros at) {
  m_mode = Mode::Application;
  m_unlocked = false;
  m_sampling = true;
  // The first sample is due one whole period after the start; a period of 0 means no samples.
  m_nextSampleUs = m_cfg.samplePeriodUs > 0 ? at + m_cfg.samplePeriodUs : kNever;
}

void Device::bootLoader() {
  m_mode = Mode::Loader;
  m_unlocked = false;  // the CSM locks again whenever the device restarts
  m_sampling = false;
  m_nextSampleUs = kNever;
}

// The queue must not be empty, as front() and pop_front() are undefined on an empty container.
Output Device::popOutput() {
  Output o = std::move(m_out.front());
  m_out.pop_front();
  return o;
}

// Hands the entries over and leaves the log empty, so an entry is delivered once. Noise still
// being gathered is not among them until flushNoise() has logged it.
std::vector<LogEntry> Device::takeLog() {
  std::vector<LogEntry> out;
  out.swap(m_log);
  return out;
}

void Device::note(Micros at, const std::string& text) {
  m_log.push_back(LogEntry{LogEntry::Dir::Note, at, at, text, {}, 0});
}

void Device::logIn(Micros first, Micros last, const std::string& name, const std::uint8_t* f,
                   std::size_t n, std::size_t shown) {
  // Noise that arrived before this frame is logged first, which keeps the log in order of arrival.
  flushNoise();
  // The full length n is stored beside the bytes shown, so a shortened entry can be told from a
  // short frame.
  m_log.push_back(LogEntry{LogEntry::Dir::In, first, last, name, Bytes(f, f + std::min(n, shown)), n});
}

// ---- Time ---------------------------------------------------------------------

Micros Device::nextDeadline() const {
  Micros next = kNever;
  // The timeout runs from the newest byte, not the first, so a slow frame lives on as long as its
  // gaps stay shorter than the timeout.
  if (m_rxCount > 0 && m_cfg.frameTimeoutUs > 0) next = std::min(next, m_rx[m_rxCount - 1].at + m_cfg.frameTimeoutUs);
  if (!m_noise.empty()) next = std::min(next, m_noiseLast + kNoiseFlushUs);
  // Both times hold kNever when nothing is scheduled, and so do not affect the minimum.
  next = std::min(next, m_updateEndsUs);
  next = std::min(next, m_nextSampleUs);
  return next;
}

// Handles the deadlines up to and including nowUs in time order, with their own times, even when
// the call comes late. With samples every 1000 from a start at 0, a call with 3500 queues three,
// due at 1000, 2000 and 3000.
void Device::advance(Micros nowUs) {
  if (nowUs > m_now) m_now = nowUs;
  for (;;) {
    // next is the earliest of the deadlines below, so one of them is due.
    Micros next = nextDeadline();
    if (next > nowUs) return;
    // When deadlines coincide the order of these tests decides. A branch has to clear or move its
    // own deadline, or the loop would find it due again.
    if (m_rxCount > 0 && m_cfg.frameTimeoutUs > 0 && m_rx[m_rxCount - 1].at + m_cfg.frameTimeoutUs == next) {
      pump(true);
    } else if (!m_noise.empty() && m_noiseLast + kNoiseFlushUs == next) {
      flushNoise();
    } else if (m_updateEndsUs == next) {
      endUpdate(next);
    } else if (m_nextSampleUs == next) {
      static const std::uint8_t tail[] = {0, 0, 0, 0, 0, 0};
      // The counter is one byte, so after 255 it starts again at 0; the six zeros and two tail
      // bytes bring the frame to 14 bytes.
      Bytes sample = {kAppHead, kAppHead, 0x00, 0x02, kAppSample, m_sampleSeq++};
      sample.insert(sample.end(), tail, tail + 6);
      sample.push_back(kAppTail);
      sample.push_back(kAppTail);
      emit(sample, "sample", next, false);
      // Counted from the due time rather than nowUs, so late calls do not make the period drift.
      m_nextSampleUs = next + m_cfg.samplePeriodUs;
    }
  }
}

void Device::receive(Micros atUs, const std::uint8_t* data, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    Micros t = atUs;
    // At 87 microseconds a byte, three bytes handed over at 1000 on an idle line are complete at
    // 1087, 1174 and 1261.
    if (m_byteUs > 0) {
      // On a paced line a byte is complete one byte time after the previous one.
      t = std::max(atUs, m_inLast) + m_byteUs;
      m_inLast = t;
    }
    // Deadlines come first, so a fragment that has already timed out is dropped before this byte
    // could be joined to it.
    advance(t);
    onByte(t, data[k]);
  }
}

// ---- Framing ------------------------------------------------------------------

void Device::onByte(Micros at, std::uint8_t b) {
  if (m_rxCount == kRxCapacity) pump(true);  // cannot happen: frames are at most 40 bytes
  m_rx[m_rxCount++] = RxByte{at, b};
  // Run after each byte, so a frame is handled at the time its last byte arrives.
  pump(false);
}

// Returns the first place from which a header may start, or m_rxCount if there is none. A first
// header byte at the very end counts, because its partner may still come: for the loader, 00 A5
// gives 1.
std::size_t Device::headerAt(std::size_t from) const {
  bool app = m_mode == Mode::Application;
  std::uint8_t h0 = app ? kAppHead : kLoaderHead0;
  std::uint8_t h1 = app ? kAppHead : kLoaderHead1;
  for (std::size_t i = from; i < m_rxCount; ++i) {
    if (m_rx[i].b == h0 && (i + 1 == m_rxCount || m_rx[i + 1].b == h1)) return i;
  }
  return m_rxCount;
}

// Gives the whole length of the frame at the front of the buffer, 0 while too few bytes are there
// to tell, or -1 with reason set when no frame can begin this way. pump() has already moved the
// header to position 0.
int Device::expectedLength(const char*& reason) const {
  if (m_mode == Mode::Application) return static_cast<int>(kAppLength);
  if (m_rxCount < 3) return 0;
  switch (m_rx[2].b) {
    case kCmdTest:
    case kCmdErase:
    case kCmdStartUpdate: return static_cast<int>(kControlLength);
    case kCmdUnlock: return static_cast<int>(kUnlockLength);
    case kCmdFullLine: return static_cast<int>(kFullLineLength);
    case kCmdShortLine:
      if (m_rxCount < 4) return 0;
      // Tested as soon as the length byte is in, so that a bad value does not make the loader wait
      // for data.
      if (m_rx[3].b > kShortLineMaxData) {
        reason = "bad: short line of more than 31 bytes";
        return -1;
      }
      // A short line with 5 data bytes is 14 bytes long.
      return static_cast<int>(kShortLineOverhead + m_rx[3].b);
    default:
      reason = "bad: unknown command";
      return -1;
  }
}

// Source and target overlap, hence memmove. n must not exceed m_rxCount, or the unsigned
// difference would wrap.
void Device::consume(std::size_t n) {
  std::memmove(m_rx, m_rx + n, (m_rxCount - n) * sizeof(RxByte));
  m_rxCount -= n;
}

// Appends the first n buffered bytes to the noise run, keeping their arrival times. A run is a
// shown part followed by a hidden part, and m_noiseShown marks where the first ends.
void Device::moveToNoise(std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t b = m_rx[k].b;
    const bool hidden = m_noiseHide > 0;
    // The log shows the first bytes of a run only: a shown byte after hidden ones
    // starts a run of its own.
    if (!hidden && m_noiseShown < m_noise.size()) flushNoise();
    if (m_noise.empty()) m_noiseFirst = m_rx[k].at;
    m_noise.push_back(b);
    m_noiseLast = m_rx[k].at;
    if (hidden) {
      --m_noiseHide;
    } else {
      m_noiseShown = m_noise.size();
      // An unlock frame among the noise (one sent to the application) carries the
      // password: what follows its command is not shown, whatever runs it falls into.
      if (m_noisePrev[0] == kLoaderHead0 && m_noisePrev[1] == kLoaderHead1 && b == kCmdUnlock) {
        // That is 17 bytes: the password and the checksum.
        m_noiseHide = static_cast<unsigned>(kUnlockLength - 3);
      }
    }
    // The last two bytes are remembered across runs, so an unlock header that a flush cuts in two
    // is still recognised.
    m_noisePrev[0] = m_noisePrev[1];
    m_noisePrev[1] = b;
    if (m_noise.size() >= kNoiseRunMax) flushNoise();
  }
  consume(n);
}

void Device::flushNoise() {
  if (m_noise.empty()) return;
  // The name follows the mode at the time of the flush, so a run has to be flushed before the mode
  // changes.
  const char* name = m_mode == Mode::Application ? "noise(application)" : "noise";
  Bytes shown(m_noise.begin(), m_noise.begin() + static_cast<std::ptrdiff_t>(m_noiseShown));
  m_log.push_back(LogEntry{LogEntry::Dir::In, m_noiseFirst, m_noiseLast, name, shown, m_noise.size()});
  // m_noiseHide is left as it is: bytes still to be hidden stay hidden in the next run.
  m_noise.clear();
  m_noiseShown = 0;
}

// Drops the bytes before the next possible header rather than the whole supposed frame, so a good
// frame that began inside a broken one is still found. upto must be at least 1, which headerAt(1)
// ensures while the buffer holds a byte.
void Device::badFrame(const char* reason, std::size_t upto) {
  std::uint8_t bytes[kRxCapacity];
  for (std::size_t k = 0; k < upto; ++k) bytes[k] = m_rx[k].b;
  std::size_t shown = m_mode == Mode::Application ? upto : loggable(bytes, upto);
  logIn(m_rx[0].at, m_rx[upto - 1].at, reason, bytes, upto, shown);
  ++m_bad;
  consume(upto);
}

// Works through the buffer until it is empty or more bytes are needed. With stale set there is no
// more waiting: an incomplete frame is dropped as bad, and the buffer ends up empty. A pass that
// does not return removes at least one byte, so the loop ends.
void Device::pump(bool stale) {
  for (;;) {
    if (m_rxCount == 0) return;
    std::size_t p = headerAt(0);
    if (p > 0) {
      moveToNoise(p);
      continue;
    }
    const char* reason = nullptr;
    int need = expectedLength(reason);
    if (need < 0) {
      badFrame(reason, headerAt(1));
      continue;
    }
    if (need == 0 || m_rxCount < static_cast<std::size_t>(need)) {
      if (!stale) return;
      badFrame("bad: incomplete", headerAt(1));
      continue;
    }
    // The command may change the mode, in which case the next pass looks for the other header.
    frameDone(static_cast<std::size_t>(need));
  }
}

void Device::frameDone(std::size_t n) {
  std::uint8_t f[kRxCapacity];
  // Copied out because consume() shifts the buffer before the dispatcher reads the frame.
  for (std::size_t k = 0; k < n; ++k) f[k] = m_rx[k].b;
  Micros first = m_rx[0].at;
  Micros last = m_rx[n - 1].at;
  if (m_mode == Mode::Application) {
    // Application frames carry no checksum; besides the header, only these fixed bytes are
    // checked.
    if (f[2] != 0x00 || f[3] != 0x02 || f[12] != kAppTail || f[13] != kAppTail) {
      badFrame("bad: application frame", headerAt(1));
      return;
    }
    consume(n);
    dispatchApplication(f, first, last);
    return;
  }
  // The last byte is the sum of all the bytes before it, header included.
  if (sum8(f, n - 1) != f[n - 1]) {
    badFrame("bad: checksum", headerAt(1));
    return;
  }
  consume(n);
  dispatchLoader(f, n, first, last);
}

// ---- Faults and answers ---------------------------------------------------------

unsigned Device::count(Kind kind) {
  int k = static_cast<int>(kind);
  int any = static_cast<int>(Kind::Any);
  // A frame is numbered under its kind and under Any: the second erase may be the fifth frame
  // overall. m_current holds these numbers for the fault rules, so counting must come before the
  // first call of faulted().
  m_current[k] = ++m_counts[k];
  m_current[any] = ++m_counts[any];
  return m_current[k];
}

// The first rule of this fault, behind after (when given), that selects the frame
// being answered.
const FaultRule* Device::matching(Fault fault, Kind kind, const FaultRule* after) const {
  // after points into this same array, so the search goes on with the next element.
  const FaultRule* r = after ? after + 1 : m_cfg.faults.data();
  for (const FaultRule* end = m_cfg.faults.data() + m_cfg.faults.size(); r < end; ++r) {
    if (r->fault != fault) continue;
    if (r->which.kind == kind && r->which.matches(m_current[static_cast<int>(kind)])) return r;
    if (r->which.kind == Kind::Any && r->which.matches(m_current[static_cast<int>(Kind::Any)])) return r;
  }
  return nullptr;
}

// The longest delay of the Late rules that select the frame being answered.
Micros Device::lateBy(Kind kind) const {
  Micros late = 0;
  for (const FaultRule* r = matching(Fault::Late, kind); r; r = matching(Fault::Late, kind, r)) {
    late = std::max(late, r->delayUs);
  }
  return late;
}

void Device::emit(Bytes bytes, const std::string& name, Micros requested, bool endsUpdate) {
  if (bytes.empty()) return;
  // Outputs do not overlap: one requested for 500 while the line is taken until 800 starts at 800,
  // and its first byte is complete one byte time later.
  Micros start = std::max(requested, m_outFree);
  Output o{start + m_byteUs, m_byteUs, std::move(bytes), name, endsUpdate};
  // Taken from o before o is moved into the queue.
  m_outFree = o.lastUs();
  m_out.push_back(std::move(o));
}

// An answer as the faults shape it: late, and once or twice. It leaves after every
// answer before it, so a late answer holds back the ones behind it.
void Device::reply(Kind kind, const Bytes& bytes, const std::string& name, Micros at, bool endsUpdate) {
  at += lateBy(kind);
  if (!faulted(Fault::Duplicate, kind)) {
    sendAnswer(kind, bytes, name, at, endsUpdate);
    return;
  }
  // Only the last piece of an answer carries endsUpdate, here the second copy and in a split its
  // second half.
  sendAnswer(kind, bytes, name, at, false);
  sendAnswer(kind, bytes, name + "(again)", m_outFree + m_cfg.duplicateGapUs, endsUpdate);
}

// One copy of an answer: noise and a header fragment in front of it, split in two.
void Device::sendAnswer(Kind kind, const Bytes& bytes, const std::string& name, Micros at, bool endsUpdate) {
  Bytes first;
  if (faulted(Fault::Noise, kind)) {
    // With a lead time the noise is an output of its own and the answer follows after that gap;
    // without one the noise is joined to the front of the answer.
    if (m_cfg.noiseLeadUs > 0) {
      emit(m_cfg.noise, name + "(noise)", at, false);
      at = m_outFree + m_cfg.noiseLeadUs;
    } else {
      first = m_cfg.noise;
    }
  }
  if (faulted(Fault::Fragment, kind)) first.insert(first.end(), m_cfg.fragment.begin(), m_cfg.fragment.end());
  // Measured behind noise and fragment, so splitAt counts the answer's own bytes: with 2 noise
  // bytes and splitAt 3 the cut is at 5.
  const std::size_t cut = first.size() + m_cfg.splitAt;
  first.insert(first.end(), bytes.begin(), bytes.end());
  // A cut at or past the end would leave the second part empty, so the answer then goes out whole.
  if (faulted(Fault::Split, kind) && m_cfg.splitAt > 0 && cut < first.size()) {
    Bytes rest(first.begin() + static_cast<std::ptrdiff_t>(cut), first.end());
    first.resize(cut);
    emit(std::move(first), name + "(1/2)", at, false);
    emit(std::move(rest), name + "(2/2)", m_outFree + m_cfg.splitGapUs, endsUpdate);
    return;
  }
  emit(std::move(first), name, at, endsUpdate);
}

void Device::ack(Kind kind, std::uint8_t command, std::uint8_t statusByte, Micros at, bool endsUpdate) {
  // For command 0F and a status byte of 00 the five bytes add up to 0x1B0, so the sixth is B0.
  Bytes a = {kLoaderHead0, kLoaderHead1, kAckMark, command, statusByte};
  a.push_back(sum8(a.data(), a.size()));  // the sixth byte: the sum of the five before it
  std::string name = command == kCmdCompletion ? (statusByte == status::kOk ? "completion" : "completion-fail")
                                               : (statusByte == status::kOk ? "ack-" : "nak-") +
                                                     std::string(commandName(command));
  reply(kind, a, name, at, endsUpdate);
}

// ---- The application --------------------------------------------------------------

void Device::dispatchApplication(const std::uint8_t* f, Micros first, Micros last) {
  Kind kind = Kind::Any;
  const char* name = "app-unknown";
  // Stop and enter share the code FE and differ in the byte after it, while the version request is
  // known by its code alone.
  if (f[4] == kAppControl && f[5] == kAppStop) {
    kind = Kind::Stop;
    name = "stop-sampling";
  } else if (f[4] == kAppReadVersion) {
    kind = Kind::Version;
    name = "read-version";
  } else if (f[4] == kAppControl && f[5] == kAppEnter) {
    static const std::uint8_t magic[] = {1, 2, 3, 4, 5, 6};
    // Without these six bytes the frame stays unknown and gets no answer.
    if (std::memcmp(f + 6, magic, sizeof magic) == 0) {
      kind = Kind::Enter;
      name = "enter-upgrade";
    }
  }
  logIn(first, last, name, f, kAppLength, kAppLength);
  if (kind == Kind::Any) {
    note(last, "application: unknown command, no answer");
    return;
  }
  // Unknown commands have returned by now, so they take no number, not even under Any.
  count(kind);
  // Silence acts as if the frame had been lost on its way in: it is logged and counted, but the
  // command has no effect either.
  if (m_cfg.mute || faulted(Fault::Silent, kind)) {
    note(last, std::string(name) + " lost (silent)");
    return;
  }
  Micros at = last + m_cfg.replyDelayUs;
  Bytes r(f, f + kAppLength);  // a reply has the shape of the frame it answers
  // A refused command is not carried out. The refusal holds FF, then the code it refuses, then
  // zeros up to the tail.
  if (faulted(Fault::Nak, kind)) {
    r[4] = kAppRefused;
    r[5] = f[4];
    std::fill(r.begin() + 6, r.begin() + 12, 0);
    reply(kind, r, "refuse-" + std::string(name), at, false);
    return;
  }
  switch (kind) {
    case Kind::Stop:
      m_sampling = false;
      m_nextSampleUs = kNever;
      reply(kind, r, "reply-stop-sampling", at, false);
      break;
    case Kind::Version:
      r[4] = kAppVersionReply;
      r[5] = m_cfg.version[0];
      r[6] = m_cfg.version[1];
      r[7] = m_cfg.version[2];
      std::fill(r.begin() + 8, r.begin() + 12, 0);
      reply(kind, r, "reply-version", at, false);
      break;
    case Kind::Enter:
      // The reply is queued while the application is still running; bootLoader() does not touch
      // the queue, so it still goes out.
      reply(kind, r, "reply-enter-upgrade", at, false);
      bootLoader();
      note(last, "application hands over to the upgrade loader");
      break;
    default:
      break;
  }
}

// ---- The upgrade loader ---------------------------------------------------------------

void Device::dispatchLoader(const std::uint8_t* f, std::size_t n, Micros first, Micros last) {
  std::uint8_t cmd = f[2];
  logIn(first, last, commandName(cmd), f, n, loggable(f, n));
  // Frames are still cut, checked and logged during an update, but they are neither counted nor
  // answered.
  if (m_mode == Mode::Updating) {
    note(last, "updating: frame ignored");
    return;
  }
  Kind kind = kindOfCommand(cmd);
  count(kind);
  if (m_cfg.mute || faulted(Fault::Silent, kind)) {
    note(last, std::string(commandName(cmd)) + " lost (silent)");
    return;
  }
  Micros at = last + m_cfg.replyDelayUs;
  if (faulted(Fault::Nak, kind)) {
    note(last, std::string(commandName(cmd)) + " refused (nak)");
    ack(kind, cmd, m_cfg.nakStatus, at);
    return;
  }
  // The handlers add their flash time here, and it delays the answer: 8 sectors at 100000
  // microseconds each and a reply delay of 1000 put the ack 801000 after the frame.
  Micros work = 0;
  std::uint8_t st = status::kOk;
  switch (cmd) {
    case kCmdTest:
      break;
    case kCmdUnlock:
      st = unlock(f, last);
      break;
    case kCmdErase:
      st = erase(f, last, work);
      break;
    case kCmdFullLine:
    case kCmdShortLine:
      st = program(f, last, work);
      break;
    case kCmdStartUpdate: {
      static const std::uint8_t magic[] = {1, 2, 3, 4, 5, 6, 7, 8};
      if (std::memcmp(f + 3, magic, sizeof magic) != 0) {
        note(last, "start-update without its magic bytes 01..08: refused");
        st = status::kBadParameter;
      }
      break;
    }
    default:
      break;
  }
  ack(kind, cmd, st, at + work);
  // Comes after ack(), because m_outFree is then the end of the acknowledgement, from which the
  // completion delay runs.
  if (cmd == kCmdStartUpdate && st == status::kOk) startUpdate(m_outFree);
}

std::uint8_t Device::unlock(const std::uint8_t* f, Micros at) {
  if (m_cfg.refuseUnlock) {
    note(at, "unlock refused (refuse-unlock)");
    return status::kBadPassword;
  }
  // The key arrives as eight flash words, each low byte first. Erased password words
  // (all FFFF) leave the code security module unsecured: any key opens it, as after an
  // upgrade that erased the flash and was cut short before the password record.
  bool match = true;
  // Both facts need the whole loop: a mismatch cannot end it early, since erased words override
  // it.
  bool erased = true;
  for (int k = 0; k < Flash::kPasswordWords; ++k) {
    const std::uint16_t key = static_cast<std::uint16_t>(f[3 + 2 * k] | (f[4 + 2 * k] << 8));
    const std::uint16_t word = m_flash.read(Flash::kPasswordAddress + static_cast<std::uint32_t>(k));
    if (key != word) match = false;
    if (word != Flash::kErased) erased = false;
  }
  if (erased) {
    m_unlocked = true;
    note(at, "CSM unlocked (password words erased: unsecured)");
    return status::kOk;
  }
  // A wrong key only fails this call; a CSM that is already open stays open.
  if (!match) {
    note(at, "unlock: the key does not match the CSM password");
    return status::kBadPassword;
  }
  m_unlocked = true;
  note(at, "CSM unlocked");
  return status::kOk;
}

std::uint8_t Device::erase(const std::uint8_t* f, Micros at, Micros& work) {
  if (!m_unlocked) {
    note(at, "erase refused: the CSM is locked");
    return status::kLocked;
  }
  const std::uint8_t* mask = f + 3;
  bool sectors[kMaskBytes] = {};
  // 0F selects everything only when the other seven bytes are zero. Otherwise it goes to the check
  // below and is refused for being above 1.
  bool rest0 = std::all_of(mask + 1, mask + kMaskBytes, [](std::uint8_t b) { return b == 0; });
  if (mask[0] == kBackSectorsMask && rest0) {
    // The back sectors: taken here as the whole application flash, A to H.
    std::fill(sectors, sectors + kMaskBytes, true);
  } else {
    bool any = false;
    for (int k = 0; k < kMaskBytes; ++k) {
      // The whole mask is checked before the first sector is erased, so a refusal leaves the flash
      // unchanged. A mask of 01 00 01 followed by zeros selects sectors 0 and 2.
      if (mask[k] > 1) {
        note(at, "erase refused: mask byte not 00 or 01");
        return status::kBadParameter;
      }
      sectors[k] = mask[k] == 1;
      any = any || sectors[k];
    }
    if (!any) {
      note(at, "erase refused: no sector selected");
      return status::kBadParameter;
    }
  }
  std::string which;
  for (int k = 0; k < kMaskBytes; ++k) {
    if (!sectors[k]) continue;
    m_flash.eraseSector(k);
    work += m_cfg.eraseUsPerSector;
    which += Flash::sectorLetter(k);
  }
  note(at, "erased sector" + std::string(which.size() > 1 ? "s " : " ") + which);
  return status::kOk;
}

std::uint8_t Device::program(const std::uint8_t* f, Micros at, Micros& work) {
  if (!m_unlocked) {
    note(at, "program refused: the CSM is locked");
    return status::kLocked;
  }
  bool full = f[2] == kCmdFullLine;
  std::size_t length = full ? 32 : f[3];
  std::uint32_t address = le32(full ? f + 3 : f + 4);
  const std::uint8_t* data = full ? f + 7 : f + 8;
  // The data arrive as flash words, each low byte first; an odd last byte is a low
  // byte whose high byte stays erased.
  std::uint32_t words = static_cast<std::uint32_t>((length + 1) / 2);
  // The range is tested as a whole before the first write, so a refused line programs nothing. A
  // short line without data skips the test and is acknowledged whatever its address.
  if (words > 0 && !Flash::contains(address, words)) {
    note(at, "program refused: " + hexWord(address) + " lies outside the flash");
    return status::kBadAddress;
  }
  unsigned bad = 0;
  for (std::uint32_t k = 0; k < words; ++k) {
    std::uint16_t lo = data[2 * k];
    // Three bytes 34 12 56 give the words 0x1234 and 0xFF56.
    std::uint16_t hi = 2 * k + 1 < length ? data[2 * k + 1] : 0xFF;
    if (!m_flash.program(address + k, static_cast<std::uint16_t>(lo | (hi << 8)))) ++bad;
  }
  // Words that could not be programmed properly take their time as well.
  work += m_cfg.programUsPerWord * words;
  if (bad > 0) {
    note(at, "program at " + hexWord(address) + ": " + std::to_string(bad) +
                 " word(s) were not erased and keep bits of the old contents");
    // Without verifyWrites the trouble is only noted, and the host still gets an ok.
    if (m_cfg.verifyWrites) return status::kNotProgrammed;
  }
  return status::kOk;
}

void Device::startUpdate(Micros ackEnd) {
  m_mode = Mode::Updating;
  m_updateEndsUs = ackEnd + m_cfg.completionDelayUs;
  note(ackEnd, "update started");
  // The report is numbered like a frame, so it takes a number under Any too. The start-update's
  // own answer is already queued and is not affected.
  count(Kind::Completion);
  if (m_cfg.mute || m_cfg.noCompletion || faulted(Fault::Silent, Kind::Completion)) {
    m_afterUpdate = Mode::Application;
    return;  // the update ends all the same; the report never goes out
  }
  bool fail = faulted(Fault::Nak, Kind::Completion);
  // Decided here, while the report's fault numbers are current, and kept until endUpdate() acts on
  // it.
  m_afterUpdate = fail ? Mode::Loader : Mode::Application;
  // Queued in advance, to leave when the update ends. A Late rule delays the report alone, not the
  // end of the update.
  ack(Kind::Completion, kCmdCompletion, fail ? m_cfg.nakStatus : status::kOk, m_updateEndsUs, true);
}

void Device::endUpdate(Micros at) {
  // Cleared so that advance() does not find the same deadline due again.
  m_updateEndsUs = kNever;
  ++m_updatesEnded;
  // The device restarts: partial input is lost.
  flushNoise();
  // The bytes were gathered under the old mode, whose header and lengths may not fit the next one.
  m_rxCount = 0;
  if (m_afterUpdate == Mode::Loader) {
    m_mode = Mode::Loader;  // a failed update leaves the loader running as it was, CSM included
    note(at, "update failed: the loader stays");
  } else {
    if (m_cfg.hasNextVersion) m_cfg.version = m_cfg.nextVersion;  // the new firmware runs
    bootApplication(at);
    note(at, "update ended: the application runs");
  }
}

}  // namespace sim
