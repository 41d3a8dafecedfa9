#include "protocol/stream.h"

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/image.h"
#include "image/walk.h"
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

// Programs each data record as one confirmed program line.
struct StreamVisitor : walk::Visitor {
  StreamVisitor(CRS232* p, int records) : port(p), total(records) {}
  CRS232* port;
  int total;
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
    f28::lineBegins(done + 1);
    result = send_APP_Line(port, line, r.count, r.address);
    f28::lineBegins(0);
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

int send_APP_File(CRS232* port) {
  if (int refused = protocol::refusal(port, true, kMsgNull, kMsgNotOpen)) return refused;
  const std::string_view text = imageText();
  StreamVisitor visitor(port, checkImageText(text).dataRecords);
  f28::phaseBegins(f28::Phase::Stream, 0, visitor.total);
  const int result = stream(port, visitor, text);
  f28::phaseEnds(f28::Phase::Stream, result, visitor.done, visitor.total);
  return result;
}
