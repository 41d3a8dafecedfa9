/*
 * Turns image text into records with a verdict, then compares those records with the flash.
 * readImage leaves the parsing to fwtext and keeps a problem, which makes ok() false, apart from
 * notes, which do not. verifyFlash does not look at ok(), so the caller must.
 */
#include "model/image.h"

#include <algorithm>

#include "model/flash.h"

namespace sim {
namespace {

int lineCount(std::string_view text) {
  const auto ends = std::count(text.begin(), text.end(), '\n');
  // A last line without a newline still counts: "a\nb" gives 2, and so does "a\nb\n".
  return static_cast<int>(ends) + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Image readImage(std::string_view text) {
  Image image;
  image.records = fwtext::readRecords(text);
  image.lines = lineCount(text);
  const fwtext::Records& r = image.records;
  if (!r.ok()) {
    image.problem = r.error;
  } else if (r.format != fwtext::Format::IntelHex) {
    image.problem = "S-records, but the upgrade loader takes Intel HEX only";
  }
  if (r.segmentRecords > 0) {
    image.notes.push_back(counted(r.segmentRecords, "extended segment address record", "extended segment address records") +
                          " (not applied by the upgrade library)");
  }
  if (r.startRecords > 0 && r.format == fwtext::Format::IntelHex) {
    image.notes.push_back(counted(r.startRecords, "start address record", "start address records") +
                          " (sent as data by the upgrade library)");
  }
  return image;
}

VerifyReport verifyFlash(const Flash& flash, const Image& image, std::size_t keep) {
  VerifyReport report;
  for (const fwtext::DataRecord& r : image.data()) {
    ++report.records;
    std::size_t n = r.data.size();
    // An odd byte count still yields a last word: 5 bytes give k = 0, 1 and 2, the third with its
    // high byte only.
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
      // The inside test is needed because read gives 0xFFFF outside the flash, which would match
      // an image word of 0xFFFF.
      if (!inside || (held & mask) != (expected & mask)) {
        ++report.mismatched;
        if (report.first.size() < keep) report.first.push_back(Mismatch{address, held, expected, mask, r.line});
      }
    }
  }
  return report;
}

}  // namespace sim
