/*
 * Reads Intel HEX text into records, writes words back out as such text, and compares records with
 * the flash. The parser goes line by line, carrying the current base address from one record to
 * the next. A malformed line adds a problem and is skipped, so one pass reports the faults of the
 * whole text. The data that remains may then be incomplete, and callers need ok() before relying
 * on it.
 */
#include "model/intel_hex.h"

#include <cstdio>

#include "intel_record.h"
#include "model/flash.h"

namespace sim {
namespace {

constexpr int kWordsPerRecord = 16;  // 32 data bytes, as the upgrade loader takes them

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string lineText(int line, const char* what) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "line %d: %s", line, what);
  return buf;
}

}  // namespace

HexFile parseIntelHex(std::string_view text) {
  HexFile file;
  std::uint32_t base = 0;
  bool ended = false;
  bool notedAfterEnd = false;
  std::size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = (eol == std::string_view::npos) ? text.size() : eol + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] != ':') {
      file.problems.push_back(lineText(lineNo, "does not begin with ':'"));
      continue;
    }
    // The shortest record is 11 characters: the colon and ten digits for count, two address bytes,
    // type and checksum. This also guarantees the five bytes that the code below indexes.
    if (line.size() < 11 || (line.size() - 1) % 2 != 0) {
      file.problems.push_back(lineText(lineNo, "too short or odd number of digits"));
      continue;
    }
    std::vector<std::uint8_t> bytes;
    bool digits = true;
    for (std::size_t k = 1; k + 1 < line.size(); k += 2) {
      int hi = hexDigit(line[k]);
      int lo = hexDigit(line[k + 1]);
      if (hi < 0 || lo < 0) {
        digits = false;
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (!digits) {
      file.problems.push_back(lineText(lineNo, "holds a character that is not a hex digit"));
      continue;
    }
    std::size_t count = bytes[0];
    // The five bytes besides the data are count, address (2), type and checksum.
    if (bytes.size() != count + 5) {
      file.problems.push_back(lineText(lineNo, "count does not match the record's length"));
      continue;
    }
    // The checksum byte brings the sum of all bytes to 0 modulo 256: for ":00000001FF", 0x01 +
    // 0xFF = 0x100, whose low byte is 0.
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0) {
      file.problems.push_back(lineText(lineNo, "checksum error"));
      continue;
    }
    std::uint16_t field = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    std::uint8_t type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    // Noted once, at the first such record. Records after the end are still handled like the
    // others, so their data joins the image.
    if (ended && !notedAfterEnd) {
      file.notes.push_back(lineText(lineNo, "records follow the end-of-file record"));
      notedAfterEnd = true;
    }
    switch (type) {
      case 0x00:
        file.data.push_back(HexRecord{base + field, std::vector<std::uint8_t>(data, data + count), lineNo});
        break;
      case 0x01:
        ended = true;
        break;
      case 0x02:
        if (count != 2) {
          file.problems.push_back(lineText(lineNo, "extended segment address record without 2 bytes"));
          break;
        }
        // The new base replaces the old one, whichever record type set it: data 10 00 gives
        // 0x10000. A record of the wrong length leaves the base as it was.
        base = static_cast<std::uint32_t>((data[0] << 8) | data[1]) << 4;
        file.notes.push_back(lineText(lineNo, "extended segment address record (the upgrade library does not apply it)"));
        break;
      case 0x04:
        if (count != 2) {
          file.problems.push_back(lineText(lineNo, "extended linear address record without 2 bytes"));
          break;
        }
        // Data 00 33 gives 0x330000, so a following record with field FFF8 lands at 0x33FFF8.
        base = static_cast<std::uint32_t>((data[0] << 8) | data[1]) << 16;
        break;
      case 0x03:
      case 0x05:
        file.notes.push_back(lineText(lineNo, "start address record (the upgrade library sends it as data)"));
        break;
      default:
        file.problems.push_back(lineText(lineNo, "unknown record type"));
        break;
    }
  }
  file.lines = lineNo;
  return file;
}

// Each pass of the outer loop gathers one run of consecutive words and emits it as one record.
// Gaps in the addresses are not filled, they just start a new record.
std::string writeWordHex(const WordList& words) {
  std::string out;
  std::uint32_t upper = 0;  // the base every reader starts with
  std::size_t k = 0;
  std::uint8_t buf[2 * kWordsPerRecord];
  while (k < words.size()) {
    std::uint32_t start = words[k].first;
    // A start of 0x300005 gives 0x300010, so that first record holds at most 11 words and the next
    // can begin on the boundary. The limit also keeps a run within the 16 words that buf has room
    // for.
    std::uint32_t blockEnd = (start | (kWordsPerRecord - 1)) + 1;  // next 16-word boundary
    std::size_t n = 0;
    while (k < words.size() && words[k].first == start + n && words[k].first < blockEnd) {
      buf[2 * n] = static_cast<std::uint8_t>(words[k].second >> 8);
      buf[2 * n + 1] = static_cast<std::uint8_t>(words[k].second);
      ++n;
      ++k;
    }
    // Testing the start alone is enough: a record that stays inside its 16-word block cannot run
    // into the next upper address. Words below 0x10000 at the front need no address record, since
    // upper begins at 0.
    if ((start >> 16) != upper) {
      upper = start >> 16;
      std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
      fwtext::appendIntelRecord(out, 0x04, 0, ela, 2);
    }
    fwtext::appendIntelRecord(out, 0x00, static_cast<std::uint16_t>(start & 0xFFFF), buf, 2 * n);
  }
  fwtext::appendIntelRecord(out, 0x01, 0, nullptr, 0);
  return out;
}

VerifyReport verifyFlash(const Flash& flash, const HexFile& image, std::size_t keep) {
  VerifyReport report;
  for (const HexRecord& r : image.data) {
    ++report.records;
    std::size_t n = r.data.size();
    // Steps by words, rounding up: 3 data bytes give two passes, and the second compares only the
    // high byte under mask 0xFF00.
    for (std::size_t k = 0; 2 * k < n; ++k) {
      std::uint32_t address = r.address + static_cast<std::uint32_t>(k);
      bool whole = 2 * k + 1 < n;
      std::uint16_t expected = static_cast<std::uint16_t>(r.data[2 * k] << 8);
      std::uint16_t mask = 0xFF00;
      if (whole) {
        expected = static_cast<std::uint16_t>(expected | r.data[2 * k + 1]);
        mask = 0xFFFF;
      }
      ++report.words;
      bool inside = Flash::contains(address);
      std::uint16_t held = flash.read(address);
      if (!inside) ++report.outside;
      // A word outside the flash counts as a mismatch whatever its value, because read returns
      // 0xFFFF there and could match by chance. The counters go on after keep entries are stored,
      // so mismatched may exceed first.size().
      if (!inside || (held & mask) != (expected & mask)) {
        ++report.mismatched;
        if (report.first.size() < keep) report.first.push_back(Mismatch{address, held, expected, mask, r.line});
      }
    }
  }
  return report;
}

}  // namespace sim
