#include "toolkit/f28tool.h"

#include "common/constants.h"
#include "common/messages.h"
#include "common/wipe.h"
#include "f28_settings.h"
#include "image/hex.h"
#include "image/image.h"
#include "image/walk.h"

namespace {

constexpr bool sameRates() {
  for (std::size_t k = 0; k < f28tool::kBitRates.size(); ++k) {
    if (f28tool::kBitRates[k] != f28::kBitRates[k]) return false;
  }
  return f28tool::kBitRates.size() == f28::kBitRates.size();
}

}  // namespace

// The tools' own names for the core's numbers must stay the core's numbers.
static_assert(f28tool::kImageBufferSize == ::kImageBufferSize, "one image buffer size");
static_assert(sameRates() && f28tool::kMaxBaudIndex == f28::kMaxBaudIndex, "one bit-rate table");
static_assert(std::string_view(f28tool::kDefaultImageFile) == std::string_view(f28::kDefaultImageFile),
              "one default image file");
static_assert(f28tool::kLinePollMs == f28::kLinePollMs, "one look for a line's acknowledgement");

namespace f28tool {
namespace {

ImageRecord toolRecord(const walk::Record& r) {
  return ImageRecord{r.text, r.start, r.line, r.lineNumber, r.count, r.address};
}

// Hands the core's walk on to a tool's visitor.
struct VisitorAdapter : walk::Visitor {
  explicit VisitorAdapter(ImageVisitor& v) : visitor(v) {}
  void record(const walk::Record& r) { visitor.record(toolRecord(r)); }
  void endOfFile(const walk::Record& r) { visitor.endOfFile(toolRecord(r)); }
  void linearAddress(const walk::Record& r, std::uint32_t upper) { visitor.linearAddress(toolRecord(r), upper); }
  bool data(const walk::Record& r) { return visitor.data(toolRecord(r)); }
  ImageVisitor& visitor;
};

WalkEnd toolEnd(walk::End end) {
  switch (end) {
    case walk::End::NoMoreLines: return WalkEnd::NoMoreLines;
    case walk::End::ShortLine: return WalkEnd::ShortLine;
    case walk::End::BadStart: return WalkEnd::BadStart;
    case walk::End::Oversized: return WalkEnd::Oversized;
    case walk::End::Stopped: break;
  }
  return WalkEnd::Stopped;
}

WalkEnd toolEnd(ImageWalkEnd end) {
  switch (end) {
    case ImageWalkEnd::NoMoreLines: return WalkEnd::NoMoreLines;
    case ImageWalkEnd::ShortLine: return WalkEnd::ShortLine;
    case ImageWalkEnd::BadStart: return WalkEnd::BadStart;
    case ImageWalkEnd::Oversized: break;
  }
  return WalkEnd::Oversized;
}

}  // namespace

int wireBytes(int length) { return f28::lineWireBytes(length); }

const char* version() { return f28settings::kVersion; }

void imageCrypt(std::uint8_t* data, int length) { ::imageCrypt(data, length); }

bool findPassword(std::string_view text, std::uint8_t (&out)[16]) {
  return getPassWord(out, static_cast<int>(sizeof out), text) == 1;
}

std::uint8_t hexValue(char c) { return hexCharToValue(c); }

WalkResult walkImageText(std::string_view text, ImageVisitor& visitor) {
  static_assert(walk::kFieldsAt == 9, "a record's fields begin where ImageRecord::dataAt says");
  VisitorAdapter adapter(visitor);
  const walk::Result r = walk::walkImageText(text, adapter);
  return WalkResult{toolEnd(r.end), r.lines, r.endLine, r.rest};
}

namespace {
ImageCheck toolCheck(const ::ImageCheck& c) {
  return ImageCheck{c.result, c.dataRecords, c.lines, toolEnd(c.end), c.endLine, c.dataBytes, c.endOfFile, c.rest};
}
}  // namespace

ImageCheck checkImageText(std::string_view text) { return toolCheck(::checkImageText(text)); }

ImageCheck checkImageText(std::string_view text, ImageVisitor& visitor) {
  VisitorAdapter adapter(visitor);
  return toolCheck(::checkImageText(text, adapter));
}

MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext) {
  return f28::setMessageSink(sink, context, previousContext);
}

void wipeBytes(void* data, std::size_t n) { f28::wipeBytes(data, n); }
void wipeString(std::string& s) { f28::wipeString(s); }

}  // namespace f28tool
