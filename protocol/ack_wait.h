// The one wait for the upgrade loader's acknowledgement, shared by the control
// commands (100 ms polls), the unlock (1000 ms polls) and the program lines (5 ms
// polls, with a top-up read).
//
// Each poll sleeps, then reads what has arrived and appends it to the bytes this
// wait already holds, so an answer that straddles a poll, or trickles in byte by
// byte on a slow line, is still found. The wait ends early only on its answer: once
// the bytes held contain a complete acknowledgement (six bytes from its header).
// Bytes that begin none, answers to another command where the code is compared, and
// a header cut short by the next one are passed over, and polling goes on. After the
// last poll, five bytes through the status byte are enough. A device that is gone
// ends the wait at once.
//
// The result of a write is never acted on by the operations: a frame that did not go
// out shows up here as a missing answer, and a device that is gone as a lost port.
#pragma once
#include <cstdint>

class CRS232;

namespace ack {

// How one wait polls.
struct Rule {
  int pollMs;            // sleep before each read
  int polls;             // the most polls to make
  int topUpMs;           // > 0: a poll that read bytes but decided nothing reads once more after this
  bool matchCommand;     // program lines take an acknowledgement of any command code
  std::uint8_t command;  // the code expected at offset 3 when matched
};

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
void discardInput(CRS232* port);

// true when the device is gone. The first caller that finds it so prints that the
// serial port was lost; later ones stay silent. Nothing is written to a lost port.
bool portLost(CRS232* port);

// Whether the operation may write its next frame: the port is not lost and no stop
// was requested. Every frame of the protocol goes out behind this test.
bool mayWrite(CRS232* port);

// Polls as the rule says, appending to the inbox (which may already hold bytes). A
// stop request ends the wait at its next poll.
Answer wait(CRS232* port, const Rule& rule, Inbox& inbox);

// Drops what an answer took, or, after a wait without one, the bytes that can no
// longer begin one: a resend's wait goes on from what is left, so an answer that
// arrives just after its wait ended still confirms.
void forget(Inbox& inbox, const Rule& rule, const Answer& answer);

// The last acknowledgement this thread's call received (found by a wait), if any.
struct LastAnswer {
  bool seen;
  std::uint8_t command;
  std::uint8_t status;
};
LastAnswer lastAnswer();
void forgetLastAnswer();

// Counts the acknowledgements of any command (header, code and status) the inbox
// holds and drops them with everything before them.
int takeAnswers(Inbox& inbox);

// How long a settle may wait for answers still owed.
struct Settle {
  int pollMs;   // looked for this often
  int quietMs;  // ends once nothing at all has arrived for this long
  int capMs;    // ends at this long whatever arrives
};

// Waits until 'owed' more acknowledgements have arrived (those the inbox holds count),
// dropping them, or until the line has been quiet or the cap reached; at once when the
// port is lost or a stop is requested (the next frame's wait tells).
void settle(CRS232* port, Inbox& inbox, int owed, const Settle& rule);

}  // namespace ack
