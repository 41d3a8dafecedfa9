#include "protocol/application.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "protocol/ack_wait.h"
#include "protocol/call.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"
#include "serial/os_comm.h"

namespace {

constexpr int kReceiveBufferSize = 256;  // every read asks for at most this much
constexpr int kOpeningStopWrites = 2;    // the stop frame goes out twice before the drain
constexpr int kOpeningGapMs = 100;       // let the application take each opening stop frame
constexpr int kReplyWaitMs = 500;        // the application answers a frame within half a second
constexpr int kStopAttempts = 5;         // about 2.7 s in all with the opening writes
constexpr int kVersionAttempts = 5;      // about 2.5 s
constexpr int kEnterAttempts = 3;        // about 1.5 s
constexpr int kEmptyWakeMs = 1;          // a wait for a reply that woke with nothing naps this long
constexpr std::int64_t kMicrosPerMs = 1000;

// Frame layout.
constexpr std::uint8_t kFrameHead = 0xAA;  // offsets 0 and 1
constexpr std::uint8_t kFrameTail = 0x55;  // offsets 12 and 13
constexpr int kCodeOffset = 4;             // command code; parameters follow at 5 to 11
constexpr int kParamCount = 7;

// Reply layout, counted from where the reply is sought.
constexpr int kReplyLength = 14;
constexpr int kShortestEnterReply = 11;   // enter upgrade mode is also confirmed by 11 to 13 bytes
constexpr int kReplySubOffset = 5;        // second code byte of the 0xFE replies; d0 of the version
constexpr std::uint8_t kCodeControl = 0xFE;
constexpr std::uint8_t kSubStop = 0x01;
constexpr std::uint8_t kSubEnter = 0x08;
constexpr std::uint8_t kCodeReadVersion = 0x02;
constexpr std::uint8_t kCodeVersionReply = 0x82;

constexpr char kMsgNull[] = "connect NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "not open crs232\r\n";
constexpr char kMsgEntered[] = "Enter Upgrade Mode \r\n";

using Frame = std::uint8_t[app::kFrameLength];

void buildFrame(Frame& frame, std::uint8_t code, const std::uint8_t (&params)[kParamCount]) {
  frame[0] = kFrameHead;
  frame[1] = kFrameHead;
  frame[2] = 0x00;
  frame[3] = 0x02;
  frame[kCodeOffset] = code;
  std::memcpy(frame + kCodeOffset + 1, params, kParamCount);
  frame[12] = kFrameTail;
  frame[13] = kFrameTail;
}

bool refused(Call& call) { return protocol::refusal(call, true, kMsgNull, kMsgNotOpen) != F28UP_OK; }

// Throws away whatever is waiting in the input.
void drain(CRS232* port, std::uint8_t (&buffer)[kReceiveBufferSize]) {
  while (port->ReadData(buffer, kReceiveBufferSize) != 0) {
  }
}

// The one offset at which a read of n bytes may hold a reply, or -1. Reads longer than
// a reply are judged by their last 14 bytes.
int replyOffset(int n, int shortest) {
  if (n > kReplyLength) return n - kReplyLength;
  if (n >= shortest) return 0;
  return -1;
}

bool isControlReply(const std::uint8_t* reply, std::uint8_t sub) {
  return reply[0] == kFrameHead && reply[1] == kFrameHead && reply[kCodeOffset] == kCodeControl &&
         reply[kReplySubOffset] == sub;
}

bool isVersionReply(const std::uint8_t* reply, std::uint8_t) {
  return reply[0] == kFrameHead && reply[1] == kFrameHead && reply[kCodeOffset] == kCodeVersionReply;
}

// The reply an exchange waits for: the fewest bytes that may hold it, and its test.
struct Want {
  int shortest;
  bool (*accepts)(const std::uint8_t* reply, std::uint8_t sub);
  std::uint8_t sub;
};

// Appends what has arrived to the n bytes held; a full buffer keeps its newest bytes
// that may still begin a reply. Returns the new count.
int readMore(CRS232* port, std::uint8_t (&buffer)[kReceiveBufferSize], int n) {
  if (n == kReceiveBufferSize) {
    constexpr int kKept = kReplyLength - 1;
    std::memmove(buffer, buffer + n - kKept, kKept);
    n = kKept;
  }
  return n + static_cast<int>(port->ReadData(buffer + n, static_cast<unsigned>(kReceiveBufferSize - n)));
}

// The reply's wait, taken as it arrives: looks for input until the reply is held or
// the wait's time has passed on the monotonic clock, then reads what is there once
// more. Returns the count of bytes held.
int readOnArrival(Call& call, std::uint8_t (&buffer)[kReceiveBufferSize], const Want& want) {
  CRS232* port = call.port();
  const std::int64_t deadlineUs = os::monotonicMicros() + static_cast<std::int64_t>(kReplyWaitMs) * kMicrosPerMs;
  int n = 0;
  for (;;) {
    const std::int64_t leftUs = deadlineUs - os::monotonicMicros();
    if (leftUs <= 0 || call.report().stopRequested()) break;
    const unsigned ms = static_cast<unsigned>((leftUs + kMicrosPerMs - 1) / kMicrosPerMs);
    const os::IoStatus status = port->WaitInput(ms);
    if (status == os::IoStatus::Gone) return n;
    if (status == os::IoStatus::Failed) os::sleepMs(ms);  // the system cannot wait: the wait sleeps
    const int before = n;
    n = readMore(port, buffer, n);
    // Woken early with nothing (a driver that does not wait): nap, within the deadline.
    if (n == before && status == os::IoStatus::Ok && deadlineUs - os::monotonicMicros() >= kEmptyWakeMs * kMicrosPerMs) {
      os::sleepMs(kEmptyWakeMs);
    }
    const int o = replyOffset(n, want.shortest);
    if (o >= 0 && want.accepts(buffer + o, want.sub)) return n;
  }
  return readMore(port, buffer, n);
}

// One attempt: write the frame, wait, read. The offset of the reply in buffer, or -1
// when what was read cannot hold one. Nothing is written to a port that is gone.
int exchange(Call& call, const Frame& frame, std::uint8_t (&buffer)[kReceiveBufferSize], const Want& want,
             AppReplies replies) {
  CRS232* port = call.port();
  if (!ack::mayWrite(call)) return -1;
  port->WriteData(frame, app::kFrameLength);
  if (call.report().stopRequested()) return -1;
  int n;
  if (replies == AppReplies::OnArrival) {
    n = readOnArrival(call, buffer, want);
  } else {
    os::sleepMs(kReplyWaitMs);
    n = static_cast<int>(port->ReadData(buffer, kReceiveBufferSize));
  }
  if (ack::portLost(call)) return -1;
  return replyOffset(n, want.shortest);
}

// One command's frame and the buffer its replies are read into.
struct Exchange {
  explicit Exchange(void (*build)(std::uint8_t (&)[app::kFrameLength])) {
    std::memset(buffer, 0, sizeof buffer);
    build(frame);
  }
  std::uint8_t buffer[kReceiveBufferSize];
  Frame frame;
};

// Up to 'attempts' exchanges of the frame, until one is confirmed by the reply wanted.
bool confirmed(Call& call, const Frame& frame, std::uint8_t (&buffer)[kReceiveBufferSize], int attempts,
               const Want& want, AppReplies replies) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int o = exchange(call, frame, buffer, want, replies);
    if (o >= 0 && want.accepts(buffer + o, want.sub)) return true;
  }
  return false;
}

}  // namespace

namespace app {

void buildStopSamplingFrame(std::uint8_t (&frame)[kFrameLength]) {
  buildFrame(frame, kCodeControl, {kSubStop, 0, 0, 0, 0, 0, 0});
}

void buildReadVersionFrame(std::uint8_t (&frame)[kFrameLength]) {
  buildFrame(frame, kCodeReadVersion, {0, 0, 0, 0, 0, 0, 0});
}

void buildEnterUpgradeFrame(std::uint8_t (&frame)[kFrameLength]) {
  buildFrame(frame, kCodeControl, {kSubEnter, 1, 2, 3, 4, 5, 6});
}

}  // namespace app

namespace {
bool stop(Call& call, AppReplies replies);
bool enter(Call& call, AppReplies replies);

// Runs one half of waking the loader as the wake phase.
bool wakePhase(Call& call, bool (*step)(Call&, AppReplies), AppReplies replies, int failure) {
  if (refused(call)) return false;
  call.report().phaseBegins(f28::Phase::Wake);
  const bool done = step(call, replies);
  call.report().phaseEnds(f28::Phase::Wake, done ? F28UP_OK : failure);
  return done;
}
}  // namespace

bool stopSampling(Call& call, AppReplies replies) {
  return wakePhase(call, stop, replies, F28UP_ERR_STOP_SAMPLING);
}
bool enterUpgradeMode(Call& call, AppReplies replies) {
  return wakePhase(call, enter, replies, F28UP_ERR_ENTER_UPGRADE);
}

namespace {
bool stop(Call& call, AppReplies replies) {
  CRS232* port = call.port();
  Exchange x(app::buildStopSamplingFrame);
  auto& buffer = x.buffer;
  const Frame& frame = x.frame;

  for (int k = 0; k < kOpeningStopWrites; ++k) {
    if (!ack::mayWrite(call)) return false;
    port->WriteData(frame, sizeof frame);
    os::sleepMs(kOpeningGapMs);
  }
  // The answers to the opening frames (and any samples still in flight) go unread.
  drain(port, buffer);
  return confirmed(call, frame, buffer, kStopAttempts, Want{kReplyLength, isControlReply, kSubStop}, replies);
}

}  // namespace

int readVersion(Call& call, AppReplies replies) {
  if (refused(call)) return F28UP_ERR_VERSION;
  Exchange x(app::buildReadVersionFrame);
  auto& buffer = x.buffer;
  const Frame& frame = x.frame;

  // No drain here: sampling has been stopped just before.
  for (int attempt = 0; attempt < kVersionAttempts; ++attempt) {
    const Want want{kReplyLength, isVersionReply, 0};
    int o = exchange(call, frame, buffer, want, replies);
    if (o < 0) continue;
    const std::uint8_t* reply = buffer + o;
    if (want.accepts(reply, want.sub)) {
      // Three digits, each a whole byte value: d0*100 + d1*10 + d2 (ambiguous once a
      // digit exceeds 9; the digits themselves are kept in the call's results).
      CallResults& results = call.results();
      for (int k = 0; k < 3; ++k) results.version[k] = reply[kReplySubOffset + k];
      results.versionRead = true;
      return reply[kReplySubOffset] * 100 + reply[kReplySubOffset + 1] * 10 +
             reply[kReplySubOffset + 2];
    }
  }
  return F28UP_ERR_VERSION;
}

namespace {
bool enter(Call& call, AppReplies replies) {
  Exchange x(app::buildEnterUpgradeFrame);
  auto& buffer = x.buffer;
  const Frame& frame = x.frame;

  drain(call.port(), buffer);
  if (!confirmed(call, frame, buffer, kEnterAttempts, Want{kShortestEnterReply, isControlReply, kSubEnter}, replies)) {
    return false;
  }
  call.report().say(kMsgEntered);
  return true;
}
}  // namespace
