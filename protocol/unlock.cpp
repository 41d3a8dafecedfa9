#include "protocol/unlock.h"

#include <cstdint>
#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "common/wipe.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/program_image.h"
#include "protocol/call.h"
#include "protocol/ack_wait.h"
#include "protocol/bootloader.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"

namespace {

constexpr int kPasswordBytes = 16;            // 128-bit CSM password
constexpr std::size_t kPasswordTextLength = 32;  // two hex characters per byte
constexpr std::size_t kLongestImageText = 15;    // this short or shorter: the image's password
constexpr int kFrameLength = 20;              // A5 5A 01, 16 password bytes, checksum
constexpr int kPasswordOffset = 3;
constexpr int kReceiveBufferSize = 1024;      // every read asks for at most this much
constexpr int kAttempts = 3;
constexpr int kPollsPerAttempt = 5;           // about 5 s per attempt
constexpr int kPollMs = 1000;                 // the loader checks the password slowly

constexpr char kMsgNull[] = "send_CSM NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "not open crs232\r\n";
constexpr char kMsgLength[] = "passwd len error\r\n";
// The password itself is never shown: a fixed mask of 32 asterisks, no line end.
constexpr char kMsgMask[] = "passwd: ********************************";
constexpr char kMsgNotFound[] = "password err \r\n";
constexpr char kMsgSend[] = "\r\nsend passwd \r\n";
constexpr char kMsgFail[] = "unlock fail\r\n";
constexpr char kMsgOk[] = "unlock success\r\n";

static_assert(sizeof kMsgMask - 1 == 8 + kPasswordTextLength, "one asterisk per character");

// Length of a NUL-terminated text, counted no further than limit.
std::size_t boundedLength(const char* text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}


// Holds the password bytes and the frame built from them; clears both when the call ends.
struct Secret {
  std::uint8_t password[kPasswordBytes];
  std::uint8_t frame[kFrameLength];
  Secret() {
    std::memset(password, 0, sizeof password);
    std::memset(frame, 0, sizeof frame);
  }
  ~Secret() {
    f28::wipeBytes(password, sizeof password);
    f28::wipeBytes(frame, sizeof frame);
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
};

}  // namespace

namespace {
int unlock(Call& call, const char* password);
}

int send_CSM(Call& call, const char* password) {
  if (int refused = protocol::refusal(call, true, kMsgNull, kMsgNotOpen)) return refused;
  call.report().phaseBegins(f28::Phase::Unlock);
  const int result = unlock(call, password);
  call.report().phaseEnds(f28::Phase::Unlock, result);
  return result;
}

namespace {

int unlock(Call& call, const char* password) {
  CRS232* port = call.port();
  const f28::CallReport& report = call.report();
  int result = F28UP_ERR_UNLOCK;
  bool found = false;
  Secret secret;

  // A missing text asks for the image's password, like an empty one.
  const char* text = password != nullptr ? password : "";
  std::size_t n = boundedLength(text, kPasswordTextLength + 1);
  if (n > kLongestImageText) {
    if (n != kPasswordTextLength) {
      report.say(kMsgLength);
      return F28UP_ERR_PASSWORD_LEN;
    }
    for (int k = 0; k < kPasswordBytes; ++k) {
      secret.password[k] = static_cast<std::uint8_t>((hexCharToValue(text[2 * k]) << 4) |
                                                     hexCharToValue(text[2 * k + 1]));
    }
    found = true;
  } else {
    found = call.image() != nullptr && call.image()->password(secret.password);
  }

  report.say(kMsgMask);
  if (!found) {
    report.say(kMsgNotFound);
    return F28UP_ERR_UNLOCK;
  }

  // The loader takes the password as flash words: each byte pair goes out exchanged.
  secret.frame[0] = boot::kHeader0;
  secret.frame[1] = boot::kHeader1;
  secret.frame[2] = boot::kCmdUnlock;
  reverseOrder(secret.password, kPasswordBytes, report);
  std::memcpy(secret.frame + kPasswordOffset, secret.password, kPasswordBytes);
  getCheckSum(secret.frame, kFrameLength - 1, secret.frame[kFrameLength - 1]);

  // Whatever waits in the input now is no answer to this frame.
  ack::discardInput(port);
  std::uint8_t buffer[kReceiveBufferSize];
  ack::Inbox inbox(buffer, kReceiveBufferSize);
  const ack::Rule rule{kPollMs, kPollsPerAttempt, true, boot::kCmdUnlock};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!ack::mayWrite(call)) break;
    report.say(kMsgSend);
    port->WriteData(secret.frame, kFrameLength);
    // Each attempt goes on from what the last one held: a late answer still counts.
    const ack::Answer answer = ack::wait(call, rule, inbox);
    ack::forget(inbox, rule, answer);
    if (answer.outcome == ack::Outcome::Confirmed) {
      report.say(kMsgOk);
      result = F28UP_OK;
      break;
    }
    if (answer.outcome == ack::Outcome::Refused) report.say(kMsgFail);
    if (answer.outcome == ack::Outcome::PortLost || answer.outcome == ack::Outcome::Stopped) break;
  }
  return result;
}

}  // namespace
