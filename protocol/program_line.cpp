#include "protocol/program_line.h"

#include <cstring>

#include "common/messages.h"
#include "f28upgrade.h"
#include "common/progress.h"
#include "protocol/ack_wait.h"
#include "protocol/bootloader.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"
#include "serial/os_comm.h"

namespace {

constexpr int kReceiveBufferSize = 128;  // one read never asks for more
constexpr int kAttempts = 3;             // a line is written three times at most
constexpr int kPollsPerAttempt = 100;    // about 0.5 s per attempt
using progline::kPollMs;  // the loader programs one line within a few ms
constexpr int kAttemptWaitMs = kPollsPerAttempt * kPollMs;
constexpr unsigned long kBitsPerByte = 10;  // start bit, 8 data bits, stop bit

// Full-line frame (0x05): address at 3 to 6, 32 data bytes at 7 to 38, checksum at 39.
constexpr int kFullAddressOffset = 3;
constexpr int kFullDataOffset = 7;
// Short-line frame (0x07): length at 3, address at 4 to 7, data from 8, checksum behind it.
constexpr int kShortLengthOffset = 3;
constexpr int kShortAddressOffset = 4;
constexpr int kShortDataOffset = 8;
using progline::kShortOverhead;

static_assert(kFullDataOffset + progline::kMaxData + 1 == progline::kFrameBufferSize, "full line fits");
static_assert(kShortOverhead + progline::kMaxData - 1 == progline::kFrameBufferSize, "31 bytes fit");

constexpr char kMsgLineNull[] = "send_APP_Line NULL pointer\r\n";
constexpr char kMsgConfirmNull[] = "sendDataAndConfirm NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "not open crs232\r\n";
constexpr char kMsgOverflow[] = "len is overflow\r\n";
constexpr char kMsgLineFail[] = "send app line fail\r\n";
constexpr char kMsgGaveUp[] = "send app line 3 times \r\n";

// A line confirmed at attempt k > 1 has answers still owed to its other copies
// (k copies written, 'answered' of them answered so far, the confirmation included).
// The loader answers in order, so an owed answer that came after the next line's
// frame would be taken for that line's answer and confirm a line the loader may never
// have received. The settle waits for every owed answer and drops them. A loader that
// has lost a copy never answers it: the wait then ends once the line has been quiet
// for 2.5 s, five attempt waits and longer than any answer delay a line can still be
// confirmed with (an answer later than the three attempts' 1.5 s never confirms one),
// or at 10 s whatever trickles in. Only resent lines pay for it.
constexpr ack::Settle kOwedAnswers{kPollMs, 2500, 10000};

void putAddress(std::uint8_t* at, std::uint32_t address) {
  at[0] = static_cast<std::uint8_t>(address);
  at[1] = static_cast<std::uint8_t>(address >> 8);
  at[2] = static_cast<std::uint8_t>(address >> 16);
  at[3] = static_cast<std::uint8_t>(address >> 24);
}

}  // namespace

namespace progline {

int buildFrame(std::uint8_t (&frame)[kFrameBufferSize], const std::uint8_t* data, int length,
               std::uint32_t address) {
  if (length < 0 || length > kMaxData || (data == nullptr && length > 0)) return 0;
  std::memset(frame, 0, sizeof frame);
  frame[0] = boot::kHeader0;
  frame[1] = boot::kHeader1;
  int dataOffset;
  int frameLength;
  if (length == kMaxData) {
    frame[2] = boot::kCmdFullLine;
    putAddress(frame + kFullAddressOffset, address);
    dataOffset = kFullDataOffset;
    frameLength = kFrameBufferSize;
  } else {
    frame[2] = boot::kCmdShortLine;
    frame[kShortLengthOffset] = static_cast<std::uint8_t>(length);
    putAddress(frame + kShortAddressOffset, address);
    dataOffset = kShortDataOffset;
    frameLength = length + kShortOverhead;
  }
  if (length > 0) std::memcpy(frame + dataOffset, data, static_cast<std::size_t>(length));
  getCheckSum(frame, frameLength - 1, frame[frameLength - 1]);
  return frameLength;
}

bool rateConfirmsLines(unsigned long bitsPerSecond) {
  // Wire time of frame and answer in ms, against the attempt's wait: 1200 bit/s
  // needs 383 ms of 500, 600 bit/s would need 767.
  const unsigned long bits = static_cast<unsigned long>(wireBytes(kMaxData)) * kBitsPerByte;
  return bitsPerSecond > 0 && bits * 1000ul <= static_cast<unsigned long>(kAttemptWaitMs) * bitsPerSecond;
}

}  // namespace progline

int send_APP_Line(CRS232* port, std::uint8_t* data, int length, std::uint32_t address) {
  if (int refused = protocol::refusal(port, data != nullptr, kMsgLineNull, kMsgNotOpen)) return refused;
  // Negative lengths are refused like long ones: nothing sent, the data untouched.
  if (length < 0 || length > progline::kMaxData) {
    f28::say(kMsgOverflow);
    return F28UP_ERR_LINE_LEN;
  }
  // The loader writes 16-bit flash words: each byte pair goes out exchanged. An odd
  // length is refused by reverseOrder and goes out in the caller's order.
  reverseOrder(data, length);
  std::uint8_t frame[progline::kFrameBufferSize];
  int frameLength = progline::buildFrame(frame, data, length, address);
  return sendDataAndConfirm(port, frame, frameLength);
}

int sendDataAndConfirm(CRS232* port, const std::uint8_t* frame, int length) {
  if (int refused = protocol::refusal(port, frame != nullptr, kMsgConfirmNull, kMsgNotOpen)) return refused;
  if (length < 0) {
    // Would be taken as a length of some 4 GB by the write.
    f28::say(kMsgOverflow);
    return F28UP_ERR_LINE_LEN;
  }
  std::uint8_t buffer[kReceiveBufferSize];
  ack::Inbox inbox(buffer, kReceiveBufferSize);
  // Any acknowledgement confirms a line, whatever command code it answers.
  const ack::Rule rule{kPollMs, kPollsPerAttempt, false, 0};

  // An answer already waiting belongs to an earlier frame, never to this line.
  ack::discardInput(port);
  int answered = 0;  // answers taken so far, refusals included
  for (int attempt = 1;; ++attempt) {
    if (!ack::mayWrite(port)) return F28UP_ERR_LINE;
    if (attempt > 1) f28::lineResent(attempt);
    port->WriteData(frame, static_cast<unsigned int>(length));
    // Resends discard nothing: an answer to an earlier copy still confirms the line.
    const ack::Answer answer = ack::wait(port, rule, inbox);
    ack::forget(inbox, rule, answer);
    if (answer.outcome == ack::Outcome::Confirmed) {
      if (attempt > ++answered) ack::settle(port, inbox, attempt - answered, kOwedAnswers);
      return F28UP_OK;
    }
    if (answer.outcome == ack::Outcome::PortLost || answer.outcome == ack::Outcome::Stopped) return F28UP_ERR_LINE;
    if (answer.outcome == ack::Outcome::Refused) {
      ++answered;
      f28::say(kMsgLineFail);
    }
    if (attempt == kAttempts) {
      f28::say(kMsgGaveUp);
      return F28UP_ERR_LINE;
    }
  }
}
