/*
 * Turns an image text into the program lines, walk outcome and password a call works from. A read
 * drops the earlier content, walks the text while LineCollector appends a line per record, then
 * searches the same text for the password. The same wipe serves a new read, a failed one and
 * destruction.
 */
#include "image/program_image.h"

#include <cstring>
#include <new>

#include "common/wipe.h"
#include "image/hex.h"

namespace {

// Takes every record of the dry walk into the image's lines.
struct LineCollector : walk::Visitor {
  explicit LineCollector(std::vector<ProgramLine>& l) : lines(l) {}
  void endOfFile(const walk::Record& r) { lines.push_back(ProgramLine{r.lineNumber, true, 0, r.address, {}}); }
  bool data(const walk::Record& r) {
    ProgramLine line{r.lineNumber, false, r.count, r.address, {}};
    // Bytes the text cannot supply stay 0xFF.
    std::memset(line.data, 0xFF, sizeof line.data);
    // Two characters make one byte: with count 4 and only six characters left, three bytes are
    // written and data[3] keeps 0xFF. The count must not exceed walk::kMaxRecordBytes, the size of
    // data.
    hexStrToBytes(walk::field(r.text, r.dataAt(), 2 * static_cast<std::size_t>(r.count)), line.data, r.count);
    lines.push_back(line);
    return true;
  }
  std::vector<ProgramLine>& lines;
};

walk::End endOf(ImageWalkEnd end) {
  switch (end) {
    case ImageWalkEnd::ShortLine: return walk::End::ShortLine;
    case ImageWalkEnd::BadStart: return walk::End::BadStart;
    case ImageWalkEnd::Oversized: return walk::End::Oversized;
    case ImageWalkEnd::NoMoreLines: break;
  }
  return walk::End::NoMoreLines;
}

}  // namespace

ProgramImage::~ProgramImage() { wipe(); }

void ProgramImage::wipe() {
  // The lines hold the password record, and the password itself.
  if (!m_lines.empty()) f28::wipeBytes(m_lines.data(), m_lines.size() * sizeof(ProgramLine));
  // Must follow the wipe, which takes its length from size().
  m_lines.clear();
  f28::wipeBytes(m_password, sizeof m_password);
  m_hasPassword = false;
}

bool ProgramImage::read(std::string_view text) {
  wipe();
  try {
    LineCollector collect(m_lines);
    m_check = checkImageText(text, collect);
  } catch (const std::bad_alloc&) {
    // Drops the lines collected so far, so a partly read text cannot pass for a shorter image.
    wipe();
    m_check = ImageCheck{};
    m_end = walk::End::NoMoreLines;
    m_walkedLines = 0;
    return false;
  }
  m_end = endOf(m_check.end);
  m_walkedLines = m_check.lines;
  // The null test keeps getPassWord from printing its null pointer message.
  m_hasPassword = text.data() != nullptr && getPassWord(m_password, kPasswordBytes, text) != 0;
  return true;
}

bool ProgramImage::password(std::uint8_t (&out)[kPasswordBytes]) const {
  if (!m_hasPassword) return false;
  std::memcpy(out, m_password, sizeof out);
  return true;
}
