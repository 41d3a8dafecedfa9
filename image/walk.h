// The one walk over an image text: the rules by which streaming takes records, shared
// by streaming (protocol/stream.cpp), the dry check before an upgrade, and the tool's
// image summary, so that all of them see the same records.
//
// Lines end at CR LF (text after the last CR LF is never taken); a line must begin with
// ':' unless it is shorter than 2 characters, which ends the walk; a record of more
// than 32 data bytes ends it too. Fields are cut by position (count 1-2, address 3-6,
// type character 8, upper address or data from 9) and may run into the following text.
// Only the second type character is tested: '1' end of file (the walk goes on), '4'
// extended linear address (applies to every later record of the walk), anything else
// is data. Checksums are not read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/hex.h"

namespace walk {

// Character positions within a record line, counted from its ':'.
constexpr std::size_t kCountAt = 1;
constexpr std::size_t kCountWidth = 2;
constexpr std::size_t kAddressAt = 3;
constexpr std::size_t kAddressWidth = 4;
constexpr std::size_t kTypeAt = 8;  // the second type character; the first is never read
constexpr std::size_t kFieldsAt = 9;
constexpr std::size_t kUpperWidth = 4;
constexpr std::size_t kShortestRecordLine = 2;  // shorter lines without ':' end the walk
constexpr int kMaxRecordBytes = 32;              // one program line

constexpr char kTypeEndOfFile = '1';
constexpr char kTypeLinearAddress = '4';

// The characters of text from 'at' on, at most 'width' of them: shorter, or empty,
// where the text ends. Never looks outside the text.
inline std::string_view field(std::string_view text, std::size_t at, std::size_t width) {
  if (at >= text.size()) return std::string_view();
  return text.substr(at, width);
}

// A record line the walk took.
struct Record {
  std::string_view text;   // the whole image text: fields may run into what follows
  std::size_t start;       // where the line begins (its ':')
  std::string_view line;   // the line without its CR LF
  int lineNumber;          // counted from 1, as streaming counts lines
  int count;               // the count field
  std::uint32_t address;   // the upper address plus the address field
  std::size_t dataAt() const { return start + kFieldsAt; }
};

// What a walk sees; a visitor overrides the hooks it needs (they are not virtual:
// the walk is a template).
struct Visitor {
  // Every record line past its count check, before its type is looked at.
  void record(const Record&) {}
  void endOfFile(const Record&) {}
  void linearAddress(const Record&, std::uint32_t upper) { (void)upper; }
  // A data record; false stops the walk.
  bool data(const Record&) { return true; }
};

enum class End {
  NoMoreLines,  // no further CR LF
  ShortLine,    // a line of 0 or 1 characters other than ':'
  BadStart,     // a line of 2 or more characters that does not begin with ':'
  Oversized,    // a record of more than 32 data bytes
  Stopped,      // the visitor stopped it
};

struct Result {
  End end;
  int lines;         // lines taken, the one that ended the walk included
  int endLine;       // the line that ended the walk (0 for NoMoreLines)
  std::size_t rest;  // where the text after the last line taken begins
};

template <class V>
Result walkImageText(std::string_view text, V& visitor) {
  std::uint32_t upper = 0;  // set by extended linear address records, for later records
  std::size_t at = 0;
  Result r{End::NoMoreLines, 0, 0, 0};
  for (;;) {
    r.rest = at;
    const std::size_t crlf = text.find("\r\n", at);
    if (crlf == std::string_view::npos) return r;
    const std::size_t start = at;
    const std::size_t length = crlf - start;
    at = crlf + 2;
    ++r.lines;

    // A line always holds its CR LF behind it, so text[start] exists.
    if (text[start] != ':') {
      r.endLine = r.lines;
      r.end = length < kShortestRecordLine ? End::ShortLine : End::BadStart;
      r.rest = at;
      return r;
    }
    const int count = hexStrToInt(field(text, start + kCountAt, kCountWidth));
    if (count < 0 || count > kMaxRecordBytes) {
      r.endLine = r.lines;
      r.end = End::Oversized;
      r.rest = at;
      return r;
    }
    const std::uint32_t low = static_cast<std::uint32_t>(hexStrToInt(field(text, start + kAddressAt, kAddressWidth)));
    const Record record{text, start, text.substr(start, length), r.lines, count, upper + low};
    visitor.record(record);
    const char type = start + kTypeAt < text.size() ? text[start + kTypeAt] : '\0';
    if (type == kTypeEndOfFile) {
      visitor.endOfFile(record);
      continue;
    }
    if (type == kTypeLinearAddress) {
      upper = static_cast<std::uint32_t>(hexStrToInt(field(text, start + kFieldsAt, kUpperWidth))) << 16;
      visitor.linearAddress(record, upper);
      continue;
    }
    if (!visitor.data(record)) {
      r.endLine = r.lines;
      r.end = End::Stopped;
      r.rest = at;
      return r;
    }
  }
}

// Whether the text from start on, a last line without CR LF, would be an end-of-file
// record of the walk were its CR LF there: ':', a count the walk takes, type '1'.
bool isEndOfFileTail(std::string_view text, std::size_t start);

}  // namespace walk

// What ended a dry walk.
enum class ImageWalkEnd {
  NoMoreLines,  // no further CR LF
  ShortLine,    // a line of 0 or 1 characters other than ':'
  BadStart,     // a line of 2 or more characters that does not begin with ':'
  Oversized,    // a record of more than 32 data bytes
};

// The walk of streaming done without a port: nothing is sent or printed.
struct ImageCheck {
  // 0 when streaming would program at least one record and end without a fault;
  // -6 when it would stop at a malformed line; -1 when it would send no data record.
  int result;
  int dataRecords;          // data records streaming sends (those before the walk ends)
  int lines;                // lines taken, counted as streaming counts them
  ImageWalkEnd end;
  int endLine;              // the line that ended the walk (0 for NoMoreLines)
  std::uint64_t dataBytes;  // sum of the counts of those data records
  // An end-of-file record among the lines the walk takes, or the text's last line (which
  // the walk never takes for want of its CR LF) would be one were its CR LF there: it
  // begins with ':', has a count of 0-32 and the type character '1'. Without one the
  // text was cut short. (Streaming does not depend on it: records after the end of
  // file are sent all the same.)
  bool endOfFile;
  std::size_t rest;  // where the text after the last line taken begins
};
ImageCheck checkImageText(std::string_view text);

namespace walk {
// What the dry walk counts.
struct DryCounts {
  int records = 0;
  int endRecords = 0;
  std::uint64_t bytes = 0;
};
// Counts what streaming would send, and hands every record on to another visitor, so
// that one walk serves both (the dry walk never stops early).
template <class Also>
struct DryVisitor : Visitor {
  explicit DryVisitor(Also& a) : also(a) {}
  void record(const Record& r) { also.record(r); }
  void endOfFile(const Record& r) {
    ++counts.endRecords;
    also.endOfFile(r);
  }
  void linearAddress(const Record& r, std::uint32_t upper) { also.linearAddress(r, upper); }
  bool data(const Record& r) {
    ++counts.records;
    counts.bytes += static_cast<std::uint64_t>(r.count);
    also.data(r);
    return true;
  }
  Also& also;
  DryCounts counts;
};
// The dry walk's verdict on a text from its walk and its counts.
ImageCheck judgeDryWalk(std::string_view text, const Result& walked, const DryCounts& counts);
}  // namespace walk

// checkImageText, with every record of its walk also handed to another visitor.
template <class Also>
ImageCheck checkImageText(std::string_view text, Also& also) {
  walk::DryVisitor<Also> dry(also);
  const walk::Result walked = walk::walkImageText(text, dry);
  return walk::judgeDryWalk(text, walked, dry.counts);
}
