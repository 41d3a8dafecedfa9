// f28up_probe (the test frame with a wait of the host's choosing) and the lost port
// (f28up_last_port_lost and its event) against the device model on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image_cases.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "stream_support.h"

namespace {

using scripted::hex;
using scripted::Wire;

// "phase step result" of every event but the stream's progress.
struct EventLog {
  std::vector<std::string> seen;
  std::function<void(const f28up_event&)> action;
  static void record(const f28up_event* e, void* user) {
    auto* log = static_cast<EventLog*>(user);
    if (log->action) log->action(*e);
    if (e->step == F28UP_STEP_PROGRESS) return;
    log->seen.push_back(std::to_string(e->phase) + (e->step == F28UP_STEP_BEGINS ? " begins" : " ends ") +
                        (e->step == F28UP_STEP_ENDS ? std::to_string(e->result) : ""));
  }
  std::string portLost(int result) const {
    return std::to_string(F28UP_PHASE_PORT_LOST) + " ends " + std::to_string(result);
  }
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { f28up_set_event_callback(&EventLog::record, &events); }
  void TearDown() override {
    f28up_set_event_callback(nullptr, nullptr);
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
  }
  void start(sim::Config c) {
    Wire::instance().reset();
    for (int k = 0; k < 16; ++k) c.password[k] = imagecases::kPassword[k];
    peer = std::make_unique<ModelPeer>(c);
    Wire::instance().setPeer(peer.get());
    events.seen.clear();
    events.action = nullptr;
    out.clear();
  }
  static sim::Config loader() {
    sim::Config c;
    c.startInLoader = true;
    return c;
  }

  std::unique_ptr<ModelPeer> peer;
  EventLog events;
  CapturedOutput out;
};

// The wait is clamped to 100-5000 ms and rounded up to the 100 ms polls; a loader's
// answer ends it at the first poll that holds it.
TEST_F(ProbeTest, AwaitsTheAnswerForTheClampedWait) {
  const struct {
    const char* name;
    bool inLoader;
    int waitMs;
    int result;
    std::uint64_t lastsUs;  // from the test frame to the end of the wait (at most, when answered)
  } cases[] = {
      {"the loader answers", true, 150, F28UP_OK, 100000},
      {"the loader answers, the longest wait asked", true, 60000, F28UP_OK, 100000},
      {"the application runs: two polls", false, 150, F28UP_ERR_ACK, 200000},
      {"a wait of a whole number of polls", false, 300, F28UP_ERR_ACK, 300000},
      {"no wait: one poll", false, 0, F28UP_ERR_ACK, 100000},
      {"a negative wait: one poll", false, -5, F28UP_ERR_ACK, 100000},
      {"longer than the test's own: 5 s", false, 60000, F28UP_ERR_ACK, 5000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Config config;
    config.startInLoader = c.inLoader;
    start(config);
    EXPECT_EQ(f28up_probe("COM3", 10, c.waitMs), c.result);
    const auto& writes = Wire::instance().writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, hex("A5 5A 0F 00 00 00 00 00 00 00 00 0E"));
    const std::uint64_t lasted = Wire::instance().nowUs() - writes[0].atUs;
    if (c.result == F28UP_OK) {
      EXPECT_LE(lasted, c.lastsUs) << "the answer ends the wait at the first poll that holds it";
    } else {
      EXPECT_EQ(lasted, c.lastsUs);
    }
    EXPECT_EQ(events.seen, (std::vector<std::string>{"1 begins", "1 ends " + std::to_string(c.result)}));
    EXPECT_FALSE(Wire::instance().isOpen("COM3"));
    EXPECT_EQ(f28up_last_port_lost(), 0);
  }
}

TEST_F(ProbeTest, SendsWhatTheTestCommandSendsAndSaysWhatItSays) {
  start(loader());
  ASSERT_EQ(send_test_api("COM3", 10), F28UP_OK);
  const scripted::Bytes testFrame = Wire::instance().writes().at(0).bytes;
  const std::string testText = out.text();
  start(loader());
  ASSERT_EQ(f28up_probe("COM3", 10, 150), F28UP_OK);
  EXPECT_EQ(Wire::instance().writes().at(0).bytes, testFrame);
  EXPECT_EQ(out.text(), testText);
}

TEST_F(ProbeTest, APortThatDoesNotOpen) {
  start(loader());
  EXPECT_EQ(f28up_probe("COM7", 10, 150), F28UP_ERR_OPEN2);
  EXPECT_EQ(f28up_probe(nullptr, 10, 150), F28UP_ERR_OPEN2);
  EXPECT_NE(f28up_last_open_error(nullptr, 0), 0);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_TRUE(events.seen.empty());
}

// A call whose port goes away ends with its step's failure code, says so once in its
// events after the phase that ran has ended, and f28up_last_port_lost() is 1 until the
// thread's next call.
TEST_F(ProbeTest, APortLostEndsTheCallAndIsReportedOnce) {
  streamtest::TempFolder folder;
  const std::string image = folder.image("image.hex", imagecases::kImage);
  std::vector<unsigned char> bytes(imagecases::kImage.begin(), imagecases::kImage.end());
  imageCrypt(bytes.data(), static_cast<int>(bytes.size()));
  auto pullAtLine = [=](int line) {
    return [=](const f28up_event& e) {
      if (e.step == F28UP_STEP_PROGRESS && e.lines_done == line) Wire::instance().removePort("COM3");
    };
  };
  auto pullDuring = [](int phase, double ms) {
    return [=](const f28up_event& e) {
      if (e.phase == phase && e.step == F28UP_STEP_BEGINS) Wire::instance().unplugAfterMs("COM3", ms);
    };
  };
  sim::Config app;  // the application runs and never answers the test frame
  sim::Config slow = loader();
  slow.completionDelayUs = 60000000;
  sim::Config unlocked = loader();
  unlocked.startUnlocked = true;
  const struct {
    const char* name;
    sim::Config device;
    std::function<void(const f28up_event&)> pull;
    std::function<int()> call;
    int result;
    int lastPhase;  // the phase that ended just before the loss was reported
  } cases[] = {
      {"mid-stream, send_app_api", unlocked, pullAtLine(2), [&] { return send_app_api("COM3", 10, image.c_str()); },
       F28UP_ERR_LINE, F28UP_PHASE_STREAM},
      {"mid-stream, f28up_upgrade_image", loader(), pullAtLine(1),
       [&] { return f28up_upgrade_image("COM3", 10, "", bytes.data(), bytes.size()); }, F28UP_ERR_LINE,
       F28UP_PHASE_STREAM},
      {"the completion wait", slow, pullDuring(F28UP_PHASE_COMPLETION, 2000),
       [&] { return upgraded_online_file("COM3", 10, "", image.c_str()); }, F28UP_ERR_ACK, F28UP_PHASE_COMPLETION},
      {"the test, send_test_api", app, pullDuring(F28UP_PHASE_TEST, 250), [] { return send_test_api("COM3", 10); },
       F28UP_ERR_ACK, F28UP_PHASE_TEST},
      {"the test, f28up_probe", app, pullDuring(F28UP_PHASE_TEST, 150), [] { return f28up_probe("COM3", 10, 1000); },
       F28UP_ERR_ACK, F28UP_PHASE_TEST},
      {"the first test of the one-shot upgrade", app, pullDuring(F28UP_PHASE_TEST, 250),
       [&] { return upgraded_online_file("COM3", 10, "", image.c_str()); }, F28UP_ERR_ENTER_UPGRADE,
       F28UP_PHASE_TEST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.device);
    events.action = c.pull;
    const std::uint64_t began = Wire::instance().nowUs();
    EXPECT_EQ(c.call(), c.result) << out.text();
    EXPECT_LT(Wire::instance().nowUs() - began, 10000000u) << "the loss ends the wait at its next poll";
    EXPECT_EQ(f28up_last_port_lost(), 1);
    ASSERT_GE(events.seen.size(), 2u);
    EXPECT_EQ(events.seen.back(), events.portLost(c.result));
    EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(), events.portLost(c.result)), 1);
    const std::string before = events.seen[events.seen.size() - 2];
    EXPECT_EQ(before.rfind(std::to_string(c.lastPhase) + " ends ", 0), 0u) << before;
    EXPECT_EQ(out.text().find("serial port lost"), out.text().rfind("serial port lost")) << "said once";
    EXPECT_EQ(peer->device().updatesEnded(), 0u);
    // The thread's next call forgets it, whatever that call does.
    events.action = nullptr;
    EXPECT_EQ(send_test_api("COM7", 10), F28UP_ERR_OPEN2);
    EXPECT_EQ(f28up_last_port_lost(), 0);
  }
}

// A call that ends without losing its port reports no loss, and an earlier loss is
// forgotten by a call refused before it opens a port.
TEST_F(ProbeTest, NoLossNoEvent) {
  start(loader());
  events.action = [](const f28up_event& e) {
    if (e.phase == F28UP_PHASE_TEST && e.step == F28UP_STEP_BEGINS) Wire::instance().unplugAfterMs("COM3", 150);
  };
  ASSERT_EQ(send_test_api("COM3", 10), F28UP_OK) << "answered before the device went";
  EXPECT_EQ(f28up_last_port_lost(), 0);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"1 begins", "1 ends 0"}));

  start(sim::Config());
  events.action = [](const f28up_event& e) {
    if (e.step == F28UP_STEP_BEGINS) Wire::instance().removePort("COM3");
  };
  EXPECT_EQ(send_test_api("COM3", 10), F28UP_ERR_ACK);
  ASSERT_EQ(f28up_last_port_lost(), 1);
  EXPECT_EQ(f28up_send_app_image("COM3", 10, nullptr, 0), F28UP_ERR_NULL);
  EXPECT_EQ(f28up_last_port_lost(), 0);
}

// What the port brought: the loader's answer, nothing from a silent line, and samples of
// a running application that are no answer to a loader's command.
TEST_F(ProbeTest, TheBytesHeardTellASilentLineFromBytesThatWereNoAnswer) {
  sim::Config sampling;
  sampling.samplePeriodUs = 50000;
  sim::Config mute = loader();
  mute.mute = true;
  const struct {
    const char* name;
    sim::Config config;
    int result;
    bool heard;  // some bytes came
    bool acked;  // one of them was an answer
  } cases[] = {
      {"the loader answers", loader(), F28UP_OK, true, true},
      {"a silent line", mute, F28UP_ERR_ACK, false, false},
      {"an application's samples", sampling, F28UP_ERR_ACK, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    EXPECT_EQ(f28up_probe("COM3", 10, 500), c.result);
    EXPECT_EQ(f28up_last_bytes_heard() > 0, c.heard) << f28up_last_bytes_heard();
    EXPECT_EQ(f28up_last_ack(nullptr, nullptr), c.acked ? 1 : 0);
    if (c.result == F28UP_OK) {
      EXPECT_EQ(f28up_last_bytes_heard(), 6) << "the answer alone";
    }
  }
  // Forgotten by the next call, one that opens no port too.
  EXPECT_GT(f28up_last_bytes_heard(), 0);
  EXPECT_EQ(send_test_api(nullptr, 10), F28UP_ERR_OPEN2);
  EXPECT_EQ(f28up_last_bytes_heard(), 0);
}

}  // namespace
