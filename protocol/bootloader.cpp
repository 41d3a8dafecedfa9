#include "protocol/bootloader.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "protocol/ack_wait.h"
#include "protocol/call.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"

namespace {

constexpr int kAckPollMs = boot::kControlPollMs;
constexpr int kAckBufferSize = 128;       // one read never asks for more
constexpr int kTestPolls = boot::kTestPolls;
constexpr int kEraseSectorPolls = 50;     // one sector, about 5 s
constexpr int kEraseBackSectorsPolls = 200;  // whole back bank, about 20 s
constexpr int kStartPolls = 50;           // start frame, about 5 s (sent twice at most)
constexpr int kCompletionPolls = 1200;    // the update itself, about 2 minutes

constexpr char kMsgChecksumNull[] = "getCheckSum null pointer\r\n";
constexpr char kMsgReverseNull[] = "reverseOrder null pointer\r\n";
constexpr char kMsgReverseOdd[] = "reverseOrder Length Err\r\n";
constexpr char kMsgTestNull[] = "send_TestCommand NULL pointer\r\n";
constexpr char kMsgTestNotOpen[] = "send_TestCommand not open crs232\r\n";
constexpr char kMsgTestSend[] = "send test cmd  ... \r\n";
constexpr char kMsgTestOk[] = "test cmd success\r\n";
constexpr char kMsgTestFail[] = "test cmd error\r\n";
constexpr char kMsgEraseNull[] = "send_SectorEraseCommand NULL pointer\r\n";
constexpr char kMsgEraseNotOpen[] = "send_SectorEraseCommand not open crs232\r\n";
constexpr char kMsgEraseSelector[] = "erase sector selector error\r\n";
constexpr char kMsgEraseBack[] = "erase back sectors  ... \r\n";
constexpr char kMsgEraseSector[] = "erase sector  ... \r\n";
constexpr char kMsgEraseOk[] = "sector erase success\r\n";
constexpr char kMsgEraseFail[] = "sector erase error\r\n";
constexpr char kMsgStartOk[] = "send update cmd  \r\n";
constexpr char kMsgStartFail[] = "send update cmd error\r\n";
constexpr char kMsgUpdating[] = "device is updating, please wait ...  \r\n";
constexpr char kMsgUpdateOk[] = "device update success! \r\n";
constexpr char kMsgUpdateFail[] = "device update fail! \r\n";
constexpr char kMsgUpdateRetry[] = "update err , please try again ! \r\n";

ack::Rule controlRule(const AckWaitParam& param) {
  return ack::Rule{kAckPollMs, param.polls, true, param.command};
}

// One control wait that goes on from the bytes already held: a resent start frame's
// wait still takes an answer to the first copy, and a completion report that came in
// the same read as the start acknowledgement is not lost.
int waitAckIn(Call& call, const AckWaitParam& param, ack::Inbox& inbox) {
  const ack::Rule rule = controlRule(param);
  const ack::Answer answer = ack::wait(call, rule, inbox);
  ack::forget(inbox, rule, answer);
  switch (answer.outcome) {
    case ack::Outcome::Confirmed:
      call.report().say("%s", param.okText);
      return F28UP_OK;
    case ack::Outcome::Refused:
      call.report().say("%s", param.failText);
      return F28UP_ERR_ACK;
    case ack::Outcome::Unanswered:
    case ack::Outcome::PortLost:
    case ack::Outcome::Stopped:
    default:
      return F28UP_ERR_ACK;
  }
}

// Writes a control frame unless the port is gone (false then).
bool writeControlFrame(Call& call, const std::uint8_t (&frame)[boot::kControlFrameLength]) {
  if (!ack::mayWrite(call)) return false;
  call.port()->WriteData(frame, sizeof frame);
  return true;
}

void finishControlFrame(std::uint8_t (&frame)[boot::kControlFrameLength]) {
  getCheckSum(frame, boot::kControlFrameLength - 1, frame[boot::kControlFrameLength - 1]);
}

void startFrame(std::uint8_t (&frame)[boot::kControlFrameLength], std::uint8_t command) {
  std::memset(frame, 0, sizeof frame);
  frame[0] = boot::kHeader0;
  frame[1] = boot::kHeader1;
  frame[2] = command;
}

}  // namespace

namespace boot {

void buildTestFrame(std::uint8_t (&frame)[kControlFrameLength]) {
  startFrame(frame, kCmdTest);
  finishControlFrame(frame);
}

void buildStartFrame(std::uint8_t (&frame)[kControlFrameLength]) {
  startFrame(frame, kCmdStartUpdate);
  for (int k = 0; k < 8; ++k) frame[3 + k] = static_cast<std::uint8_t>(k + 1);
  finishControlFrame(frame);
}

bool buildEraseFrame(std::uint8_t (&frame)[kControlFrameLength], int selector) {
  if (selector != kEraseBackSectors && (selector < 0 || selector >= kSectorCount)) return false;
  startFrame(frame, kCmdErase);
  // Sector mask at offsets 3 to 10: 0x0F in byte 0 for the back sectors, else 0x01 in byte k.
  if (selector == kEraseBackSectors) {
    frame[3] = 0x0F;
  } else {
    frame[3 + selector] = 0x01;
  }
  finishControlFrame(frame);
  return true;
}

int findAck(const std::uint8_t* data, int count, std::uint8_t command, bool matchCommand) {
  for (int p = 0; p + kAckLength <= count; ++p) {
    if (data[p] == kHeader0 && data[p + 1] == kHeader1 && data[p + 2] == kAckMark &&
        (!matchCommand || data[p + kAckCommandOffset] == command)) {
      return p;
    }
  }
  return -1;
}

}  // namespace boot

bool getCheckSum(const std::uint8_t* data, int length, std::uint8_t& checksum) {
  if (data == nullptr) {
    f28::say(kMsgChecksumNull);
    return false;
  }
  std::uint8_t sum = 0;
  for (int k = 0; k < length; ++k) sum = static_cast<std::uint8_t>(sum + data[k]);
  checksum = sum;
  return true;
}

void reverseOrder(std::uint8_t* data, int length, const f28::CallReport& report) {
  if (data == nullptr) {
    report.say(kMsgReverseNull);
    return;
  }
  if (length % 2 != 0) {
    report.say(kMsgReverseOdd);
    return;
  }
  // i + 1 < length rather than i <= length - 2: the latter overflows for INT_MIN.
  for (int i = 0; i + 1 < length; i += 2) {
    std::uint8_t t = data[i];
    data[i] = data[i + 1];
    data[i + 1] = t;
  }
}

int waitAck(Call& call, AckWaitParam param) {
  std::uint8_t buffer[kAckBufferSize];
  ack::Inbox inbox(buffer, kAckBufferSize);
  return waitAckIn(call, param, inbox);
}

int boot::barrier(Call& call, ack::Inbox& inbox) {
  std::uint8_t frame[boot::kControlFrameLength];
  boot::buildTestFrame(frame);
  if (!writeControlFrame(call, frame)) return -1;
  const ack::Rule rule{kAckPollMs, kTestPolls, true, boot::kCmdTest};
  const ack::Answer answer = ack::wait(call, rule, inbox);
  if (answer.outcome != ack::Outcome::Confirmed && answer.outcome != ack::Outcome::Refused) return -1;
  const int before = ack::answersIn(inbox, answer.at);
  ack::forget(inbox, rule, answer);
  const int after = ack::answersIn(inbox, inbox.count());
  inbox.clear();
  return before + after;
}

int send_TestCommand(Call& call) { return send_TestCommandWithin(call, kTestPolls); }

int send_TestCommandWithin(Call& call, int polls) {
  if (int refused = protocol::refusal(call, true, kMsgTestNull, kMsgTestNotOpen)) return refused;
  f28::CallReport& report = call.report();
  report.phaseBegins(f28::Phase::Test);
  report.say(kMsgTestSend);
  std::uint8_t frame[boot::kControlFrameLength];
  boot::buildTestFrame(frame);
  // Whatever waits in the input now answers no frame of this call.
  ack::discardInput(call.port());
  const int wait = polls < 1 ? 1 : polls;
  int result = F28UP_ERR_ACK;
  if (writeControlFrame(call, frame)) result = waitAck(call, {boot::kCmdTest, wait, kMsgTestOk, kMsgTestFail});
  report.phaseEnds(f28::Phase::Test, result);
  return result;
}

int send_SectorEraseCommand(Call& call, int selector) {
  if (int refused = protocol::refusal(call, true, kMsgEraseNull, kMsgEraseNotOpen)) return refused;
  f28::CallReport& report = call.report();
  std::uint8_t frame[boot::kControlFrameLength];
  if (!boot::buildEraseFrame(frame, selector)) {
    // No such sector: refuse before anything is sent.
    report.say(kMsgEraseSelector);
    return F28UP_ERR_ACK;
  }
  report.phaseBegins(f28::Phase::Erase);
  int polls;
  if (selector == boot::kEraseBackSectors) {
    report.say(kMsgEraseBack);
    polls = kEraseBackSectorsPolls;
  } else {
    report.say(kMsgEraseSector);
    polls = kEraseSectorPolls;
  }
  ack::discardInput(call.port());
  int result = F28UP_ERR_ACK;
  if (writeControlFrame(call, frame)) result = waitAck(call, {boot::kCmdErase, polls, kMsgEraseOk, kMsgEraseFail});
  report.phaseEnds(f28::Phase::Erase, result);
  return result;
}

namespace {

// The start frame, sent twice at most; the inbox keeps what its waits held.
int startUpdate(Call& call, const std::uint8_t (&frame)[boot::kControlFrameLength], ack::Inbox& inbox) {
  const AckWaitParam param{boot::kCmdStartUpdate, kStartPolls, kMsgStartOk, kMsgStartFail};
  ack::discardInput(call.port());
  if (!writeControlFrame(call, frame)) return F28UP_ERR_ACK;
  int result = waitAckIn(call, param, inbox);
  if (result != F28UP_OK) {
    // The resend keeps what the first wait held: a late answer to the first copy counts.
    if (!writeControlFrame(call, frame)) return F28UP_ERR_ACK;
    result = waitAckIn(call, param, inbox);
  }
  return result;
}

}  // namespace

int send_UpdateCommand(Call& call) {
  f28::CallReport& report = call.report();
  std::uint8_t frame[boot::kControlFrameLength];
  boot::buildStartFrame(frame);
  std::uint8_t buffer[kAckBufferSize];
  ack::Inbox inbox(buffer, kAckBufferSize);
  report.phaseBegins(f28::Phase::Start);
  int result = startUpdate(call, frame, inbox);
  report.phaseEnds(f28::Phase::Start, result);
  if (result != F28UP_OK) return result;

  report.say(kMsgUpdating);
  report.phaseBegins(f28::Phase::Completion);
  // Nothing is sent: the loader reports the end of the update on its own.
  result = waitAckIn(call, {boot::kCmdCompletion, kCompletionPolls, kMsgUpdateOk, kMsgUpdateFail}, inbox);
  if (result != F28UP_OK) report.say(kMsgUpdateRetry);
  report.phaseEnds(f28::Phase::Completion, result);
  return result;
}
