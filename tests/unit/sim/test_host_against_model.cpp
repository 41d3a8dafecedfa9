// The library's own calls against the simulator's device model on the virtual clock:
// the same model that f28sim runs, so long waits (the unlock's three attempts, the
// two-minute completion wait) cost no real time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core_calls.h"
#include "capture.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "firmware_text.h"
#include "model_peer.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "protocol/unlock.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::Wire;
using sim::LogEntry;

const char kPasswordText[] = "0123456789ABCDEFFEDCBA9876543210";
const std::uint8_t kPassword[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                    0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

sim::Config deviceConfig(bool inLoader) {
  sim::Config c;
  c.startInLoader = inLoader;
  for (int k = 0; k < 16; ++k) c.password[k] = kPassword[k];
  c.completionDelayUs = 30000000;  // half a minute: well inside the two-minute wait
  return c;
}

void addFault(sim::Config& c, sim::Fault fault, const char* which) {
  sim::Selector s;
  std::string error;
  ASSERT_TRUE(sim::parseSelector(which, s, error)) << error;
  c.faults.push_back({fault, s});
}

class SimHostTest : public ::testing::Test {
 protected:
  void TearDown() override { delete port; }
  void start(const sim::Config& c) {
    delete port;  // a test may start the device more than once
    port = nullptr;
    Wire::instance().reset();
    peer = std::make_unique<ModelPeer>(c);
    Wire::instance().setPeer(peer.get());
    port = new CRS232("COM3", 10);
    ASSERT_EQ(port->OpenPort(), 1);
    out.clear();
  }
  std::vector<std::string> in() const { return peer->names(LogEntry::Dir::In); }
  double seconds() const { return Wire::instance().nowMs() / 1000.0; }
  int unlockAndErase() {
    int r = send_CSM(port, kPasswordText);
    return r != 0 ? r : send_SectorEraseCommand(port, 15);
  }

  CapturedOutput out;
  std::unique_ptr<ModelPeer> peer;
  CRS232* port = nullptr;
};

TEST_F(SimHostTest, TheApplicationIsWokenAndHandsOverToItsLoader) {
  sim::Config c = deviceConfig(false);
  c.version[0] = 1;
  c.version[1] = 2;
  c.version[2] = 3;
  start(c);
  EXPECT_EQ(send_TestCommand(port), F28UP_ERR_ACK);  // no loader runs yet
  EXPECT_NEAR(seconds(), 5.0, 0.01);
  EXPECT_TRUE(stopSampling(port));
  EXPECT_EQ(readVersion(port), 123);
  EXPECT_TRUE(enterUpgradeMode(port));
  EXPECT_EQ(peer->device().mode(), sim::Mode::Loader);
  EXPECT_EQ(send_TestCommand(port), F28UP_OK);
  std::vector<std::string> want = {"noise(application)", "stop-sampling", "stop-sampling", "stop-sampling",
                                   "read-version", "enter-upgrade", "test"};
  EXPECT_EQ(in(), want) << peer->logText();
}

TEST_F(SimHostTest, UnlockSucceedsWithTheDevicesPasswordOnly) {
  start(deviceConfig(true));
  EXPECT_EQ(send_CSM(port, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), F28UP_ERR_UNLOCK);
  EXPECT_LT(seconds(), 0.05);  // three refusals, each read as it arrives
  EXPECT_FALSE(peer->device().unlocked());
  // Locked, the loader refuses the erase.
  EXPECT_EQ(send_SectorEraseCommand(port, 15), F28UP_ERR_ACK);
  EXPECT_EQ(send_CSM(port, kPasswordText), F28UP_OK);
  EXPECT_TRUE(peer->device().unlocked());
  EXPECT_EQ(out.text().find(kPasswordText), std::string::npos);
  EXPECT_EQ(peer->logText().find("01 23"), std::string::npos) << "the log shows no password";

  // A device that refuses every unlock: -3 after three attempts.
  sim::Config c = deviceConfig(true);
  c.refuseUnlock = true;
  start(c);
  EXPECT_EQ(send_CSM(port, kPasswordText), F28UP_ERR_UNLOCK);
  // A silent unlock: three attempts of five 1 s polls.
  c = deviceConfig(true);
  addFault(c, sim::Fault::Silent, "unlock");
  start(c);
  EXPECT_EQ(send_CSM(port, kPasswordText), F28UP_ERR_UNLOCK);
  EXPECT_NEAR(seconds(), 15.0, 0.01);
  EXPECT_EQ(in(), std::vector<std::string>(3, "unlock"));
}

TEST_F(SimHostTest, EraseSelectorsReachTheSectorsTheModelMapsThemTo) {
  sim::Config c = deviceConfig(true);
  c.fill = 0x0000;
  start(c);
  ASSERT_EQ(send_CSM(port, kPasswordText), F28UP_OK);
  EXPECT_EQ(send_SectorEraseCommand(port, 3), F28UP_OK);  // sector D: 0x320000-0x327FFF
  const sim::Flash& f = peer->flash();
  EXPECT_EQ(f.read(0x31FFFF), 0x0000);
  EXPECT_EQ(f.read(0x320000), 0xFFFF);
  EXPECT_EQ(f.read(0x327FFF), 0xFFFF);
  EXPECT_EQ(f.read(0x328000), 0x0000);
  EXPECT_EQ(send_SectorEraseCommand(port, 15), F28UP_OK);
  EXPECT_TRUE(f.usedWords().empty());
}

TEST_F(SimHostTest, ProgramLinesLandInImageOrder) {
  start(deviceConfig(true));
  ASSERT_EQ(unlockAndErase(), F28UP_OK);
  Bytes full;
  for (int k = 0; k < 32; ++k) full.push_back(static_cast<std::uint8_t>(0x40 + k));
  Bytes shortLine = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(send_APP_Line(port, full.data(), 32, 0x300000), F28UP_OK);
  ASSERT_EQ(send_APP_Line(port, shortLine.data(), 4, 0x300010), F28UP_OK);
  const sim::Flash& f = peer->flash();
  EXPECT_EQ(f.read(0x300000), 0x4041);
  EXPECT_EQ(f.read(0x30000F), 0x5E5F);
  EXPECT_EQ(f.read(0x300010), 0xDEAD);
  EXPECT_EQ(f.read(0x300011), 0xBEEF);
  EXPECT_EQ(f.read(0x300012), 0xFFFF);
}

TEST_F(SimHostTest, LineFaultsEndWithTheRightResultAndFrames) {
  // Refused once: the retry is confirmed, and the test frame behind it answered.
  sim::Config c = deviceConfig(true);
  addFault(c, sim::Fault::Nak, "line:1");
  start(c);
  ASSERT_EQ(unlockAndErase(), F28UP_OK);
  Bytes data = {0x12, 0x34};
  EXPECT_EQ(send_APP_Line(port, data.data(), 2, 0x300000), F28UP_OK);
  const std::vector<std::string> out = peer->names(LogEntry::Dir::Out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "ack-short-line");
  EXPECT_EQ(out.back(), "ack-test");
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Line), 2u);
  EXPECT_EQ(peer->flash().read(0x300000), 0x1234);

  // Never answered: written three times, given up after about 1.5 s.
  c = deviceConfig(true);
  addFault(c, sim::Fault::Silent, "line");
  start(c);
  ASSERT_EQ(unlockAndErase(), F28UP_OK);
  double before = seconds();
  data = {0x12, 0x34};
  EXPECT_EQ(send_APP_Line(port, data.data(), 2, 0x300000), F28UP_ERR_LINE);
  EXPECT_NEAR(seconds() - before, 1.5, 0.01);
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Line), 3u);
  EXPECT_EQ(peer->flash().read(0x300000), 0xFFFF);

  // An acknowledgement split 3 + 3 with 20 ms between: the halves meet in the bytes
  // the attempt keeps, and the first copy is confirmed.
  c = deviceConfig(true);
  addFault(c, sim::Fault::Split, "line");
  c.splitGapUs = 20000;
  start(c);
  ASSERT_EQ(unlockAndErase(), F28UP_OK);
  data = {0x12, 0x34};
  EXPECT_EQ(send_APP_Line(port, data.data(), 2, 0x300000), F28UP_OK);
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Line), 1u);
  // With 2 ms between the halves the top-up read finds the whole acknowledgement.
  c.splitGapUs = 2000;
  start(c);
  ASSERT_EQ(unlockAndErase(), F28UP_OK);
  data = {0x12, 0x34};
  EXPECT_EQ(send_APP_Line(port, data.data(), 2, 0x300000), F28UP_OK);
}

TEST_F(SimHostTest, AControlAcknowledgementSplitAcrossPollsIsFound) {
  // The halves 150 ms apart come in two reads; the wait keeps the first.
  sim::Config c = deviceConfig(true);
  addFault(c, sim::Fault::Split, "test:1");
  c.splitGapUs = 150000;
  start(c);
  EXPECT_EQ(send_TestCommand(port), F28UP_OK);
  EXPECT_NEAR(seconds(), 0.15, 0.01);
  EXPECT_EQ(send_TestCommand(port), F28UP_OK);
}

TEST_F(SimHostTest, StartUpdateWaitsForTheCompletionReport) {
  start(deviceConfig(true));
  EXPECT_EQ(send_UpdateCommand(port), F28UP_OK);
  EXPECT_NEAR(seconds(), 30.1, 0.2);
  EXPECT_NE(out.text().find("device update success! \r\n"), std::string::npos);
  EXPECT_EQ(peer->device().mode(), sim::Mode::Application);

  sim::Config c = deviceConfig(true);
  c.noCompletion = true;
  start(c);
  EXPECT_EQ(send_UpdateCommand(port), F28UP_ERR_ACK);
  EXPECT_NEAR(seconds(), 0.1 + 120.0, 0.2);  // the whole two-minute wait, in no real time
  EXPECT_NE(out.text().find("update err , please try again ! \r\n"), std::string::npos);

  // The first start frame refused: sent again, then the wait.
  c = deviceConfig(true);
  addFault(c, sim::Fault::Nak, "update:1");
  start(c);
  EXPECT_EQ(send_UpdateCommand(port), F28UP_OK);
  std::vector<std::string> want = {"start-update", "start-update"};
  EXPECT_EQ(in(), want);
}

// Whole upgrades through the export, the device waking from its application each time.
class SimUpgradeTest : public SimHostTest {
 protected:
  void SetUp() override {
    // Eight lines and the password record, enciphered with the image key.
    for (std::uint32_t k = 0; k < 128; ++k) words.push_back({0x300000 + k, static_cast<std::uint16_t>(0x5000 + k)});
    for (std::uint32_t k = 0; k < 8; ++k) {
      words.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((kPassword[2 * k] << 8) | kPassword[2 * k + 1])});
    }
    std::string text = fwtext::writeLoaderHex(words);
    imageCrypt(reinterpret_cast<std::uint8_t*>(&text[0]), static_cast<int>(text.size()));
    path = (std::filesystem::temp_directory_path() /
            ("f28up-sim-upgrade-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".img"))
               .string();
    std::ofstream(path, std::ios::binary) << text;
  }
  void TearDown() override {
    std::remove(path.c_str());
    SimHostTest::TearDown();
  }
  void startUpgradeDevice(sim::Config c) {
    c.fill = 0x0000;  // old firmware everywhere: only an erase makes the flash take the image
    start(c);
    delete port;  // the export opens the port itself
    port = nullptr;
  }
  int upgrade() { return upgraded_online_file("COM3", 10, "", path.c_str()); }
  bool flashHoldsImage() const {
    for (const auto& w : words) {
      if (peer->flash().read(w.address) != w.value) return false;
    }
    return true;
  }
  std::vector<std::string> framesBesideLines(int& lines) const {
    std::vector<std::string> rest;
    lines = 0;
    for (const std::string& n : in()) {
      if (n == "line" || n == "short-line") {
        ++lines;
      } else {
        rest.push_back(n);
      }
    }
    return rest;
  }

  std::vector<fwtext::Word> words;
  std::string path;
};

const std::vector<std::string> kWaking = {"noise(application)", "stop-sampling", "stop-sampling",
                                          "stop-sampling", "enter-upgrade", "test"};

TEST_F(SimUpgradeTest, UnlockRefusedEndsBeforeTheErase) {
  sim::Config c = deviceConfig(false);
  c.refuseUnlock = true;
  startUpgradeDevice(c);
  EXPECT_EQ(upgrade(), F28UP_ERR_UNLOCK);
  int lines = 0;
  std::vector<std::string> want = kWaking;
  want.insert(want.end(), {"unlock", "unlock", "unlock"});
  EXPECT_EQ(framesBesideLines(lines), want) << peer->logText();
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(peer->flash().read(0x300000), 0x0000) << "nothing erased";
  EXPECT_NE(out.text().find("send CSM fail \r\n"), std::string::npos);
}

TEST_F(SimUpgradeTest, NoCompletionReportAfterACompleteImage) {
  sim::Config c = deviceConfig(false);
  c.noCompletion = true;
  startUpgradeDevice(c);
  EXPECT_EQ(upgrade(), F28UP_ERR_ACK);
  EXPECT_GT(seconds(), 120.0);  // the whole completion wait, on the virtual clock
  EXPECT_TRUE(flashHoldsImage());
  int lines = 0;
  std::vector<std::string> want = kWaking;
  want.insert(want.end(), {"unlock", "erase", "start-update"});
  EXPECT_EQ(framesBesideLines(lines), want) << peer->logText();
  EXPECT_EQ(lines, 9);  // eight full lines and the password record
  EXPECT_NE(out.text().find("update err , please try again ! \r\n"), std::string::npos);
  EXPECT_EQ(peer->device().mode(), sim::Mode::Application) << "the update ended all the same";
}

TEST_F(SimUpgradeTest, ASilentDeviceNeverConfirmsTheStop) {
  sim::Config c = deviceConfig(false);
  c.mute = true;
  startUpgradeDevice(c);
  EXPECT_EQ(upgrade(), F28UP_ERR_STOP_SAMPLING);
  std::vector<std::string> want = {"noise(application)"};
  want.insert(want.end(), 7, "stop-sampling");
  EXPECT_EQ(in(), want) << peer->logText();
}

TEST_F(SimUpgradeTest, APasswordTheDeviceDoesNotHold) {
  // The image's password record differs from the device's: the unlock fails three times.
  sim::Config c = deviceConfig(false);
  c.password[0] ^= 0xFF;
  startUpgradeDevice(c);
  EXPECT_EQ(upgrade(), F28UP_ERR_UNLOCK);
  EXPECT_EQ(peer->device().framesSeen(sim::Kind::Unlock), 3u);
  EXPECT_FALSE(peer->device().unlocked());
}

}  // namespace
