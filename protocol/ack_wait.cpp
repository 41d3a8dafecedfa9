#include "protocol/ack_wait.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "protocol/bootloader.h"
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

// The first position at which an acknowledgement stands with at least 'need' bytes
// from its header, or -1.
int firstAnswer(const std::uint8_t* data, int count, const Rule& rule, int need) {
  for (int p = 0; p + need <= count; ++p) {
    if (agrees(data, count, p, rule)) return p;
  }
  return -1;
}

// The first position that may still begin an acknowledgement, or count when none can.
int firstCandidate(const std::uint8_t* data, int count, const Rule& rule) {
  for (int p = 0; p < count; ++p) {
    if (agrees(data, count, p, rule)) return p;
  }
  return count;
}

enum class Verdict { Open, Complete, Hopeless };

Verdict judge(const Inbox& inbox, const Rule& rule) {
  const int count = inbox.count();
  const int p = firstCandidate(inbox.data(), count, rule);
  if (p == count) return count >= boot::kAckEnoughBytes ? Verdict::Hopeless : Verdict::Open;
  // The first candidate decides: a later one cannot be complete while it is not.
  if (p + boot::kAckEnoughBytes <= count) return Verdict::Complete;
  return Verdict::Open;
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
  if (!port->m_bLostTold) {
    port->m_bLostTold = 1;
    f28::say(kMsgPortLost);
  }
  return true;
}

LastAnswer lastAnswer() { return t_lastAnswer; }
void forgetLastAnswer() { t_lastAnswer = LastAnswer{false, 0, 0}; }

bool mayWrite(CRS232* port) { return !portLost(port) && !f28::stopRequested(); }

Answer wait(CRS232* port, const Rule& rule, Inbox& inbox) {
  if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
  Verdict verdict = judge(inbox, rule);
  for (int poll = 0; poll < rule.polls && verdict == Verdict::Open; ++poll) {
    if (f28::stopRequested()) return Answer{Outcome::Stopped, -1, 0, 0};
    os::sleepMs(static_cast<unsigned>(rule.pollMs));
    const int got = inbox.readFrom(port);
    if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
    verdict = judge(inbox, rule);
    if (verdict == Verdict::Open && got > 0 && rule.topUpMs > 0) {
      // The rest of an answer that has begun is a few byte times away.
      os::sleepMs(static_cast<unsigned>(rule.topUpMs));
      inbox.readFrom(port);
      if (portLost(port)) return Answer{Outcome::PortLost, -1, 0, 0};
      verdict = judge(inbox, rule);
    }
  }
  if (verdict == Verdict::Hopeless) return Answer{Outcome::Unanswered, -1, 0, 0};
  // After the last poll the status byte is enough.
  const int p = firstAnswer(inbox.data(), inbox.count(), rule, boot::kAckLength);
  if (p < 0) return Answer{Outcome::Unanswered, -1, 0, 0};
  return answerAt(inbox, p);
}

void forget(Inbox& inbox, const Rule& rule, const Answer& answer) {
  if (answer.outcome == Outcome::Confirmed || answer.outcome == Outcome::Refused) {
    inbox.dropBefore(answer.at + boot::kAckLength);
  } else {
    inbox.dropBefore(firstCandidate(inbox.data(), inbox.count(), rule));
  }
}

int takeAnswers(Inbox& inbox) {
  const std::uint8_t* data = inbox.data();
  const int count = inbox.count();
  int answers = 0;
  int end = 0;
  for (int p = 0; p + boot::kAckLength <= count;) {
    if (data[p] == boot::kHeader0 && data[p + 1] == boot::kHeader1 && data[p + 2] == boot::kAckMark) {
      ++answers;
      p += boot::kAckLength;
      end = p;
    } else {
      ++p;
    }
  }
  inbox.dropBefore(end);
  return answers;
}

}  // namespace ack
