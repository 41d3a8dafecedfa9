#include "image/walk.h"

#include "f28upgrade.h"

namespace walk {

bool isEndOfFileTail(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != ':') return false;
  const int count = hexStrToInt(field(text, start + kCountAt, kCountWidth));
  if (count < 0 || count > kMaxRecordBytes) return false;
  return start + kTypeAt < text.size() && text[start + kTypeAt] == kTypeEndOfFile;
}

}  // namespace walk

namespace {

// Counts what streaming would send; sends nothing, prints nothing.
struct DryVisitor : walk::Visitor {
  int records = 0;
  int endRecords = 0;
  std::uint64_t bytes = 0;
  void endOfFile(const walk::Record&) { ++endRecords; }
  bool data(const walk::Record& r) {
    ++records;
    bytes += static_cast<std::uint64_t>(r.count);
    return true;
  }
};

}  // namespace

ImageCheck checkImageText(std::string_view text) {
  DryVisitor dry;
  ImageCheck check{};
  const walk::Result walked = walk::walkImageText(text, dry);
  check.lines = walked.lines;
  check.endLine = walked.endLine;
  check.dataRecords = dry.records;
  check.dataBytes = dry.bytes;
  check.endOfFile =
      dry.endRecords > 0 || (walked.end == walk::End::NoMoreLines && walk::isEndOfFileTail(text, walked.rest));
  switch (walked.end) {
    case walk::End::BadStart:
      check.end = ImageWalkEnd::BadStart;
      check.result = F28UP_ERR_IMAGE;
      break;
    case walk::End::Oversized:
      check.end = ImageWalkEnd::Oversized;
      check.result = F28UP_ERR_IMAGE;
      break;
    case walk::End::ShortLine:
      check.end = ImageWalkEnd::ShortLine;
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
    case walk::End::NoMoreLines:
    case walk::End::Stopped:  // never from the dry walk
      check.end = ImageWalkEnd::NoMoreLines;
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
  }
  return check;
}
