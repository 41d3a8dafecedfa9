// send_app_api over a port connection: load, then stream; a file that does not open,
// or holds no whole image, is never streamed; a null path streams the image of an
// earlier load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "scripted_wire.h"
#include "stream_support.h"

namespace {

using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using streamtest::Records;

const std::string kText = ":040000001122334452\r\n:020000040033C7\r\n:040010001122334442\r\n:00000001FF\r\n";

// The data records that went out, by address.
Records sentRecords() {
  Records out;
  for (const auto& w : Wire::instance().writes()) {
    streamtest::Sent s = streamtest::decodeLine(w.bytes);
    out[s.address] = s.data;
  }
  return out;
}

class SendAppApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire::instance().reset();
    peer.always({{1.0, hex("A5 5A A2 05 0F 00")}});
    Wire::instance().setPeer(&peer);
  }
  void TearDown() override { Wire::instance().setPeer(nullptr); }
  void expectPortFree() {
    EXPECT_FALSE(Wire::instance().isOpen("COM3"));
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
  }
  streamtest::TempFolder folder;
  ScriptPeer peer;
  CapturedOutput out;
};

TEST_F(SendAppApiTest, LoadsAndStreams) {
  EXPECT_EQ(send_app_api("COM3", 10, folder.image("a.hex", kText).c_str()), 0);
  EXPECT_EQ(sentRecords(), streamtest::intelHexRecords(kText));
  EXPECT_NE(out.text().find("send appcode, please wait ... \r\nend line of hex \r\nhex line = 4\r\n"),
            std::string::npos);
  EXPECT_GE(Wire::instance().maxTimerDepth(), 1);
  expectPortFree();
}

TEST_F(SendAppApiTest, FileThatDoesNotOpenIsNeverStreamed) {
  // Load a good image first: a failed load must not stream it, nor the key stream.
  ASSERT_EQ(send_app_api("COM3", 10, folder.image("a.hex", kText).c_str()), 0);
  Wire::instance().reset();
  Wire::instance().setPeer(&peer);
  out.clear();
  EXPECT_EQ(send_app_api("COM3", 10, folder.missing().c_str()), -6);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_NE(out.text().find("image file open fail \r\n"), std::string::npos);
  EXPECT_EQ(out.text().find("send appcode"), std::string::npos);
  expectPortFree();
}

TEST_F(SendAppApiTest, NullPathStreamsTheEarlierImage) {
  ASSERT_EQ(send_app_api("COM3", 10, folder.image("a.hex", kText).c_str()), 0);
  Wire::instance().reset();
  Wire::instance().setPeer(&peer);
  out.clear();
  EXPECT_EQ(send_app_api("COM3", 10, nullptr), 0);
  EXPECT_NE(out.text().find("decodeFileTosrcFile null pointer \r\nsend appcode"), std::string::npos)
      << out.text();
  EXPECT_EQ(sentRecords(), streamtest::intelHexRecords(kText));
}

TEST_F(SendAppApiTest, MalformedFileIsNeverStreamed) {
  // Not even the records before the bad line: only a whole image is programmed.
  const std::string text = ":040000001122334452\r\nnot a record\r\n:040010001122334442\r\n:00000001FF\r\n";
  EXPECT_EQ(send_app_api("COM3", 10, folder.image("bad.hex", text).c_str()), -6);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_EQ(Wire::instance().openCount(), 0);
  EXPECT_EQ(out.text(), "image file error, hex line = 2 \r\n");
}

// An image that is whole but holds no data record streams nothing and returns -1, as
// it always did (only the one-shot upgrade refuses it before the port).
TEST_F(SendAppApiTest, WholeImageWithoutDataReturnsNoData) {
  EXPECT_EQ(send_app_api("COM3", 10, folder.image("eof.hex", ":020000040033C7\r\n:00000001FF\r\n").c_str()), -1);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_EQ(Wire::instance().openCount(), 1);
  EXPECT_NE(out.text().find("send appcode, please wait ... \r\nend line of hex \r\nhex line = 2\r\n"),
            std::string::npos);
}

TEST_F(SendAppApiTest, PortThatDoesNotOpen) {
  EXPECT_EQ(send_app_api("COM7", 10, folder.image("a.hex", kText).c_str()), -19);
  EXPECT_EQ(send_app_api(nullptr, 10, folder.image("a.hex", kText).c_str()), -19);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_EQ(out.text().find("encode"), std::string::npos);  // nothing loaded either
}

}  // namespace
