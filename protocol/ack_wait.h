// The one wait for the upgrade loader's acknowledgement, shared by the control
// commands (100 ms polls), the unlock (1000 ms polls) and the program lines (5 ms
// polls).
//
// A wait looks for input until its answer is complete or its time, polls x interval,
// has run out. Each look waits on the port until bytes arrive (or an interval has
// passed), reads what has arrived and appends it to the bytes this wait already holds,
// so the wait returns as soon as its answer is complete, and an answer that straddles
// two looks, or trickles in byte by byte on a slow line, is still found. The wait ends
// early only on its answer: once the bytes held contain a complete acknowledgement
// (six bytes from its header). Bytes that begin none, answers to another command where
// the code is compared (or, for a line, answers that carry the code of another command
// the host sends), and a header cut short by the next one are passed over, and the
// wait goes on. After its time has run out, five bytes through the status byte are
// enough. A device that is gone ends the wait at once.
//
// The wait's deadline runs on the seam's monotonic clock. A look that comes back early
// with nothing (a driver that ignores its read time-outs, a poll woken early) sleeps
// out the rest of its interval, and the wait goes on until its time is really over:
// a wait never ends before polls x interval, and on a driver whose waits hold, not
// more than one interval after. A look that woke on bytes that begin no answer is
// followed by a plain sleep of one interval (never past the deadline), so that noise
// does not wake the host for every byte.
//
// The result of a write is never acted on by the operations: a frame that did not go
// out shows up here as a missing answer, and a device that is gone as a lost port.
#pragma once
#include <cstdint>

class CRS232;
class Call;

namespace ack {

// How one wait polls.
struct Rule {
  int pollMs;            // the longest look, and the sleep after noise
  int polls;             // the wait's time is polls x pollMs
  bool matchCommand;     // program lines take an acknowledgement of other codes
  std::uint8_t command;  // the code expected at offset 3 when matched
  // Unmatched: the codes (below 32, one bit each) whose answers are passed over, the
  // other commands a host sends. Their answers are never a line's own.
  std::uint32_t skipCodes = 0;
  bool skips(std::uint8_t code) const { return code < 32 && ((skipCodes >> code) & 1u) != 0; }
};

constexpr std::uint32_t codeBit(std::uint8_t code) { return 1u << code; }

enum class Outcome {
  Confirmed,   // an acknowledgement with status 0x0F
  Refused,     // an acknowledgement with another status
  Unanswered,  // none within the polls
  PortLost,    // the device is gone; nothing more can be sent or read
  Stopped,     // the host asked running calls to stop
};

// The bytes one wait has received. When the storage fills, only its newest five
// bytes are kept: they may still begin an answer.
class Inbox {
 public:
  Inbox(std::uint8_t* storage, int capacity);
  // Reads what has arrived, at most the room left. Returns the count read.
  int readFrom(CRS232* port);
  // Keeps the bytes from 'from' on, moved to the start.
  void dropBefore(int from);
  void clear() { m_count = 0; }
  const std::uint8_t* data() const { return m_data; }
  int count() const { return m_count; }

 private:
  std::uint8_t* m_data;
  int m_capacity;
  int m_count = 0;
};

struct Answer {
  Outcome outcome;
  int at;               // where the acknowledgement stands in the inbox (Confirmed, Refused)
  std::uint8_t command; // the code it answers
  std::uint8_t status;  // its status byte
};

// Discards what is already waiting in the input: no answer to a frame not yet
// written. Made before the first copy of each frame that awaits an acknowledgement.
// Returns the complete acknowledgements (of any command) among the bytes dropped.
int discardInput(CRS232* port);

// The complete acknowledgements of any command wholly within the inbox's first 'end'
// bytes; header fragments are passed over.
int answersIn(const Inbox& inbox, int end);

// true when the call's device is gone. The first caller that finds it so prints that
// the serial port was lost; later ones stay silent. Nothing is written to a lost port.
bool portLost(Call& call);

// Whether the operation may write its next frame: the port is not lost and no stop
// was requested. Every frame of the protocol goes out behind this test.
bool mayWrite(Call& call);

// Waits as the rule says on the call's port, appending to the inbox (which may already
// hold bytes). A stop request ends the wait at its next look. The answer found is the
// call's last acknowledgement (its results).
Answer wait(Call& call, const Rule& rule, Inbox& inbox);

// Drops what an answer took, or, after a wait without one, the bytes that can no
// longer begin one: a resend's wait goes on from what is left, so an answer that
// arrives just after its wait ended still confirms.
void forget(Inbox& inbox, const Rule& rule, const Answer& answer);

}  // namespace ack
