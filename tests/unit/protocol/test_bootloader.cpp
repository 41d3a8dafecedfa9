// Bootloader frames, the acknowledgement wait and the control commands, on the
// virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "core_calls.h"
#include "capture.h"
#include "f28upgrade.h"
#include "protocol/bootloader.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using scripted::toHex;

// What opening the port prints. The exports open the port themselves, so their expected output
// begins with this text, while the ControlTest fixture clears it before a test starts.
const std::string kOpened =
    "\nBaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed ";

// The sum is kept modulo 256: A5 + 5A = FF, and adding 0F gives 10E, of which 0E remains. In the
// third row FF + 09 + 24 (the sum of 1 to 8) = 12C, so 2C.
TEST(Checksum, SumsLowEightBits) {
  struct Case {
    const char* bytes;
    std::uint8_t sum;
  } cases[] = {
      {"A5 5A 0F 00 00 00 00 00 00 00 00", 0x0E},
      {"A5 5A 02 0F 00 00 00 00 00 00 00", 0x10},
      {"A5 5A 09 01 02 03 04 05 06 07 08", 0x2C},
      {"FF FF", 0xFE},
  };
  for (const Case& c : cases) {
    Bytes b = hex(c.bytes);
    // Starts from a value that no row expects, so a call that returned true without writing the
    // sum, or added to what was there, would show.
    std::uint8_t sum = 0x77;
    EXPECT_TRUE(getCheckSum(b.data(), static_cast<int>(b.size()), sum));
    EXPECT_EQ(sum, c.sum) << c.bytes;
  }
  // A length of zero or below counts as an empty sum: the call succeeds and writes 0. A null
  // pointer differs, since it returns false and must leave the caller's 0x77 untouched.
  std::uint8_t sum = 0x77;
  Bytes one = hex("12");
  EXPECT_TRUE(getCheckSum(one.data(), 0, sum));
  EXPECT_EQ(sum, 0);
  sum = 0x77;
  EXPECT_TRUE(getCheckSum(one.data(), -3, sum));
  EXPECT_EQ(sum, 0);

  CapturedOutput out;
  sum = 0x77;
  EXPECT_FALSE(getCheckSum(nullptr, 4, sum));
  EXPECT_EQ(sum, 0x77);
  EXPECT_EQ(out.text(), "getCheckSum null pointer\r\n");
}

// Bytes are swapped in pairs in place, so an odd length is refused whole: the buffer stays as it
// was rather than having its first pairs swapped.
TEST(ReverseOrder, SwapsWordsAndRefusesOddLengths) {
  CapturedOutput out;
  Bytes b = hex("01 02 03 04");
  reverseOrder(b.data(), 4);
  EXPECT_EQ(toHex(b), "02 01 04 03");
  EXPECT_EQ(out.text(), "");

  Bytes odd = hex("01 02 03");
  reverseOrder(odd.data(), 3);
  EXPECT_EQ(toHex(odd), "01 02 03");
  EXPECT_EQ(out.text(), "reverseOrder Length Err\r\n");

  out.clear();
  // In C++ -3 % 2 is -1, not 1, so an odd-length test written as "% 2 == 1" would let this length
  // through without the message.
  reverseOrder(odd.data(), -3);
  EXPECT_EQ(out.text(), "reverseOrder Length Err\r\n");
  out.clear();
  // Even lengths with nothing to swap are no error: neither call touches the buffer or prints,
  // which is why one check of the output covers both.
  reverseOrder(odd.data(), 0);
  reverseOrder(odd.data(), -2);
  EXPECT_EQ(toHex(odd), "01 02 03");
  EXPECT_EQ(out.text(), "");
  reverseOrder(nullptr, 2);
  EXPECT_EQ(out.text(), "reverseOrder null pointer\r\n");
}

// Each frame is 12 bytes, the last being the checksum of the eleven before it. An erase frame for
// selectors 0 to 7 puts 01 at index 3 + selector, so selector 3 marks index 6 and selector 7 marks
// index 10, just before the checksum. Selector 15 instead puts 0F at index 3.
TEST(ControlFrames, ByteForByte) {
  std::uint8_t f[boot::kControlFrameLength];
  boot::buildTestFrame(f);
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 0F 00 00 00 00 00 00 00 00 0E");
  boot::buildStartFrame(f);
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 09 01 02 03 04 05 06 07 08 2C");
  ASSERT_TRUE(boot::buildEraseFrame(f, 15));
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 02 0F 00 00 00 00 00 00 00 10");
  ASSERT_TRUE(boot::buildEraseFrame(f, 3));
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 02 00 00 00 01 00 00 00 00 02");
  ASSERT_TRUE(boot::buildEraseFrame(f, 0));
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 02 01 00 00 00 00 00 00 00 02");
  ASSERT_TRUE(boot::buildEraseFrame(f, 7));
  EXPECT_EQ(toHex(Bytes(f, f + 12)), "A5 5A 02 00 00 00 00 00 00 00 01 02");
  // The lowest int is written as a subtraction because 2147483648 does not fit an int; negating
  // that literal would give the list a second element type and the loop would not compile.
  for (int bad : {-1, 8, 14, 16, -2147483647 - 1, 2147483647}) {
    EXPECT_FALSE(boot::buildEraseFrame(f, bad)) << bad;
  }
}

// A port open on the scripted wire, with a peer answering writes.
class ControlTest : public ::testing::Test {
 protected:
  // The opening message is dropped at the end, so tests compare just what the commands print. If
  // the open fails, the fatal assertion skips the test body but TearDown still runs and frees the
  // port.
  void SetUp() override {
    Wire::instance().reset();
    Wire::instance().setPeer(&peer);
    port = new CRS232("COM3", 10);
    ASSERT_EQ(port->OpenPort(), 1);
    out.clear();
  }
  void TearDown() override { delete port; }

  // Starts the line afresh (time 0, nothing recorded) with the port open again.
  void restart() {
    // The same port object is used again, so it is closed before the wire is reset. A failed
    // assertion further down leaves this helper alone; the calling test would carry on.
    port->ClosePort();
    Wire::instance().reset();
    Wire::instance().setPeer(&peer);
    ASSERT_EQ(port->OpenPort(), 1);
    out.clear();
  }
  // The two texts are what the wait prints on success and on a failure status. When time runs out
  // with no answer it prints neither, so an empty output tells silence from a refusal, though both
  // return -10.
  int wait(std::uint8_t command, int polls) {
    return waitAck(port, {command, polls, "OK\r\n", "FAIL\r\n"});
  }
  // Counts reads that were made, not polls: a wait that polls for 5 s but receives one delivery
  // still counts one read. The polls are counted by looks().
  std::size_t readsMade() const { return Wire::instance().reads().size(); }

  CapturedOutput out;
  ScriptPeer peer;
  CRS232* port = nullptr;
};

TEST_F(ControlTest, WaitAckFindsAnAcknowledgementAnywhereInOneRead) {
  struct Case {
    const char* bytes;
    int result;
    const char* printed;
    double endsMs;  // 50: the look that read the answer ended the wait; 5000: its time ran out
  } cases[] = {
      {"A5 5A A2 02 0F 00", 0, "OK\r\n", 50},
      {"00 00 A5 5A A2 02 0F 00", 0, "OK\r\n", 50},
      {"00 A5 5A A2 02 0F", 0, "OK\r\n", 5000},  // five bytes from its header: taken once the time ran out
      {"A5 5A A2 02 01 00", -10, "FAIL\r\n", 50},              // failure status
      {"A5 5A A2 09 0F 00", -10, "", 5000},                      // another command: no answer, the wait goes on
      {"11 22 33 44 55 66", -10, "", 5000},                      // noise: the wait goes on
      {"A5 5A A2 02 0F 00 A5 5A A2 02 01 00", 0, "OK\r\n", 50},  // the first one wins
      {"A5 5A A2 02 01 00 A5 5A A2 02 0F 00", -10, "FAIL\r\n", 50},
      {"A5 5A A2 09 0F 00 A5 5A A2 02 0F 00", 0, "OK\r\n", 50},  // another command's answer passed over
      {"A5 5A A2 02 A5 00", -10, "FAIL\r\n", 50},                // status A5, no header behind it: a refusal
      {"A5 5A A2 02 A5 5A A2 02 0F 00", 0, "OK\r\n", 50},        // a fragment: the later header counts
  };
  // Every row needs the restart: the time checks are absolute from 0, and the read count must
  // start from nothing.
  for (const Case& c : cases) {
    restart();
    Wire::instance().deliverAfterMs(50, hex(c.bytes));
    EXPECT_EQ(wait(0x02, 50), c.result) << c.bytes;
    EXPECT_EQ(out.text(), c.printed) << c.bytes;
    EXPECT_EQ(readsMade(), 1u) << c.bytes;
    EXPECT_GE(Wire::instance().nowMs(), c.endsMs) << c.bytes;
    // A wait ended by an answer gets no slack, so with the check above the clock must stand at
    // exactly 50 ms. A wait that ran out may overshoot by up to 101 ms, about one poll of 100 ms.
    EXPECT_LE(Wire::instance().nowMs(), c.endsMs + (c.endsMs > 50 ? 101 : 0)) << c.bytes;
  }
}

TEST_F(ControlTest, WaitAckPollTimingRules) {
  // Five bytes that arrive only at the very end of the wait are found.
  Wire::instance().deliverAfterMs(4950, hex("A5 5A A2 0F 0F"));
  EXPECT_EQ(wait(0x0F, 50), 0);
  EXPECT_GE(Wire::instance().nowMs(), 5000.0);
  EXPECT_LE(Wire::instance().nowMs(), 5100.0);
  EXPECT_EQ(out.text(), "OK\r\n");

  // Five bytes earlier are kept: the wait runs on for a sixth byte and takes them
  // once its time has run out.
  restart();
  Wire::instance().deliverAfterMs(1850, hex("A5 5A A2 0F 0F"));
  EXPECT_EQ(wait(0x0F, 50), 0);
  EXPECT_GE(Wire::instance().nowMs(), 5000.0);
  EXPECT_LE(Wire::instance().nowMs(), 5100.0);
  EXPECT_EQ(out.text(), "OK\r\n");

  // Split in two reads of three bytes: found as the second half arrives.
  restart();
  // Neither half is an answer alone, so this passes only if the bytes of the first read are kept
  // and joined with those of the second.
  Wire::instance().deliverAfterMs(50, hex("A5 5A A2"));
  Wire::instance().deliverAfterMs(150, hex("0F 0F 00"));
  EXPECT_EQ(wait(0x0F, 50), 0);
  // The wait ends at the arrival itself, not at the next multiple of 100 ms, which would be 200.
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs(), 150.0);

  // Poll count 0: no sleep, no read.
  restart();
  // A complete answer is already waiting here, yet the call returns -10 and all six bytes remain
  // in the input.
  Wire::instance().deliverAt(0, hex("A5 5A A2 0F 0F 00"));
  EXPECT_EQ(wait(0x0F, 0), -10);
  EXPECT_EQ(Wire::instance().looks(), 0u);
  EXPECT_EQ(Wire::instance().pendingInput(), 6u);
}

// Of the 200 bytes, the first read takes 128 and leaves 72. The answer starts at offset 150, which
// is offset 22 of the second read, so it is found only if the wait survives a full buffer of
// noise.
TEST_F(ControlTest, WaitAckNeverExaminesMoreThan128Bytes) {
  Bytes flood(200, 0x00);
  Bytes ack = hex("A5 5A A2 0F 0F 00");
  std::copy(ack.begin(), ack.end(), flood.begin() + 150);  // beyond the first read
  Wire::instance().deliverAt(0, flood);
  // The noise of the first read ends nothing: the next read takes the answer.
  EXPECT_EQ(wait(0x0F, 50), 0);
  ASSERT_EQ(Wire::instance().reads().size(), 2u);
  for (const auto& r : Wire::instance().reads()) EXPECT_LE(r.asked, 128u);
  EXPECT_EQ(Wire::instance().reads().front().asked, 128u);
}

TEST_F(ControlTest, TestCommandSendsFrameAndPrints) {
  // Replies are queued and one is used up per write. The third command below finds the queue
  // empty, which is how the silent case is made.
  peer.reply({{30, hex("A5 5A A2 0F 0F 00")}});
  EXPECT_EQ(send_TestCommand(port), 0);
  ASSERT_EQ(Wire::instance().writes().size(), 1u);
  EXPECT_EQ(toHex(Wire::instance().writes()[0].bytes), "A5 5A 0F 00 00 00 00 00 00 00 00 0E");
  EXPECT_EQ(out.text(), "send test cmd  ... \r\ntest cmd success\r\n");

  out.clear();
  // Status 00 is a refusal too: 0F is the status that counts as success.
  peer.reply({{30, hex("A5 5A A2 0F 00 00")}});
  EXPECT_EQ(send_TestCommand(port), -10);
  EXPECT_EQ(out.text(), "send test cmd  ... \r\ntest cmd error\r\n");

  out.clear();
  // The clock has moved on through the two earlier commands, so the silent wait is measured as a
  // difference: 50 × 100 ms = 5000 ms.
  double before = Wire::instance().nowMs();
  EXPECT_EQ(send_TestCommand(port), -10);  // silence: 50 polls of 100 ms
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs() - before, 5000.0);
  EXPECT_EQ(out.text(), "send test cmd  ... \r\n");
}

TEST_F(ControlTest, RefusalsSendNothing) {
  // Never opened, so it stands for a port object that exists without a connection, even though the
  // fixture holds the same name open.
  CRS232 closed("COM3", 10);
  struct Case {
    int result;
    const char* printed;
  };
  // The command runs while this initialiser is evaluated, so its message is already captured when
  // the output is compared below.
  Case nullTest{send_TestCommand(nullptr), "send_TestCommand NULL pointer\r\n"};
  EXPECT_EQ(nullTest.result, -8);
  EXPECT_EQ(out.text(), nullTest.printed);
  out.clear();
  EXPECT_EQ(send_TestCommand(&closed), -19);
  EXPECT_EQ(out.text(), "send_TestCommand not open crs232\r\n");
  out.clear();
  EXPECT_EQ(send_SectorEraseCommand(nullptr, 15), -8);
  EXPECT_EQ(out.text(), "send_SectorEraseCommand NULL pointer\r\n");
  out.clear();
  EXPECT_EQ(send_SectorEraseCommand(&closed, 15), -19);
  EXPECT_EQ(out.text(), "send_SectorEraseCommand not open crs232\r\n");
  // The port is open here, so the selector alone causes the refusal. Its -10 is the same code as
  // an unanswered command; the message is what tells them apart.
  for (int bad : {-2147483647 - 1, -1, 8, 9, 14, 16, 255, 2147483647}) {
    out.clear();
    EXPECT_EQ(send_SectorEraseCommand(port, bad), -10) << bad;
    EXPECT_EQ(out.text(), "erase sector selector error\r\n") << bad;
  }
  EXPECT_TRUE(Wire::instance().writes().empty());
  // Zero looks shows that the refusals return at once, without entering the acknowledgement wait.
  EXPECT_EQ(Wire::instance().looks(), 0u);
}

// Selector 15 is given 200 polls and a single sector 50, at 100 ms each: 20 s against 5 s. The
// start message also differs between the two.
TEST_F(ControlTest, ErasePollCountsBySelector) {
  EXPECT_EQ(send_SectorEraseCommand(port, 15), -10);
  EXPECT_EQ(Wire::instance().looks(), 200u);
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs(), 20000.0) << "a silent loader is waited for 20 s";
  EXPECT_EQ(out.text(), "erase back sectors  ... \r\n");
  EXPECT_EQ(toHex(Wire::instance().writes().back().bytes), "A5 5A 02 0F 00 00 00 00 00 00 00 10");

  restart();
  EXPECT_EQ(send_SectorEraseCommand(port, 3), -10);
  EXPECT_EQ(Wire::instance().looks(), 50u);
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs(), 5000.0);
  EXPECT_EQ(out.text(), "erase sector  ... \r\n");
  EXPECT_EQ(toHex(Wire::instance().writes().back().bytes), "A5 5A 02 00 00 00 01 00 00 00 00 02");

  restart();
  // At 19 s this answer lies within the 200 polls of selector 15, but would come far too late for
  // the 5 s of a single sector. The two zero bytes in front must be passed over.
  peer.reply({{19000, hex("00 00 A5 5A A2 02 0F 00")}});
  EXPECT_EQ(send_SectorEraseCommand(port, 15), 0);
  EXPECT_EQ(out.text(), "erase back sectors  ... \r\nsector erase success\r\n");
  peer.reply({{100, hex("A5 5A A2 02 05 00")}});
  out.clear();
  EXPECT_EQ(send_SectorEraseCommand(port, 0), -10);
  EXPECT_EQ(out.text(), "erase sector  ... \r\nsector erase error\r\n");
}

TEST_F(ControlTest, StartUpdateResendsOnceThenWaitsForCompletion) {
  // NAK, then success on the resend, then the completion report after a minute.
  peer.reply({{100, hex("A5 5A A2 09 01 00")}});
  // One write brings both answers: the acknowledgement of command 09 and, 60 s after the write,
  // the report under 0A. That is why two writes are expected in all, the first frame and its
  // resend, and none for the completion wait.
  peer.reply({{100, hex("A5 5A A2 09 0F 00")}, {60000, hex("A5 5A A2 0A 0F 00")}});
  EXPECT_EQ(send_UpdateCommand(port), 0);
  EXPECT_EQ(Wire::instance().writes().size(), 2u);
  EXPECT_EQ(out.text(),
            "send update cmd error\r\nsend update cmd  \r\ndevice is updating, please wait ...  \r\n"
            "device update success! \r\n");
}

TEST_F(ControlTest, StartUpdateFailures) {
  // Never acknowledged: two frames, silent -10.
  EXPECT_EQ(send_UpdateCommand(port), -10);
  EXPECT_EQ(Wire::instance().writes().size(), 2u);
  // Both attempts run their full wait: 2 × 50 polls.
  EXPECT_EQ(Wire::instance().looks(), 100u);
  EXPECT_EQ(out.text(), "");

  // Acknowledged, but the completion report never comes: 1200 polls.
  restart();
  peer.reply({{100, hex("A5 5A A2 09 0F 00")}});
  double before = Wire::instance().nowMs();
  EXPECT_EQ(send_UpdateCommand(port), -10);
  // The acknowledgement is found on the first look, at 100 ms. The completion wait then uses all
  // its 1200 polls, 120000 ms, which makes the 120100 ms checked below.
  EXPECT_EQ(Wire::instance().looks(), 1u + 1200u);
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs() - before, 120100.0);
  EXPECT_EQ(out.text(),
            "send update cmd  \r\ndevice is updating, please wait ...  \r\nupdate err , please try again ! \r\n");

  // A failed completion report.
  restart();
  // Status 02 in the completion report prints two lines, the wait's own failure text and then the
  // general update error. A report that never comes prints just the second.
  peer.reply({{100, hex("A5 5A A2 09 0F 00")}, {5000, hex("A5 5A A2 0A 02 00")}});
  EXPECT_EQ(send_UpdateCommand(port), -10);
  EXPECT_EQ(out.text(),
            "send update cmd  \r\ndevice is updating, please wait ...  \r\ndevice update fail! \r\n"
            "update err , please try again ! \r\n");
}

// The exports around the control commands.
class ControlExportTest : public ::testing::Test {
 protected:
  // No port is opened here, unlike in ControlTest: the exports take a port name and open and close
  // the port within the call.
  void SetUp() override {
    Wire::instance().reset();
    Wire::instance().setPeer(&peer);
  }
  CapturedOutput out;
  ScriptPeer peer;
};

TEST_F(ControlExportTest, ResultsAndOutputOfEachExport) {
  peer.reply({{100, hex("A5 5A A2 0F 0F 00")}});
  EXPECT_EQ(send_test_api("COM3", 10), 0);
  EXPECT_EQ(out.text(), kOpened + "send test cmd  ... \r\ntest cmd success\r\n");

  out.clear();
  peer.reply({{100, hex("A5 5A A2 02 0F 00")}});
  EXPECT_EQ(erase_flash_api("COM3", 10, 15), 0);
  EXPECT_EQ(out.text(), kOpened + "erase back sectors  ... \r\nsector erase success\r\n");

  out.clear();
  peer.reply({{100, hex("A5 5A A2 09 0F 00")}, {3000, hex("A5 5A A2 0A 0F 00")}});
  EXPECT_EQ(start_update_api("COM3", 10), 0);
  EXPECT_EQ(out.text(), kOpened +
                            "send update cmd  \r\ndevice is updating, please wait ...  \r\n"
                            "device update success! \r\n");

  out.clear();
  // The selector is checked after the port has been opened, so the opening message still comes
  // before the refusal.
  EXPECT_EQ(erase_flash_api("COM3", 10, 42), -10);
  EXPECT_EQ(out.text(), kOpened + "erase sector selector error\r\n");

  // The port must be closed after the refused erase as well as after the successful calls; a path
  // that returned without closing would leave more opens than closes.
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  EXPECT_EQ(Wire::instance().openCount(), Wire::instance().closeCount());
}

// A port that cannot be opened gives -19 from all three exports, and a null name is treated the
// same way. The output is not cleared between the calls, so the message is expected four times.
TEST_F(ControlExportTest, MissingPortGivesTheSecondGroupCode) {
  EXPECT_EQ(send_test_api("COM4", 10), -19);
  EXPECT_EQ(erase_flash_api("COM4", 10, 15), -19);
  EXPECT_EQ(start_update_api("COM4", 10), -19);
  EXPECT_EQ(send_test_api(nullptr, 10), -19);
  // The first piece is made a std::string because two string literals joined by + would not
  // compile.
  EXPECT_EQ(out.text(), std::string("com connected fail\xA3\xA1\r\n") + "com connected fail\xA3\xA1\r\n" +
                            "com connected fail\xA3\xA1\r\n" + "com connected fail\xA3\xA1\r\n");
  EXPECT_TRUE(Wire::instance().writes().empty());
}

// Covers a silent line, a failed open and a refused selector, since each way out must undo its own
// timer request. Results are ignored; just the balance matters.
TEST_F(ControlExportTest, PollingExportsHoldTimerPrecisionBalanced) {
  send_test_api("COM3", 10);
  send_test_api("COM4", 10);  // early return on the open failure
  erase_flash_api("COM3", 10, 99);
  start_update_api("COM3", 10);
  // Four calls make four begins, so even the failed open makes its request first. A final depth of
  // 0 shows each was ended, and a maximum of 1 that no call nests a second request.
  EXPECT_EQ(Wire::instance().timerBegins(), 4);
  EXPECT_EQ(Wire::instance().timerDepth(), 0);
  EXPECT_EQ(Wire::instance().maxTimerDepth(), 1);
}

}  // namespace
