#include "protocol/program_line.h"

#include <cstring>

#include "common/messages.h"
#include "f28upgrade.h"
#include "common/progress.h"
#include "protocol/ack_wait.h"
#include "protocol/bootloader.h"
#include "protocol/call.h"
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

// The codes of the other commands a host sends (and the loader's completion report):
// an answer carrying one is never a line's. A loader may answer a short line with the
// full line's code, so 0x05, 0x07 and codes no host sends still confirm a line.
constexpr std::uint32_t kOtherCommands = ack::codeBit(boot::kCmdUnlock) | ack::codeBit(boot::kCmdErase) |
                                         ack::codeBit(boot::kCmdStartUpdate) | ack::codeBit(boot::kCmdCompletion) |
                                         ack::codeBit(boot::kCmdTest);
constexpr char kMsgBarrierFail[] = "no answer to the test after a resent line \r\n";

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
  const unsigned long bits = static_cast<unsigned long>(f28::lineWireBytes(kMaxData)) * kBitsPerByte;
  return bitsPerSecond > 0 && bits * 1000ul <= static_cast<unsigned long>(kAttemptWaitMs) * bitsPerSecond;
}

}  // namespace progline

int send_APP_Line(Call& call, std::uint8_t* data, int length, std::uint32_t address) {
  progline::Tally tally;
  return progline::sendLine(call, data, length, address, tally);
}

int sendDataAndConfirm(Call& call, const std::uint8_t* frame, int length) {
  progline::Tally tally;
  return progline::confirmLine(call, frame, length, tally);
}

int progline::sendLine(Call& call, std::uint8_t* data, int length, std::uint32_t address, Tally& tally) {
  if (int refused = protocol::refusal(call, data != nullptr, kMsgLineNull, kMsgNotOpen)) return refused;
  // Negative lengths are refused like long ones: nothing sent, the data untouched.
  if (length < 0 || length > progline::kMaxData) {
    call.report().say(kMsgOverflow);
    return F28UP_ERR_LINE_LEN;
  }
  // The loader writes 16-bit flash words: each byte pair goes out exchanged. An odd
  // length is refused by reverseOrder and goes out in the caller's order.
  reverseOrder(data, length, call.report());
  std::uint8_t frame[progline::kFrameBufferSize];
  int frameLength = progline::buildFrame(frame, data, length, address);
  return confirmLine(call, frame, frameLength, tally);
}

int progline::confirmLine(Call& call, const std::uint8_t* frame, int length, Tally& tally) {
  if (int refused = protocol::refusal(call, frame != nullptr, kMsgConfirmNull, kMsgNotOpen)) return refused;
  CRS232* port = call.port();
  f28::CallReport& report = call.report();
  if (length < 0) {
    // Would be taken as a length of some 4 GB by the write.
    report.say(kMsgOverflow);
    return F28UP_ERR_LINE_LEN;
  }
  std::uint8_t buffer[kReceiveBufferSize];
  ack::Inbox inbox(buffer, kReceiveBufferSize);
  const ack::Rule rule{kPollMs, kPollsPerAttempt, false, 0, kOtherCommands};

  // An answer already waiting belongs to an earlier frame, never to this line.
  tally.extraAnswers += ack::discardInput(port);
  int answered = 0;  // answers taken so far, refusals included
  bool sawOthers = false;  // answers passed over, or held behind the confirmation
  for (int attempt = 1;; ++attempt) {
    if (!ack::mayWrite(call)) return F28UP_ERR_LINE;
    if (attempt > 1) report.lineResent(attempt);
    port->WriteData(frame, static_cast<unsigned int>(length));
    // Resends discard nothing: an answer to an earlier copy still confirms the line.
    const ack::Answer answer = ack::wait(call, rule, inbox);
    // Whatever complete answer the wait passed over carried another command's code.
    const bool found = answer.outcome == ack::Outcome::Confirmed || answer.outcome == ack::Outcome::Refused;
    const int passed = ack::answersIn(inbox, found ? answer.at : inbox.count());
    tally.extraAnswers += passed;
    sawOthers = sawOthers || passed > 0;
    ack::forget(inbox, rule, answer);
    if (answer.outcome == ack::Outcome::Confirmed) {
      const int owed = attempt - ++answered;  // copies whose answers may still come
      const int held = ack::answersIn(inbox, inbox.count());
      if (attempt == 1 && held == 0 && !sawOthers && !tally.barrierEveryLine) return F28UP_OK;
      // Before the next line, every copy's answer is let in and dropped: the loader
      // answers in order, so all of them come before the test's.
      const int others = boot::barrier(call, inbox);
      if (others < 0) {
        tally.barrierFailed = true;
        if (!ack::portLost(call) && !report.stopRequested()) report.say(kMsgBarrierFail);
        return F28UP_ERR_LINE;
      }
      if (others > owed) tally.extraAnswers += others - owed;
      return F28UP_OK;
    }
    if (answer.outcome == ack::Outcome::PortLost || answer.outcome == ack::Outcome::Stopped) return F28UP_ERR_LINE;
    if (answer.outcome == ack::Outcome::Refused) {
      ++answered;
      report.say(kMsgLineFail);
    }
    if (attempt == kAttempts) {
      report.say(kMsgGaveUp);
      return F28UP_ERR_LINE;
    }
  }
}
