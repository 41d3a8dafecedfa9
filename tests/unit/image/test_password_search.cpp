// The search of the image text for the CSM password line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "image/hex.h"
#include "image/image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kPassword = "0123456789ABCDEFFEDCBA9876543210";
const Bytes kPasswordBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

std::string passwordLine(const std::string& head, const std::string& digits) {
  return head + "00" + digits + "01\r\n";
}

const std::string kBefore = ":020000040033C7\r\n:10FFE8001122334455667788990011223344556677\r\n";
const std::string kEnd = ":00000001FF\r\n";

struct Found {
  std::uint8_t result;
  Bytes out;  // 20 bytes, 0xEE where nothing was written
};

Found search(std::string_view text, int outLen = 16) {
  Found f{0, Bytes(20, 0xEE)};
  f.result = getPassWord(f.out.data(), outLen, text);
  return f;
}

Bytes written(const Bytes& bytes) {
  Bytes b = bytes;
  b.resize(20, 0xEE);
  return b;
}

TEST(GetPassWord, WhichLinesArePasswordLines) {
  struct Case {
    const char* what;
    std::string text;
    bool found;
  };
  const std::string other = "0000000000000000FFFFFFFFFFFFFFFF";
  const std::vector<Case> cases = {
      {"the record at FFF8", kBefore + passwordLine(":10FFF8", kPassword) + kEnd, true},
      {"any first character", kBefore + passwordLine("X10FFF8", kPassword) + kEnd, true},
      {"no colon at all", passwordLine(" 10FFF8", kPassword) + kEnd, true},
      {"any record type", kBefore + ":10FFF805" + kPassword + "01\r\n" + kEnd, true},
      {"lower-case f", kBefore + passwordLine(":10fff8", kPassword) + kEnd, false},
      {"another count", kBefore + passwordLine(":20FFF8", kPassword + other) + kEnd, false},
      {"another address", kBefore + passwordLine(":10FFF0", kPassword) + kEnd, false},
      {"the last line without CR LF", kBefore + ":10FFF800" + kPassword + "01", false},
      // A lone LF ends no line: the line runs on to the next CR LF and is taken.
      {"ended by LF alone", kBefore + ":10FFF800" + kPassword + "01\n" + kEnd, true},
      {"too short for the test", ":10FFF\r\n8" + kPassword + "\r\n", false},
      {"an empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Found f = search(c.text);
    EXPECT_EQ(f.result, c.found ? 1 : 0);
    EXPECT_EQ(f.out, c.found ? written(kPasswordBytes) : Bytes(20, 0xEE));
  }
}

TEST(GetPassWord, TheFirstPasswordLineWins) {
  std::string text = kBefore + passwordLine(":10FFF8", kPassword) +
                     passwordLine(":10FFF8", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF") + kEnd;
  EXPECT_EQ(search(text).out, written(kPasswordBytes));
}

TEST(GetPassWord, WritesAtMostOutLenAndSixteenBytes) {
  std::string text = kBefore + passwordLine(":10FFF8", kPassword) + kEnd;
  Found eight = search(text, 8);
  EXPECT_EQ(eight.result, 1);
  EXPECT_EQ(eight.out, written(Bytes(kPasswordBytes.begin(), kPasswordBytes.begin() + 8)));
  EXPECT_EQ(search(text, 20).out, written(kPasswordBytes));
  Found none = search(text, 0);
  EXPECT_EQ(none.result, 1);
  EXPECT_EQ(none.out, Bytes(20, 0xEE));
}

TEST(GetPassWord, AShortLineTakesTheCharactersThatFollowIt) {
  // The 32 characters after the first 9 run over the CR LF into the next line.
  Found f = search(":10FFF800ABCD\r\n:00000001FF\r\n");
  EXPECT_EQ(f.result, 1);
  // AB CD, "\r\n" DA, ":0" A0, 00, 00, 00, "1F" 1F, "F\r" FD, then "\n" and the end A0
  EXPECT_EQ(f.out, written({0xAB, 0xCD, 0xDA, 0xA0, 0x00, 0x00, 0x00, 0x1F, 0xFD, 0xA0}));
}

TEST(GetPassWord, TheTextEndsThePasswordCharacters) {
  // A view over a longer string: nothing after the view's end is read.
  const std::string storage = ":10FFF800ABCDE\r\n" + kPassword + "\r\n";
  Found f = search(std::string_view(storage.data(), 16));
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.out, written({0xAB, 0xCD, 0xED, 0xA0}));  // "E\r" -> ED, "\n" + end -> A0

  // A line of 7 characters whose CR LF ends the text: found, with nothing to convert.
  Found bare = search(":10FFF8\r\n");
  EXPECT_EQ(bare.result, 1);
  EXPECT_EQ(bare.out, Bytes(20, 0xEE));
}

TEST(GetPassWord, APasswordLineAtTheEndOfAFullBuffer) {
  // The image buffer holds no NUL: the image text is all of it, and the password
  // characters stop at its last byte.
  std::uint8_t* buffer = imageBuffer();
  std::memset(buffer, 'x', kImageBufferSize);
  const std::string tail = "\r\n:10FFF800112233\r\n";
  std::memcpy(buffer + kImageBufferSize - tail.size(), tail.data(), tail.size());
  ASSERT_EQ(imageText().size(), kImageBufferSize);
  Found f = search(imageText());
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.out, written({0x11, 0x22, 0x33, 0xDA}));

  // The same line without its CR LF at the very end is never looked at.
  std::memset(buffer + kImageBufferSize - 2, 'x', 2);
  EXPECT_EQ(search(imageText()).result, 0);
  std::memset(buffer, 0, kImageBufferSize);
}

TEST(GetPassWord, NullArgumentsAreRefused) {
  CapturedOutput out;
  std::uint8_t password[16];
  EXPECT_EQ(getPassWord(nullptr, 16, ":10FFF800\r\n"), 0);
  EXPECT_EQ(getPassWord(password, 16, std::string_view()), 0);
  EXPECT_EQ(out.text(), "getPassWord NULL pointer\r\ngetPassWord NULL pointer\r\n");
}

TEST(GetPassWord, PrintsNothingItFinds) {
  CapturedOutput out;
  EXPECT_EQ(search(kBefore + passwordLine(":10FFF8", kPassword) + kEnd).result, 1);
  EXPECT_EQ(out.text(), "");
}

}  // namespace
