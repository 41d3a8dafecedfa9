// Intel HEX for the simulator: reading image texts, writing flash dumps, and comparing
// the flash with an image.
//
// The device's images use WORD addresses: the address of a record (upper address from
// an extended linear address record, plus the record's 16-bit field) is the 16-bit
// flash word that receives the record's first two data bytes, high byte first. A
// 32-byte record thus covers 16 words and the next one stands 0x10 further on; the
// password record "10FFF8" under upper address 0033 covers words 0x33FFF8-0x33FFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class Flash;

struct HexRecord {
  std::uint32_t address;  // base + the record's address field
  std::vector<std::uint8_t> data;
  int line;  // 1-based line number in the text
};

struct HexFile {
  std::vector<HexRecord> data;        // the data records (type 00) in text order
  std::vector<std::string> problems;  // malformed lines: the text cannot be trusted
  std::vector<std::string> notes;     // well-formed, but worth telling
  int lines = 0;
  bool ok() const { return problems.empty(); }
};

// Reads an Intel HEX text (CR LF or LF line ends). Extended linear (04) and extended
// segment (02) records set the base; start records (03, 05) and records after the
// end-of-file record are reported in notes.
HexFile parseIntelHex(std::string_view text);

using WordList = std::vector<std::pair<std::uint32_t, std::uint16_t>>;  // ascending addresses

// Writes words as a word-addressed Intel HEX text: records of at most 16 words that
// never cross a 16-word boundary, an extended linear address record whenever the upper
// address changes, upper-case digits, CR LF line ends, and the end-of-file record.
std::string writeWordHex(const WordList& words);

struct Mismatch {
  std::uint32_t address;
  std::uint16_t flash;
  std::uint16_t expected;
  std::uint16_t mask;  // the bits that were compared (0xFF00 for an odd record's last byte)
  int line;            // the record's line in the image text
};

struct VerifyReport {
  int records = 0;
  long words = 0;        // words compared
  long mismatched = 0;   // words that differ (outside the flash included)
  long outside = 0;      // words that lie outside the flash
  std::vector<Mismatch> first;  // the first few mismatches, in image order
  bool verified() const { return mismatched == 0 && records > 0; }
};

// Compares each data record of the image with the flash: word k of a record at address
// A is (data[2k] << 8) | data[2k+1] at A + k; the last byte of an odd record is
// compared with the high byte only.
VerifyReport verifyFlash(const Flash& flash, const HexFile& image, std::size_t keep = 10);

}  // namespace sim
