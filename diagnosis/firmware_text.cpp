/*
 * Turns firmware text into flash words and back into text that the upgrade loader takes. Data
 * flows one way: readRecords feeds each line to a Reader, which checks it and collects data
 * records; toWords places their bytes in a sorted map and returns ascending words; writeLoaderHex
 * cuts those words into records. Reading errors travel in the result's error string with a line
 * number, and what was collected before the error stays in the result, so callers must check ok()
 * before using it. The data may include the CSM password, so working copies are overwritten and
 * callers can finish with wipeRecords and wipeWords.
 */
#include "firmware_text.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/wipe.h"

namespace fwtext {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace {

// The same flash bounds counted in bytes: 0x600000 up to 0x680000. They do not overlap the word
// bounds 0x300000 to 0x340000, which is what lets toWords tell the two addressings apart.
constexpr std::uint32_t kFlashFirstByte = 2 * kFlashFirstWord;
constexpr std::uint32_t kFlashEndByte = 2 * kFlashEndWord;

std::string hexWord(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(v));
  return text;
}

// The bytes of a record's hex digits after its first character; false when a
// character is no hex digit or the digits do not pair up.
bool recordBytes(std::string_view digits, std::vector<std::uint8_t>& bytes) {
  // An empty string passes and gives no bytes, so callers must check the size before they index
  // the result.
  if (digits.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t k = 0; k < digits.size(); k += 2) {
    const int hi = hexDigit(digits[k]);
    const int lo = hexDigit(digits[k + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::uint32_t bigEndian(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

// Checks one line at a time and appends to the caller's Records. The state here lasts across
// lines: the line number for messages and whether an end record was seen.
struct Reader {
  Records& out;
  int line = 0;
  bool ended = false;
  // Returns false so that a check can report and leave in one statement.
  bool fail(const std::string& what) {
    out.error = "line " + std::to_string(line) + ": " + what;
    out.errorLine = line;
    return false;
  }
  bool dataAllowed() { return !ended || fail("data after the end record"); }

  bool intel(std::string_view rec, std::uint32_t& base) {
    std::vector<std::uint8_t> b;
    if (!recordBytes(rec.substr(1), b)) return fail("not an Intel HEX record (hex digits in pairs after ':')");
    // Five bytes are always there: count, two of address, type and checksum. This test must come
    // before the fields are read, as b[3] and the data pointer rely on it.
    if (b.size() < 5 || b.size() != static_cast<std::size_t>(b[0]) + 5u) {
      return fail("the count does not match the record's length");
    }
    // All bytes including the checksum add up to 0 modulo 256. For :020000040033C7 the sum is 0x02
    // + 0x04 + 0x33 + 0xC7 = 0x100, whose low byte is 0.
    unsigned sum = 0;
    for (std::uint8_t v : b) sum += v;
    if ((sum & 0xFF) != 0) return fail("checksum error");
    const std::size_t count = b[0];
    const std::uint32_t field = bigEndian(&b[1], 2);
    const std::uint8_t type = b[3];
    const std::uint8_t* data = b.data() + 4;
    if (type != 0x00 && type != 0x01 && type != 0x04) out.loaderTypesOnly = false;
    switch (type) {
      case 0x00:
        if (!dataAllowed()) return false;
        out.data.push_back(DataRecord{base + field, std::vector<std::uint8_t>(data, data + count), line});
        return true;
      // Only data and address records are refused after this one; a repeated end record or a start
      // address still passes.
      case 0x01:
        ended = true;
        return true;
      case 0x02:
      case 0x04:
        if (count != 2) return fail("an extended address record of other than 2 bytes");
        if (!dataAllowed()) return false;
        // The new base replaces the old one and holds for the data records that follow, since base
        // belongs to readRecords. Type 02 with 0x1000 gives 0x10000; type 04 with 0x0030 gives
        // 0x300000.
        base = type == 0x02 ? bigEndian(data, 2) << 4 : bigEndian(data, 2) << 16;
        if (type == 0x02) ++out.segmentRecords;
        return true;
      case 0x03:
      case 0x05:
        ++out.startRecords;
        return true;
      default:
        return fail("record type " + std::to_string(type) + " is not Intel HEX");
    }
  }

  bool srecord(std::string_view rec) {
    if (rec.size() < 2) return fail("not an S-record");
    const char type = rec[1];
    std::vector<std::uint8_t> b;
    if (!recordBytes(rec.substr(2), b) || b.empty()) return fail("not an S-record (hex digits in pairs after 'Sn')");
    // The count byte covers address, data and checksum but not itself, hence the one extra.
    if (b.size() != static_cast<std::size_t>(b[0]) + 1u) return fail("the count does not match the record's length");
    unsigned sum = 0;
    for (std::size_t k = 0; k + 1 < b.size(); ++k) sum += b[k];
    // The checksum is the ones' complement of the sum's low byte, the count included: S9030000FC
    // sums to 0x03, and its complement is 0xFC.
    if (static_cast<std::uint8_t>(~sum) != b.back()) return fail("checksum error");
    int width = 0;  // bytes of the address field
    switch (type) {
      case '0': case '1': case '5': case '9': width = 2; break;
      case '2': case '6': case '8': width = 3; break;
      case '3': case '7': width = 4; break;
      default: return fail(std::string("S") + type + " is no S-record type");
    }
    // Count byte, address and checksum must all be present; otherwise the address read would run
    // past the bytes and the data count below would wrap around.
    if (b.size() < static_cast<std::size_t>(width) + 2) return fail("too short for its address");
    const std::uint32_t address = bigEndian(&b[1], width);
    const std::uint8_t* data = b.data() + 1 + width;
    const std::size_t count = b.size() - 2 - static_cast<std::size_t>(width);
    switch (type) {
      case '0':
        return true;  // header: a name, no data
      case '1': case '2': case '3':
        if (!dataAllowed()) return false;
        out.data.push_back(DataRecord{address, std::vector<std::uint8_t>(data, data + count), line});
        return true;
      case '5': case '6':
        // The address field of S5 and S6 carries the number of data records so far. It is compared
        // modulo the field's width: after 65537 records an S5 must hold 1.
        if (address != (out.data.size() & (width == 2 ? 0xFFFFu : 0xFFFFFFu))) {
          return fail("the record count " + std::to_string(address) + " does not match the " +
                      std::to_string(out.data.size()) + " data records before it");
        }
        return true;
      default:  // 7, 8, 9: the end, with a start address
        ++out.startRecords;
        ended = true;
        return true;
    }
  }
};

}  // namespace

bool inFlash(std::uint32_t first, std::uint32_t count) {
  // Comparing count with the room left avoids first + count, which could overflow 32 bits. Sixteen
  // words at 0x33FFF0 just fit, since 0x340000 - 0x33FFF0 is 16.
  return first >= kFlashFirstWord && first < kFlashEndWord && count <= kFlashEndWord - first;
}

char sectorOf(std::uint32_t word) {
  if (!inFlash(word)) return 0;
  // Letters run down as addresses go up: 0x338000 is 0x38000 words in, sector index 7, and 'H' - 7
  // is 'A'.
  return static_cast<char>('H' - static_cast<int>((word - kFlashFirstWord) / kSectorWords));
}

std::uint32_t sectorStart(char letter) {
  // The letter is not checked, so the 0 that sectorOf gives outside the flash must not be passed
  // here.
  return kFlashFirstWord + static_cast<std::uint32_t>('H' - letter) * kSectorWords;
}

Records readRecords(std::string_view text) {
  Records out;
  Reader reader{out};
  std::uint32_t base = 0;
  bool first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    std::string_view rec = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? text.size() : eol + 1;
    // Blank lines count too, so that the numbers in messages match the file as an editor shows it.
    ++reader.line;
    while (!rec.empty() && (rec.back() == '\r' || rec.back() == ' ' || rec.back() == '\t')) rec.remove_suffix(1);
    if (rec.empty()) continue;
    // The first line that is not blank fixes the format for the whole text; a later line of the
    // other kind is an error.
    if (first) {
      if (rec[0] == 'S' || rec[0] == 's') {
        out.format = Format::SRecord;
      } else if (rec[0] != ':') {
        reader.fail("neither an Intel HEX record (':') nor an S-record ('S')");
        return out;
      }
      first = false;
    }
    const bool ok = out.format == Format::IntelHex
                        ? (rec[0] == ':' ? reader.intel(rec, base) : reader.fail("not an Intel HEX record"))
                        : ((rec[0] == 'S' || rec[0] == 's') ? reader.srecord(rec) : reader.fail("not an S-record"));
    if (!ok) return out;
  }
  // S-records often end without S7/S8/S9 (srec_cat writes one only for a start
  // address); Intel HEX always has its end-of-file record.
  if (!reader.ended && out.format == Format::IntelHex) {
    // An empty or blank text ends up here as well, because the format starts as Intel HEX.
    reader.fail("no end-of-file record (:00000001FF): the file is cut short");
  }
  return out;
}

namespace {

// Where each word came from, to name the two lines of an overlap.
struct Cell {
  std::uint16_t value;
  std::uint8_t filled;  // byte-addressed: bit 0 the first byte given, bit 1 the second
  int line;
};

bool fitsUnder(const DataRecord& r, Addressing a) {
  const std::uint32_t n = static_cast<std::uint32_t>(r.data.size());
  // An empty record fits both readings and so has no say in the choice of addressing.
  if (n == 0) return true;
  // An odd byte count is rounded up, as its last byte still occupies a word.
  if (a == Addressing::Word) return inFlash(r.address, (n + 1) / 2);
  return r.address >= kFlashFirstByte && r.address < kFlashEndByte && n <= kFlashEndByte - r.address;
}

}  // namespace

Words toWords(const Records& records, Addressing addressing, bool lowByteFirst) {
  Words out;
  if (addressing == Addressing::Auto) {
    // Since the two ranges are apart, a record with data fits one reading at most. A record at
    // 0x300000 speaks for words, one at 0x600000 for bytes, and one that fits neither does not
    // decide by itself.
    const DataRecord* asWords = nullptr;  // the first record that fits one reading alone
    const DataRecord* asBytes = nullptr;
    bool allWords = true, allBytes = true;
    for (const DataRecord& r : records.data) {
      const bool w = fitsUnder(r, Addressing::Word), b = fitsUnder(r, Addressing::Byte);
      allWords = allWords && w;
      allBytes = allBytes && b;
      if (w && !b && asWords == nullptr) asWords = &r;
      if (b && !w && asBytes == nullptr) asBytes = &r;
    }
    out.detected = true;
    if (allBytes && !allWords) {
      addressing = Addressing::Byte;
    } else if (allWords || asBytes == nullptr) {
      addressing = Addressing::Word;  // the loader's own form; outside the flash if neither fits
    } else if (asWords == nullptr) {
      addressing = Addressing::Byte;
    } else {
      const DataRecord& later = asWords->line > asBytes->line ? *asWords : *asBytes;
      out.ambiguous = true;
      out.errorLine = later.line;
      out.error = "the addressing is ambiguous: line " + std::to_string(asWords->line) +
                  " lies in the flash read as word addresses, line " + std::to_string(asBytes->line) +
                  " read as byte addresses";
      return out;
    }
  }
  out.used = addressing;
  // The cells may hold the CSM password: cleared on every way out.
  struct Cells : std::map<std::uint32_t, Cell> {
    ~Cells() {
      for (auto& entry : *this) entry.second.value = 0;
    }
  } cells;
  for (const DataRecord& r : records.data) {
    if (addressing == Addressing::Word && r.data.size() % 2 != 0) {
      out.errorLine = r.line;
      out.error = "line " + std::to_string(r.line) + ": a record of " + std::to_string(r.data.size()) +
                  " bytes, but word-addressed records hold whole 16-bit words (an even number of bytes)";
      return out;
    }
    // Lying outside the flash is noted for the first such record but is no error here; its words
    // are still collected.
    if (out.outsideLine == 0 && !fitsUnder(r, addressing)) {
      out.outsideLine = r.line;
      const std::uint32_t first = addressing == Addressing::Word ? r.address : r.address / 2;
      // A record that starts inside and runs over the end first leaves the flash at 0x340000; any
      // other is outside from its own first word.
      out.outsideWord = inFlash(first) ? kFlashEndWord : first;
    }
    for (std::size_t k = 0; k < r.data.size(); ++k) {
      std::uint32_t word;
      int half;  // 0: the word's high byte, 1: its low byte
      if (addressing == Addressing::Word) {
        word = r.address + static_cast<std::uint32_t>(k / 2);
        half = static_cast<int>(k % 2);
      } else {
        const std::uint32_t byte = r.address + static_cast<std::uint32_t>(k);
        word = byte / 2;
        // Byte 0x600003 belongs to word 0x300001 and is its low byte, or its high byte when
        // lowByteFirst flips the half.
        half = static_cast<int>(byte % 2) ^ (lowByteFirst ? 1 : 0);
      }
      // A word already present keeps its cell, as emplace does not overwrite. A new one starts
      // erased at 0xFFFF, so a half never given stays 0xFF.
      auto it = cells.emplace(word, Cell{0xFFFF, 0, r.line}).first;
      Cell& c = it->second;
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << half);
      // Even a repeat of the same value counts as an overlap.
      if (c.filled & bit) {
        out.errorLine = r.line;
        out.error = "line " + std::to_string(r.line) + " writes word " + hexWord(word) + " again (line " +
                    std::to_string(c.line) + " wrote it): the records overlap";
        return out;
      }
      c.filled = static_cast<std::uint8_t>(c.filled | bit);
      c.line = r.line;
      // Only one half changes: 0xFFFF with high byte 0x12 becomes 0x12FF, then with low byte 0x34
      // becomes 0x1234.
      c.value = half == 0 ? static_cast<std::uint16_t>((c.value & 0x00FF) | (r.data[k] << 8))
                          : static_cast<std::uint16_t>((c.value & 0xFF00) | r.data[k]);
    }
  }
  // The exact size is reserved so that growing the vector leaves no copies of password words
  // behind.
  out.words.reserve(cells.size());
  // The map iterates by address, which gives the ascending order that writeLoaderHex requires.
  for (auto& entry : cells) {
    if (entry.second.filled != 3) ++out.halfFilled;
    out.words.push_back(Word{entry.first, entry.second.value});
    entry.second.value = 0;
  }
  return out;
}

namespace {

// One Intel HEX record as text: ':', the count, the 16-bit address field, the type,
// the data and the checksum in upper-case digits, then CR LF.
void appendIntelRecord(std::string& out, std::uint8_t type, std::uint16_t field, const std::uint8_t* data,
                              std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  auto put = [&out](std::uint8_t b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  };
  // The count must fit one byte; the callers here pass at most 32. With n of 0, data is not read
  // and may be null.
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(field >> 8),
                                static_cast<std::uint8_t>(field), type};
  out += ':';
  for (std::uint8_t b : head) {
    put(b);
    sum += b;
  }
  for (std::size_t k = 0; k < n; ++k) {
    put(data[k]);
    sum += data[k];
  }
  // The cast matters when the sum's low byte is 0: 0x100 then becomes 0x00. For the end record the
  // sum is 1, which gives FF.
  put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  out += "\r\n";
}

void appendUpper(std::string& out, std::uint32_t upper) {
  const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
  appendIntelRecord(out, 0x04, 0, ela, 2);
}

}  // namespace

bool isErasedRecord(std::uint32_t first, const std::uint16_t* values, std::size_t n) {
  // A record partly outside the flash is kept even if all its words are 0xFFFF.
  if (n == 0 || !inFlash(first, static_cast<std::uint32_t>(n))) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (isPasswordWord(first + static_cast<std::uint32_t>(k)) || values[k] != 0xFFFF) return false;
  }
  return true;
}

std::string writeLoaderHex(const std::vector<Word>& words, int* erasedLeftOut) {
  std::string out;
  // Room for the worst case (a record and an address record a word), so that no copy
  // of the password record is left behind by a reallocation.
  out.reserve(words.size() * 32 + 64);
  bool haveUpper = false;
  std::uint32_t upper = 0;
  std::uint8_t buf[2 * kRecordWords];
  std::size_t k = 0;
  while (k < words.size()) {
    // Counted wider than a word address: the block after the top one, 0xFFFFFFF0 to
    // 0xFFFFFFFF, ends at 2^32, which 32 bits would wrap to 0 (a record never ending).
    const std::uint64_t start = words[k].address;
    // A record ends at the next 16-word boundary, at a gap, and where the password
    // words begin, so that they stand in a record of their own.
    std::uint64_t end = (start | (kRecordWords - 1)) + 1;
    // Testing the first word is enough, because the next line stops an ordinary record short of
    // the password words: one from 0x33FFF0 ends at 0x33FFF8 instead of 0x340000.
    const bool password = isPasswordWord(words[k].address);
    if (!password && start < kPasswordFirstWord && end > kPasswordFirstWord) end = kPasswordFirstWord;
    std::size_t n = 0;
    std::uint16_t values[kRecordWords];
    // The first word always passes, so each round of the outer loop consumes at least one word and
    // the loop ends.
    while (k < words.size() && words[k].address == start + n && words[k].address < end) {
      buf[2 * n] = static_cast<std::uint8_t>(words[k].value >> 8);
      buf[2 * n + 1] = static_cast<std::uint8_t>(words[k].value);
      values[n] = words[k].value;
      ++n;
      ++k;
    }
    if (erasedLeftOut != nullptr && start <= 0xFFFFFFFFu &&
        isErasedRecord(static_cast<std::uint32_t>(start), values, n)) {
      // Leaving here skips both wipes, but the buffers then hold nothing but 0xFFFF. The upper
      // address stays as it was, so no address record is written for a block left out.
      ++*erasedLeftOut;
      continue;
    }
    f28::wipeBytes(values, sizeof values);
    if (!haveUpper || (start >> 16) != upper || password) {
      upper = static_cast<std::uint32_t>(start >> 16);
      haveUpper = true;
      appendUpper(out, upper);
    }
    if (!password && (start & 0xFFFF) == 0xFFF8 && n == kPasswordWords) {
      // ":10FFF8" under another upper address: the password search, which does not look
      // at the upper address, would take it for the password. Two records instead.
      appendIntelRecord(out, 0x00, 0xFFF8, buf, n);
      // Here n, which is 8, serves as a byte count: each half holds four words, the second
      // starting four words on at 0xFFFC and 8 bytes into buf.
      appendIntelRecord(out, 0x00, 0xFFFC, buf + n, n);
    } else {
      appendIntelRecord(out, 0x00, static_cast<std::uint16_t>(start & 0xFFFF), buf, 2 * n);
    }
    f28::wipeBytes(buf, sizeof buf);
    // The record after the password words names its upper address again.
    if (password) haveUpper = false;
  }
  appendIntelRecord(out, 0x01, 0, nullptr, 0);
  return out;
}

void wipeRecords(Records& records) {
  for (DataRecord& r : records.data) {
    // Overwriting must come before clear(), which releases the bytes without changing them.
    if (!r.data.empty()) f28::wipeBytes(r.data.data(), r.data.size());
  }
  records.data.clear();
}

void wipeWords(std::vector<Word>& words) {
  // The size counts whole Word elements, addresses and padding included; clear() then keeps the
  // capacity but the memory no longer holds the values.
  if (!words.empty()) f28::wipeBytes(words.data(), words.size() * sizeof(Word));
  words.clear();
}

}  // namespace fwtext
