#include "image_tools.h"

#include "common/wipe.h"
#include "image/hex.h"
#include "image/image.h"
#include "image/walk.h"
#include "json.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>


namespace cli {
namespace {

constexpr char kCrLf[] = "\r\n";

// Where the F28335 boots to flash: two words that the linker fills with a long branch
// to the code's start (the code-start branch). Its first word is 0x0040 | the upper 6
// bits of the 22-bit target: 0x0040-0x007F. Its bytes exchanged (0x4000-0x7F00) are
// never that: the mark of words whose bytes were swapped. An erased word (0xFFFF)
// reads the same both ways and tells nothing.
constexpr std::uint32_t kFlashEntryWord = 0x33FFF6;
bool isLongBranch(std::uint16_t w) { return (w & 0xFFC0) == 0x0040; }
std::uint16_t exchanged(std::uint16_t w) { return static_cast<std::uint16_t>((w << 8) | (w >> 8)); }
// How many of a range's first words are shown.
constexpr std::size_t kFirstWordsShown = 4;

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int hexPair(std::string_view s, std::size_t at) {
  return (hexCharToValue(s[at]) << 4) | hexCharToValue(s[at + 1]);
}

// The byte k of a data record as streaming converts it: 0xFF where the text ends,
// lenient digits (the library's rules).
std::uint8_t recordByte(const walk::Record& r, int k) {
  const std::size_t at = r.dataAt() + 2 * static_cast<std::size_t>(k);
  if (at >= r.text.size()) return 0xFF;
  const char low = at + 1 < r.text.size() ? r.text[at + 1] : '\0';
  return static_cast<std::uint8_t>((hexCharToValue(r.text[at]) << 4) | hexCharToValue(low));
}

// Each word a data record programs, as the device receives it: an even record's words
// high byte first; an odd record goes out unexchanged, so its bytes arrive as the low
// byte first, and its last word keeps an erased high byte.
template <class F>
void forEachWord(const walk::Record& r, F&& f) {
  const bool odd = r.count % 2 != 0;
  for (int k = 0; 2 * k < r.count; ++k) {
    const std::uint16_t first = recordByte(r, 2 * k);
    const std::uint16_t second = 2 * k + 1 < r.count ? recordByte(r, 2 * k + 1) : 0xFF;
    const std::uint16_t value = odd ? static_cast<std::uint16_t>(first | (second << 8))
                                    : static_cast<std::uint16_t>((first << 8) | second);
    f(r.address + static_cast<std::uint32_t>(k), value);
  }
}

bool touchesPassword(const walk::Record& r) {
  const std::uint32_t words = static_cast<std::uint32_t>((r.count + 1) / 2);
  return r.address < fwtext::kPasswordFirstWord + fwtext::kPasswordWords &&
         r.address + words > fwtext::kPasswordFirstWord;
}

// The CSM password words the data records write (later records win).
struct PasswordWords : walk::Visitor {
  std::uint16_t value[fwtext::kPasswordWords] = {};
  unsigned written = 0;  // bit k: word 0x33FFF8 + k
  bool data(const walk::Record& r) {
    if (!touchesPassword(r)) return true;
    forEachWord(r, [this](std::uint32_t w, std::uint16_t v) {
      if (!fwtext::isPasswordWord(w)) return;
      value[w - fwtext::kPasswordFirstWord] = v;
      written |= 1u << (w - fwtext::kPasswordFirstWord);
    });
    return true;
  }
  ~PasswordWords() { f28::wipeBytes(value, sizeof value); }
};

// The record checked as Intel HEX: hex digits only, length fits the count, checksum.
bool recordIntact(std::string_view line) {
  if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0) return false;
  std::string_view body = line.substr(1);
  if (!allHex(body)) return false;
  std::size_t count = static_cast<std::size_t>(hexPair(body, 0));
  if (body.size() != 2 * (count + 5)) return false;
  unsigned sum = 0;
  for (std::size_t k = 0; k < body.size(); k += 2) sum += static_cast<unsigned>(hexPair(body, k));
  return (sum & 0xFF) == 0;
}

// Counts what the walk finds, and checks each record as Intel HEX (which streaming
// itself never does).
struct SummaryVisitor : walk::Visitor {
  explicit SummaryVisitor(ImageSummary& summary) : s(summary) {}
  ImageSummary& s;
  int result = -1;  // 0 once a data record was taken
  bool afterEof = false;
  int recordsAfterEof = 0;

  PasswordWords password;
  // The words near where each range and each sector begins (for the first words of every
  // range, cut by sector later), the password words never among them.
  std::map<std::uint32_t, std::uint16_t> startWords;
  std::uint32_t rangeStart = 0;

  void keepStartWords(const walk::Record& r) {
    forEachWord(r, [this](std::uint32_t w, std::uint16_t v) {
      const bool nearSector = fwtext::inFlash(w) && (w - fwtext::kFlashFirstWord) % fwtext::kSectorWords < kFirstWordsShown;
      if (w == kFlashEntryWord) s.entryWord = v;
      if (!fwtext::isPasswordWord(w) && (w - rangeStart < kFirstWordsShown || nearSector)) startWords[w] = v;
    });
  }

  void record(const walk::Record& r) {
    if (!recordIntact(r.line)) {
      if (s.checksumErrors++ == 0) s.firstBadRecordLine = r.lineNumber;
    }
  }
  void endOfFile(const walk::Record&) {
    ++s.eofRecords;
    afterEof = true;
  }
  void linearAddress(const walk::Record&, std::uint32_t) { ++s.addressRecords; }
  // A record of erased words only (0xFFFF) in the flash, not the password words'.
  void countErased(const walk::Record& r) {
    std::uint16_t values[fwtext::kRecordWords];
    std::size_t n = 0;
    forEachWord(r, [&](std::uint32_t, std::uint16_t v) {
      if (n < fwtext::kRecordWords) values[n] = v;
      ++n;
    });
    if (n <= fwtext::kRecordWords && fwtext::isErasedRecord(r.address, values, n)) ++s.erasedRecords;
    f28::wipeBytes(values, sizeof values);
  }
  bool data(const walk::Record& r) {
    // Everything else is sent as a program line.
    const std::string_view line = r.line;
    if (line.size() >= 9 && !(line[7] == '0' && line[8] == '0')) ++s.otherTypeRecords;
    if (r.count % 2 != 0) ++s.oddLengthRecords;
    if (afterEof) ++recordsAfterEof;
    ++s.dataRecords;
    s.dataBytes += static_cast<std::uint64_t>(r.count);
    s.recordBytes.push_back(static_cast<std::uint16_t>(r.count));
    s.recordAddresses.push_back(r.address);
    const std::uint32_t first = r.address;
    const std::uint32_t words = static_cast<std::uint32_t>((r.count + 1) / 2);
    if (words > 0 && !fwtext::inFlash(first, words)) {
      if (s.outsideRecords++ == 0) {
        s.firstOutsideLine = r.lineNumber;
        s.firstOutsideWord = fwtext::inFlash(first) ? fwtext::kFlashEndWord : first;
      }
    }
    password.data(r);
    countErased(r);
    if (s.ranges.empty() || s.ranges.back().end != first) rangeStart = first;
    keepStartWords(r);
    if (!s.ranges.empty() && s.ranges.back().end == first) {
      s.ranges.back().end += words;
      s.ranges.back().bytes += static_cast<std::uint32_t>(r.count);
    } else {
      s.ranges.push_back(AddressRange{first, first + words, static_cast<std::uint32_t>(r.count), 0, {}});
    }
    result = 0;
    return true;
  }
};

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(v));
  return text;
}

// The ranges cut where a sector ends, each with its sector.
std::vector<AddressRange> bySector(const std::vector<AddressRange>& ranges) {
  std::vector<AddressRange> out;
  for (const AddressRange& r : ranges) {
    std::uint32_t at = r.first;
    std::uint32_t bytesLeft = r.bytes;
    while (at < r.end) {
      const char sector = fwtext::sectorOf(at);
      std::uint32_t end = r.end;
      if (sector != 0) {
        end = std::min(end, fwtext::sectorStart(sector) + fwtext::kSectorWords);
      } else if (at < fwtext::kFlashFirstWord) {
        end = std::min(end, fwtext::kFlashFirstWord);
      }
      const std::uint32_t bytes = end == r.end ? bytesLeft : std::min(bytesLeft, 2 * (end - at));
      out.push_back(AddressRange{at, end, bytes, sector, {}});
      bytesLeft -= bytes;
      at = end;
    }
  }
  return out;
}

// Byte addresses read as words: each run of words is followed by an empty run as long
// as itself (a record of n bytes, the next n words on), for most of the image.
bool looksHalfGapped(std::vector<AddressRange> ranges) {
  if (ranges.size() < 3) return false;
  std::sort(ranges.begin(), ranges.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.first < b.first; });
  std::size_t halves = 0;
  for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
    const std::uint32_t length = ranges[k].end - ranges[k].first;
    if (ranges[k + 1].first >= ranges[k].end && ranges[k + 1].first - ranges[k].end == length) ++halves;
  }
  return 4 * halves >= 3 * (ranges.size() - 1);
}

}  // namespace

std::vector<fwtext::Word> programmedWords(std::string_view text) {
  struct Collect : walk::Visitor {
    std::map<std::uint32_t, std::uint16_t> words;
    bool data(const walk::Record& r) {
      forEachWord(r, [this](std::uint32_t w, std::uint16_t v) { words[w] = v; });
      return true;
    }
  } collect;
  walk::walkImageText(text, collect);
  std::vector<fwtext::Word> out;
  out.reserve(collect.words.size());
  for (auto& w : collect.words) {
    out.push_back(fwtext::Word{w.first, w.second});
    w.second = 0;
  }
  return out;
}

namespace {
// Whether the password words an image writes differ from a password given as 32
// hexadecimal digits (false when it writes none of them).
bool passwordDiffers(const PasswordWords& found, const std::string& password) {
  if (found.written == 0 || password.size() != 4 * fwtext::kPasswordWords) return false;
  bool differ = false;
  for (int k = 0; k < fwtext::kPasswordWords; ++k) {
    if ((found.written & (1u << k)) == 0) continue;
    const std::size_t at = 4 * static_cast<std::size_t>(k);
    std::uint16_t given = 0;
    for (std::size_t d = 0; d < 4; ++d) given = static_cast<std::uint16_t>((given << 4) | hexCharToValue(password[at + d]));
    differ = differ || given != found.value[k];
    given = 0;
  }
  return differ;
}
}  // namespace

bool passwordWordsDiffer(std::string_view text, const std::string& password) {
  PasswordWords found;
  walk::walkImageText(text, found);
  return passwordDiffers(found, password);
}

std::string mapRefusal(const ImageSummary& s, const MapPolicy& policy) {
  if (s.outsideRecords > 0 && !policy.force) {
    return "line " + std::to_string(s.firstOutsideLine) + " writes word " + hex32(s.firstOutsideWord) +
           ", outside the flash (words 0x300000-0x33FFFF, sectors H to A)" +
           (s.outsideRecords > 1 ? " (" + std::to_string(s.outsideRecords) + " records in all)" : std::string()) +
           " (--force lets it through)";
  }
  if (s.passwordAllZero && !policy.allowPermanentLock) {
    return "its CSM password words (0x33FFF8-0x33FFFF) are all 0x0000: the code security module takes that "
           "as secure for good, and the device could never again be unlocked or reprogrammed through its "
           "loader (--allow-permanent-lock lets it through, when that is meant)";
  }
  return std::string();
}

std::string applyImageKey(std::string_view data) {
  std::string out(data);
  if (!out.empty()) ::imageCrypt(reinterpret_cast<std::uint8_t*>(&out[0]), static_cast<int>(out.size()));
  return out;
}

std::string_view imageTextOf(std::string_view deciphered) {
  std::string_view used = deciphered.substr(0, std::min(deciphered.size(), ::kImageBufferSize));
  std::size_t nul = used.find('\0');
  return nul == std::string_view::npos ? used : used.substr(0, nul);
}

bool normaliseHexText(std::string_view in, std::string& out, std::string& reason) {
  out.clear();
  out.reserve(in.size() + in.size() / 32 + 2);
  for (std::size_t k = 0; k < in.size(); ++k) {
    char c = in[k];
    if (c == '\0') {
      reason = "the text holds a NUL byte at offset " + std::to_string(k) +
               ": the image would end there";
      return false;
    }
    if (c == '\r') {
      out += kCrLf;
      if (k + 1 < in.size() && in[k + 1] == '\n') ++k;
    } else if (c == '\n') {
      out += kCrLf;
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.size() < 2 || out.compare(out.size() - 2, 2, kCrLf) != 0)) out += kCrLf;
  if (out.size() > ::kImageBufferSize) {
    reason = "the text has " + std::to_string(out.size()) + " bytes with CR LF line ends; an image holds at most " +
             std::to_string(::kImageBufferSize);
    return false;
  }
  return true;
}

namespace {

// A text that does not even begin like Intel HEX: the mark of a wrong key (or of a file
// that is no image).
bool looksForeign(const ImageSummary& s, std::string_view text) {
  return s.usedBytes > 0 && (text.empty() || text[0] != ':');
}

// The walk streaming makes, checked by the library's dry walk, and what the summary
// counts on the same walk; returns the check.
::ImageCheck summarizeWalk(std::string_view text, ImageSummary& s, SummaryVisitor& visitor) {
  const ::ImageCheck walked = ::checkImageText(text, visitor);
  s.lines = walked.lines;
  const std::size_t pos = walked.rest;
  int result = visitor.result;
  switch (walked.end) {
    case ImageWalkEnd::ShortLine:
      result = 0;
      s.walkEndsEarly = true;
      s.walkProblemLine = walked.endLine;
      break;
    case ImageWalkEnd::BadStart:
    case ImageWalkEnd::Oversized:
      result = -6;
      s.walkProblemLine = walked.endLine;
      break;
    case ImageWalkEnd::NoMoreLines:
      break;
  }
  s.walkResult = (result == 0 && s.dataRecords == 0) ? -1 : result;
  if (s.walkEndsEarly && s.dataRecords == 0) s.walkResult = -1;
  if (!s.walkEndsEarly && s.walkResult != -6) s.unsentTailBytes = text.size() - pos;
  return walked;
}

// Against the flash: sectors, the password words, the look of byte addresses.
// The first words of every range, the fingerprint of the password words, and what the
// code-start branch says of the byte order.
void summarizeWords(ImageSummary& s, const SummaryVisitor& v, Digest digest) {
  for (AddressRange& r : s.ranges) {
    for (std::uint32_t w = r.first; w < r.end && r.firstWords.size() < kFirstWordsShown; ++w) {
      const auto found = v.startWords.find(w);
      if (found == v.startWords.end()) break;
      r.firstWords.push_back(found->second);
    }
  }
  if (v.password.written != 0 && digest != nullptr) {
    std::string bytes;
    for (int k = 0; k < fwtext::kPasswordWords; ++k) {
      const std::uint16_t w = (v.password.written & (1u << k)) ? v.password.value[k] : 0xFFFF;
      bytes += static_cast<char>(w >> 8);
      bytes += static_cast<char>(w & 0xFF);
    }
    std::string sha;
    if (digest(bytes, sha)) s.passwordPrint = sha.substr(0, 8);
    f28::wipeString(bytes);
  }
  if (isLongBranch(s.entryWord)) {
    s.byteOrder = ByteOrder::AsExpected;
  } else if (isLongBranch(exchanged(s.entryWord))) {
    s.byteOrder = ByteOrder::Swapped;
    char word[8];
    std::snprintf(word, sizeof word, "0x%04X", static_cast<unsigned>(s.entryWord));
    const std::string w = std::string("the words look byte-swapped: the flash entry point 0x33FFF6 holds ") + word +
                          ", a code-start branch with its bytes exchanged (was the file's byte order given "
                          "wrongly, --low-byte-first?)";
    s.mapWarnings.push_back(w);
    s.warnings.push_back(w);
  }
}

void summarizeMap(ImageSummary& s, const PasswordWords& password) {
  s.ranges = bySector(s.ranges);
  for (char sector = 'A'; sector <= 'H'; ++sector) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [first, end) of the sector's ranges
    for (const AddressRange& r : s.ranges) {
      if (r.sector == sector) runs.emplace_back(r.first, r.end);
    }
    if (runs.empty()) continue;
    s.sectors += sector;
    std::sort(runs.begin(), runs.end());
    std::uint32_t holes = 0;
    std::uint32_t reached = runs.front().second;
    for (const auto& run : runs) {
      if (run.first > reached) holes += run.first - reached;
      reached = std::max(reached, run.second);
    }
    if (holes > 0) s.holeSectors += sector;
    s.holeWords += holes;
  }
  bool allZero = true;
  for (int k = 0; k < fwtext::kPasswordWords; ++k) {
    if (password.written & (1u << k)) {
      ++s.passwordWordsWritten;
      allZero = allZero && password.value[k] == 0;
    }
  }
  s.passwordAllZero = s.passwordWordsWritten == fwtext::kPasswordWords && allZero;
  s.halfGapped = looksHalfGapped(s.ranges);
  if (s.halfGapped) {
    s.mapWarnings.push_back("every other run of words is empty, as when byte addresses are read as word "
                            "addresses: was it made from byte-addressed output? ('image encode' converts it)");
  }
  if (s.dataRecords > 0 && s.passwordWordsWritten == 0) {
    s.mapWarnings.push_back("the image leaves the CSM password words (0x33FFF8-0x33FFFF) erased: after the "
                            "upgrade the device is unsecured, and the one-shot upgrade finds no password in it");
  } else if (s.passwordWordsWritten > 0 && s.passwordWordsWritten < fwtext::kPasswordWords) {
    s.mapWarnings.push_back("the image writes " + std::to_string(s.passwordWordsWritten) +
                            " of the 8 CSM password words (0x33FFF8-0x33FFFF); the others stay erased");
  }
  s.warnings.insert(s.warnings.end(), s.mapWarnings.begin(), s.mapWarnings.end());
}

// The password line: present or not; its value is wiped at once.
void summarizePasswordLine(std::string_view text, ImageSummary& s, const PasswordWords& words) {
  std::uint8_t line[16] = {0};
  s.passwordLine = getPassWord(line, static_cast<int>(sizeof line), text) == 1;
  // The search takes the first record ":10FFF8" under any upper address: it must be
  // the one that writes the password words, or the unlock uses other words.
  bool lineIsTheWords = words.written == 0xFFu;
  for (int k = 0; lineIsTheWords && k < fwtext::kPasswordWords; ++k) {
    lineIsTheWords = words.value[k] == ((line[2 * k] << 8) | line[2 * k + 1]);
  }
  f28::wipeBytes(line, sizeof line);
  if (s.passwordLine && !lineIsTheWords) {
    const std::string w = "the one-shot upgrade takes its password from the first record ':10FFF8', which is "
                          "not the one that writes the CSM password words 0x33FFF8-0x33FFFF ('image encode' "
                          "writes the password words apart)";
    s.mapWarnings.push_back(w);
    s.warnings.push_back(w);
  }
}

// What makes the text unusable, or is worth a warning, as the text itself shows; pos is
// where the text after the walk's last line begins.
void findTextProblems(std::string_view text, std::size_t fileBytes, std::size_t pos, ImageSummary& s) {
  // What makes it unusable. A text that does not even begin like Intel HEX is the
  // mark of a wrong key (or of a file that is no image), whatever else follows.
  const bool foreign = looksForeign(s, text);
  if (fileBytes > ::kImageBufferSize) {
    s.problems.push_back("the file has " + std::to_string(fileBytes) + " bytes, more than the " +
                         std::to_string(::kImageBufferSize) + " an image may have (only the first " +
                         std::to_string(::kImageBufferSize) + " would be used)");
  }
  if (foreign) {
    s.problems.push_back("the text does not begin with an Intel HEX record: a wrong image key, "
                         "or not an image file");
  }
  if (s.textBytes < s.usedBytes) {
    s.problems.push_back("a NUL byte at offset " + std::to_string(s.textBytes) + " ends the image text");
  }
  if (foreign) {
    // Said above.
  } else if (s.walkResult == -6) {
    s.problems.push_back("line " + std::to_string(s.walkProblemLine) +
                         " is not a usable record (no ':' or more than 32 data bytes): the "
                         "streaming stops there");
  } else if (s.dataRecords == 0) {
    s.problems.push_back("no data record: nothing would be programmed");
  }
  if (s.walkEndsEarly && s.dataRecords > 0 && text.find(':', pos) != std::string_view::npos) {
    s.problems.push_back("line " + std::to_string(s.walkProblemLine) +
                         " is empty or a single character: the streaming stops there and the "
                         "records after it are never sent");
  }
  if (s.checksumErrors > 0) {
    s.problems.push_back(std::to_string(s.checksumErrors) +
                         " record(s) fail the Intel HEX check (digits, length or checksum), the first on line " +
                         std::to_string(s.firstBadRecordLine));
  }
  if (s.unsentTailBytes > 0) {
    std::string_view tail = text.substr(pos);
    bool record = !tail.empty() && tail[0] == ':';
    bool eof = record && tail.size() > 8 && tail[8] == '1';
    if (record && !eof) {
      s.problems.push_back("the last line has no CR LF after it and is never sent");
    } else {
      s.warnings.push_back(std::to_string(s.unsentTailBytes) + " byte(s) after the last CR LF are ignored");
    }
  }
}

// What streaming itself would make of the text: the library's dry walk, and the records
// it sends as they are.
void findStreamingProblems(std::string_view text, const ::ImageCheck& check, int recordsAfterEof,
                           ImageSummary& s) {
  // The library's own dry walk has the last word on what streaming would do.
  const bool foreign = looksForeign(s, text);
  s.libraryCheckOk = check.result == 0;
  if (!foreign && s.dataRecords > 0 && !check.endOfFile) {
    // The library refuses such an image (-6): it was cut short, and part of the
    // firmware would be missing.
    s.problems.push_back("no end-of-file record: the image was cut short");
  }
  if (!s.libraryCheckOk && s.problems.empty()) {
    s.problems.push_back("the library's dry walk refuses the image text (result " + std::to_string(check.result) + ")");
  }
  if (s.oddLengthRecords > 0) {
    s.warnings.push_back(std::to_string(s.oddLengthRecords) +
                         " data record(s) of an odd byte count: their bytes are sent unexchanged");
  }
  if (s.otherTypeRecords > 0) {
    s.warnings.push_back(std::to_string(s.otherTypeRecords) +
                         " record(s) of a type other than 00, 01 and 04: sent as data");
  }
  if (recordsAfterEof > 0) {
    s.warnings.push_back(std::to_string(recordsAfterEof) + " data record(s) after the end-of-file record: sent as well");
  }
}

}  // namespace

ImageSummary summarizeText(std::string_view text, std::size_t fileBytes, const std::string& password, Digest digest) {
  ImageSummary s;
  s.fileBytes = fileBytes;
  s.usedBytes = std::min(fileBytes, ::kImageBufferSize);
  s.textBytes = text.size();
  SummaryVisitor visitor(s);
  const ::ImageCheck check = summarizeWalk(text, s, visitor);
  summarizeMap(s, visitor.password);
  summarizeWords(s, visitor, digest);
  summarizePasswordLine(text, s, visitor.password);
  if (!password.empty()) s.passwordDiffers = passwordDiffers(visitor.password, password);
  findTextProblems(text, fileBytes, check.rest, s);
  findStreamingProblems(text, check, visitor.recordsAfterEof, s);
  return s;
}

namespace {
// Words as 4 hex digits each, their bytes exchanged or not.
std::string wordList(const std::vector<std::uint16_t>& words, bool swap) {
  std::string out;
  for (std::uint16_t w : words) {
    char text[8];
    std::snprintf(text, sizeof text, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(swap ? exchanged(w) : w));
    out += text;
  }
  return out;
}

std::string byteOrderText(const ImageSummary& s) {
  switch (s.byteOrder) {
    case ByteOrder::AsExpected: return "as expected: the flash entry point 0x33FFF6 holds a code-start branch";
    case ByteOrder::Swapped: return "SWAPPED: the flash entry point 0x33FFF6 holds a code-start branch with its bytes exchanged";
    case ByteOrder::Unknown: break;
  }
  return "not known: the flash entry point 0x33FFF6 holds no code-start branch either way (compare the first words "
         "with the firmware's listing)";
}

const char* byteOrderName(ByteOrder b) {
  return b == ByteOrder::AsExpected ? "as-expected" : b == ByteOrder::Swapped ? "swapped" : "unknown";
}

std::string wordsJson(const std::vector<std::uint16_t>& words, bool swap) {
  std::string a = "[";
  for (std::uint16_t w : words) {
    char text[12];
    std::snprintf(text, sizeof text, "%s\"%04X\"", a.size() > 1 ? "," : "", static_cast<unsigned>(swap ? exchanged(w) : w));
    a += text;
  }
  return a + "]";
}
}  // namespace

std::string describe(const ImageSummary& s, const std::string& path, const MapPolicy& policy) {
  std::string out;
  auto row = [&out](const char* label, const std::string& value) {
    char head[32];
    std::snprintf(head, sizeof head, "  %-17s", label);
    out += head;
    out += value;
    out += '\n';
  };
  out += "image " + path + "\n";
  row("file bytes", std::to_string(s.fileBytes) + " (used " + std::to_string(s.usedBytes) + ", image text " +
                        std::to_string(s.textBytes) + ")");
  row("lines", std::to_string(s.lines));
  row("data records", std::to_string(s.dataRecords) + " (" + std::to_string(s.dataBytes) + " bytes)");
  row("erased lines", std::to_string(s.erasedRecords) +
                          (s.erasedRecords > 0 ? " of erased words only (0xFFFF): 'image encode' of the toolchain's "
                                                 "file leaves them out, and the upgrade sends that many lines fewer"
                                               : ""));
  row("other records", std::to_string(s.addressRecords) + " extended address, " + std::to_string(s.eofRecords) +
                           " end of file");
  if (s.ranges.empty()) {
    row("flash words", "none");
  } else {
    bool first = true;
    for (const AddressRange& r : s.ranges) {
      row(first ? "flash words" : "",
          hex32(r.first) + "-" + hex32(r.end - 1) + "  " + std::to_string(r.bytes) + " bytes  " +
              (r.sector ? std::string("sector ") + r.sector : std::string("outside the flash")));
      if (!r.firstWords.empty()) row("", "  first words " + wordList(r.firstWords, false) + "  bytes exchanged " +
                                             wordList(r.firstWords, true));
      first = false;
    }
  }
  std::string letters;
  for (char c : s.sectors) letters += std::string(letters.empty() ? "" : ", ") + c;
  row("sectors", letters.empty() ? "none" : letters);
  if (s.outsideRecords > 0) {
    row("outside flash", std::to_string(s.outsideRecords) + " record(s), the first on line " +
                             std::to_string(s.firstOutsideLine) + " at word " + hex32(s.firstOutsideWord));
  }
  row("password line", s.passwordLine ? "present" : "absent");
  row("password words", std::to_string(s.passwordWordsWritten) + " of 8 written" +
                            (s.passwordWordsWritten == 0 ? " (left erased)" : ""));
  if (!s.passwordPrint.empty()) {
    row("password print", s.passwordPrint + " (SHA-256 of the 16 password bytes, first 8 digits: compare with "
                                            "your password's; the words are never shown)");
  }
  row("byte order", byteOrderText(s));
  row("usable", s.usable() && mapRefusal(s, policy).empty() ? "yes" : "no");
  for (const std::string& p : s.problems) out += "  problem: " + p + "\n";
  for (const std::string& w : s.warnings) out += "  warning: " + w + "\n";
  if (!s.fileSha256.empty()) out += "file sha256: " + s.fileSha256 + "\n";
  if (!s.textSha256.empty()) out += "text sha256: " + s.textSha256 + "\n";
  return out;
}

std::string describeJson(const ImageSummary& s) {
  std::string ranges = "[";
  for (std::size_t k = 0; k < s.ranges.size(); ++k) {
    if (k) ranges += ',';
    JsonObject r;
    r.add("first_word", static_cast<long long>(s.ranges[k].first))
        .add("last_word", static_cast<long long>(s.ranges[k].end - 1))
        .add("bytes", static_cast<long long>(s.ranges[k].bytes))
        .addRaw("first_words", wordsJson(s.ranges[k].firstWords, false))
        .addRaw("first_words_exchanged", wordsJson(s.ranges[k].firstWords, true));
    if (s.ranges[k].sector != 0) {
      r.add("sector", std::string(1, s.ranges[k].sector));
    } else {
      r.addNull("sector");
    }
    ranges += r.str();
  }
  ranges += "]";
  auto list = [](const std::vector<std::string>& items) {
    std::string a = "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k) a += ',';
      a += jsonString(items[k]);
    }
    return a + "]";
  };
  JsonObject o;
  o.add("file_bytes", static_cast<long long>(s.fileBytes))
      .add("used_bytes", static_cast<long long>(s.usedBytes))
      .add("text_bytes", static_cast<long long>(s.textBytes))
      .add("lines", s.lines)
      .add("data_records", s.dataRecords)
      .add("data_bytes", static_cast<long long>(s.dataBytes))
      .add("erased_records", s.erasedRecords)
      .add("address_records", s.addressRecords)
      .add("eof_records", s.eofRecords)
      .addRaw("ranges", ranges)
      .addRaw("sectors", [&s] {
        std::string a = "[";
        for (std::size_t k = 0; k < s.sectors.size(); ++k) a += std::string(k ? "," : "") + "\"" + s.sectors[k] + "\"";
        return a + "]";
      }())
      .add("outside_flash_records", s.outsideRecords)
      .add("password_line", s.passwordLine)
      .add("password_words_written", s.passwordWordsWritten)
      .add("byte_order", byteOrderName(s.byteOrder))
      .add("checksum_errors", s.checksumErrors)
      .add("walk_result", s.walkResult)
      .add("library_check", s.libraryCheckOk)
      .add("usable", s.usable())
      .addRaw("problems", list(s.problems))
      .addRaw("warnings", list(s.warnings));
  if (s.outsideRecords > 0) {
    o.add("first_outside_line", s.firstOutsideLine).add("first_outside_word", static_cast<long long>(s.firstOutsideWord));
  }
  if (!s.passwordPrint.empty()) o.add("password_print", s.passwordPrint);
  if (!s.fileSha256.empty()) o.add("file_sha256", s.fileSha256);
  if (!s.textSha256.empty()) o.add("text_sha256", s.textSha256);
  return o.str();
}

}  // namespace cli
