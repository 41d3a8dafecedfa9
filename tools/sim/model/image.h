// The image the simulator compares its flash with (f28sim --verify, f28sim-image
// check): the firmware text's records, read by the tools' one reader, and what the
// upgrade loader would make of them.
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
#include <vector>

#include "firmware_text.h"

namespace sim {

class Flash;

struct Image {
  fwtext::Records records;          // the data records in text order, bases applied
  std::string problem;              // why the text cannot be trusted; empty: well formed
  std::vector<std::string> notes;   // well formed, but worth telling
  int lines = 0;                    // lines of text
  bool ok() const { return problem.empty(); }
  const std::vector<fwtext::DataRecord>& data() const { return records.data; }
};

// Reads an image text: Intel HEX only (the loader takes no S-records), every record
// checked. Extended segment (02) and start (03, 05) records are told in notes.
Image readImage(std::string_view text);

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
VerifyReport verifyFlash(const Flash& flash, const Image& image, std::size_t keep = 10);

}  // namespace sim
