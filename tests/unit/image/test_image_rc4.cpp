// RC4 of the image files: published vectors, the image key in force, key changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture.h"
#include "f28_settings.h"
#include "image/image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the build's image key back when a test changed it.
struct KeyRestore {
  // Runs on every way out of a test, a failed ASSERT included, so later tests do not inherit a
  // changed key.
  ~KeyRestore() { setImageKey(f28settings::kImageKey); }
};

// Computes the stream from rc4Init and rc4Crypt directly, without the image key, which makes it
// the independent reference for imageCrypt. S is built anew in each call, so every result starts
// at offset 0.
Bytes keyStream(const Bytes& key, std::size_t length) {
  std::uint8_t S[256];
  rc4Init(S, key.data(), static_cast<int>(key.size()));
  Bytes out(length, 0);
  rc4Crypt(S, out.data(), static_cast<int>(out.size()));
  return out;
}

// Leaves out the closing NUL, which would otherwise become part of the key or text and change the
// cipher.
Bytes textBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The caller must keep at + n within b, as nothing is checked here.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

Bytes imageKeyStream(std::size_t length) {
  Bytes out(length, 0);
  imageCrypt(out.data(), static_cast<int>(out.size()));
  return out;
}

// RFC 6229 key streams: 32 bytes from offsets 0, 240 and 4080.
struct Rfc6229Vector {
  const char* name;
  Bytes key;
  Bytes at0;
  // Bytes 240 to 271 cross offset 256, where RC4's first index wraps to 0.
  Bytes at240;
  Bytes at4080;
};

// Built once, at the first call; the reference stays valid until the program ends.
const std::vector<Rfc6229Vector>& rfc6229() {
  static const std::vector<Rfc6229Vector> vectors = {
      {"40-bit key 0x0102030405",
       {0x01, 0x02, 0x03, 0x04, 0x05},
       {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8,
        0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc, 0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19},
       {0x28, 0xcb, 0x11, 0x32, 0xc9, 0x6c, 0xe2, 0x86, 0x42, 0x1d, 0xca, 0xad, 0xb8, 0xb6, 0x9e, 0xae,
        0x1c, 0xfc, 0xf6, 0x2b, 0x03, 0xed, 0xdb, 0x64, 0x1d, 0x77, 0xdf, 0xcf, 0x7f, 0x8d, 0x8c, 0x93},
       {0x06, 0x83, 0x26, 0xa2, 0x11, 0x84, 0x16, 0xd2, 0x1f, 0x9d, 0x04, 0xb2, 0xcd, 0x1c, 0xa0, 0x50,
        0xff, 0x25, 0xb5, 0x89, 0x95, 0x99, 0x67, 0x07, 0xe5, 0x1f, 0xbd, 0xf0, 0x8b, 0x34, 0xd8, 0x75}},
      {"128-bit key 0x0102...0f10",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10},
       {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b, 0x97,
        0x52, 0x48, 0xc4, 0x95, 0x90, 0x14, 0x12, 0x6a, 0x6e, 0x8a, 0x84, 0xf1, 0x1d, 0x1a, 0x9e, 0x1c},
       {0x06, 0x59, 0x02, 0xe4, 0xb6, 0x20, 0xf6, 0xcc, 0x36, 0xc8, 0x58, 0x9f, 0x66, 0x43, 0x2f, 0x2b,
        0xd3, 0x9d, 0x56, 0x6b, 0xc6, 0xbc, 0xe3, 0x01, 0x07, 0x68, 0x15, 0x15, 0x49, 0xf3, 0x87, 0x3f},
       {0xff, 0x38, 0x26, 0x5c, 0x16, 0x42, 0xc1, 0xab, 0xe8, 0xd3, 0xc2, 0xfe, 0x5e, 0x57, 0x2b, 0xf8,
        0xa3, 0x6a, 0x4c, 0x30, 0x1a, 0xe8, 0xac, 0x13, 0x61, 0x0c, 0xcb, 0xc1, 0x22, 0x56, 0xca, 0xcc}},
  };
  return vectors;
}

TEST(ImageRc4, MatchesTheRfc6229KeyStreams) {
  for (const auto& v : rfc6229()) {
    SCOPED_TRACE(v.name);
    // The length is 4080 + 32, so the last slice ends exactly at the end of the stream.
    Bytes ks = keyStream(v.key, 4112);
    EXPECT_EQ(slice(ks, 0, 32), v.at0);
    EXPECT_EQ(slice(ks, 240, 32), v.at240);
    EXPECT_EQ(slice(ks, 4080, 32), v.at4080);
  }
}

TEST(ImageRc4, EnciphersTheClassicTexts) {
  struct Case {
    const char* key;
    const char* plain;
    Bytes cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", {0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xbf, 0x04, 0x20}},
      {"Secret", "Attack at dawn",
       {0x45, 0xa0, 0x1f, 0x64, 0x5f, 0xc3, 0x5b, 0x38, 0x35, 0x52, 0x54, 0x4b, 0x9b, 0xf5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = textBytes(c.key);
    Bytes data = textBytes(c.plain);
    std::uint8_t S[256];
    // Enciphering moves the state on, so each case needs a new S; going on with the old one would
    // continue the previous key's stream.
    rc4Init(S, key.data(), static_cast<int>(key.size()));
    rc4Crypt(S, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(data, c.cipher);
  }
}

TEST(ImageRc4, ImageCryptUsesTheBuildKeyAndIsItsOwnInverse) {
  setImageKey(f28settings::kImageKey);
  // Equality from the first byte on also shows that imageCrypt skips no opening part of the key
  // stream.
  Bytes expected = keyStream(textBytes(f28settings::kImageKey), 4096);
  EXPECT_EQ(imageKeyStream(4096), expected);

  // Every call starts the key stream afresh: twice over the same bytes restores them.
  Bytes data(kImageBufferSize);
  // The first term repeats every 256 bytes; k >> 9 adds one more every 512, so byte 512 holds 1
  // where byte 0 holds 0.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + (k >> 9));
  Bytes original = data;
  imageCrypt(data.data(), static_cast<int>(data.size()));
  // Without this check an imageCrypt that did nothing would pass the round trip.
  EXPECT_NE(data, original);
  imageCrypt(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(data, original);
}

TEST(ImageRc4, NothingIsTouchedForEmptyOrNegativeLengths) {
  std::uint8_t data[4] = {1, 2, 3, 4};
  imageCrypt(data, 0);
  imageCrypt(data, -5);
  // A null pointer with a positive length must be turned away before any byte is touched.
  imageCrypt(nullptr, 16);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);
}

TEST(ImageKey, ARunTimeKeyReplacesTheBuildKeySilently) {
  KeyRestore restore;
  CapturedOutput out;
  // Sixteen characters including 0x01 and 0x7F, the ends of the accepted range tried here. The hex
  // escapes stop where they should because neither 'R' nor '~' is a hexadecimal digit.
  const char key[] = "\x01Run-time key\x7F~!";
  ASSERT_EQ(std::strlen(key), 16u);
  ASSERT_TRUE(setImageKey(key));
  EXPECT_EQ(imageKeyStream(512), keyStream(textBytes(key), 512));
  EXPECT_EQ(out.text(), "");  // never printed
}

TEST(ImageKey, BadKeysAreRefusedAndTheKeyInForceStays) {
  KeyRestore restore;
  // A known key comes first, so that the stream in before belongs to a key set at run time and a
  // fall back to the build key can show.
  ASSERT_TRUE(setImageKey("Fixture-Key-0042"));
  const Bytes before = imageKeyStream(256);
  // The last two have the right length of 16, which leaves the high byte as the sole reason to
  // refuse them; the others fail by being null or by their length.
  const char* bad[] = {
      nullptr,
      "",
      "fifteen-chars!!",      // 15
      "seventeen-chars!!",    // 17
      "sixteen-chars-\x80!",  // a byte above 0x7F
      "sixteen-chars-\xFF!",
  };
  for (const char* key : bad) {
    SCOPED_TRACE(key ? key : "(null)");
    EXPECT_FALSE(setImageKey(key));
    // Compared after each refusal, so a key copied in part before it was rejected would be caught
    // at the entry that caused it.
    EXPECT_EQ(imageKeyStream(256), before);
  }
}

}  // namespace
