// Application-mode commands on the virtual clock: the frames, the one-offset reply
// match, the drains, the attempt counts and their timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_calls.h"
#include "open_port_test.h"
#include "f28upgrade.h"
#include "protocol/application.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::Chunk;
using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using scripted::toHex;

const char kStopFrame[] = "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55";
const char kVersionFrame[] = "AA AA 00 02 02 00 00 00 00 00 00 00 55 55";
const char kEnterFrame[] = "AA AA 00 02 FE 08 01 02 03 04 05 06 55 55";

const char kStopReply[] = "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55";
const char kEnterReply[] = "AA AA 00 02 FE 08 01 02 03 04 05 06 55 55";
std::string versionReply(const char* digits) {
  return std::string("AA AA 00 02 82 ") + digits + " 00 00 00 00 55 55";
}
const char kNoise6[] = "11 22 33 44 55 66";

class AppTest : public OpenPortTest {};

TEST(AppFrames, ByteForByte) {
  std::uint8_t f[app::kFrameLength];
  app::buildStopSamplingFrame(f);
  EXPECT_EQ(toHex(Bytes(f, f + 14)), kStopFrame);
  app::buildReadVersionFrame(f);
  EXPECT_EQ(toHex(Bytes(f, f + 14)), kVersionFrame);
  app::buildEnterUpgradeFrame(f);
  EXPECT_EQ(toHex(Bytes(f, f + 14)), kEnterFrame);
}

TEST_F(AppTest, SilentDeviceWritesSevenFiveAndThreeTimesAndPrintsNothing) {
  EXPECT_FALSE(stopSampling(port));
  EXPECT_EQ(written(), std::vector<std::string>(7, kStopFrame));
  // Two opening frames 100 ms apart, the drain, then five attempts of 500 ms.
  EXPECT_EQ(writeTimesMs(), (std::vector<double>{0, 100, 200, 700, 1200, 1700, 2200}));
  EXPECT_EQ(Wire::instance().nowMs(), 2700);

  restart();
  EXPECT_EQ(readVersion(port), -11);
  EXPECT_EQ(written(), std::vector<std::string>(5, kVersionFrame));
  EXPECT_EQ(writeTimesMs(), (std::vector<double>{0, 500, 1000, 1500, 2000}));
  EXPECT_EQ(Wire::instance().nowMs(), 2500);

  restart();
  EXPECT_FALSE(enterUpgradeMode(port));
  EXPECT_EQ(written(), std::vector<std::string>(3, kEnterFrame));
  EXPECT_EQ(Wire::instance().nowMs(), 1500);

  EXPECT_EQ(out.text(), "");
}

// Each case: the bytes of one read in answer to the first version request; when they
// hold no reply, the second request is answered with 09 09 09 (999).
TEST_F(AppTest, VersionReplyIsSoughtAtOneOffsetOnly) {
  struct Case {
    std::string read;
    int version;
    std::size_t writes;
  } cases[] = {
      {versionReply("01 02 03"), 123, 1},
      {versionReply("02 0A 05"), 305, 1},
      {versionReply("FF FF FF"), 255 * 111, 1},  // digits are whole bytes
      {std::string(kNoise6) + " " + versionReply("04 05 06"), 456, 1},   // 20 bytes, reply last
      {versionReply("04 05 06") + " " + kNoise6, 999, 2},                // 20 bytes, reply first
      {versionReply("01 02 03") + " " + versionReply("07 08 09"), 789, 1},  // the last one counts
      {versionReply("04 05 06").substr(0, 13 * 3 - 1), 999, 2},         // 13 bytes
      {"AA AA 00 02 02 04 05 06 00 00 00 00 55 55", 999, 2},            // not the version reply code
      {"AA AB 00 02 82 04 05 06 00 00 00 00 55 55", 999, 2},
  };
  for (const Case& c : cases) {
    restart();
    peer.reply({{100, hex(c.read)}}).reply({{100, hex(versionReply("09 09 09"))}});
    EXPECT_EQ(readVersion(port), c.version) << c.read;
    EXPECT_EQ(written().size(), c.writes) << c.read;
  }
  EXPECT_EQ(out.text(), "");
}

// The attempts' replies: the third write is the first attempt's; later attempts are
// unanswered.
TEST_F(AppTest, OneReadTakesAtMost256Bytes) {
  // 272 bytes of noise and a reply: the first read ends inside the noise, the second
  // holds the rest with the reply last.
  Bytes burst(272, 0x11);
  Bytes reply = hex(versionReply("05 06 07"));
  burst.insert(burst.end(), reply.begin(), reply.end());
  peer.reply({{100, burst}});
  EXPECT_EQ(readVersion(port), 567);
  ASSERT_EQ(Wire::instance().reads().size(), 2u);
  EXPECT_EQ(Wire::instance().reads()[0].got, 256u);
  EXPECT_EQ(Wire::instance().reads()[1].got, 30u);
}

TEST_F(AppTest, StopSamplingReplyMatch) {
  struct Case {
    std::string read;
    bool confirmed;
  } cases[] = {
      {kStopReply, true},
      {std::string(kNoise6) + " " + kStopReply, true},
      {std::string(kStopReply) + " " + kNoise6, false},
      {"AA AA 00 02 FE 02 00 00 00 00 00 00 55 55", false},  // wrong byte at offset 5
      {"AA AA 00 02 FD 01 00 00 00 00 00 00 55 55", false},
      {std::string(kStopReply).substr(0, 13 * 3 - 1), false},  // 13 bytes
      {"AA AA FF FF FE 01 FF FF FF FF FF FF FF FF", true},     // only offsets 0, 1, 4, 5 count
  };
  for (const Case& c : cases) {
    restart();
    peer.silence().silence().reply({{100, hex(c.read)}});
    EXPECT_EQ(stopSampling(port), c.confirmed) << c.read;
    EXPECT_EQ(written().size(), c.confirmed ? 3u : 7u) << c.read;
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(AppTest, EnterUpgradeModeAcceptsElevenToThirteenBytes) {
  struct Case {
    std::string read;
    bool confirmed;
  } cases[] = {
      {kEnterReply, true},
      {std::string(kEnterReply).substr(0, 13 * 3 - 1), true},
      {"AA AA 00 02 FE 08 01 02 03 04 05", true},  // 11 bytes
      {"AA AA 00 02 FE 08 01 02 03 04", false},    // 10 bytes
      {std::string(kNoise6) + " " + kEnterReply, true},
      {std::string(kEnterReply) + " " + kNoise6, false},
      {kStopReply, false},
  };
  for (const Case& c : cases) {
    restart();
    peer.reply({{100, hex(c.read)}});
    EXPECT_EQ(enterUpgradeMode(port), c.confirmed) << c.read;
    EXPECT_EQ(written().size(), c.confirmed ? 1u : 3u) << c.read;
    EXPECT_EQ(out.text(), c.confirmed ? "Enter Upgrade Mode \r\n" : "") << c.read;
  }
}

TEST_F(AppTest, StaleInputIsDrainedBeforeStopAndEnterButNotBeforeVersion) {
  // A confirmation already waiting is no answer to this call's frames.
  Wire::instance().deliverAt(0, hex(kStopReply));
  EXPECT_FALSE(stopSampling(port));
  ASSERT_FALSE(Wire::instance().reads().empty());
  EXPECT_EQ(Wire::instance().reads()[0].atUs, 200000u) << "drained after the opening frames";
  EXPECT_EQ(Wire::instance().reads()[0].got, 14u);

  restart();
  Wire::instance().deliverAt(0, hex(kEnterReply));
  EXPECT_FALSE(enterUpgradeMode(port));
  EXPECT_EQ(Wire::instance().reads()[0].got, 14u);
  EXPECT_EQ(Wire::instance().reads()[0].atUs, 0u) << "drained before the first frame";
  EXPECT_EQ(out.text(), "");

  restart();
  Wire::instance().deliverAt(0, hex(versionReply("03 01 04")));
  EXPECT_EQ(readVersion(port), 314);
  EXPECT_EQ(Wire::instance().reads().size(), 1u);
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(AppTest, TheDrainReadsUntilNothingIsLeft) {
  // More than two reads' worth waiting, a confirmation last: a drain that stopped
  // after one read would leave the confirmation for the first attempt.
  Bytes stale(600, 0x11);
  struct Case {
    const char* reply;
    bool (*operation)(CRS232*);
    std::size_t writes;  // all of them: the stale confirmation never counts
  } cases[] = {
      {kStopReply, &stopSampling, 7},
      {kEnterReply, &enterUpgradeMode, 3},
  };
  for (const Case& c : cases) {
    restart();
    Bytes waiting = stale;
    Bytes reply = hex(c.reply);
    waiting.insert(waiting.end(), reply.begin(), reply.end());
    Wire::instance().deliverAt(0, waiting);
    EXPECT_FALSE(c.operation(port)) << c.reply;
    EXPECT_EQ(written().size(), c.writes) << c.reply;
    const auto& reads = Wire::instance().reads();
    ASSERT_EQ(reads.size(), 3u) << c.reply;  // the attempts find nothing to read
    EXPECT_EQ(reads[0].got, 256u);
    EXPECT_EQ(reads[1].got, 256u);
    EXPECT_EQ(reads[2].got, 102u);
    EXPECT_EQ(reads[2].atUs, reads[0].atUs) << "drained before the first attempt";
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(AppTest, StopSamplingIgnoresTheOpeningFramesAnswers) {
  // A device that answers every stop frame: the opening answers are drained, the
  // first attempt's answer confirms.
  peer.always({{50, hex(kStopReply)}});
  EXPECT_TRUE(stopSampling(port));
  EXPECT_EQ(written().size(), 3u);
  EXPECT_EQ(Wire::instance().nowMs(), 700);
  EXPECT_EQ(out.text(), "");
}

TEST_F(AppTest, RefusesNullAndClosedPortsWithoutSending) {
  EXPECT_FALSE(stopSampling(nullptr));
  EXPECT_EQ(readVersion(nullptr), -11);
  EXPECT_FALSE(enterUpgradeMode(nullptr));
  EXPECT_EQ(out.text(), "connect NULL pointer\r\nconnect NULL pointer\r\nconnect NULL pointer\r\n");
  out.clear();
  port->ClosePort();
  EXPECT_FALSE(stopSampling(port));
  EXPECT_EQ(readVersion(port), -11);
  EXPECT_FALSE(enterUpgradeMode(port));
  EXPECT_EQ(out.text(), "not open crs232\r\nnot open crs232\r\nnot open crs232\r\n");
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_TRUE(Wire::instance().sleeps().empty());
}

}  // namespace

// A session takes the application's reply as soon as it is there, within the same
// 500 ms per attempt: a reply at the end of the wait counts, one after it does not, and
// a reply in pieces is taken once whole. The legacy exports read once after 500 ms.
TEST(AppOnArrival, RepliesEndTheWaitWhenTheyArrive) {
  struct Case {
    const char* name;
    std::vector<Chunk> reply;  // to the first enter frame
    bool confirmed;
    std::size_t writes;
    double lastsMs;  // from the first enter frame to the end of the call
  } cases[] = {
      {"at once", {{0, hex(kEnterReply)}}, true, 1, 0},
      {"after 120 ms", {{120, hex(kEnterReply)}}, true, 1, 120},
      {"in two pieces", {{50, hex("AA AA 00 02 FE")}, {210, hex("08 01 02 03 04 05 06 55 55")}}, true, 1, 210},
      {"eleven bytes are enough", {{80, hex("AA AA 00 02 FE 08 01 02 03 04 05")}}, true, 1, 80},
      {"noise, then the reply", {{30, hex(kNoise6)}, {60, hex(kEnterReply)}}, true, 1, 60},
      {"at the end of the wait", {{500, hex(kEnterReply)}}, true, 1, 500},
      {"after the wait: the next attempt's", {{501, hex(kEnterReply)}}, true, 2, 501},
      {"never", {}, false, 3, 1500},
  };
  CapturedOutput out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire::instance().reset();
    ScriptPeer peer;
    if (!c.reply.empty()) peer.reply(c.reply);
    Wire::instance().setPeer(&peer);
    CRS232 port("COM3", 10);
    ASSERT_EQ(port.OpenPort(), 1);
    EXPECT_EQ(enterUpgradeMode(&port, AppReplies::OnArrival), c.confirmed);
    ASSERT_EQ(Wire::instance().writes().size(), c.writes);
    EXPECT_DOUBLE_EQ(Wire::instance().nowMs() - Wire::instance().writes()[0].atUs / 1000.0, c.lastsMs);
    Wire::instance().setPeer(nullptr);
  }
}

TEST(AppOnArrival, TheStopAndTheVersionToo) {
  CapturedOutput out;
  Wire::instance().reset();
  ScriptPeer peer;
  peer.always({{40, hex(kStopReply)}});
  Wire::instance().setPeer(&peer);
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  // The opening frames keep their 100 ms gaps; the drain; the reply 40 ms after the frame.
  EXPECT_TRUE(stopSampling(&port, AppReplies::OnArrival));
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs(), 240);
  peer = ScriptPeer();
  peer.reply({{70, hex(versionReply("01 02 03"))}});
  const double before = Wire::instance().nowMs();
  EXPECT_EQ(readVersion(&port, AppReplies::OnArrival), 123);
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs() - before, 70);
  Wire::instance().setPeer(nullptr);
}
