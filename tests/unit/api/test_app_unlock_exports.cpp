// The application-mode and unlock exports over a port connection on the scripted
// wire: what each returns, what it sends, and that the port is closed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "open_port_test.h"
#include "scripted_wire.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::Wire;
using scripted::toHex;

// The frames are spelled as toHex() prints them, because Application and the tests compare them as
// text with what was written. A change of case or spacing here would make every comparison fail.
const char kStopFrame[] = "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55";
const char kVersionFrame[] = "AA AA 00 02 02 00 00 00 00 00 00 00 55 55";
const char kEnterFrame[] = "AA AA 00 02 FE 08 01 02 03 04 05 06 55 55";

// The device's application, as far as the exports need it: it answers the frames it is
// told to answer, 50 ms after each.
class Application : public scripted::Peer {
 public:
  // Clearing a flag leaves that frame unanswered. The flags are read at each write and use() does
  // not restore them, so a test sets back what it cleared.
  bool confirmStop = true;
  bool answerVersion = true;
  bool confirmEnter = true;
  std::string versionDigits = "01 02 03";

  // A write counts only if it is exactly one whole frame; anything else gets no answer. Stop and
  // enter are confirmed by echoing the same frame.
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    std::string frame = toHex(bytes);
    std::string reply;
    if (frame == kStopFrame && confirmStop) reply = kStopFrame;
    if (frame == kEnterFrame && confirmEnter) reply = kEnterFrame;
    if (frame == kVersionFrame && answerVersion) {
      // The digits fill reply offsets 5 to 7, so versionDigits must stay three bytes to keep the
      // frame at 14.
      reply = "AA AA 00 02 82 " + versionDigits + " 00 00 00 00 55 55";
    }
    if (!reply.empty()) wire.deliverAfterMs(50, hex(reply), port);
  }
};

// The upgrade loader's unlock: acknowledges every unlock frame with the given status.
class Loader : public scripted::Peer {
 public:
  // With 0x0F send_csm_api returns 0; the test's 0x01 makes it give up with -3.
  std::uint8_t status = 0x0F;
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    // An unlock frame is recognised by its 20 bytes and the command 0x01 at offset 2. The answer
    // repeats the command at offset 3 and carries the status at offset 4.
    if (bytes.size() == 20 && bytes[2] == 0x01) {
      wire.deliverAfterMs(500, Bytes{0xA5, 0x5A, 0xA2, 0x01, status, 0x00}, port);
    }
  }
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire::instance().reset();
    Wire::instance().setPeer(&app);
  }
  // The wire outlives the fixture, whose members are the peers, so the pointer is dropped before
  // they are destroyed.
  void TearDown() override { Wire::instance().setPeer(nullptr); }
  // The reset also empties the record of writes, so written() afterwards covers only the calls
  // made since.
  void use(scripted::Peer* peer) {
    Wire::instance().reset();
    Wire::instance().setPeer(peer);
  }
  std::vector<std::string> written() const {
    std::vector<std::string> w;
    for (const auto& r : Wire::instance().writes()) w.push_back(toHex(r.bytes));
    return w;
  }
  // After every export: the port closed and the timer precision released.
  void expectClosed() const {
    EXPECT_FALSE(Wire::instance().isOpen("COM3"));
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
  }

  CapturedOutput out;
  Application app;
  Loader loader;
};

TEST_F(ExportTest, StopSample) {
  EXPECT_EQ(stop_sample_api("COM3", 10), 0);
  expectClosed();
  app.confirmStop = false;
  use(&app);
  EXPECT_EQ(stop_sample_api("COM3", 10), -1);
  // Without a confirmation the stop frame goes out seven times before the call gives up.
  EXPECT_EQ(written(), std::vector<std::string>(7, kStopFrame));
  expectClosed();
  Wire::instance().removePort("COM3");
  EXPECT_EQ(stop_sample_api("COM3", 10), -9);
}

TEST_F(ExportTest, ReadVersionStopsSamplingFirst) {
  app.versionDigits = "02 0A 05";
  // The digits are weighted 100, 10 and 1, and one above 9 carries over: 2 * 100 + 10 * 10 + 5 =
  // 305.
  EXPECT_EQ(read_version_api("COM3", 10), 305);
  // Even when each is confirmed, three stop frames precede the version request.
  EXPECT_EQ(written(), (std::vector<std::string>{kStopFrame, kStopFrame, kStopFrame, kVersionFrame}));
  expectClosed();

  // Stop not confirmed: the version request is never sent.
  app.confirmStop = false;
  use(&app);
  EXPECT_EQ(read_version_api("COM3", 10), -11);
  EXPECT_EQ(written(), std::vector<std::string>(7, kStopFrame));
  expectClosed();

  // Stop confirmed, version unanswered.
  app.confirmStop = true;
  app.answerVersion = false;
  use(&app);
  EXPECT_EQ(read_version_api("COM3", 10), -11);
  // Three confirmed stops, then five unanswered version requests; the result is the same -11 as
  // for a failed stop.
  EXPECT_EQ(written().size(), 3u + 5u);

  Wire::instance().removePort("COM3");
  EXPECT_EQ(read_version_api("COM3", 10), -9);
}

TEST_F(ExportTest, EnterUpdate) {
  EXPECT_EQ(enter_update_api("COM3", 10), 0);
  EXPECT_EQ(written(), std::vector<std::string>{kEnterFrame});
  expectClosed();
  app.confirmEnter = false;
  use(&app);
  EXPECT_EQ(enter_update_api("COM3", 10), -2);
  // An unconfirmed enter frame is sent three times, a confirmed one just once.
  EXPECT_EQ(written().size(), 3u);
  Wire::instance().removePort("COM3");
  EXPECT_EQ(enter_update_api("COM3", 10), -9);
}

std::string unlockFrame(const std::string& text) { return expectedUnlockFrame(text); }

// Only a text of exactly 32 characters is used as the password. Null and lengths 0, 15 and 31 fall
// back to the default, while 33 is refused with -13 and no frame.
TEST_F(ExportTest, SendCsmUsesTheDefaultPasswordForShortTexts) {
  const std::string caller = "00112233445566778899AABBCCDDEEFF";
  const std::string defaultFrame = unlockFrame(f28settings::kDefaultPassword);
  struct Case {
    const char* text;
    int result;
    std::string frame;  // empty: nothing sent
  } cases[] = {
      {nullptr, 0, defaultFrame},
      {"", 0, defaultFrame},
      {"123456789012345", 0, defaultFrame},  // never the image's password through the export
      {"1234567890123456789012345678901", 0, defaultFrame},
      {caller.c_str(), 0, unlockFrame(caller)},
      {"00112233445566778899AABBCCDDEEFF0", -13, ""},
  };
  for (const Case& c : cases) {
    use(&loader);
    // Clearing in each round leaves only the last case's output for the check after the loop.
    out.clear();
    EXPECT_EQ(send_csm_api("COM3", 10, c.text), c.result) << (c.text ? c.text : "(null)");
    EXPECT_EQ(written(), c.frame.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.frame})
        << (c.text ? c.text : "(null)");
    expectClosed();
  }
  // The 33-character text is refused only after the port has opened, so the opening lines come
  // before the message.
  EXPECT_EQ(out.text(), "\nBaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed "
                        "passwd len error\r\n");

  loader.status = 0x01;
  use(&loader);
  EXPECT_EQ(send_csm_api("COM3", 10, caller.c_str()), -3);
  EXPECT_EQ(written().size(), 3u);
  expectClosed();
  Wire::instance().removePort("COM3");
  // A port that does not open gives -19 here, not the -9 of the application-mode exports.
  EXPECT_EQ(send_csm_api("COM3", 10, caller.c_str()), -19);
}

}  // namespace
