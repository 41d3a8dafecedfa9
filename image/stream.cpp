#include "image/stream.h"

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/image.h"
#include "protocol/program_line.h"
#include "serial/crs232.h"

namespace {

constexpr int kLineBufferSize = 32;  // one program line holds at most 32 data bytes
static_assert(kLineBufferSize == progline::kMaxData, "a record fills at most one program line");

// Character positions within a record line, counted from its ':'.
constexpr std::size_t kCountAt = 1;
constexpr std::size_t kCountWidth = 2;
constexpr std::size_t kAddressAt = 3;
constexpr std::size_t kAddressWidth = 4;
constexpr std::size_t kTypeAt = 8;  // the second type character; the first is never read
constexpr std::size_t kFieldsAt = 9;
constexpr std::size_t kUpperWidth = 4;
constexpr std::size_t kShortestRecordLine = 2;  // shorter lines without ':' end the walk

constexpr char kTypeEndOfFile = '1';
constexpr char kTypeLinearAddress = '4';

constexpr char kMsgNull[] = "send_APP_File NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "send_APP_File not open crs232\r\n";
constexpr char kMsgStart[] = "send appcode, please wait ... \r\n";
constexpr char kMsgBadStart[] = " open file fail \r\n";
constexpr char kMsgOversized[] = "hex file error\r\n";
constexpr char kMsgEndOfFile[] = "end line of hex \r\n";
constexpr char kMsgLineFail[] = "send data fail\r\n";
constexpr char kMsgLineCount[] = "hex line = %d\r\n";
constexpr char kMsgEraseNull[] = "eraseArray null pointer \r\n";

// The characters of text from 'at' on, at most 'width' of them: shorter, or empty,
// where the text ends. Never looks outside the text.
std::string_view field(std::string_view text, std::size_t at, std::size_t width) {
  if (at >= text.size()) return std::string_view();
  return text.substr(at, width);
}

enum class Stop { NoMoreLines, ShortLine, BadStart, Oversized, LineFailed };

// The one walk over an image text, shared by streaming and the dry check so that
// both follow the same rules. The visitor sees what the walk finds:
//   void endOfFile();
//   bool data(std::string_view text, std::size_t dataAt, int count, std::uint32_t address);
//     (false stops the walk)
// 'rest' becomes where the text after the last line taken begins.
template <class Visitor>
Stop walkImageText(std::string_view text, Visitor& visitor, int& lines, int& endLine, std::size_t& rest) {
  std::uint32_t upper = 0;  // set by extended linear address records, for later records
  std::size_t at = 0;
  lines = 0;
  endLine = 0;
  for (;;) {
    rest = at;
    std::size_t crlf = text.find("\r\n", at);
    if (crlf == std::string_view::npos) return Stop::NoMoreLines;
    const std::size_t start = at;
    const std::size_t length = crlf - start;
    at = crlf + 2;
    ++lines;

    // A line always holds its CR LF behind it, so text[start] exists.
    if (text[start] != ':') {
      endLine = lines;
      return length < kShortestRecordLine ? Stop::ShortLine : Stop::BadStart;
    }
    const int count = hexStrToInt(field(text, start + kCountAt, kCountWidth));
    if (count < 0 || count > kLineBufferSize) {
      endLine = lines;
      return Stop::Oversized;
    }
    const std::uint32_t low =
        static_cast<std::uint32_t>(hexStrToInt(field(text, start + kAddressAt, kAddressWidth)));
    const char type = start + kTypeAt < text.size() ? text[start + kTypeAt] : '\0';
    if (type == kTypeEndOfFile) {
      visitor.endOfFile();
      continue;
    }
    if (type == kTypeLinearAddress) {
      upper = static_cast<std::uint32_t>(hexStrToInt(field(text, start + kFieldsAt, kUpperWidth)))
              << 16;
      continue;
    }
    if (!visitor.data(text, start + kFieldsAt, count, upper + low)) {
      endLine = lines;
      return Stop::LineFailed;
    }
  }
}

// Whether the text from start on, a last line without CR LF, would be an end-of-file
// record of the walk were its CR LF there: ':', a count the walk takes, type '1'.
bool isEndOfFileTail(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != ':') return false;
  const int count = hexStrToInt(field(text, start + kCountAt, kCountWidth));
  if (count < 0 || count > kLineBufferSize) return false;
  return start + kTypeAt < text.size() && text[start + kTypeAt] == kTypeEndOfFile;
}

// Counts what streaming would send; sends nothing, prints nothing.
struct DryVisitor {
  int records = 0;
  int endRecords = 0;
  std::uint64_t bytes = 0;
  void endOfFile() { ++endRecords; }
  bool data(std::string_view, std::size_t, int count, std::uint32_t) {
    ++records;
    bytes += static_cast<std::uint64_t>(count);
    return true;
  }
};

// Programs each data record as one confirmed program line.
struct StreamVisitor {
  StreamVisitor(CRS232* p, int records) : port(p), total(records) {}
  CRS232* port;
  int total;
  int done = 0;
  int result = F28UP_ERR_NO_DATA;  // until a data record is sent
  std::uint8_t line[kLineBufferSize];

  void endOfFile() { f28::say(kMsgEndOfFile); }
  bool data(std::string_view text, std::size_t dataAt, int count, std::uint32_t address) {
    // Bytes the text cannot supply stay 0xFF.
    eraseArray(line, kLineBufferSize);
    hexStrToBytes(field(text, dataAt, 2 * static_cast<std::size_t>(count)), line, count);
    result = send_APP_Line(port, line, count, address);
    if (result != F28UP_OK) {
      f28::say(kMsgLineFail);
      return false;
    }
    f28::reportProgress(++done, total);
    f28::streamProgress(done, total);
    return true;
  }
};

}  // namespace

void eraseArray(std::uint8_t* buffer, int length) {
  if (buffer == nullptr) {
    f28::say(kMsgEraseNull);
    return;
  }
  for (int k = 0; k < length; ++k) buffer[k] = 0xFF;
}

ImageCheck checkImageText(std::string_view text) {
  DryVisitor dry;
  ImageCheck check{};
  std::size_t rest = 0;
  Stop stop = walkImageText(text, dry, check.lines, check.endLine, rest);
  check.dataRecords = dry.records;
  check.dataBytes = dry.bytes;
  check.endOfFile = dry.endRecords > 0 || (stop == Stop::NoMoreLines && isEndOfFileTail(text, rest));
  switch (stop) {
    case Stop::BadStart:
      check.end = ImageWalkEnd::BadStart;
      check.result = F28UP_ERR_IMAGE;
      break;
    case Stop::Oversized:
      check.end = ImageWalkEnd::Oversized;
      check.result = F28UP_ERR_IMAGE;
      break;
    case Stop::ShortLine:
      check.end = ImageWalkEnd::ShortLine;
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
    case Stop::NoMoreLines:
    case Stop::LineFailed:  // never from the dry walk
      check.end = ImageWalkEnd::NoMoreLines;
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
  }
  return check;
}

int send_APP_File(CRS232* port) {
  if (port == nullptr) {
    f28::say(kMsgNull);
    return F28UP_ERR_NULL;
  }
  if (!port->m_bOpen) {
    f28::say(kMsgNotOpen);
    return F28UP_ERR_OPEN2;
  }
  f28::say(kMsgStart);
  const std::string_view text = imageText();
  StreamVisitor stream(port, checkImageText(text).dataRecords);
  int lines = 0;
  int endLine = 0;
  std::size_t rest = 0;
  switch (walkImageText(text, stream, lines, endLine, rest)) {
    case Stop::Oversized:
      // Ends at once: the line count is not printed.
      f28::say(kMsgOversized);
      return F28UP_ERR_IMAGE;
    case Stop::BadStart:
      f28::say(kMsgBadStart);
      stream.result = F28UP_ERR_IMAGE;
      break;
    case Stop::ShortLine:
      stream.result = F28UP_OK;
      break;
    case Stop::LineFailed:  // its message is printed; the transfer's code stands
    case Stop::NoMoreLines:  // the last record's result, or -1 when none was sent
      break;
  }
  f28::say(kMsgLineCount, lines);
  return stream.result;
}
