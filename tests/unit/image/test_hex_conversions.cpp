// The lenient hex text conversions of record fields, record data and password texts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "image/hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Letters run on past F up to Z = 35 in either case, and a character that is neither digit nor
// letter yields its own code. That code is unsigned: '\x80' must give 128, not -128, even where
// char is signed.
TEST(HexCharToValue, DigitsLettersAndOtherCharacters) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},     {'9', 9},     {'A', 10},    {'F', 15},    {'G', 16},    {'Z', 35},
      {'a', 10},    {'f', 15},    {'g', 16},    {'z', 35},    {'\0', 0},    {'\r', 0x0D},
      {'\n', 0x0A}, {':', 0x3A},  {'/', 0x2F},  {'@', 0x40},  {'[', 0x5B},  {'`', 0x60},
      {'{', 0x7B},  {'\x80', 0x80}, {'\xFF', 0xFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexCharToValue(c.c), c.value) << "character 0x" << std::hex
                                            << static_cast<int>(static_cast<unsigned char>(c.c));
  }
}

// The value as the pow()-based weights give it, for texts of up to 8 characters.
int powReference(const std::string& text) {
  // Folding to upper case first lets the digit tests below look for A to F alone; 'g' to 'z'
  // become G to Z and still match neither range.
  std::string t = text;
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const int n = static_cast<int>(t.size());
  // Unsigned, so that large texts wrap instead of overflowing: "80000000" sums to 8 x 16^7 = 2^31,
  // which turns into INT_MIN only in the cast at the return.
  std::uint32_t sum = 0;
  for (int p = 0; p < n; ++p) {
    // The first of eight characters weighs 16^7 = 268435456, which fits an int. A ninth would need
    // 16^8 = 2^32, which does not, hence the limit on the text's length.
    int weight = static_cast<int>(std::pow(16.0, n - 1 - p));
    // Stays 0 for '0' and for characters outside both ranges, while the position still counts:
    // "1G" is 1 x 16 + 0 = 16.
    std::uint32_t digit = 0;
    if (t[p] >= '1' && t[p] <= '9') digit = static_cast<std::uint32_t>(t[p] - '0');
    if (t[p] >= 'A' && t[p] <= 'F') digit = static_cast<std::uint32_t>(t[p] - 'A' + 10);
    sum += digit * static_cast<std::uint32_t>(weight);
  }
  return static_cast<int>(sum);
}

// Unlike in the byte conversion below, where G counts as 16, a character that is no hex digit adds
// nothing here: "G1" is 1.
TEST(HexStrToInt, FieldsAndLenientCharacters) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"1A", 26},
      {"1a", 26},
      {"0010", 16},
      {"1G", 16},  // G weighs nothing but holds its place
      {"G1", 1},
      {"FFFF", 65535},
      {"", 0},
      {"zz", 0},
      {":1", 1},
      {"7FFFFFFF", INT_MAX},
      {"80000000", INT_MIN},
      {"ffffffff", -1},
      // Past 8 characters the weights are 0 modulo 2^32: the last eight count.
      {"123456789", 0x23456789},
      {"1FFFFFFFF", -1},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000010", 16},
  };
  for (const auto& c : cases) EXPECT_EQ(hexStrToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(HexStrToInt, EqualsThePowerOf16WeightsUpToEightCharacters) {
  const std::string alphabet = "0123456789ABCDEFabcdefGgZz:\r\x80 ";
  // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Lengths 0 to 8: the empty text is covered, and powReference never gets more than it can
    // weigh.
    int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(hexStrToInt(text), powReference(text)) << '"' << text << '"';
  }
}

TEST(HexStrToInt, ReadsOnlyItsView) {
  const char text[] = "1234FFFF";
  // The view holds "34" from the middle of the array; reading on to the terminating NUL would take
  // in FFFF as well.
  EXPECT_EQ(hexStrToInt(std::string_view(text + 2, 2)), 0x34);
}

TEST(HexStrToBytes, PairsOddTextsAndLimits) {
  struct Case {
    std::string text;
    int maxBytes;
    Bytes written;
  };
  const std::vector<Case> cases = {
      {"ABC", 5, {0xAB, 0xC0}},           // the last pair ends in the terminating NUL
      {"A1B2C3", 2, {0xA1, 0xB2}},
      {"a1b2c3", 8, {0xA1, 0xB2, 0xC3}},
      {"", 4, {}},
      {"FFFF", 0, {}},
      {"FFFF", -3, {}},
      {"GG", 1, {0x10}},                 // (16 x 16) | 16, low 8 bits
      {"zz", 1, {0x33}},                 // (35 x 16) | 35 = 0x233
      {"\r\n", 1, {0xDA}},               // (0x0D x 16) | 0x0A
      {":1", 1, {0xA1}},                 // (0x3A x 16) | 1 = 0x3A1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" max " + std::to_string(c.maxBytes));
    // 0xEE occurs in none of the expected results, so a byte written past the limit or past the
    // end of the text shows up in the comparison.
    Bytes out(8, 0xEE);
    hexStrToBytes(c.text, out.data(), c.maxBytes);
    Bytes expected = c.written;
    expected.resize(8, 0xEE);  // bytes beyond those written are untouched
    EXPECT_EQ(out, expected);
  }
}

TEST(HexStrToBytes, ReadsOnlyItsView) {
  const char text[] = "ABCD";
  std::uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  // Room for three bytes, but three characters make only two: the lone C becomes the high half of
  // 0xC0 and the third byte keeps its 0xEE.
  hexStrToBytes(std::string_view(text, 3), out, 3);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xC0);  // not 0xCD: the view ends after C
  EXPECT_EQ(out[2], 0xEE);
}

TEST(HexStrToBytes, ANullOutputIsRefused) {
  CapturedOutput out;
  hexStrToBytes("ABCD", nullptr, 2);
  EXPECT_EQ(out.text(), "hexStrToBytes null pointer \r\n");
}

}  // namespace
