// Low latency through the seam, on the scripted line: every open asks the driver for
// it (commPrepare), every close gives back the setting the port had (commClose), and
// a driver that refuses the request changes nothing: the open goes on as usual and
// prints nothing more.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "f28upgrade.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Wire;

class LowLatencyTest : public ::testing::Test {
 protected:
  void SetUp() override { Wire::instance().reset(); }
  Wire& line() { return Wire::instance(); }
  CapturedOutput output;
};

TEST_F(LowLatencyTest, AskedAtOpenAndGivenBackAtClose) {
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(line().lowLatencyRequests(), 1);
  EXPECT_TRUE(line().lowLatency("COM3"));
  EXPECT_EQ(line().lowLatencyRestores(), 0) << "given back while the port is open";

  ASSERT_EQ(port.ClosePort(), 1);
  EXPECT_FALSE(line().lowLatency("COM3"));
  EXPECT_EQ(line().lowLatencyRestores(), 1);
}

TEST_F(LowLatencyTest, APortThatHadItKeepsIt) {
  line().setLowLatency("COM3", true);
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(line().lowLatencyRequests(), 1);
  ASSERT_EQ(port.ClosePort(), 1);
  EXPECT_TRUE(line().lowLatency("COM3")) << "the port's own setting was taken away";
  EXPECT_EQ(line().lowLatencyRestores(), 0);
}

TEST_F(LowLatencyTest, ARefusalIsIgnored) {
  // The same open with the request granted, for the messages and the frames.
  std::string grantedMessages;
  {
    CRS232 port("COM3", 10);
    ASSERT_EQ(port.OpenPort(), 1);
    grantedMessages = output.text();
    port.ClosePort();
  }
  line().reset();
  output.clear();
  line().refuseLowLatency(true);

  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1) << "a refused request failed the open";
  EXPECT_EQ(output.text(), grantedMessages) << "the refusal was told";
  EXPECT_EQ(line().lowLatencyRequests(), 1);
  EXPECT_FALSE(line().lowLatency("COM3"));
  EXPECT_EQ(line().lastBaud(), 115200u) << "the line format was not applied after the refusal";
  const unsigned char frame[] = {0xA5, 0x5A};
  EXPECT_EQ(port.WriteData(frame, sizeof frame), 1);
  EXPECT_EQ(line().writes().size(), 1u);

  ASSERT_EQ(port.ClosePort(), 1);
  EXPECT_EQ(line().lowLatencyRestores(), 0) << "a setting that never changed was given back";
  EXPECT_FALSE(line().lowLatency("COM3"));
}

TEST_F(LowLatencyTest, AnOpenWhoseLineFormatIsRefusedGivesItBack) {
  line().failApply(os::ApplyResult::SetStateFailed);
  CRS232 port("COM3", 10);
  EXPECT_EQ(port.OpenPort(), 0);
  EXPECT_EQ(line().lowLatencyRequests(), 1);
  EXPECT_EQ(line().lowLatencyRestores(), 1);
  EXPECT_FALSE(line().lowLatency("COM3"));
  EXPECT_FALSE(line().isOpen("COM3"));
}

TEST_F(LowLatencyTest, APortThatDidNotOpenIsNotAsked) {
  CRS232 port("COM7", 10);  // no such port on the line
  EXPECT_EQ(port.OpenPort(), 0);
  EXPECT_EQ(line().lowLatencyRequests(), 0);
}

// Every export that names a port asks at each of its opens and gives the setting back
// before it returns, whatever its step came to (here: a line that never answers).
TEST_F(LowLatencyTest, EveryExportGivesItBackBeforeItReturns) {
  struct Export {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Export> exports = {
      {"open_uart", [] { return open_uart("COM3", 10); }},
      {"send_test_api", [] { return send_test_api("COM3", 10); }},
      {"erase_flash_api", [] { return erase_flash_api("COM3", 10, 15); }},
      {"start_update_api", [] { return start_update_api("COM3", 10); }},
      {"stop_sample_api", [] { return stop_sample_api("COM3", 10); }},
      {"read_version_api", [] { return read_version_api("COM3", 10); }},
      {"enter_update_api", [] { return enter_update_api("COM3", 10); }},
      {"send_csm_api", [] { return send_csm_api("COM3", 10, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"); }},
  };
  for (const Export& e : exports) {
    line().reset();
    e.call();
    EXPECT_GE(line().openCount(), 1) << e.name;
    EXPECT_EQ(line().lowLatencyRequests(), line().openCount()) << e.name << ": an open without the request";
    EXPECT_EQ(line().lowLatencyRestores(), line().closeCount()) << e.name << ": a close without the setting back";
    EXPECT_EQ(line().closeCount(), line().openCount()) << e.name;
    EXPECT_FALSE(line().lowLatency("COM3")) << e.name << ": the port keeps low latency after the call";
  }
}

}  // namespace
