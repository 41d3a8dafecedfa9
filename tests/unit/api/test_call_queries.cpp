// What a host may ask after a call, on its thread: why the port did not open, the last
// acknowledgement the loader sent, and the three digits of a version read.
#include <gtest/gtest.h>

#include <string>

#include "f28upgrade.h"
#include "open_port_test.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::hex;
using scripted::Wire;

class CallQueryTest : public OpenPortTest {};

TEST_F(CallQueryTest, TheLastOpenErrorSaysWhyThePortDidNotOpen) {
  struct Case {
    const char* name;
    const char* port;
    void (*arrange)();
    int code;
  } cases[] = {
      {"no such port", "COM9", [] {}, static_cast<int>(Wire::kNoSuchPort)},
      {"busy", "COM3", [] {}, static_cast<int>(Wire::kPortBusy)},  // the fixture holds COM3 open
      {"not a serial port", "COM4",
       [] {
         Wire::instance().addPort("COM4");
         Wire::instance().failApply(os::ApplyResult::GetStateFailed);
       },
       static_cast<int>(Wire::kNotASerialPort)},
      {"no port name", nullptr, [] {}, -1},
  };
  for (const Case& c : cases) {
    c.arrange();
    char text[64] = "unchanged";
    EXPECT_EQ(send_test_api(c.port, 10), F28UP_ERR_OPEN2) << c.name;
    EXPECT_EQ(f28up_last_open_error(text, sizeof text), c.code) << c.name;
    EXPECT_STRNE(text, "unchanged") << c.name;
    Wire::instance().failApply(os::ApplyResult::Ok);
  }
  // A port that opens clears it; a short buffer gets a cut, terminated text.
  port->ClosePort();
  peer.reply({{1, hex("A5 5A A2 0F 0F 00")}});
  EXPECT_EQ(send_test_api("COM3", 10), 0);
  EXPECT_EQ(f28up_last_open_error(nullptr, 0), 0);
  EXPECT_EQ(send_test_api("COM9", 10), F28UP_ERR_OPEN2);
  char tiny[4] = {'x', 'x', 'x', 'x'};
  EXPECT_NE(f28up_last_open_error(tiny, sizeof tiny), 0);
  EXPECT_EQ(tiny[3], '\0');
}

TEST_F(CallQueryTest, TheLastAcknowledgementGivesTheLoadersStatus) {
  port->ClosePort();
  int command = -1;
  int status = -1;
  peer.reply({{1, hex("A5 5A A2 0F E1 00")}});  // refused
  EXPECT_EQ(send_test_api("COM3", 10), F28UP_ERR_ACK);
  EXPECT_EQ(f28up_last_ack(&command, &status), 1);
  EXPECT_EQ(command, 0x0F);
  EXPECT_EQ(status, 0xE1);
  // The next call starts afresh: no answer at all.
  command = status = -1;
  EXPECT_EQ(send_test_api("COM3", 10), F28UP_ERR_ACK);
  EXPECT_EQ(f28up_last_ack(&command, &status), 0);
  EXPECT_EQ(command, -1);
  EXPECT_EQ(f28up_last_ack(nullptr, nullptr), 0);
}

TEST_F(CallQueryTest, TheLastVersionGivesItsThreeDigits) {
  port->ClosePort();
  // Stop sampling answered, then the version 2.3.14 (d0 d1 d2 at reply offsets 5 to 7).
  const std::string stopReply = "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55";
  const std::string versionReply = "AA AA 00 02 82 02 03 0E 00 00 00 00 55 55";
  peer.always({{1, hex(stopReply)}});
  peer.reply({{1, hex(stopReply)}}).reply({{1, hex(stopReply)}}).reply({{1, hex(stopReply)}});
  peer.reply({{1, hex(versionReply)}});
  const int number = read_version_api("COM3", 10);
  int digits[3] = {-1, -1, -1};
  if (number >= 0) {
    EXPECT_EQ(number, 2 * 100 + 3 * 10 + 14);
    EXPECT_EQ(f28up_last_version(digits), 1);
    EXPECT_EQ(digits[0], 2);
    EXPECT_EQ(digits[1], 3);
    EXPECT_EQ(digits[2], 14);
  } else {
    ADD_FAILURE() << "no version read: " << number;
  }
  // A call that read none leaves no digits behind.
  EXPECT_EQ(send_test_api("COM3", 10), F28UP_ERR_ACK);
  EXPECT_EQ(f28up_last_version(digits), 0);
}

}  // namespace
