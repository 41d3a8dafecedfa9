// Loading image files into the image buffer and into a caller's buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/image.h"
#include "stream_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Printed for an opened file and for one that could not be opened, because the deciphering step
// runs in both cases. A null path prints kNullPathMessage instead.
constexpr char kEncodeMessages[] = "encode ...\r\nencode success \r\n";
constexpr char kNullPathMessage[] = "decodeFileTosrcFile null pointer \r\n";
constexpr char kFixtureKey[] = "Fixture-Key-0042";

// The image key is shared by the whole process, so a test that changes it must put it back. A
// destructor does this even when a failed ASSERT leaves the test early.
struct KeyRestore {
  ~KeyRestore() { setImageKey(f28settings::kImageKey); }
};

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // A random number and the object's own address make the name, so neither two test processes
    // nor two live TempDir objects are likely to share a folder that one of them removes.
    std::random_device seed;
    m_path = fs::temp_directory_path() / ("f28up-image-" + std::to_string(seed()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, and an exception
    // leaving this destructor would terminate the test program.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  std::string file(const std::string& name, const Bytes& bytes) const {
    fs::path p = m_path / name;
    // Binary mode keeps Windows from turning LF bytes into CR LF, which would shift the key stream
    // against the enciphered bytes. The stream closes on return, so the caller gets the path of a
    // complete file.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string missing() const { return (m_path / "no-such-image.hex").string(); }

 private:
  fs::path m_path;
};

// Stream buffer iterators keep white space and CR LF as they are. A file that cannot be opened
// gives an empty result, not an error.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// RC4 combines by exclusive or, so the call that deciphers also enciphers. It uses the key in
// force at the moment of the call; set the key first.
Bytes enciphered(Bytes plain) {
  imageCrypt(plain.data(), static_cast<int>(plain.size()));
  return plain;
}

// Zero combined with a key stream byte is that byte, so enciphering n zeros gives the first n
// bytes of the stream.
Bytes keyStream(std::size_t n) { return enciphered(Bytes(n, 0)); }

// Printable text without NUL bytes, lines ended by CR LF.
Bytes textOf(std::size_t n) {
  Bytes b(n);
  // The k / 97 term shifts the pattern, so that displaced data shows: byte 1 is 'N', and byte 97
  // is 'O' (1261 + 1 = 1262, remainder 14) where the first term alone would give 'N' again.
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>('A' + (k * 13 + k / 97) % 26);
  // Lines are 43 letters and CR LF, 45 bytes in all. The test k + 1 < n keeps the pair inside the
  // data: with n = 1000 the last pair is at 988 and 989, and ten letters follow without a line
  // end.
  for (std::size_t k = 43; k + 1 < n; k += 45) {
    b[k] = '\r';
    b[k + 1] = '\n';
  }
  return b;
}

Bytes bufferBytes() { return Bytes(imageBuffer(), imageBuffer() + kImageBufferSize); }

std::string openMessage(const std::string& path) { return "\nFile open = " + path + "\n" + kEncodeMessages; }

// Each test gets a new fixture object. Members are destroyed in reverse order, so the key is
// restored and the folder removed while the outermost capture still exists.
class ImageLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { setImageKey(f28settings::kImageKey); }
  CapturedOutput quiet;  // the loads' messages stay out of the test log
  TempDir dir;
  KeyRestore restore;
};

TEST_F(ImageLoadTest, ATextFileIsDecipheredIntoTheClearedBuffer) {
  // Without this fill a loader that forgot to clear the buffer could pass on zeros that were there
  // already.
  std::memset(imageBuffer(), 'x', kImageBufferSize);  // an earlier, longer image
  Bytes plain = textOf(1000);
  std::string path = dir.file("image.hex", enciphered(plain));
  CapturedOutput out;
  EXPECT_EQ(loadImageFile(path.c_str()), ImageLoad::Opened);
  EXPECT_EQ(out.text(), openMessage(path));
  EXPECT_EQ(imageText(), std::string(plain.begin(), plain.end()));
  // The 408600 bytes behind the text must be zero, because the end of the image text is found by
  // its first NUL.
  Bytes rest(imageBuffer() + 1000, imageBuffer() + kImageBufferSize);
  EXPECT_EQ(rest, Bytes(kImageBufferSize - 1000, 0));
}

TEST_F(ImageLoadTest, AnEmptyFileGivesAnEmptyImageText) {
  std::memset(imageBuffer(), 'x', kImageBufferSize);
  std::string path = dir.file("empty.hex", {});
  CapturedOutput out;
  decodeFileTosrcFile(path.c_str());
  EXPECT_EQ(out.text(), openMessage(path));
  EXPECT_TRUE(imageText().empty());
  EXPECT_EQ(bufferBytes(), Bytes(kImageBufferSize, 0));

  // The caller's buffer is never cleared: an empty file leaves it as it was.
  Bytes buffer(kImageBufferSize, 0x5A);
  out.clear();
  EXPECT_TRUE(file_decode2buf(const_cast<char*>(path.c_str()), reinterpret_cast<char*>(buffer.data()), nullptr));
  EXPECT_EQ(out.text(), openMessage(path));
  EXPECT_EQ(buffer, Bytes(kImageBufferSize, 0x5A));
}

TEST_F(ImageLoadTest, ATenByteFileOverACallersDataLeavesTheRestOfIt) {
  Bytes plain = {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F'};
  std::string path = dir.file("ten.hex", enciphered(plain));
  Bytes buffer(kImageBufferSize);
  // The period 251 does not divide a power of two: byte 256 holds 5, not 0, so data moved by a
  // whole block would be noticed.
  for (std::size_t k = 0; k < buffer.size(); ++k) buffer[k] = static_cast<std::uint8_t>(k % 251);
  Bytes before = buffer;
  int third = 12345;
  EXPECT_TRUE(file_decode2buf(const_cast<char*>(path.c_str()), reinterpret_cast<char*>(buffer.data()), &third));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), plain);
  EXPECT_TRUE(std::equal(buffer.begin() + 10, buffer.end(), before.begin() + 10));
  EXPECT_EQ(third, 12345);  // accepted, never read or written
}

TEST_F(ImageLoadTest, AFullSizeFileFillsTheBufferAndTheTextStopsAtItsEnd) {
  Bytes plain = textOf(kImageBufferSize);
  std::string exact = dir.file("exact.hex", enciphered(plain));
  Bytes longer = textOf(kImageBufferSize + 1);
  // The pattern would put 'K' at index 409600; 'Z' marks the one byte that must be dropped.
  longer.back() = 'Z';
  std::string plusOne = dir.file("plus-one.hex", enciphered(longer));

  decodeFileTosrcFile(exact.c_str());
  // A full buffer has no room for a closing NUL, so the length must be bounded by the buffer's
  // size and not by a search for zero alone.
  EXPECT_EQ(imageText().size(), kImageBufferSize);
  EXPECT_EQ(bufferBytes(), plain);

  // One byte more loads exactly like the file cut to the buffer's size.
  std::memset(imageBuffer(), 0, kImageBufferSize);
  CapturedOutput out;
  EXPECT_EQ(loadImageFile(plusOne.c_str()), ImageLoad::Opened);
  EXPECT_EQ(out.text(), openMessage(plusOne));  // no message tells of the cut
  EXPECT_EQ(bufferBytes(), Bytes(longer.begin(), longer.begin() + kImageBufferSize));
  EXPECT_EQ(imageText().size(), kImageBufferSize);

  // Into a caller's buffer: not one byte past 409600 is written.
  Bytes buffer(kImageBufferSize + 64, 0xEE);
  EXPECT_TRUE(file_decode2buf(const_cast<char*>(plusOne.c_str()), reinterpret_cast<char*>(buffer.data()), nullptr));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + kImageBufferSize, longer.begin()));
  // The 64 bytes of 0xEE behind the buffer's size act as a fence: a write past the end would
  // change them.
  EXPECT_EQ(Bytes(buffer.begin() + kImageBufferSize, buffer.end()), Bytes(64, 0xEE));
}

TEST_F(ImageLoadTest, ATextHoldingANulEndsThere) {
  Bytes plain = textOf(300);
  plain[120] = 0;
  // (Not "nul.hex": on Windows that names the NUL device.)
  decodeFileTosrcFile(dir.file("text-with-a-nul.hex", enciphered(plain)).c_str());
  // All 300 bytes are loaded, but the text is bytes 0 to 119. The NUL counts after deciphering; a
  // zero among the enciphered bytes ends nothing.
  EXPECT_EQ(imageText(), std::string(plain.begin(), plain.begin() + 120));
}

TEST_F(ImageLoadTest, AFileThatCannotBeOpenedLeavesKeyStream) {
  // Small integers dressed as pointers, as Windows does for resource ordinals. They are no
  // readable addresses, so the loader has to refuse them by value before it looks at any
  // character; 0xFFFF is the highest one tried.
  std::uintptr_t ordinal = 0x1234;
  const std::string missing = dir.missing();
  const char* paths[] = {missing.c_str(), "", reinterpret_cast<const char*>(ordinal),
                         reinterpret_cast<const char*>(std::uintptr_t{0xFFFF})};
  const Bytes stream = keyStream(kImageBufferSize);
  for (const char* path : paths) {
    // The trace must not print an ordinal as text, since that would read from the address 0x1234.
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(path) <= 0xFFFF ? "ordinal" : path);
    std::memset(imageBuffer(), 'x', kImageBufferSize);
    CapturedOutput out;
    EXPECT_EQ(loadImageFile(path), ImageLoad::NotOpened);
    EXPECT_EQ(out.text(), kEncodeMessages);  // no "File open" line
    // The buffer was cleared although nothing was opened, and the cipher then ran over the zeros.
    // Had the clearing been left out, each byte would be 'x' combined with the stream.
    EXPECT_EQ(bufferBytes(), stream);

    // A caller's buffer is combined with the key stream over all 409600 bytes.
    Bytes buffer(kImageBufferSize + 8, 0x33);
    out.clear();
    // A false result does not mean an untouched buffer: here the caller's data has been changed,
    // unlike after a null argument.
    EXPECT_FALSE(file_decode2buf(const_cast<char*>(path), reinterpret_cast<char*>(buffer.data()), nullptr));
    EXPECT_EQ(out.text(), kEncodeMessages);
    // A step of 4099 gives 100 samples, from offset 0 to 405801, and moves by 3 within each
    // 256-byte block, so the samples do not all fall on the same place in a block.
    for (std::size_t k = 0; k < kImageBufferSize; k += 4099) {
      ASSERT_EQ(buffer[k], static_cast<std::uint8_t>(0x33 ^ stream[k])) << k;
    }
    EXPECT_EQ(Bytes(buffer.end() - 8, buffer.end()), Bytes(8, 0x33));
  }
}

TEST_F(ImageLoadTest, ANullPathKeepsThePreviousImage) {
  Bytes plain = textOf(500);
  decodeFileTosrcFile(dir.file("first.hex", enciphered(plain)).c_str());
  CapturedOutput out;
  // A null path is refused before the buffer is cleared, so the earlier image survives; a path
  // that merely fails to open destroys it.
  EXPECT_EQ(loadImageFile(nullptr), ImageLoad::NullPath);
  decodeFileTosrcFile(nullptr);
  EXPECT_EQ(out.text(), std::string(kNullPathMessage) + kNullPathMessage);
  EXPECT_EQ(imageText(), std::string(plain.begin(), plain.end()));
}

TEST_F(ImageLoadTest, DecodeToBufferRefusesNullArgumentsWithoutReading) {
  // The file is a good one, so that the null argument alone can be the cause of each refusal.
  std::string path = dir.file("image.hex", enciphered(textOf(100)));
  Bytes buffer(kImageBufferSize, 0x77);
  CapturedOutput out;
  EXPECT_FALSE(file_decode2buf(nullptr, reinterpret_cast<char*>(buffer.data()), nullptr));
  EXPECT_FALSE(file_decode2buf(const_cast<char*>(path.c_str()), nullptr, nullptr));
  EXPECT_EQ(out.text(), std::string(kNullPathMessage) + kNullPathMessage);  // no "File open"
  EXPECT_EQ(buffer, Bytes(kImageBufferSize, 0x77));
}

TEST_F(ImageLoadTest, ReadFileToBufStopsAtItsCapacity) {
  std::string path = dir.file("raw.bin", {1, 2, 3, 4, 5, 6});
  std::uint8_t buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  CapturedOutput out;
  // The size passed in is the capacity. Four of the file's six bytes arrive, undeciphered, and
  // buffer[4] keeps its 9.
  int size = 4;
  EXPECT_EQ(readFileToBuf(path.c_str(), size, buffer), 1);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(buffer[4], 9);

  size = 8;
  EXPECT_EQ(readFileToBuf(dir.missing().c_str(), size, buffer), 0);
  EXPECT_EQ(size, 8);  // untouched
  // One line for two calls: the missing file prints nothing, and no encode messages appear because
  // this function does not decipher.
  EXPECT_EQ(out.text(), "\nFile open = " + path + "\n");
}

// Only a regular file is opened: a FIFO (whose open would wait for a writer), a
// device (/dev/zero reads without end) or a folder is refused as not opened, by the
// loader and by file_decode2buf alike, without a "File open" line.
TEST_F(ImageLoadTest, PathsThatNameNoRegularFileAreNotOpened) {
  // The empty file "x" serves to learn the temporary folder's path, which TempDir keeps private.
  const std::string folder = (fs::path(dir.file("x", {})).parent_path() / "a-folder").string();
  fs::create_directories(folder);
  std::vector<std::string> paths = {folder};
#if !defined(_WIN32)
  const std::string fifo = (fs::path(folder).parent_path() / "fifo.img").string();
  // Must succeed: if the FIFO did not exist, the path would be refused as missing and the test
  // would prove nothing about FIFOs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);
  paths.push_back("/dev/zero");
  paths.push_back("/dev/null");
#else
  paths.push_back("NUL");  // the null device, which opens and reads as empty
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::uint8_t raw[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    int size = 8;
    CapturedOutput out;
    EXPECT_EQ(streamtest::withoutBlocking(path, [&] { return readFileToBuf(path.c_str(), size, raw); }), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(raw[0], 9);
    EXPECT_EQ(streamtest::withoutBlocking(path, [&] { return static_cast<int>(loadImageFile(path.c_str())); }),
              static_cast<int>(ImageLoad::NotOpened));
    Bytes buffer(kImageBufferSize);
    EXPECT_EQ(streamtest::withoutBlocking(path,
                                          [&] {
                                            return static_cast<int>(file_decode2buf(
                                                const_cast<char*>(path.c_str()),
                                                reinterpret_cast<char*>(buffer.data()), nullptr));
                                          }),
              0);
    // Searches for the one line instead of comparing the whole text, because the two loads print
    // their encode messages for an unopened path too.
    EXPECT_EQ(out.text().find("File open"), std::string::npos) << out.text();
  }
}

// The loader tells whether a file held more than the buffer, having read one byte more
// and never the rest: a sparse file of 2 GiB costs no more than one of 409601 bytes.
TEST_F(ImageLoadTest, ALoadTellsWhetherTheFileWasLongerThanTheBuffer) {
  const Bytes plain = textOf(kImageBufferSize + 1);
  const std::string exact = dir.file("exact.img", enciphered(Bytes(plain.begin(), plain.end() - 1)));
  const std::string plusOne = dir.file("plus-one.img", enciphered(plain));
  const std::string sparse = dir.file("sparse.img", enciphered(Bytes(plain.begin(), plain.end() - 1)));
  std::error_code error;
  // Grows the file from 409600 bytes to 2^31 bytes with zeros. They are not enciphered, which does
  // not matter because none of them reaches the buffer.
  fs::resize_file(sparse, std::uintmax_t{1} << 31, error);
  if (error) GTEST_SKIP() << "no 2 GiB file here: " << error.message();

  const struct {
    const std::string& path;
    bool longer;
  } cases[] = {{exact, false}, {plusOne, true}, {sparse, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as the opposite of the expected answer, so the check passes only if the loader really
    // stores a value.
    bool longer = !c.longer;
    EXPECT_EQ(loadImageFile(c.path.c_str(), &longer), ImageLoad::Opened);
    EXPECT_EQ(longer, c.longer);
    EXPECT_EQ(bufferBytes(), Bytes(plain.begin(), plain.end() - 1)) << "the first 409600 bytes";
  }
  // Set to true before both failing loads, since each of them must still write false and not leave
  // an old answer standing.
  bool longer = true;
  EXPECT_EQ(loadImageFile(dir.missing().c_str(), &longer), ImageLoad::NotOpened);
  EXPECT_FALSE(longer);
  longer = true;
  EXPECT_EQ(loadImageFile(nullptr, &longer), ImageLoad::NullPath);
  EXPECT_FALSE(longer);
}

// Images written by srecord and enciphered by openssl (see tests/data/image/README.md).
struct Fixture {
  const char* name;
  std::string hex() const { return std::string(F28UP_TEST_DATA_DIR) + "/image/" + name + ".hex"; }
  std::string img() const { return std::string(F28UP_TEST_DATA_DIR) + "/image/" + name + ".img"; }
};

TEST_F(ImageLoadTest, ImagesFromTheHexToolsDecipherToTheirText) {
  ASSERT_TRUE(setImageKey(kFixtureKey));
  for (Fixture f : {Fixture{"srec_image"}, Fixture{"srec_password"}}) {
    SCOPED_TRACE(f.name);
    Bytes text = readAll(f.hex());
    // readAll gives an empty result for a missing .hex file; stopping here keeps the substr calls
    // below from working on an empty text.
    ASSERT_GT(text.size(), 100u);
    CapturedOutput out;
    EXPECT_EQ(loadImageFile(f.img().c_str()), ImageLoad::Opened);
    EXPECT_EQ(out.text(), openMessage(f.img()));
    EXPECT_EQ(imageText(), std::string(text.begin(), text.end()));
    // 17 characters are the colon, 14 digits and CR LF. The checksum C8 completes the record: 02 +
    // 04 + 32 = 38 hex, and 100 - 38 = C8.
    EXPECT_EQ(imageText().substr(0, 17), ":020000040032C8\r\n");  // both begin in sector C
    EXPECT_EQ(imageText().substr(imageText().size() - 13), ":00000001FF\r\n");
  }
}

TEST_F(ImageLoadTest, ThePasswordOfAToolMadeImageIsFound) {
  ASSERT_TRUE(setImageKey(kFixtureKey));
  std::uint8_t password[16] = {};
  decodeFileTosrcFile(Fixture{"srec_image"}.img().c_str());
  EXPECT_EQ(getPassWord(password, 16, imageText()), 0);  // no record at FFF8 there

  decodeFileTosrcFile(Fixture{"srec_password"}.img().c_str());
  ASSERT_EQ(getPassWord(password, 16, imageText()), 1);
  const std::uint8_t expected[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                     0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(0, std::memcmp(password, expected, 16));
}

TEST_F(ImageLoadTest, TheWrongKeyGivesNoText) {
  // The build key is in force: the fixture deciphers to something that is not the text.
  if (std::strcmp(f28settings::kImageKey, kFixtureKey) == 0) GTEST_SKIP() << "built with the fixture key";
  decodeFileTosrcFile(Fixture{"srec_image"}.img().c_str());
  Bytes text = readAll(Fixture{"srec_image"}.hex());
  // Sixteen characters are enough to tell the texts apart. The wrongly deciphered text may hold an
  // early NUL and be shorter, which substr from position 0 allows.
  EXPECT_NE(imageText().substr(0, 16), std::string(text.begin(), text.begin() + 16));
}

}  // namespace
