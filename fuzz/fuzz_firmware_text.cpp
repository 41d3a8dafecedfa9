// The toolchain's firmware text read, turned into flash words, and written in the
// loader's form: no read past the text, no endless record, and what is written reads
// back as the same words, which the library's walk (what streaming sends) programs
// exactly.
//
// Input: one byte of options (addressing, byte order), then the text.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "firmware_text.h"
#include "fuzz_common.h"
#include "image/hex.h"
#include "image/walk.h"

namespace {

using WordMap = std::map<std::uint32_t, std::uint16_t>;

// What streaming would program: each data record's bytes, high byte first, as words
// from its address on (later records over earlier ones, as a flash written in order).
struct Programmed : walk::Visitor {
  WordMap words;
  bool data(const walk::Record& r) {
    std::uint8_t bytes[walk::kMaxRecordBytes];
    hexStrToBytes(walk::field(r.text, r.dataAt(), 2 * static_cast<std::size_t>(r.count)), bytes, r.count);
    for (int k = 0; k + 1 < r.count; k += 2) {
      words[r.address + static_cast<std::uint32_t>(k / 2)] = static_cast<std::uint16_t>(bytes[k] << 8 | bytes[k + 1]);
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  const std::uint8_t options = in.byte();
  const fwtext::Addressing addressing = static_cast<fwtext::Addressing>(options % 3);
  const bool lowByteFirst = (options & 0x80) != 0;
  // An exact-size heap copy, so that any read past the text is caught.
  std::unique_ptr<char[]> copy(new char[in.size() ? in.size() : 1]);
  std::memcpy(copy.get(), in.data(), in.size());
  const std::string_view text(copy.get(), in.size());

  const fwtext::Records records = fwtext::readRecords(text);
  if (!records.ok()) return 0;
  const fwtext::Words words = fwtext::toWords(records, addressing, lowByteFirst);
  if (!words.ok()) return 0;
  for (std::size_t k = 1; k < words.words.size(); ++k) {
    if (words.words[k].address <= words.words[k - 1].address) __builtin_trap();  // ascending, each once
  }
  const std::string written = fwtext::writeLoaderHex(words.words);

  const fwtext::Words back = fwtext::toWords(fwtext::readRecords(written), fwtext::Addressing::Word, false);
  if (!back.ok() || back.words.size() != words.words.size()) __builtin_trap();
  for (std::size_t k = 0; k < back.words.size(); ++k) {
    if (back.words[k].address != words.words[k].address || back.words[k].value != words.words[k].value) {
      __builtin_trap();
    }
  }
  Programmed programmed;
  walk::walkImageText(written, programmed);
  if (programmed.words.size() != words.words.size()) __builtin_trap();
  for (const fwtext::Word& w : words.words) {
    const auto it = programmed.words.find(w.address);
    if (it == programmed.words.end() || it->second != w.value) __builtin_trap();
  }
  return 0;
}
