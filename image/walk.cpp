/*
 * Turns a finished dry walk into a verdict: the walk's end and its record counts become a result
 * code, and the unterminated tail is searched for an end-of-file record.
 */
#include "image/walk.h"

#include "f28upgrade.h"

namespace walk {

bool isEndOfFileTail(std::string_view text, std::size_t start) {
  if (start >= text.size() || text[start] != ':') return false;
  const int count = hexStrToInt(field(text, start + kCountAt, kCountWidth));
  if (count < 0 || count > kMaxRecordBytes) return false;
  // In ":00000001FF" offset 8 holds the '1'; the bounds test comes first because a cut-off tail
  // may be shorter.
  return start + kTypeAt < text.size() && text[start + kTypeAt] == kTypeEndOfFile;
}

}  // namespace walk

namespace walk {

ImageCheck judgeDryWalk(std::string_view text, const Result& walked, const DryCounts& dry) {
  ImageCheck check{};
  check.lines = walked.lines;
  check.endLine = walked.endLine;
  check.rest = walked.rest;
  check.dataRecords = dry.records;
  check.dataBytes = dry.bytes;
  // Only after NoMoreLines does rest mark an unterminated last line; after the other ends it marks
  // text the walk never reached.
  check.endOfFile = dry.endRecords > 0 || (walked.end == End::NoMoreLines && isEndOfFileTail(text, walked.rest));
  switch (walked.end) {
    case End::BadStart:
      check.end = ImageWalkEnd::BadStart;
      check.result = F28UP_ERR_IMAGE;
      break;
    case End::Oversized:
      check.end = ImageWalkEnd::Oversized;
      check.result = F28UP_ERR_IMAGE;
      break;
    case End::ShortLine:
      check.end = ImageWalkEnd::ShortLine;
      // A short line is no fault: a blank line after three data records gives 0, before the first
      // one -1.
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
    case End::NoMoreLines:
    case End::Stopped:  // never from the dry walk
      check.end = ImageWalkEnd::NoMoreLines;
      check.result = dry.records > 0 ? F28UP_OK : F28UP_ERR_NO_DATA;
      break;
  }
  return check;
}

}  // namespace walk

ImageCheck checkImageText(std::string_view text) {
  walk::Visitor none;
  return checkImageText(text, none);
}
