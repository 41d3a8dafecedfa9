// The fault matrix on a real line: the shipped libf28upgrade.so against f28sim on a
// pseudo-terminal in real time, for the faults that a virtual clock cannot show as
// they are: the adapter pulled while the host writes or waits (f28sim stopped under
// the host: the pty hangs up), refusals that end the upgrade early, and the line paced
// at slow bit rates. Every scenario takes a few seconds. For each: the result code,
// no hang, the port free afterwards (and open again once a device is back on the same
// name), no erase after a failed unlock, no start-update after a failed stream.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "f28upgrade.h"
#include "firmware_text.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;

const char kPassword[] = "3C9A51E07BD2468F0E1D2C3B4A596877";
constexpr int kBaud = 10;  // the host's side: 115200 bit/s (a pty moves bytes at any rate)
constexpr int kFullRecords = 40;
constexpr int kLines = kFullRecords + 1;  // and the password record

std::vector<fwtext::Word> imageWords() {
  std::vector<fwtext::Word> w;
  for (std::uint32_t k = 0; k < 16u * kFullRecords; ++k) {
    w.push_back({0x300000 + k, static_cast<std::uint16_t>(0x4100 + k * 3)});
  }
  const std::uint8_t p[16] = {0x3C, 0x9A, 0x51, 0xE0, 0x7B, 0xD2, 0x46, 0x8F,
                              0x0E, 0x1D, 0x2C, 0x3B, 0x4A, 0x59, 0x68, 0x77};
  for (std::uint32_t k = 0; k < 8; ++k) {
    w.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1])});
  }
  return w;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The host's progress callback, with something to do at a chosen line.
struct Progress {
  int done = 0;
  int at = -1;
  std::function<void()> action;
  static void F28UP_CALL record(int lines, int total, void* user) {
    (void)total;
    auto* p = static_cast<Progress*>(user);
    p->done = lines;
    if (lines == p->at && p->action) p->action();
  }
};

class FaultsPty : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTestFolder("f28faults");
    ASSERT_FALSE(dir.empty());
    link = dir + "/ttyF28";
    image = dir + "/image.img";
    ASSERT_TRUE(writeImageFiles(fwtext::writeLoaderHex(imageWords()), dir + "/image.hex", image));
    f28up_set_progress_callback(&Progress::record, &progress);
  }
  void TearDown() override {
    f28up_set_progress_callback(nullptr, nullptr);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }
  void startSim(SimProcess& sim, const std::string& where, std::vector<std::string> extra) {
    fs::create_directories(where);
    std::vector<std::string> args = {"--quiet", "--link", link, "--password", kPassword,
                                     "--completion-delay", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(sim.start(where, args, error)) << error;
  }
  // Runs the whole upgrade on the link name, timed.
  int upgrade() {
    double t0 = now();
    int r = upgraded_online_file(link.c_str(), kBaud, "", image.c_str());
    seconds = now() - t0;
    return r;
  }
  static int count(const SimProcess& sim, const std::string& name) {
    int n = 0;
    for (const std::string& f : sim.names(true)) n += f == name ? 1 : 0;
    return n;
  }
  // After every call: the port is free. With the device gone the name opens nothing;
  // a device back on the same name opens at once.
  void expectPortFreeAndReopens(bool deviceGone) {
    if (deviceGone) {
      EXPECT_EQ(open_uart(link.c_str(), kBaud), F28UP_ERR_OPEN) << "the pulled device's name";
      SimProcess again;
      startSim(again, dir + "/again", {"--start-in-loader"});
      EXPECT_EQ(open_uart(link.c_str(), kBaud), 1);
      EXPECT_EQ(send_test_api(link.c_str(), kBaud), F28UP_OK);
      again.stop();
    } else {
      EXPECT_EQ(open_uart(link.c_str(), kBaud), 1);
    }
  }

  std::string dir, link, image;
  Progress progress;
  double seconds = 0;
};

TEST_F(FaultsPty, DevicePulledBetweenTwoLines) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader"});
  // After the tenth confirmed line the device goes: the eleventh frame meets a hung-up line.
  progress.at = 10;
  progress.action = [&sim] { sim.stop(); };
  EXPECT_EQ(upgrade(), F28UP_ERR_LINE);
  EXPECT_EQ(progress.done, 10);
  EXPECT_LT(seconds, 10.0) << "three unanswered attempts of 0.5 s, plus the start";
  EXPECT_EQ(count(sim, "start-update"), 0) << sim.logText();
  expectPortFreeAndReopens(true);
}

TEST_F(FaultsPty, DevicePulledWhileTheHostWaitsForALine) {
  SimProcess sim;
  // Paced at 9600 bit/s a line takes some 50 ms on the wire: the device goes 20 ms
  // after the host has written the eleventh line, before its acknowledgement.
  startSim(sim, dir + "/sim", {"--start-in-loader", "--baud", "9600"});
  std::thread puller;
  progress.at = 10;
  progress.action = [&] {
    puller = std::thread([&sim] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sim.stop();
    });
  };
  EXPECT_EQ(upgrade(), F28UP_ERR_LINE);
  if (puller.joinable()) puller.join();
  EXPECT_GE(progress.done, 10);
  EXPECT_LT(progress.done, kLines);
  EXPECT_LT(seconds, 15.0);
  EXPECT_EQ(count(sim, "start-update"), 0) << sim.logText();
  expectPortFreeAndReopens(true);
}

TEST_F(FaultsPty, DevicePulledBeforeTheUpgrade) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader"});
  sim.stop();
  EXPECT_EQ(upgrade(), F28UP_ERR_OPEN) << "the name opens nothing";
  EXPECT_LT(seconds, 1.0);
  expectPortFreeAndReopens(true);
}

TEST_F(FaultsPty, RefusedUnlockErasesNothing) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader", "--refuse-unlock"});
  EXPECT_EQ(upgrade(), F28UP_ERR_UNLOCK);
  EXPECT_LT(seconds, 10.0) << "three refusals, each read in the first 1 s poll";
  EXPECT_EQ(count(sim, "unlock"), 3);
  EXPECT_EQ(count(sim, "erase"), 0);
  EXPECT_EQ(count(sim, "line"), 0);
  expectPortFreeAndReopens(false);
  sim.stop();
}

TEST_F(FaultsPty, RefusedEraseProgramsNothing) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader", "--nak", "erase"});
  EXPECT_EQ(upgrade(), F28UP_ERR_ACK);
  EXPECT_EQ(count(sim, "erase"), 1);
  EXPECT_EQ(count(sim, "line") + count(sim, "short-line") + count(sim, "start-update"), 0);
  expectPortFreeAndReopens(false);
  sim.stop();
}

TEST_F(FaultsPty, FailedCompletionReportIsAFailure) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader", "--nak", "completion", "--verify", image});
  EXPECT_EQ(upgrade(), F28UP_ERR_ACK);
  EXPECT_EQ(progress.done, kLines);
  EXPECT_EQ(count(sim, "start-update"), 1);
  expectPortFreeAndReopens(false);
  // The flash was programmed whole; only the device's own report failed.
  EXPECT_EQ(sim.stop(), 0) << sim.output();
}

// Line success at two slow rates on the real line (the virtual-clock table covers all
// of them). 9600 bit/s: the 5 ms poll and its top-up hold an acknowledgement whole.
// 4800 bit/s: six bytes take 12.5 ms, longer than a poll and its top-up read, so the
// acknowledgements are lost unless the host's sleeps run late; either way a lost line
// is never reported as success and the update is never started.
TEST_F(FaultsPty, LineSuccessAtSlowRates) {
  // From 1200 bit/s on a full line and its answer fit in one attempt's wait.
  for (const char* rate : {"9600", "4800", "2400", "1200"}) {
    SCOPED_TRACE(rate);
    SimProcess sim;
    progress.done = 0;
    startSim(sim, dir + "/sim-" + rate, {"--start-in-loader", "--baud", rate});
    const int r = upgrade();
    const int lineFrames = count(sim, "line") + count(sim, "short-line");
    std::printf("f28sim paced at %s bit/s: result %d, %d of %d lines confirmed, %d line frames, %.1f s\n", rate,
                r, progress.done, kLines, lineFrames, seconds);
    // Every line at its first attempt; a loaded machine that runs a sleep late may
    // cost a resend, never the stream.
    EXPECT_EQ(r, F28UP_OK);
    EXPECT_LE(lineFrames, kLines + 2);
    EXPECT_EQ(r == F28UP_OK, progress.done == kLines);
    if (r != F28UP_OK) {
      EXPECT_EQ(r, F28UP_ERR_LINE);
      EXPECT_EQ(count(sim, "start-update"), 0);
    }
    EXPECT_LT(seconds, 60.0);
    sim.stop();
    expectPortFreeAndReopens(true);
  }
}

// The device pulled mid-stream: the call ends with the line's failure, reports the lost
// port once after the stream's end, and f28up_last_port_lost() says so until the
// thread's next call.
TEST_F(FaultsPty, DevicePulledMidStreamIsAPortLost) {
  SimProcess sim;
  startSim(sim, dir + "/sim", {"--start-in-loader"});
  struct Events {
    std::vector<std::pair<int, int>> ends;  // phase, result of every ending phase
    static void F28UP_CALL record(const f28up_event* e, void* user) {
      if (e->step == F28UP_STEP_ENDS) static_cast<Events*>(user)->ends.emplace_back(e->phase, e->result);
    }
  } events;
  f28up_set_event_callback(&Events::record, &events);
  progress.at = 10;
  progress.action = [&sim] { sim.stop(); };
  EXPECT_EQ(upgrade(), F28UP_ERR_LINE);
  f28up_set_event_callback(nullptr, nullptr);
  EXPECT_EQ(f28up_last_port_lost(), 1);
  ASSERT_GE(events.ends.size(), 2u);
  EXPECT_EQ(events.ends.back(), std::make_pair(F28UP_PHASE_PORT_LOST, F28UP_ERR_LINE));
  EXPECT_EQ(events.ends[events.ends.size() - 2].first, F28UP_PHASE_STREAM);
  EXPECT_EQ(std::count(events.ends.begin(), events.ends.end(), std::make_pair(F28UP_PHASE_PORT_LOST, F28UP_ERR_LINE)),
            1);
  expectPortFreeAndReopens(true);
  EXPECT_EQ(f28up_last_port_lost(), 0);
}

}  // namespace
