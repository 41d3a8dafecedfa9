// Whole upgrades of an image made by srecord (tests/data/upgrade) against the
// simulator's device model on the virtual clock: every data record ends up in the
// flash words at its address, everything else erased; a line fault leaves the device
// in its loader with the update never started.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/one_shot.h"
#include "capture.h"
#include "common/progress.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "stream_support.h"
#include "upgrade_fixture.h"

namespace {

using scripted::Wire;
using sim::LogEntry;

constexpr std::uint16_t kPowerUpFill = 0x1234;  // shows that the erase took place

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  static void record(int done, int total, void* user) {
    static_cast<ProgressLog*>(user)->calls.emplace_back(done, total);
  }
};

class UpgradeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setImageKey(fixture::kKey));
    records = streamtest::intelHexRecords(streamtest::readText(fixture::kHex));
    ASSERT_GT(records.size(), 60u);
    f28::setProgressCallback(&ProgressLog::record, &progress);
  }
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
    setImageKey(f28settings::kImageKey);
  }
  void start(sim::Config c) {
    Wire::instance().reset();
    fixture::holdPassword(c);
    c.fill = kPowerUpFill;
    peer = std::make_unique<ModelPeer>(c);
    Wire::instance().setPeer(peer.get());
  }
  int upgrade() {
    out.clear();
    return upgraded_online_file("COM3", 10, "", fixture::kImage.c_str());
  }
  // The frames the device received, without the lines (counted apart).
  std::vector<std::string> framesBesideLines(int& lines) const {
    std::vector<std::string> rest;
    lines = 0;
    for (const std::string& n : peer->names(LogEntry::Dir::In)) {
      if (n == "line" || n == "short-line") {
        ++lines;
      } else {
        rest.push_back(n);
      }
    }
    return rest;
  }

  // Word k of a record holds its bytes 2k (high) and 2k + 1 (low).
  void expectEveryRecordInFlash() const {
    for (const auto& [address, data] : records) {
      for (std::size_t k = 0; k < data.size() / 2; ++k) {
        const std::uint32_t word = address + static_cast<std::uint32_t>(k);
        EXPECT_EQ(peer->flash().read(word), data[2 * k] << 8 | data[2 * k + 1]) << std::hex << word;
      }
    }
  }

  streamtest::Records records;
  std::unique_ptr<ModelPeer> peer;
  ProgressLog progress;
  CapturedOutput out;
};

TEST_F(UpgradeSimTest, WholeUpgradeProgramsEveryRecordAtItsAddress) {
  sim::Config c;
  c.startInLoader = false;  // the application runs: the upgrade wakes its loader
  start(c);
  ASSERT_EQ(upgrade(), 0) << out.text() << peer->logText();

  // Word k of a record holds its bytes 2k (high) and 2k + 1 (low); every other word
  // of the flash is erased.
  std::vector<bool> written(sim::Flash::kWords, false);
  for (const auto& [address, data] : records) {
    ASSERT_EQ(data.size() % 2, 0u);
    for (std::size_t k = 0; k < data.size() / 2; ++k) {
      const std::uint32_t word = address + static_cast<std::uint32_t>(k);
      ASSERT_TRUE(sim::Flash::contains(word)) << std::hex << word;
      EXPECT_EQ(peer->flash().read(word), data[2 * k] << 8 | data[2 * k + 1]) << std::hex << word;
      written[word - sim::Flash::kBase] = true;
    }
  }
  int erased = 0;
  for (std::uint32_t k = 0; k < sim::Flash::kWords; ++k) {
    if (!written[k] && peer->flash().read(sim::Flash::kBase + k) == sim::Flash::kErased) ++erased;
  }
  EXPECT_EQ(erased, static_cast<int>(std::count(written.begin(), written.end(), false)));

  int lines = 0;
  std::vector<std::string> frames = framesBesideLines(lines);
  EXPECT_EQ(lines, static_cast<int>(records.size()));  // each line confirmed the first time
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(frames.end() - 4, frames.end()),
            (std::vector<std::string>{"test", "unlock", "erase", "start-update"}));
  EXPECT_EQ(peer->device().mode(), sim::Mode::Application);  // the update ended
  EXPECT_EQ(peer->device().updatesEnded(), 1u);

  const int total = static_cast<int>(records.size());
  ASSERT_EQ(progress.calls.size(), records.size());
  for (int k = 0; k < total; ++k) EXPECT_EQ(progress.calls[k], std::make_pair(k + 1, total));
  EXPECT_NE(out.text().find("send appcode success  \r\n"), std::string::npos);
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
}

TEST_F(UpgradeSimTest, LineNeverConfirmedLeavesTheDeviceInItsLoader) {
  sim::Config c;
  c.startInLoader = true;
  sim::Selector s;
  std::string error;
  ASSERT_TRUE(sim::parseSelector("line:10+", s, error)) << error;
  c.faults.push_back({sim::Fault::Silent, s});
  start(c);
  EXPECT_EQ(upgrade(), -5);
  int lines = 0;
  std::vector<std::string> frames = framesBesideLines(lines);
  EXPECT_EQ(lines, 9 + 3);  // nine confirmed, the tenth written three times
  EXPECT_EQ(frames, (std::vector<std::string>{"test", "test", "unlock", "erase"}));  // no start
  EXPECT_EQ(peer->device().mode(), sim::Mode::Loader);
  EXPECT_EQ(progress.calls.size(), 9u);
  EXPECT_EQ(progress.calls.back(), std::make_pair(9, static_cast<int>(records.size())));

}

// Every answer comes 600 ms late, past a line attempt's 0.5 s, so every line is
// confirmed by the answer to its first copy while the second is written; one copy is
// refused. The duplicates must never confirm a later line: the upgrade either ends
// with every record programmed as the image says, or fails without a start frame.
TEST_F(UpgradeSimTest, AnswersLateByMoreThanAnAttemptWithOneRefusedLine) {
  for (const char* refused : {"line:7", "line:8", "line:40"}) {
    sim::Config c;
    c.startInLoader = true;
    c.replyDelayUs = 600000;
    sim::Selector s;
    std::string error;
    ASSERT_TRUE(sim::parseSelector(refused, s, error)) << error;
    c.faults.push_back({sim::Fault::Nak, s});
    start(c);
    const int r = upgrade();
    int lines = 0;
    const std::vector<std::string> frames = framesBesideLines(lines);
    const bool started = std::find(frames.begin(), frames.end(), "start-update") != frames.end();
    if (r == 0) {
      expectEveryRecordInFlash();
      EXPECT_EQ(peer->device().updatesEnded(), 1u) << refused;
    } else {
      EXPECT_FALSE(started) << refused << ": a start frame after a failed stream";
    }
    EXPECT_EQ(r, 0) << refused << "\n" << out.text();
  }
}

struct EventLog {
  std::vector<std::string> seen;  // "port phase step result", progress left out
  int progressEvents = 0;
  int lastDone = 0;
  static void record(const f28up_event* e, void* user) {
    auto* log = static_cast<EventLog*>(user);
    if (e->step == F28UP_STEP_PROGRESS) {
      ++log->progressEvents;
      log->lastDone = e->lines_done;
      return;
    }
    static const char* const kPhases[] = {"?",      "test",  "wake",       "unlock",
                                          "erase",  "stream", "start", "completion", "port-lost"};
    log->seen.push_back(std::string(e->port) + " " + kPhases[e->phase] + (e->step == F28UP_STEP_BEGINS ? " begins" : " ends ") +
                        (e->step == F28UP_STEP_ENDS ? std::to_string(e->result) : ""));
  }
};

// The phases of a whole upgrade of a device that runs its application, in order, with
// the port of the call, each ending with its result; one progress event per line.
TEST_F(UpgradeSimTest, EventsNameEveryPhaseOfTheUpgrade) {
  sim::Config c;
  c.startInLoader = false;
  start(c);
  EventLog log;
  f28up_set_event_callback(&EventLog::record, &log);
  EXPECT_EQ(upgrade(), 0);
  f28up_set_event_callback(nullptr, nullptr);
  const std::vector<std::string> want = {
      "COM3 test begins",       "COM3 test ends -10",  "COM3 wake begins",   "COM3 wake ends 0",
      "COM3 wake begins",       "COM3 wake ends 0",    "COM3 test begins",   "COM3 test ends 0",
      "COM3 unlock begins",     "COM3 unlock ends 0",  "COM3 erase begins",  "COM3 erase ends 0",
      "COM3 stream begins",     "COM3 stream ends 0",  "COM3 start begins",  "COM3 start ends 0",
      "COM3 completion begins", "COM3 completion ends 0"};
  EXPECT_EQ(log.seen, want);
  EXPECT_EQ(log.progressEvents, static_cast<int>(records.size()));
  EXPECT_EQ(log.lastDone, static_cast<int>(records.size()));
}

// A callback that calls an image export on its own thread is refused at once: the
// running upgrade keeps its image and its port, and ends whole.
TEST_F(UpgradeSimTest, ImageExportsCalledFromACallbackAreRefused) {
  sim::Config c;
  c.startInLoader = true;
  start(c);
  struct Reentry {
    std::string image;
    std::vector<int> results;
    static void call(int done, int, void* user) {
      auto* r = static_cast<Reentry*>(user);
      if (done != 3) return;
      r->results.push_back(send_app_api("COM3", 10, r->image.c_str()));
      r->results.push_back(upgraded_online_file("COM3", 10, "", r->image.c_str()));
      r->results.push_back(upgraded_online("COM3", 10, ""));
      r->results.push_back(send_app_api("COM4", 10, nullptr));
    }
  } reentry{fixture::kImage, {}};
  f28::setProgressCallback(&Reentry::call, &reentry);
  const int opensBefore = Wire::instance().openCount();
  EXPECT_EQ(upgrade(), 0);
  f28::setProgressCallback(nullptr, nullptr);
  EXPECT_EQ(reentry.results, (std::vector<int>{F28UP_ERR_IN_CALLBACK, F28UP_ERR_IN_CALLBACK,
                                                 F28UP_ERR_IN_CALLBACK, F28UP_ERR_IN_CALLBACK}));
  EXPECT_EQ(Wire::instance().openCount(), opensBefore + 1) << "only the upgrade opened a port";
  expectEveryRecordInFlash();
}

// A stop requested while the image streams (here from the progress callback, as a
// signal handler would) ends the upgrade between two lines: no line after it, no
// start frame, -22; the device stays in its loader, and the same upgrade again ends
// with every record in the flash.
TEST_F(UpgradeSimTest, AStopMidStreamLeavesTheLoaderReadyForTheSameUpgrade) {
  sim::Config c;
  c.startInLoader = true;
  start(c);
  f28::setProgressCallback([](int done, int, void*) { if (done == 10) f28up_request_stop(); }, nullptr);
  EXPECT_EQ(upgrade(), F28UP_ERR_STOPPED);
  f28::setProgressCallback(nullptr, nullptr);
  int lines = 0;
  std::vector<std::string> frames = framesBesideLines(lines);
  EXPECT_EQ(lines, 10);
  EXPECT_EQ(std::find(frames.begin(), frames.end(), "start-update"), frames.end());
  EXPECT_EQ(peer->device().mode(), sim::Mode::Loader);

  out.clear();
  EXPECT_EQ(upgraded_online_file("COM3", 10, "", fixture::kImage.c_str()), 0) << out.text();
  expectEveryRecordInFlash();
  EXPECT_EQ(peer->device().updatesEnded(), 1u);
}

}  // namespace

namespace {

// The restream events a call reported, and the erase phases that began.
struct RestreamLog {
  int restreams = 0;
  int erases = 0;
  static void record(const f28up_event* e, void* user) {
    auto* log = static_cast<RestreamLog*>(user);
    if (e->phase == F28UP_PHASE_RESTREAM) ++log->restreams;
    if (e->phase == F28UP_PHASE_ERASE && e->step == F28UP_STEP_BEGINS) ++log->erases;
  }
};

const char kRestreamText[] = "the loader answered more often than asked: erase again, send every line with a test \r\n";

void addRule(sim::Config& c, sim::Fault fault, const char* which) {
  sim::Selector s;
  std::string error;
  ASSERT_TRUE(sim::parseSelector(which, s, error)) << which << ": " << error;
  c.faults.push_back({fault, s});
}

}  // namespace

// The check before the start, on the one-shot upgrade's core. A loader that answers
// every line twice and loses one line frame: without the check, the copy of the answer
// before the lost line may confirm it (the soak's doubled-line runs); with the check,
// the test frame after the last line lets in the last line's copy, the flash is
// erased again and streamed with a test frame after every line, and the upgrade ends
// with every record in the flash. A clean loader costs one test frame; a second stream
// whose test frame goes unanswered starts nothing.
TEST_F(UpgradeSimTest, TheCheckBeforeStartStreamsAgainWhenTheLoaderAnswersTwice) {
  // A test frame past every one the first stream can send (two to wake, at most one
  // after every line, one after the last): one of the second stream's.
  const std::string secondStreamTest = "test:" + std::to_string(records.size() + 10);
  struct Case {
    const char* name;
    std::vector<std::pair<sim::Fault, const char*>> rules;
    int result;
    int restreams;
  } cases[] = {
      {"a clean loader", {}, 0, 0},
      {"every line answer twice, a line frame lost", {{sim::Fault::Duplicate, "line"}, {sim::Fault::Silent, "line:5"}}, 0, 1},
      {"the same, and a test frame of the second stream lost",
       {{sim::Fault::Duplicate, "line"}, {sim::Fault::Silent, "line:5"}, {sim::Fault::Silent, secondStreamTest.c_str()}},
       -5, 1},
  };
  for (const Case& k : cases) {
    sim::Config c;
    c.startInLoader = true;
    c.duplicateGapUs = 1000;  // the copy comes after the next line's frame went out
    for (const auto& [fault, which] : k.rules) addRule(c, fault, which);
    start(c);
    RestreamLog log;
    f28up_set_event_callback(&RestreamLog::record, &log);
    out.clear();
    StreamOptions options;
    options.checkBeforeStart = true;
    const int r = oneshot::upgradeFile("COM3", 10, "", fixture::kImage.c_str(), options);
    f28up_set_event_callback(nullptr, nullptr);
    int lines = 0;
    const std::vector<std::string> frames = framesBesideLines(lines);
    const bool started = std::find(frames.begin(), frames.end(), "start-update") != frames.end();
    EXPECT_EQ(r, k.result) << k.name << "\n" << out.text();
    EXPECT_EQ(log.restreams, k.restreams) << k.name;
    EXPECT_EQ(log.erases, 1 + k.restreams) << k.name;
    const std::string text = out.text();
    EXPECT_EQ(text.find(kRestreamText) != std::string::npos, k.restreams > 0) << k.name;
    EXPECT_EQ(text.find(kRestreamText), text.rfind(kRestreamText)) << k.name << ": said once";
    if (r == 0) {
      expectEveryRecordInFlash();
      EXPECT_EQ(peer->device().updatesEnded(), 1u) << k.name;
    } else {
      EXPECT_FALSE(started) << k.name << ": a start frame after a failed check";
      EXPECT_EQ(peer->device().mode(), sim::Mode::Loader) << k.name;
    }
    if (k.restreams == 0) {
      EXPECT_EQ(lines, static_cast<int>(records.size())) << k.name;
      EXPECT_EQ(frames, (std::vector<std::string>{"test", "test", "unlock", "erase", "test", "start-update"})) << k.name;
    }
  }
}
