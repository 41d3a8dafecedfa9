// Image streaming on the virtual clock: the walk over the image text, the program
// lines it sends, its messages and result codes, and the dry walk that checks an
// image text without a port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core_calls.h"
#include "capture.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/walk.h"
#include "protocol/stream.h"
#include "scripted_wire.h"
#include "serial/crs232.h"
#include "stream_support.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using scripted::toHex;

const std::string kStart = "send appcode, please wait ... \r\n";
const char kAck[] = "A5 5A A2 05 0F 00";

// Puts a text into the image buffer, NUL behind it, as a load would leave it.
void setImageText(const std::string& text) {
  ASSERT_LE(text.size(), kImageBufferSize);
  std::memset(imageBuffer(), 0, kImageBufferSize);
  std::memcpy(imageBuffer(), text.data(), text.size());
}

using streamtest::Sent;

// Every write, decoded as a program line.
std::vector<Sent> sentLines() {
  std::vector<Sent> out;
  for (const auto& w : Wire::instance().writes()) out.push_back(streamtest::decodeLine(w.bytes));
  return out;
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  static void record(int done, int total, void* user) {
    static_cast<ProgressLog*>(user)->calls.emplace_back(done, total);
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire::instance().reset();
    peer.always({{1.0, hex(kAck)}});
    Wire::instance().setPeer(&peer);
    f28::setProgressCallback(&ProgressLog::record, &progress);
  }
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
    std::memset(imageBuffer(), 0, kImageBufferSize);
  }
  // Streams text over an open port; the messages of the walk land in 'out'.
  int stream(const std::string& text) {
    setImageText(text);
    CRS232 port("COM3", 10);
    EXPECT_EQ(port.OpenPort(), 1);
    out.clear();
    return send_APP_File(&port);
  }

  ScriptPeer peer;
  ProgressLog progress;
  CapturedOutput out;
};

TEST_F(StreamTest, EmptyTextSendsNothing) {
  EXPECT_EQ(stream(""), -1);
  EXPECT_EQ(out.text(), kStart + "hex line = 0\r\n");
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_TRUE(progress.calls.empty());
}

// How the walk ends, and what it sent before: one row per rule.
TEST_F(StreamTest, WalkEndsAndResults) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    std::string messages;  // after the start message
    std::vector<std::uint32_t> addresses;
  } cases[] = {
      {"empty first line", "\r\n:0400000001020304F2\r\n", 0, "hex line = 1\r\n", {}},
      {"one character other than ':'", ":0400000001020304F2\r\nX\r\n:0400100001020304E2\r\n", 0,
       "hex line = 2\r\n", {0x0000}},
      {"address and end of file only", ":020000040033C7\r\n:00000001FF\r\n", -1,
       "end line of hex \r\nhex line = 2\r\n", {}},
      {"data after the end-of-file record", ":0400000001020304F2\r\n:00000001FF\r\n:0400100001020304E2\r\n",
       0, "end line of hex \r\nhex line = 3\r\n", {0x0000, 0x0010}},
      {"line without ':'", ":0400000001020304F2\r\nAB\r\n:0400100001020304E2\r\n", -6,
       " open file fail \r\nhex line = 2\r\n", {0x0000}},
      {"count 0x21 after a record", ":0400000001020304F2\r\n:21001000" + std::string(66, '0') + "00\r\n", -6,
       "hex file error\r\n", {0x0000}},
      {"last line without CR LF", ":0400000001020304F2\r\n:0400100001020304E2", 0, "hex line = 1\r\n", {0x0000}},
      {"only a line without CR LF", ":0400000001020304F2", -1, "hex line = 0\r\n", {}},
      {"wrong checksum sent all the same", ":040000000102030400\r\n", 0, "hex line = 1\r\n", {0x0000}},
      {"lower-case digits", ":04abcd000a0b0c0d00\r\n", 0, "hex line = 1\r\n", {0xABCD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire::instance().reset();
    Wire::instance().setPeer(&peer);
    EXPECT_EQ(stream(c.text), c.result);
    EXPECT_EQ(out.text(), kStart + c.messages);
    std::vector<std::uint32_t> addresses;
    for (const Sent& s : sentLines()) addresses.push_back(s.address);
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST_F(StreamTest, RecordsBecomeProgramLinesAtTheirAddresses) {
  const std::string full = std::string(":20FFE000") + "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F" + "00";
  const std::string text =
      ":02FFF800ABCD00\r\n"      // before any address record: upper address 0
      ":020000040033C7\r\n"      // upper address 0x0033 for every later record
      ":08FFF8001122334455667788FF\r\n" + full + "\r\n" +
      ":0400000503FFFFB6FF\r\n"  // start linear address: only '1' and '4' are special
      ":03001002AABBCC00\r\n"    // extended segment address: sent as data, never applied
      ":00002000FF\r\n"          // count 0: a line of no data bytes
      ":00000001FF\r\n";
  EXPECT_EQ(stream(text), 0);
  // The odd record goes out unexchanged, after the program line's own complaint.
  EXPECT_EQ(out.text(), kStart + "reverseOrder Length Err\r\nend line of hex \r\nhex line = 8\r\n");
  std::vector<Sent> sent = sentLines();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].address, 0x0000FFF8u);
  EXPECT_EQ(toHex(sent[0].data), "AB CD");
  EXPECT_EQ(sent[1].address, 0x0033FFF8u);
  EXPECT_EQ(toHex(sent[1].data), "11 22 33 44 55 66 77 88");
  EXPECT_EQ(sent[2].command, 0x05);  // count 0x20: one whole 32-byte line
  EXPECT_EQ(sent[2].address, 0x0033FFE0u);
  EXPECT_EQ(sent[2].data, hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
  EXPECT_EQ(sent[3].address, 0x00330000u);
  EXPECT_EQ(toHex(sent[3].data), "03 FF FF B6");
  EXPECT_EQ(sent[4].address, 0x00330010u);
  EXPECT_EQ(toHex(sent[4].data), "AA BB CC");  // odd: reverseOrder leaves it as it is
  EXPECT_EQ(sent[5].address, 0x00330020u);
  EXPECT_TRUE(sent[5].data.empty());
  EXPECT_EQ(toHex(Wire::instance().writes()[5].bytes), "A5 5A 07 00 20 00 33 00 59");
}

// Fields are cut by position: a data field longer than its line takes the CR LF and
// the next line's characters; a line of a lone ':' still makes a record.
TEST_F(StreamTest, FieldsRunIntoTheNextLine) {
  EXPECT_EQ(stream(":04001000AB\r\n:00000001FF\r\n"), 0);
  std::vector<Sent> sent = sentLines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, 0x0010u);
  // "AB", then CR LF (0x0D << 4 | 0x0A), then ":0" (':' is 0x3A, kept modulo 256).
  EXPECT_EQ(toHex(sent[0].data), "AB DA A0 00");
  EXPECT_EQ(out.text(), kStart + "end line of hex \r\nhex line = 2\r\n");

  // ":" then CR LF: the count field is CR LF and weighs 0; the type character lies
  // beyond the end of the text, so it is a data record.
  Wire::instance().reset();
  Wire::instance().setPeer(&peer);
  EXPECT_EQ(stream(":\r\n"), 0);
  sent = sentLines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].data.empty());
}

// A data field cut short by the end of the image text: the missing bytes go out as
// 0xFF, and nothing behind the text is read - also when the image fills the whole
// buffer without a NUL.
TEST_F(StreamTest, BytesTheTextCannotSupplyStayErased) {
  EXPECT_EQ(stream(":0800000011\r\n"), 0);
  std::vector<Sent> sent = sentLines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(toHex(sent[0].data), "11 DA FF FF FF FF FF FF");

  Wire::instance().reset();
  Wire::instance().setPeer(&peer);
  // One long end-of-file line, then a record whose data field starts at the CR LF
  // that ends the buffer.
  const std::string last = ":10ABC000\r\n";
  std::string text = ":00000001";
  text += std::string(kImageBufferSize - text.size() - 2 - last.size(), 'F');
  text += "\r\n" + last;
  ASSERT_EQ(text.size(), kImageBufferSize);
  std::memcpy(imageBuffer(), text.data(), text.size());
  ASSERT_EQ(imageText().size(), kImageBufferSize);
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  out.clear();
  EXPECT_EQ(send_APP_File(&port), 0);
  EXPECT_EQ(out.text(), kStart + "end line of hex \r\nhex line = 2\r\n");
  sent = sentLines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, 0xABC0u);
  EXPECT_EQ(toHex(sent[0].data), "DA FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
}

// The third of four lines is never acknowledged: the first two stay sent, the walk
// ends with the transfer's code, and progress stops at the last confirmed line.
TEST_F(StreamTest, UnansweredLineEndsTheWalk) {
  peer.reply({{1.0, hex(kAck)}}).reply({{1.0, hex(kAck)}});
  peer.silence().silence().silence();
  const std::string text =
      ":0400000001020304F2\r\n:0400100001020304E2\r\n:0400200001020304D2\r\n:0400300001020304C2\r\n";
  EXPECT_EQ(stream(text), -5);
  EXPECT_EQ(out.text(), kStart + "send app line 3 times \r\nsend data fail\r\nhex line = 3\r\n");
  std::vector<Sent> sent = sentLines();
  ASSERT_EQ(sent.size(), 5u);  // two confirmed lines, then the third written three times
  EXPECT_EQ(sent[1].address, 0x0010u);
  for (int k = 2; k < 5; ++k) EXPECT_EQ(sent[k].address, 0x0020u);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}}));
}

TEST_F(StreamTest, ProgressCountsTheRecordsTheWalkSends) {
  // Four data records; the walk ends at the short line, so the fifth is never sent.
  const std::string text =
      ":020000040033C7\r\n:0400000001020304F2\r\n:00000001FF\r\n:0400100001020304E2\r\n"
      ":02002000AABB00\r\n:0400300001020304C2\r\n\r\n:0400400001020304B2\r\n";
  EXPECT_EQ(stream(text), 0);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  // A malformed line after two records: two lines go out, and the total says two.
  progress.calls.clear();
  Wire::instance().reset();
  Wire::instance().setPeer(&peer);
  EXPECT_EQ(stream(":0400000001020304F2\r\n:0400100001020304E2\r\nxx\r\n:0400200001020304D2\r\n"), -6);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
}

TEST_F(StreamTest, RefusesAMissingOrClosedPort) {
  setImageText(":0400000001020304F2\r\n");
  CRS232 closed("COM3", 10);
  out.clear();
  EXPECT_EQ(send_APP_File(&closed), -19);
  EXPECT_EQ(out.text(), "send_APP_File not open crs232\r\n");
  out.clear();
  EXPECT_EQ(send_APP_File(nullptr), -8);
  EXPECT_EQ(out.text(), "send_APP_File NULL pointer\r\n");
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_TRUE(Wire::instance().reads().empty());
}

TEST_F(StreamTest, StreamingTwiceSendsTheSameImageTwice) {
  const std::string text = ":0400000001020304F2\r\n:0400100005060708D2\r\n";
  EXPECT_EQ(stream(text), 0);
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(send_APP_File(&port), 0);
  std::vector<Sent> sent = sentLines();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].data, sent[2].data);
  EXPECT_EQ(sent[1].data, sent[3].data);
  EXPECT_EQ(imageText(), text);  // the walk never changes the image
}

TEST(EraseArray, FillsExactlyTheLengthAndRefusesNull) {
  std::uint8_t b[6] = {1, 2, 3, 4, 5, 6};
  eraseArray(b, 4);
  EXPECT_EQ(toHex(Bytes(b, b + 6)), "FF FF FF FF 05 06");
  eraseArray(b + 4, 0);
  eraseArray(b + 4, -3);
  EXPECT_EQ(b[4], 5);
  CapturedOutput out;
  eraseArray(nullptr, 4);
  EXPECT_EQ(out.text(), "eraseArray null pointer \r\n");
}

TEST(CheckImageText, FollowsTheStreamingRules) {
  struct Case {
    const char* name;
    std::string text;
    int result;
    int records;
    int lines;
    ImageWalkEnd end;
    int endLine;
  } cases[] = {
      {"empty", "", -1, 0, 0, ImageWalkEnd::NoMoreLines, 0},
      {"empty first line", "\r\n:0400000001020304F2\r\n", -1, 0, 1, ImageWalkEnd::ShortLine, 1},
      {"address and end of file", ":020000040033C7\r\n:00000001FF\r\n", -1, 0, 2, ImageWalkEnd::NoMoreLines, 0},
      {"two records and end of file", ":0400000001020304F2\r\n:00000001FF\r\n:0400100001020304E2\r\n", 0, 2, 3,
       ImageWalkEnd::NoMoreLines, 0},
      {"short line after a record", ":0400000001020304F2\r\nX\r\n:0400100001020304E2\r\n", 0, 1, 2,
       ImageWalkEnd::ShortLine, 2},
      {"line without ':'", ":0400000001020304F2\r\nAB\r\n", -6, 1, 2, ImageWalkEnd::BadStart, 2},
      {"count 0x21", ":0400000001020304F2\r\n:21000000\r\n", -6, 1, 2, ImageWalkEnd::Oversized, 2},
      {"count 0x20", ":20000000\r\n", 0, 1, 1, ImageWalkEnd::NoMoreLines, 0},
      {"last line without CR LF", ":0400000001020304F2", -1, 0, 0, ImageWalkEnd::NoMoreLines, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedOutput out;
    ImageCheck check = checkImageText(c.text);
    EXPECT_EQ(check.result, c.result);
    EXPECT_EQ(check.dataRecords, c.records);
    EXPECT_EQ(check.lines, c.lines);
    EXPECT_EQ(check.end, c.end);
    EXPECT_EQ(check.endLine, c.endLine);
    EXPECT_EQ(out.text(), "");  // the check prints nothing
  }
  EXPECT_EQ(checkImageText(":0400000001020304F2\r\n:20001000\r\n:00000001FF\r\n").dataBytes, 36u);
}

// Whether the walk finds an end-of-file record: a line it takes with type character
// '1', or the text's last line without CR LF that would be one.
TEST(CheckImageText, FindsAnEndOfFileRecordInTheWalkOrAsTheLastLine) {
  const std::string rec = ":0400000001020304F2\r\n";
  const struct {
    const char* name;
    std::string text;
    bool endOfFile;
  } cases[] = {
      {"empty", "", false},
      {"records only", rec + rec, false},
      {"the end record last", rec + ":00000001FF\r\n", true},
      {"the end record last, without CR LF", rec + ":00000001FF", true},
      {"the end record's type character last", rec + ":00000001", true},
      {"cut before the type character", rec + ":0000000", false},
      {"the end record first, records after it", ":00000001FF\r\n" + rec + rec, true},
      {"any first type character", rec + ":000000F1FF\r\n", true},
      {"type 10 is no end record", rec + ":00000010FF\r\n", false},
      {"an end record after a short line is not walked", rec + "\r\n:00000001FF\r\n", false},
      {"a last line without ':'", rec + "x00000001FF", false},
      {"a last line of a count over 32", rec + ":21000001FF", false},
      {"an end record in a line too long for its count", rec + ":2100000100\r\n", false},
      {"LF line ends: one last line of type 0", ":0400000001020304F2\n:00000001FF\n", false},
      {"the end record after a line without CR LF is part of it", rec + ":04000000\n:00000001FF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkImageText(c.text).endOfFile, c.endOfFile);
  }
}

}  // namespace
