#include "protocol/ack_wait.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "protocol/ack_codes.h"
#include "protocol/call.h"
#include "serial/crs232.h"
#include "serial/os_comm.h"

namespace ack {
namespace {

constexpr int kPatternLength = 4;  // A5 5A A2 and the command code; the status may be anything
constexpr int kKeptWhenFull = 5;  // the newest five bytes may still begin an answer
constexpr int kDiscardChunk = 1024;  // as much as the largest receive buffer asks at once
constexpr std::int64_t kMicrosPerMs = 1000;

constexpr char kMsgPortLost[] = "serial port lost \r\n";

static_assert(kKeptWhenFull == boot::kAckLength, "a full inbox keeps what may begin an answer");

// Whether data[p..] agrees with an acknowledgement as far as it goes.
bool agrees(const std::uint8_t* data, int count, int p, const Rule& rule) {
  const std::uint8_t pattern[kPatternLength] = {boot::kHeader0, boot::kHeader1, boot::kAckMark,
                                                rule.command};
  for (int i = 0; i < kPatternLength && p + i < count; ++i) {
    if (i == boot::kAckCommandOffset && !rule.matchCommand) {
      if (rule.skips(data[p + i])) return false;
      continue;
    }
    if (data[p + i] != pattern[i]) return false;
  }
  return true;
}

enum class Verdict { Open, Complete };

struct Judgement {
  Verdict verdict;
  int at;        // where the answer stands (Complete)
  int keepFrom;  // the first byte that may still begin the answer; count when none
};

// Looks for the answer in the bytes held. Bytes that begin none, and answers to another
// command where the code is compared, are passed over. A header whose command or status
// byte begins another header is the fragment of an answer cut short: the later header
// is judged instead (for the status byte, once the byte after it shows A5 5A). An
// answer is complete with 'need' bytes from its header.
Judgement judge(const Inbox& inbox, const Rule& rule, int need) {
  const std::uint8_t* data = inbox.data();
  const int count = inbox.count();
  for (int p = 0; p < count; ++p) {
    if (!agrees(data, count, p, rule)) continue;
    const int held = count - p;
    if (held < boot::kAckLength) return Judgement{Verdict::Open, -1, p};
    if (data[p + boot::kAckCommandOffset] == boot::kHeader0 && data[p + boot::kAckStatusOffset] == boot::kHeader1) {
      continue;
    }
    if (data[p + boot::kAckStatusOffset] == boot::kHeader0) {
      if (held == boot::kAckLength && need > boot::kAckLength) return Judgement{Verdict::Open, -1, p};
      if (held > boot::kAckLength && data[p + boot::kAckLength] == boot::kHeader1) continue;
    }
    if (held >= need) return Judgement{Verdict::Complete, p, p};
    return Judgement{Verdict::Open, -1, p};
  }
  return Judgement{Verdict::Open, -1, count};
}

// The looks of one wait for input until its deadline on the monotonic clock.
class Looker {
 public:
  Looker(CRS232* port, int intervalMs, std::int64_t timeUs)
      : m_port(port), m_intervalUs(static_cast<std::int64_t>(intervalMs) * kMicrosPerMs),
        m_deadlineUs(os::monotonicMicros() + timeUs) {}
  bool over() const { return os::monotonicMicros() >= m_deadlineUs; }
  // Looks once, for no longer than an interval nor past the deadline, and appends what
  // has arrived to the inbox; returns the count read.
  int look(Inbox& inbox);
  // After bytes that begin no answer the next look is a sleep of one interval.
  void noiseIf(bool noise) { m_sleepNext = noise; }

 private:
  static unsigned wholeMs(std::int64_t us) { return static_cast<unsigned>((us + kMicrosPerMs - 1) / kMicrosPerMs); }
  CRS232* m_port;
  std::int64_t m_intervalUs;
  std::int64_t m_deadlineUs;
  bool m_sleepNext = false;
};

int Looker::look(Inbox& inbox) {
  const std::int64_t startUs = os::monotonicMicros();
  const std::int64_t leftUs = m_deadlineUs - startUs;
  const std::int64_t lookUs = leftUs < m_intervalUs ? leftUs : m_intervalUs;
  bool slept = m_sleepNext;
  if (m_sleepNext) {
    os::sleepMs(wholeMs(lookUs));
  } else if (m_port->WaitInput(wholeMs(lookUs)) == os::IoStatus::Failed) {
    os::sleepMs(wholeMs(lookUs));
    slept = true;
  }
  const int got = inbox.readFrom(m_port);
  if (got == 0 && !slept) {
    // Back early with nothing: the rest of the interval is slept, not counted.
    const std::int64_t restUs = lookUs - (os::monotonicMicros() - startUs);
    if (restUs > 0) os::sleepMs(wholeMs(restUs));
  }
  return got;
}

Answer answerAt(Call& call, const Inbox& inbox, int p) {
  const std::uint8_t* a = inbox.data() + p;
  const std::uint8_t status = a[boot::kAckStatusOffset];
  CallResults& results = call.results();
  results.ackSeen = true;
  results.ackCommand = a[boot::kAckCommandOffset];
  results.ackStatus = status;
  return Answer{status == boot::kStatusOk ? Outcome::Confirmed : Outcome::Refused, p,
                a[boot::kAckCommandOffset], status};
}

}  // namespace

Inbox::Inbox(std::uint8_t* storage, int capacity) : m_data(storage), m_capacity(capacity) {
  std::memset(m_data, 0, static_cast<std::size_t>(m_capacity));
}

int Inbox::readFrom(CRS232* port) {
  if (m_count == m_capacity) dropBefore(m_count - kKeptWhenFull);
  const unsigned int room = static_cast<unsigned int>(m_capacity - m_count);
  const int got = static_cast<int>(port->ReadData(m_data + m_count, room));
  m_count += got;
  return got;
}

void Inbox::dropBefore(int from) {
  if (from <= 0) return;
  if (from >= m_count) {
    m_count = 0;
    return;
  }
  std::memmove(m_data, m_data + from, static_cast<std::size_t>(m_count - from));
  m_count -= from;
}

namespace {
int answersInBytes(const std::uint8_t* data, int count) {
  int answers = 0;
  for (int p = 0; p + boot::kAckLength <= count;) {
    const bool header = data[p] == boot::kHeader0 && data[p + 1] == boot::kHeader1 && data[p + 2] == boot::kAckMark;
    // A header whose command or status byte begins another header is a fragment.
    const bool cut = header && (data[p + boot::kAckCommandOffset] == boot::kHeader0 ||
                                (data[p + boot::kAckStatusOffset] == boot::kHeader0 && p + boot::kAckLength < count &&
                                 data[p + boot::kAckLength] == boot::kHeader1));
    if (header && !cut) {
      ++answers;
      p += boot::kAckLength;
    } else {
      ++p;
    }
  }
  return answers;
}
}  // namespace

int discardInput(CRS232* port) {
  std::uint8_t scratch[kDiscardChunk];
  int answers = 0;
  for (unsigned got; (got = port->ReadData(scratch, sizeof scratch)) != 0;) {
    answers += answersInBytes(scratch, static_cast<int>(got));
  }
  return answers;
}

int answersIn(const Inbox& inbox, int end) {
  return answersInBytes(inbox.data(), end < inbox.count() ? end : inbox.count());
}

bool portLost(Call& call) {
  CRS232* port = call.port();
  if (!port->Lost()) return false;
  if (port->TakeLossReport()) call.report().say(kMsgPortLost);
  return true;
}

bool mayWrite(Call& call) { return !portLost(call) && !call.report().stopRequested(); }

Answer wait(Call& call, const Rule& rule, Inbox& inbox) {
  CRS232* port = call.port();
  if (portLost(call)) return Answer{Outcome::PortLost, -1, 0, 0};
  Judgement j = judge(inbox, rule, boot::kAckEnoughBytes);
  Looker looker(port, rule.pollMs, static_cast<std::int64_t>(rule.polls) * rule.pollMs * kMicrosPerMs);
  while (j.verdict == Verdict::Open && !looker.over()) {
    if (call.report().stopRequested()) return Answer{Outcome::Stopped, -1, 0, 0};
    const int answersHeld = answersIn(inbox, inbox.count());
    const int got = looker.look(inbox);
    if (portLost(call)) return Answer{Outcome::PortLost, -1, 0, 0};
    j = judge(inbox, rule, boot::kAckEnoughBytes);
    // Noise: bytes that begin no answer at all. Another frame's answer is not noise:
    // a test frame's wait passes over the answers owed to earlier frames.
    looker.noiseIf(got > 0 && j.keepFrom == inbox.count() && answersIn(inbox, inbox.count()) == answersHeld);
  }
  // Once the time has run out the status byte is enough.
  if (j.verdict == Verdict::Open) j = judge(inbox, rule, boot::kAckLength);
  if (j.verdict == Verdict::Open) return Answer{Outcome::Unanswered, -1, 0, 0};
  return answerAt(call, inbox, j.at);
}

void forget(Inbox& inbox, const Rule& rule, const Answer& answer) {
  if (answer.outcome == Outcome::Confirmed || answer.outcome == Outcome::Refused) {
    inbox.dropBefore(answer.at + boot::kAckLength);
  } else {
    inbox.dropBefore(judge(inbox, rule, boot::kAckEnoughBytes).keepFrom);
  }
}

}  // namespace ack
