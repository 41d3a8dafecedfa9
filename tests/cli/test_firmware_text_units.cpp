// The firmware reader and the loader-form writer (tools/common/firmware_text): the
// records each text form gives, the words they make under each addressing, and the
// exact text written for the loader.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "firmware_text.h"

namespace {

using fwtext::Addressing;
using fwtext::Format;

// The bytes as upper-case hex digits, and their sum.
std::string digits(const std::vector<int>& bytes, unsigned& sum) {
  // The sum is added to and not reset, so the caller sets it to zero before the first call. Each
  // value is cut to its low byte, both in the text and in the sum.
  std::string out;
  for (int b : bytes) {
    char d[4];
    std::snprintf(d, sizeof d, "%02X", b & 0xFF);
    out += d;
    sum += static_cast<unsigned>(b & 0xFF);
  }
  return out;
}

// An Intel HEX record with its checksum, CR LF.
std::string ihex(int type, unsigned address, const std::vector<int>& data) {
  // The body is the byte count, the address high byte first, the type and the data, all of which
  // the checksum covers. Only the low 16 bits of the address fit; a higher part needs a type 4 or
  // type 2 record before it.
  std::vector<int> body = {static_cast<int>(data.size()), static_cast<int>(address >> 8),
                           static_cast<int>(address & 0xFF), type};
  body.insert(body.end(), data.begin(), data.end());
  unsigned sum = 0;
  const std::string text = ":" + digits(body, sum);
  // The checksum brings the sum of all bytes to zero modulo 256. For ihex(4, 0, {0x00, 0x60}) the
  // bytes add up to 0x66 and the checksum is 9A. A sum whose low byte is 0 gives 0x100 here, which
  // digits() cuts to 00.
  return text + digits({static_cast<int>(0x100 - (sum & 0xFF))}, sum) + "\r\n";
}

// An S-record: type digit, address of width bytes, data; checksum the ones' complement.
std::string srec(char type, unsigned address, int width, const std::vector<int>& data) {
  // The count takes in the address, the data and the checksum itself: 8 data bytes behind a 2-byte
  // address give 8 + 2 + 1 = 11, written 0B.
  std::vector<int> body = {static_cast<int>(data.size()) + width + 1};
  // The address goes out with its highest byte first.
  for (int k = width - 1; k >= 0; --k) body.push_back(static_cast<int>((address >> (8 * k)) & 0xFF));
  body.insert(body.end(), data.begin(), data.end());
  unsigned sum = 0;
  const std::string text = std::string("S") + type + digits(body, sum);
  // The sum covers the count, the address and the data, but not the "S" and the type. An S9 record
  // with address 0 has the sum 3, so its checksum is FC.
  return text + digits({static_cast<int>(~sum & 0xFF)}, sum) + "\n";
}

// Gives n bytes that count up from first and wrap from 0xFF to 0, so that neighbouring bytes
// differ.
std::vector<int> run(int first, int n) {
  std::vector<int> v;
  for (int k = 0; k < n; ++k) v.push_back((first + k) & 0xFF);
  return v;
}

const std::string kEof = ":00000001FF\r\n";

TEST(FirmwareText, EachFormGivesItsDataRecords) {
  // The addresses expected are full ones. A linear record is shifted by 16 bits, so 0x0060 gives
  // 0x600000. A segment record is multiplied by 16, so 0x6000 gives 0x60000, and the record at
  // 0x20 lies at 0x60020. Headers, counts, start and end records must not show up as data.
  struct Case {
    const char* what;
    std::string text;
    Format format;
    std::vector<std::pair<unsigned, std::size_t>> records;  // address, bytes
  } cases[] = {
      {"Intel HEX, 16-byte records behind an extended linear address",
       ihex(4, 0, {0x00, 0x60}) + ihex(0, 0, run(0, 16)) + ihex(0, 0x10, run(16, 16)) + kEof, Format::IntelHex,
       {{0x600000, 16}, {0x600010, 16}}},
      {"Intel HEX, a 64-byte record, lower-case digits, LF",
       [] {
         std::string t = ihex(4, 0, {0x00, 0x30}) + ihex(0, 0x100, run(0, 64)) + kEof;
         // The cast to unsigned char is needed because tolower is undefined for a negative char
         // other than EOF.
         for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         std::string lf;
         // Dropping each CR leaves lines that end in LF alone.
         for (char c : t) {
           if (c != '\r') lf += c;
         }
         return lf;
       }(),
       Format::IntelHex, {{0x300100, 64}}},
      {"Intel HEX, an extended segment address and start records dropped",
       ihex(2, 0, {0x60, 0x00}) + ihex(0, 0x20, run(0, 4)) + ihex(3, 0, {0, 0, 0, 0}) + ihex(5, 0, {0, 0x30, 0, 0}) +
           kEof,
       Format::IntelHex, {{0x60020, 4}}},
      {"S-records: S0 header, S1 data, S5 count, S9 end", srec('0', 0, 2, {'f', 'w'}) + srec('1', 0x1000, 2, run(0, 8)) +
                                                               srec('5', 1, 2, {}) + srec('9', 0, 2, {}),
       Format::SRecord, {{0x1000, 8}}},
      {"S-records without an end record, as srec_cat writes them", srec('1', 0x10, 2, run(0, 2)) + srec('5', 1, 2, {}),
       Format::SRecord, {{0x10, 2}}},
      {"S-records: S2 data and S8 end", srec('2', 0x600000, 3, run(0, 32)) + srec('2', 0x600020, 3, run(32, 3)) +
                                            srec('8', 0x600000, 3, {}),
       Format::SRecord, {{0x600000, 32}, {0x600020, 3}}},
      {"S-records: S3 data, S6 count and S7 end", srec('3', 0x67FFF0, 4, run(0, 16)) + srec('6', 1, 3, {}) +
                                                      srec('7', 0, 4, {}),
       Format::SRecord, {{0x67FFF0, 16}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fwtext::Records r = fwtext::readRecords(c.text);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.format, c.format);
    // This has to stop the case, since the loop below uses the same index in both lists.
    ASSERT_EQ(r.data.size(), c.records.size());
    for (std::size_t k = 0; k < r.data.size(); ++k) {
      EXPECT_EQ(r.data[k].address, c.records[k].first);
      // Only the length is compared here; the byte values are checked through the words made of
      // them in WordsUnderEachAddressing.
      EXPECT_EQ(r.data[k].data.size(), c.records[k].second);
    }
  }
}

TEST(FirmwareText, MalformedTextsNameTheirLine) {
  const std::string good = ihex(4, 0, {0x00, 0x33}) + ihex(0, 0x8000, run(0, 4));
  std::string badSum = ihex(0, 0x8002, run(0, 4));
  // The record ends in CR LF, so the third character from the end is the last digit of the
  // checksum. A 0 becomes 1 and any other digit becomes 0, which makes it wrong whatever it was.
  badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string text;
    int line;
    const char* words;
  } cases[] = {
      {"checksum", good + badSum + kEof, 3, "checksum"},
      {"count", good + ":0380000000010203F6\r\n" + kEof, 3, "count"},
      {"type", good + ihex(7, 0, {}) + kEof, 3, "type"},
      {"data after the end", good + kEof + ihex(0, 0x8010, run(0, 2)), 4, "after the end"},
      {"no end", good, 2, "cut short"},
      {"a blank line is skipped, a foreign one is not", good + "\r\n" + "hello\r\n" + kEof, 4, "Intel HEX"},
      {"neither form", "# firmware\n" + good, 1, "neither"},
      {"S5 count", srec('1', 0, 2, run(0, 2)) + srec('5', 2, 2, {}) + srec('9', 0, 2, {}), 2, "record count"},
      {"S4", srec('1', 0, 2, run(0, 2)) + srec('4', 0, 2, {}), 2, "S4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fwtext::Records r = fwtext::readRecords(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errorLine, c.line) << r.error;
    // The line has to be in the message as well as in errorLine, since the message is what a user
    // reads.
    EXPECT_NE(r.error.find("line " + std::to_string(c.line)), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.words), std::string::npos) << r.error;
  }
}

TEST(FirmwareText, WordsUnderEachAddressing) {
  struct Case {
    const char* what;
    std::string text;
    Addressing addressing;
    bool lowByteFirst;
    Addressing used;
    // A byte address is halved to get the word: 0x600000 becomes 0x300000. A word with one byte
    // missing is filled with FF and counted in halfFilled. Five bytes leave 0x55FF at the end, and
    // two bytes from the odd address 0x600001 fall into two words, 0xFF77 and 0x88FF, so the count
    // is 2.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> words;
    int halfFilled;
  } cases[] = {
      {"byte addresses of the flash, detected: byte 2W is the high byte of word W",
       ihex(4, 0, {0x00, 0x60}) + ihex(0, 0, {0x11, 0x22, 0x33, 0x44, 0x55}) + kEof, Addressing::Auto, false,
       Addressing::Byte, {{0x300000, 0x1122}, {0x300001, 0x3344}, {0x300002, 0x55FF}}, 1},
      {"the same, low byte first", ihex(4, 0, {0x00, 0x60}) + ihex(0, 0, {0x11, 0x22, 0x33, 0x44}) + kEof,
       Addressing::Byte, true, Addressing::Byte, {{0x300000, 0x2211}, {0x300001, 0x4433}}, 0},
      {"word addresses of the flash, detected",
       ihex(4, 0, {0x00, 0x33}) + ihex(0, 0xFFF8, {0xAB, 0xCD, 0x01, 0x02}) + kEof, Addressing::Auto, false,
       Addressing::Word, {{0x33FFF8, 0xABCD}, {0x33FFF9, 0x0102}}, 0},
      {"an odd byte address starts with a low byte", srec('2', 0x600001, 3, {0x77, 0x88}) + srec('8', 0, 3, {}),
       Addressing::Auto, false, Addressing::Byte, {{0x300000, 0xFF77}, {0x300001, 0x88FF}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fwtext::Records r = fwtext::readRecords(c.text);
    ASSERT_TRUE(r.ok()) << r.error;
    const fwtext::Words w = fwtext::toWords(r, c.addressing, c.lowByteFirst);
    ASSERT_TRUE(w.ok()) << w.error;
    EXPECT_EQ(w.used, c.used);
    // The flag tells a reading that was worked out from one the caller asked for, even where both
    // come to the same addressing.
    EXPECT_EQ(w.detected, c.addressing == Addressing::Auto);
    // Zero means that no line lies outside the flash, as lines are counted from 1.
    EXPECT_EQ(w.outsideLine, 0);
    EXPECT_EQ(w.halfFilled, c.halfFilled);
    ASSERT_EQ(w.words.size(), c.words.size());
    for (std::size_t k = 0; k < w.words.size(); ++k) {
      EXPECT_EQ(w.words[k].address, c.words[k].first) << k;
      EXPECT_EQ(w.words[k].value, c.words[k].second) << k;
    }
  }
}

TEST(FirmwareText, RefusalsNameTheLineThatIsWrong) {
  const std::string upper33 = ihex(4, 0, {0x00, 0x33});
  struct Case {
    const char* what;
    std::string text;
    // In the word overlap, 8 bytes at 0x338000 fill the words up to 0x338003, where the next
    // record begins. In the mixed file, 0x338000 is in the flash only as a word address and
    // 0x670000 only as a byte address (word 0x338000), so no single reading fits both.
    Addressing addressing;
    int line;
    const char* words;
    bool ambiguous;
  } cases[] = {
      {"an odd record, word-addressed", upper33 + ihex(0, 0x8000, run(0, 4)) + ihex(0, 0x8002, run(0, 3)) + kEof,
       Addressing::Word, 3, "even number", false},
      {"overlapping words", upper33 + ihex(0, 0x8000, run(0, 8)) + ihex(0, 0x8003, run(0, 2)) + kEof,
       Addressing::Auto, 3, "line 2 wrote it", false},
      {"overlapping bytes", ihex(4, 0, {0x00, 0x60}) + ihex(0, 0x10, run(0, 4)) + ihex(0, 0x13, run(0, 1)) + kEof,
       Addressing::Byte, 3, "overlap", false},
      {"words of the flash and bytes of the flash in one file",
       upper33 + ihex(0, 0x8000, run(0, 4)) + ihex(4, 0, {0x00, 0x67}) + ihex(0, 0x0000, run(0, 4)) + kEof,
       Addressing::Auto, 4, "ambiguous", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fwtext::Records r = fwtext::readRecords(c.text);
    // The text itself has to be well formed, so that the refusal below comes from toWords and not
    // from the reader.
    ASSERT_TRUE(r.ok()) << r.error;
    const fwtext::Words w = fwtext::toWords(r, c.addressing, false);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.errorLine, c.line) << w.error;
    EXPECT_EQ(w.ambiguous, c.ambiguous);
    EXPECT_NE(w.error.find(c.words), std::string::npos) << w.error;
  }
  // Outside the flash under either reading: word addresses, the first such line named.
  const fwtext::Records low = fwtext::readRecords(ihex(0, 0x0100, run(0, 4)) + kEof);
  // Address 0x100 is word 0x100 or, read as bytes, word 0x80, and neither is in the flash. This is
  // no error: the result stays ok, and the caller learns the line and the word from outsideLine
  // and outsideWord.
  const fwtext::Words w = fwtext::toWords(low, Addressing::Auto, false);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_EQ(w.used, Addressing::Word);
  EXPECT_EQ(w.outsideLine, 1);
  EXPECT_EQ(w.outsideWord, 0x100u);
  // The top of the flash and one word past it.
  const fwtext::Words past = fwtext::toWords(
      fwtext::readRecords(upper33 + ihex(0, 0xFFFE, run(0, 6)) + kEof), Addressing::Word, false);
  // Six bytes from 0x33FFFE make three words. The first two are the last of the flash; the third,
  // 0x340000, is the one to be named.
  EXPECT_EQ(past.outsideLine, 2);
  EXPECT_EQ(past.outsideWord, 0x340000u);
}

TEST(FirmwareText, TheLoaderFormAlignsRecordsAndSetsThePasswordApart) {
  std::vector<fwtext::Word> words;
  // Words 0x33FFE4-0x33FFFF: a short record to the 16-word boundary, then the block
  // 0x33FFF0 cut where the password words begin.
  for (std::uint32_t a = 0x33FFE4; a < 0x340000; ++a) words.push_back({a, static_cast<std::uint16_t>(a & 0xFFFF)});
  const std::string text = fwtext::writeLoaderHex(words);
  // The count is in bytes and the address in words: 0x18 bytes are the 12 words from 0x33FFE4 to
  // 0x33FFEF. The address record is written again before the password words, although the upper
  // half has not changed.
  EXPECT_EQ(text,
            ":020000040033C7\r\n"
            ":18FFE400FFE4FFE5FFE6FFE7FFE8FFE9FFEAFFEBFFECFFEDFFEEFFEF1F\r\n"
            ":10FFF000FFF0FFF1FFF2FFF3FFF4FFF5FFF6FFF76D\r\n"
            ":020000040033C7\r\n"
            ":10FFF800FFF8FFF9FFFAFFFBFFFCFFFDFFFEFFFF25\r\n"
            ":00000001FF\r\n");
  // A gap ends a record; a new upper address gets its record; 16 words make 32 bytes.
  words.clear();
  // These 18 words make one full record of 16 and one of 2 at 0x0010. The address moves on by 16
  // for 32 bytes because it counts words.
  for (std::uint32_t a = 0x300000; a < 0x300012; ++a) words.push_back({a, 0x1234});
  words.push_back({0x300020, 0xABCD});
  words.push_back({0x310000, 0x0001});
  const std::string two = fwtext::writeLoaderHex(words);
  EXPECT_EQ(two,
            ":020000040030CA\r\n"
            ":20000000123412341234123412341234123412341234123412341234123412341234123480\r\n"
            ":040010001234123460\r\n"
            ":02002000ABCD66\r\n"
            ":020000040031C9\r\n"
            ":020000000001FD\r\n"
            ":00000001FF\r\n");
  // What it writes reads back as the same words.
  const fwtext::Words back = fwtext::toWords(fwtext::readRecords(two), Addressing::Auto, false);
  ASSERT_TRUE(back.ok());
  // A gap must come back as a gap: 18 + 1 + 1 words, with nothing filled in between.
  ASSERT_EQ(back.words.size(), words.size());
  for (std::size_t k = 0; k < words.size(); ++k) EXPECT_EQ(back.words[k].value, words[k].value);
  // Without words there is no address record either, just the end record.
  EXPECT_EQ(fwtext::writeLoaderHex({}), kEof);
  // Eight words at 0x30FFF8 are no password: never a record the password search takes.
  words.clear();
  // The low half of these addresses, FFF8, is the same as that of the password words at 0x33FFF8;
  // only the upper half differs. The writer therefore splits the eight words into two records of
  // four, at FFF8 and FFFC, so that no line starts with :10FFF8.
  for (std::uint32_t a = 0x30FFF8; a < 0x310000; ++a) words.push_back({a, 0x5555});
  const std::string notPassword = fwtext::writeLoaderHex(words);
  EXPECT_EQ(notPassword.find(":10FFF8"), std::string::npos) << notPassword;
  EXPECT_NE(notPassword.find(":08FFF800555555555555555559\r\n:08FFFC00555555555555555555"), std::string::npos)
      << notPassword;
}

TEST(FirmwareText, TheLoaderFormEndsAtTheTopOfTheAddressRange) {
  // The last block of the 32-bit range ends at 2^32: a writer that counts the end in 32
  // bits wraps it to 0 and never finishes the record. Whole, cut and a lone top word.
  const std::vector<std::vector<std::uint32_t>> cases = {
      {0xFFFFFFF0, 0xFFFFFFFF},  // first and last word, inclusive
      {0xFFFFFFF8, 0xFFFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& range : cases) {
    std::vector<fwtext::Word> words;
    // The counter has 64 bits for the same reason: a 32-bit one could never exceed 0xFFFFFFFF, and
    // this loop would not end.
    for (std::uint64_t a = range[0]; a <= range[1]; ++a) {
      words.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint16_t>(a * 3)});
    }
    const std::string text = fwtext::writeLoaderHex(words);
    // Word addressing is named because the addresses are compared too, and a reading as bytes
    // would halve them.
    const fwtext::Words back = fwtext::toWords(fwtext::readRecords(text), Addressing::Word, false);
    ASSERT_TRUE(back.ok()) << back.error << "\n" << text;
    ASSERT_EQ(back.words.size(), words.size()) << text;
    for (std::size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ(back.words[k].address, words[k].address);
      EXPECT_EQ(back.words[k].value, words[k].value);
    }
  }
}

TEST(FirmwareText, RecordsOfErasedWordsOnlyAreLeftOutWhenAsked) {
  // Each case: the words written (first word, count, value of each; 0 for a word that is
  // not erased at its index notErased), the records left out.
  struct Case {
    const char* what;
    std::uint32_t first;
    std::uint32_t count;
    int notErased;  // index of the one word that is not 0xFFFF, or -1
    // Records are counted, not words. With 32 words from 0x338000, index 20 lies in the second
    // block of 16, so only the first block goes. Of the 16 words from 0x33FFF0 the first 8 go and
    // the 8 password words stay. Of 20 words with index 3 set, the record of the last 4 goes.
    int leftOut;
  };
  const Case cases[] = {
      {"two blocks of erased words", 0x338000, 32, -1, 2},
      {"one word not erased keeps its block", 0x338000, 32, 20, 1},
      {"the password words erased are kept", 0x33FFF8, 8, -1, 0},
      {"erased words before the password words", 0x33FFF0, 16, -1, 1},
      {"outside the flash they are kept", 0x008000, 16, -1, 0},
      {"a short erased record at the end", 0x300000, 20, 3, 1},
  };
  for (const Case& c : cases) {
    std::vector<fwtext::Word> words;
    for (std::uint32_t k = 0; k < c.count; ++k) {
      words.push_back({c.first + k, static_cast<std::uint16_t>(static_cast<int>(k) == c.notErased ? 0x1234 : 0xFFFF)});
    }
    int leftOut = 0;
    // Passing the pointer is what asks for erased records to be left out; it also receives their
    // number.
    const std::string lean = fwtext::writeLoaderHex(words, &leftOut);
    EXPECT_EQ(leftOut, c.leftOut) << c.what << "\n" << lean;
    // What stays is what was written, less the erased words of the records left out;
    // the words kept read back as they were.
    const fwtext::Words back = fwtext::toWords(fwtext::readRecords(lean), Addressing::Word, false);
    // In the first row no data is left at all, and such a text must still read back without an
    // error, as an empty list.
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error;
    // One direction: nothing may be in the text that was not given, and each word there keeps its
    // value.
    for (const fwtext::Word& w : back.words) {
      const auto it = std::find_if(words.begin(), words.end(), [&](const fwtext::Word& x) { return x.address == w.address; });
      ASSERT_NE(it, words.end()) << c.what;
      EXPECT_EQ(it->value, w.value) << c.what;
    }
    for (const fwtext::Word& w : words) {
      // The other direction: a word of 0xFFFF may be missing, as erased flash reads the same, but
      // any other word must still be there.
      if (w.value == 0xFFFF) continue;
      EXPECT_TRUE(std::any_of(back.words.begin(), back.words.end(),
                              [&](const fwtext::Word& x) { return x.address == w.address; }))
          << c.what << ": a word not erased was left out";
    }
    // Without the count every record is written.
    EXPECT_EQ(fwtext::toWords(fwtext::readRecords(fwtext::writeLoaderHex(words)), Addressing::Word, false).words.size(),
              words.size())
        << c.what;
  }
}

// The eight sectors have 0x8000 words each and run downwards in letter, from H at 0x300000 to A at
// 0x338000. D is three sectors below A: 0x338000 - 0x18000 = 0x320000. An address just outside
// either end gives 0 and no letter.
TEST(FirmwareText, SectorsOfTheFlash) {
  EXPECT_EQ(fwtext::sectorOf(0x300000), 'H');
  EXPECT_EQ(fwtext::sectorOf(0x307FFF), 'H');
  EXPECT_EQ(fwtext::sectorOf(0x308000), 'G');
  EXPECT_EQ(fwtext::sectorOf(0x338000), 'A');
  EXPECT_EQ(fwtext::sectorOf(0x33FFFF), 'A');
  EXPECT_EQ(fwtext::sectorOf(0x340000), 0);
  EXPECT_EQ(fwtext::sectorOf(0x2FFFFF), 0);
  EXPECT_EQ(fwtext::sectorStart('A'), 0x338000u);
  EXPECT_EQ(fwtext::sectorStart('D'), 0x320000u);
  // The second argument is a count of words: 8 from 0x33FFF8 end exactly at the last word,
  // 0x33FFFF, and a ninth would be 0x340000.
  EXPECT_TRUE(fwtext::inFlash(0x33FFF8, 8));
  EXPECT_FALSE(fwtext::inFlash(0x33FFF8, 9));
}

}  // namespace
