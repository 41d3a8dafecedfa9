#include "protocol/ack_wait.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "protocol/ack_codes.h"
#include "serial/crs232.h"
#include "serial/os_comm.h"

namespace ack {
namespace {

constexpr int kPatternLength = 4;  // A5 5A A2 and the command code; the status may be anything
constexpr int kKeptWhenFull = 5;  // the newest five bytes may still begin an answer
constexpr int kDiscardChunk = 1024;  // as much as the largest receive buffer asks at once

constexpr char kMsgPortLost[] = "serial port lost \r\n";

static_assert(kKeptWhenFull == boot::kAckLength, "a full inbox keeps what may begin an answer");

// Whether data[p..] agrees with an acknowledgement as far as it goes.
bool agrees(const std::uint8_t* data, int count, int p, const Rule& rule) {
  const std::uint8_t pattern[kPatternLength] = {boot::kHeader0, boot::kHeader1, boot::kAckMark,
                                                rule.command};
  for (int i = 0; i < kPatternLength && p + i < count; ++i) {
    if (i == boot::kAckCommandOffset && !rule.matchCommand) continue;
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

thread_local LastAnswer t_lastAnswer{false, 0, 0};

Answer answerAt(const Inbox& inbox, int p) {
  const std::uint8_t* a = inbox.data() + p;
  const std::uint8_t status = a[boot::kAckStatusOffset];
  t_lastAnswer = LastAnswer{true, a[boot::kAckCommandOffset], status};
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

void discardInput(CRS232* port) {
  std::uint8_t scratch[kDiscardChunk];
  while (port->ReadData(scratch, sizeof scratch) != 0) {
  }
}

bool portLost(CRS232* port) {
  if (!port->Lost()) return false;
  if (port->TakeLossReport()) f28::say(kMsgPortLost);
  return true;
}

LastAnswer lastAnswer() { return t_lastAnswer; }
void forgetLastAnswer() { t_lastAnswer = LastAnswer{false, 0, 0}; }

bool mayWrite(CRS232* port) { return !portLost(port) && !f28::stopRequested(); }

Answer wait(CRS232* port, const Rule& rule, Inbox& inbox) {
  if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
  Judgement j = judge(inbox, rule, boot::kAckEnoughBytes);
  for (int poll = 0; poll < rule.polls && j.verdict == Verdict::Open; ++poll) {
    if (f28::stopRequested()) return Answer{Outcome::Stopped, -1, 0, 0};
    os::sleepMs(static_cast<unsigned>(rule.pollMs));
    const int got = inbox.readFrom(port);
    if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
    j = judge(inbox, rule, boot::kAckEnoughBytes);
    if (j.verdict == Verdict::Open && got > 0 && rule.topUpMs > 0) {
      // The rest of an answer that has begun is a few byte times away.
      os::sleepMs(static_cast<unsigned>(rule.topUpMs));
      inbox.readFrom(port);
      if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
      j = judge(inbox, rule, boot::kAckEnoughBytes);
    }
  }
  // After the last poll the status byte is enough.
  if (j.verdict == Verdict::Open) j = judge(inbox, rule, boot::kAckLength);
  if (j.verdict == Verdict::Open) return Answer{Outcome::Unanswered, -1, 0, 0};
  return answerAt(inbox, j.at);
}

void forget(Inbox& inbox, const Rule& rule, const Answer& answer) {
  if (answer.outcome == Outcome::Confirmed || answer.outcome == Outcome::Refused) {
    inbox.dropBefore(answer.at + boot::kAckLength);
  } else {
    inbox.dropBefore(judge(inbox, rule, boot::kAckEnoughBytes).keepFrom);
  }
}

int takeAnswers(Inbox& inbox) {
  const Rule anyCommand{0, 0, 0, false, 0};
  int answers = 0;
  for (Judgement j = judge(inbox, anyCommand, boot::kAckLength); j.verdict == Verdict::Complete;
       j = judge(inbox, anyCommand, boot::kAckLength)) {
    ++answers;
    inbox.dropBefore(j.at + boot::kAckLength);
  }
  inbox.dropBefore(judge(inbox, anyCommand, boot::kAckEnoughBytes).keepFrom);
  return answers;
}

void settle(CRS232* port, Inbox& inbox, int owed, const Settle& rule) {
  owed -= takeAnswers(inbox);
  int quietMs = 0;
  for (int waitedMs = 0; owed > 0 && quietMs < rule.quietMs && waitedMs < rule.capMs;
       waitedMs += rule.pollMs) {
    if (f28::stopRequested()) return;
    os::sleepMs(static_cast<unsigned>(rule.pollMs));
    const int got = inbox.readFrom(port);
    if (port->Lost()) return;  // the next frame's wait reports it
    quietMs = got > 0 ? 0 : quietMs + rule.pollMs;
    owed -= takeAnswers(inbox);
  }
}

}  // namespace ack
