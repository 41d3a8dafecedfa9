#include "protocol/stream.h"

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/image.h"
#include "image/walk.h"
#include "protocol/ack_wait.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"

namespace {

constexpr int kLineBufferSize = progline::kMaxData;  // one program line holds at most 32 data bytes
static_assert(kLineBufferSize == walk::kMaxRecordBytes, "a record fills at most one program line");

constexpr char kMsgNull[] = "send_APP_File NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "send_APP_File not open crs232\r\n";
constexpr char kMsgStart[] = "send appcode, please wait ... \r\n";
constexpr char kMsgBadStart[] = " open file fail \r\n";
constexpr char kMsgOversized[] = "hex file error\r\n";
constexpr char kMsgEndOfFile[] = "end line of hex \r\n";
constexpr char kMsgLineFail[] = "send data fail\r\n";
constexpr char kMsgLineCount[] = "hex line = %d\r\n";
constexpr char kMsgEraseNull[] = "eraseArray null pointer \r\n";
constexpr char kMsgRestream[] =
    "the loader answered more often than asked: erase again, send every line with a test \r\n";
constexpr char kMsgCheckFail[] = "no answer to the test after the last line \r\n";

static_assert(StreamOptions{}.eraseSelector == boot::kEraseBackSectors, "the one-shot upgrade's erase");

// Programs each data record as one confirmed program line.
struct StreamVisitor : walk::Visitor {
  StreamVisitor(CRS232* p, int records, progline::Tally& t) : port(p), total(records), tally(t) {}
  CRS232* port;
  int total;
  progline::Tally& tally;
  int done = 0;
  int result = F28UP_ERR_NO_DATA;  // until a data record is sent
  std::uint8_t line[kLineBufferSize];

  void endOfFile(const walk::Record&) { f28::say(kMsgEndOfFile); }
  bool data(const walk::Record& r) {
    if (f28::stopRequested()) {
      // Between two lines: the next one is not sent.
      result = F28UP_ERR_STOPPED;
      return false;
    }
    // Bytes the text cannot supply stay 0xFF.
    eraseArray(line, kLineBufferSize);
    hexStrToBytes(walk::field(r.text, r.dataAt(), 2 * static_cast<std::size_t>(r.count)), line, r.count);
    result = progline::sendLine(port, line, r.count, r.address, tally);
    if (result != F28UP_OK) {
      f28::say(kMsgLineFail);
      return false;
    }
    f28::reportProgress(++done, total);
    f28::streamProgress(done, total);
    return true;
  }
};

int stream(CRS232* port, StreamVisitor& visitor, std::string_view text) {
  f28::say(kMsgStart);
  const walk::Result walked = walk::walkImageText(text, visitor);
  switch (walked.end) {
    case walk::End::Oversized:
      // Ends at once: the line count is not printed.
      f28::say(kMsgOversized);
      return F28UP_ERR_IMAGE;
    case walk::End::BadStart:
      f28::say(kMsgBadStart);
      visitor.result = F28UP_ERR_IMAGE;
      break;
    case walk::End::ShortLine:
      visitor.result = F28UP_OK;
      break;
    case walk::End::Stopped:      // its message is printed; the transfer's code stands
    case walk::End::NoMoreLines:  // the last record's result, or -1 when none was sent
      break;
  }
  f28::say(kMsgLineCount, walked.lines);
  return visitor.result;
}

}  // namespace

void eraseArray(std::uint8_t* buffer, int length) {
  if (buffer == nullptr) {
    f28::say(kMsgEraseNull);
    return;
  }
  for (int k = 0; k < length; ++k) buffer[k] = 0xFF;
}

namespace {

// One pass over the image, in its Stream phase.
int streamOnce(CRS232* port, std::string_view text, int records, progline::Tally& tally) {
  StreamVisitor visitor(port, records, tally);
  f28::phaseBegins(f28::Phase::Stream, 0, visitor.total);
  const int result = stream(port, visitor, text);
  f28::phaseEnds(f28::Phase::Stream, result, visitor.done, visitor.total);
  return result;
}

}  // namespace

int streamImage(CRS232* port, const StreamOptions& options) {
  if (int refused = protocol::refusal(port, true, kMsgNull, kMsgNotOpen)) return refused;
  const std::string_view text = imageText();
  const int records = checkImageText(text).dataRecords;
  progline::Tally first;
  int result = streamOnce(port, text, records, first);
  if (result != F28UP_OK || !options.checkBeforeStart) return result;

  // The loader answers in order: once the test's answer is in, every line's is.
  std::uint8_t buffer[128];
  ack::Inbox inbox(buffer, sizeof buffer);
  const int others = boot::barrier(port, inbox);
  if (others < 0) {
    if (!ack::portLost(port) && !f28::stopRequested()) f28::say(kMsgCheckFail);
    return F28UP_ERR_LINE;
  }
  if (first.extraAnswers + others == 0) return F28UP_OK;

  f28::say(kMsgRestream);
  f28::phaseBegins(f28::Phase::Restream, records, records);
  result = send_SectorEraseCommand(port, options.eraseSelector);
  if (result != F28UP_OK) return result;
  progline::Tally second;
  second.barrierEveryLine = true;
  result = streamOnce(port, text, records, second);
  if (result == F28UP_ERR_STOPPED) return result;
  return result == F28UP_OK && !second.barrierFailed ? F28UP_OK : F28UP_ERR_LINE;
}

int send_APP_File(CRS232* port) { return streamImage(port, StreamOptions{}); }
