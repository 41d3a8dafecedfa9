// The soak: many whole upgrades (upgraded_online_file) against the device model on the
// virtual clock, each under a random combination of the faults a plant's line makes: a
// loader that is sometimes slow, answers split, doubled or behind bytes that are no
// answer, a frame lost, a line refused, a refused unlock, a silent application.
//
// Every run holds to:
//   - a result of 0 only with the flash holding the image and the update started;
//   - never a start-update frame over a flash that does not hold the image;
//   - a run whose faults a sound host rides out (late, split, doubled, noisy answers,
//     one lost frame or one refusal) ends with 0.
//
// The runs' seed is fixed; F28UP_SOAK_SEED changes it, F28UP_SOAK_RUNS the number of
// runs (run k draws its faults from seed + k, so one failing run is replayed with its
// own seed and F28UP_SOAK_RUNS=1). A failing run prints its seed and its faults.
//
// Runs whose faults are of a kind the library is known not to ride out yet are counted
// and printed but do not fail: soak::kKnownFailures (soak_support.h), or
// F28UP_SOAK_KNOWN_FAILURES (a comma-separated list of the tags; "none" for none).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/one_shot.h"
#include "capture.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "soak_support.h"
#include "stream_support.h"
#include "upgrade_fixture.h"

namespace {

using scripted::Wire;

constexpr unsigned kDefaultRuns = 1000;
constexpr unsigned kDataRecords = 6;  // a small image: six lines and the password record
constexpr sim::Micros kMs = 1000;

// The image text: the fixture's first data records and its password record.
std::string smallImageText(const std::string& fixture) {
  std::vector<std::string> lines;
  std::stringstream in(fixture);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::string text;
  for (unsigned k = 0; k <= kDataRecords; ++k) text += lines[k];  // its address record first
  for (std::size_t k = lines.size() - 3; k < lines.size(); ++k) text += lines[k];
  return text;
}

// One run's faults: the device's configuration, what they are called, whether a sound
// host rides them out, and the tags of the kinds main is known to fail.
struct Draw {
  sim::Config config;
  std::vector<std::string> names;
  bool rideable = true;
  bool rideableWithoutCheck = true;  // false: only with the check before the start
  std::set<std::string> tags;
};

class Drawer {
 public:
  // The one lost or refused frame of a run.
  struct Loss {
    const sim::Fault* fault = nullptr;
    std::string selector, option;
    unsigned line = 0;  // the line frame it hits (0: no line frame)
  };
  explicit Drawer(unsigned seed) : m_rng(seed) {}

  Draw draw() {
    Draw d;
    d.config.startInLoader = chance(50);
    d.config.completionDelayUs = pick({20, 300, 1500}) * kMs;
    fixture::holdPassword(d.config);
    if (!d.config.startInLoader && chance(8)) return silentApplication(d);
    if (chance(6)) {
      d.config.refuseUnlock = true;
      d.names.push_back("refuse-unlock");
      d.rideable = false;
    }
    // The lost or refused frame is chosen first: lines late enough to be resent come
    // before it, so that each line still has an attempt whose answer arrives in time.
    Loss loss;
    if (chance(40)) loss = drawLoss(d);
    if (chance(35)) addLate(d, loss);
    if (chance(25)) addSplit(d);
    if (chance(25)) addDuplicate(d);
    if (chance(25)) addNoise(d);
    if (chance(15)) addFragment(d);
    if (loss.fault) {
      rule(d, *loss.fault, loss.selector, loss.option);
      // A lost or refused line beside doubled line answers: the copy of the answer
      // before it looks like its own. The answers name no line: only the check before
      // the start tells (its second stream has a test frame after every line).
      if (m_doubledLines && loss.line > 0) {
        d.rideableWithoutCheck = false;
        d.tags.insert("doubled-line");
      }
      if (m_doubledErase && loss.line > 0) d.tags.insert("stray-answer");
    }
    return d;
  }

 private:
  bool chance(unsigned percent) { return std::uniform_int_distribution<unsigned>(0, 99)(m_rng) < percent; }
  unsigned pick(std::initializer_list<unsigned> values) {
    auto k = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(m_rng);
    return *(values.begin() + k);
  }
  std::string pickKind(std::initializer_list<const char*> kinds) {
    auto k = std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(m_rng);
    return *(kinds.begin() + k);
  }
  void rule(Draw& d, sim::Fault fault, const std::string& selector, const std::string& option) {
    sim::Selector s;
    std::string error;
    EXPECT_TRUE(sim::parseSelector(selector, s, error)) << selector << ": " << error;
    d.config.faults.push_back(sim::FaultRule{fault, s});
    d.names.push_back(option + " " + selector);
  }
  static bool controlKind(const std::string& selector) {
    return selector.rfind("line", 0) != 0 && selector.rfind("stop", 0) != 0 &&
           selector.rfind("enter", 0) != 0 && selector.rfind("version", 0) != 0;
  }

  Draw silentApplication(Draw& d) {
    for (const char* kind : {"stop", "enter", "version"}) rule(d, sim::Fault::Silent, kind, "--silent");
    d.rideable = false;
    return d;
  }

  // Late answers: a line up to 1250 ms late is still confirmed within its three
  // attempts. Before a lost or refused line frame only frames before it are resent.
  void addLate(Draw& d, const Loss& loss) {
    const unsigned rules = pick({1, 2, 2});
    for (unsigned r = 0; r < rules; ++r) {
      std::string selector = pickKind({"line", "line", "line", "test", "unlock", "erase", "update", "completion"});
      unsigned delayMs;
      if (selector == "line") {
        const unsigned nth = pick({1, 2, 3, 4, 5, 6, 7});
        selector += ":" + std::to_string(nth);
        const bool resendable = loss.line == 0 || nth < loss.line;
        delayMs = resendable ? pick({20, 120, 600, 900, 1250}) : pick({20, 120, 400});
        if (delayMs >= 500) d.tags.insert("owed-answer");
      } else {
        delayMs = pick({50, 300, 1200, 3000});
      }
      sim::FaultRule late{sim::Fault::Late, {}};
      std::string error;
      const std::string text = selector + "=" + std::to_string(delayMs);
      EXPECT_TRUE(sim::parseLateRule(text, late, error)) << text << ": " << error;
      d.config.faults.push_back(late);
      d.names.push_back("--late " + text);
    }
  }
  void addSplit(Draw& d) {
    d.config.splitAt = pick({1, 3, 5});
    d.config.splitGapUs = pick({2, 20, 150}) * kMs;
    rule(d, sim::Fault::Split, pickKind({"any", "line", "test", "unlock", "erase", "update", "completion"}), "--split");
    d.names.push_back("--split-at " + std::to_string(d.config.splitAt) + " --split-gap " +
                      std::to_string(d.config.splitGapUs / kMs));
  }
  void addDuplicate(Draw& d) {
    d.config.duplicateGapUs = pick({1, 8, 40}) * kMs;
    const std::string selector = pickKind({"any", "line", "test", "unlock", "erase", "update", "completion"});
    rule(d, sim::Fault::Duplicate, selector, "--duplicate");
    d.names.push_back("--duplicate-gap " + std::to_string(d.config.duplicateGapUs / kMs));
    if (selector == "any" || selector == "update" || selector == "completion") d.tags.insert("duplicate");
    if (selector == "any" || selector == "line") m_doubledLines = true;
    if (selector == "any" || selector == "erase") m_doubledErase = true;
  }
  void addNoise(Draw& d) {
    sim::Bytes noise(pick({1, 3, 9}));
    for (auto& b : noise) b = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(m_rng));
    d.config.noise = noise;
    d.config.noiseLeadUs = pick({0, 0, 3, 30}) * kMs;
    const std::string selector = pickKind({"any", "line", "test", "unlock", "erase", "update", "completion"});
    rule(d, sim::Fault::Noise, selector, "--noise");
    d.names.push_back("--noise-bytes " + scripted::toHex(noise) + " --noise-lead " +
                      std::to_string(d.config.noiseLeadUs / kMs));
    if (controlKind(selector)) d.tags.insert("junk");
  }
  void addFragment(Draw& d) {
    const std::string selector = pickKind({"any", "line", "test", "unlock", "erase", "update"});
    rule(d, sim::Fault::Fragment, selector, "--fragment");
    d.tags.insert("junk");  // a fragment's header is taken for an answer by every wait
  }
  // One lost frame or one refusal, of a frame the host sends again; a test or erase
  // lost is not to be ridden out (neither is sent again).
  Loss drawLoss(Draw& d) {
    static const sim::Fault kNak = sim::Fault::Nak, kSilent = sim::Fault::Silent;
    if (chance(50)) {
      const unsigned nth = pick({1, 3, 5, 7});
      return Loss{&kNak, "line:" + std::to_string(nth), "--nak", nth};
    }
    std::vector<const char*> kinds = {"line", "line", "unlock", "update", "test", "erase"};
    if (!d.config.startInLoader) kinds.insert(kinds.end(), {"stop", "enter"});
    const std::string kind = kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(m_rng)];
    if (kind == "test" || kind == "erase") d.rideable = false;
    const unsigned nth = kind == "line" ? pick({1, 2, 4, 6, 8}) : 1;
    return Loss{&kSilent, kind + ":" + std::to_string(nth), "--silent", kind == "line" ? nth : 0};
  }

  std::mt19937 m_rng;
  bool m_doubledLines = false;
  bool m_doubledErase = false;
};

// The device model, watched: whether the flash held the image whenever a start-update
// frame reached it.
class WatchedPeer : public ModelPeer {
 public:
  WatchedPeer(const sim::Config& c, const streamtest::Records& image) : ModelPeer(c), m_image(image) {}
  void onWrite(Wire& wire, const std::string& port, const scripted::Bytes& bytes) override {
    for (std::size_t k = 0; k + 2 < bytes.size(); ++k) {
      if (bytes[k] == 0xA5 && bytes[k + 1] == 0x5A && bytes[k + 2] == 0x09) {
        ++starts;
        if (!holdsImage()) ++startsOverWrongFlash;
      }
    }
    ModelPeer::onWrite(wire, port, bytes);
  }
  // Word k of a record holds its bytes 2k (high) and 2k + 1 (low).
  bool holdsImage() const {
    for (const auto& [address, data] : m_image) {
      for (std::size_t k = 0; k < data.size() / 2; ++k) {
        if (flash().read(address + static_cast<std::uint32_t>(k)) != (data[2 * k] << 8 | data[2 * k + 1])) {
          return false;
        }
      }
    }
    return true;
  }
  unsigned starts = 0;
  unsigned startsOverWrongFlash = 0;

 private:
  const streamtest::Records& m_image;
};

struct RunResult {
  int result = 0;
  std::vector<std::string> broken;  // the invariants the run broke
  std::string log;
};

class UpgradeSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setImageKey(fixture::kKey));
    const std::string text = smallImageText(streamtest::readText(fixture::kHex));
    image = streamtest::intelHexRecords(text);
    ASSERT_EQ(image.size(), kDataRecords + 1);
    imagePath = folder.image("small.img", text);
  }
  void TearDown() override {
    Wire::instance().setPeer(nullptr);
    setImageKey(f28settings::kImageKey);
  }

  RunResult run(const Draw& d, bool withLog, bool checked = false) {
    Wire::instance().reset();
    WatchedPeer peer(d.config, image);
    Wire::instance().setPeer(&peer);
    CapturedOutput out;
    RunResult r;
    StreamOptions options;
    options.checkBeforeStart = checked;
    r.result = oneshot::upgradeFile("COM3", 10, "", imagePath.c_str(), options);
    Wire::instance().setPeer(nullptr);
    const bool started = peer.device().updatesEnded() > 0;
    if (r.result == 0 && !(peer.holdsImage() && started)) {
      r.broken.push_back(std::string("result 0 with ") + (peer.holdsImage() ? "no update started" : "the image not in the flash"));
    }
    if (peer.startsOverWrongFlash > 0) r.broken.push_back("a start-update over a flash without the image");
    const bool rideable = d.rideable && (checked || d.rideableWithoutCheck);
    if (rideable && r.result != 0) r.broken.push_back("result " + std::to_string(r.result) + " under faults a sound host rides out");
    if (withLog || !r.broken.empty()) r.log = out.text() + peer.logText();
    return r;
  }

  void soak(bool checked);

  streamtest::TempFolder folder;
  streamtest::Records image;
  std::string imagePath;
};

std::string describe(const Draw& d) {
  std::string text = d.config.startInLoader ? "--start-in-loader" : "(the application runs)";
  text += " --completion-delay " + std::to_string(d.config.completionDelayUs / kMs);
  for (const std::string& n : d.names) text += " " + n;
  return text;
}

// The soak's runs, with the check before the start on or off.
void UpgradeSoak::soak(bool checked) {
  const unsigned seed = soak::seed();
  const unsigned runs = soak::envNumber("F28UP_SOAK_RUNS", kDefaultRuns);
  const std::set<std::string> known = soak::knownFailures(checked);
  std::printf("soak%s: seed %u, %u runs (F28UP_SOAK_SEED, F28UP_SOAK_RUNS)\n", checked ? " (checked)" : "", seed, runs);
  unsigned rideable = 0, succeeded = 0, excused = 0, failed = 0;
  for (unsigned k = 0; k < runs; ++k) {
    const Draw d = Drawer(seed + k).draw();
    const RunResult r = run(d, false, checked);
    rideable += d.rideable && (checked || d.rideableWithoutCheck) ? 1 : 0;
    succeeded += r.result == 0 ? 1 : 0;
    if (r.broken.empty()) continue;
    std::string why;
    for (const std::string& b : r.broken) why += (why.empty() ? "" : "; ") + b;
    const std::string tags = soak::knownTags(d.tags, known);
    const std::string replay = "F28UP_SOAK_SEED=" + std::to_string(seed + k) + " F28UP_SOAK_RUNS=1";
    if (!tags.empty()) {
      ++excused;
      std::printf("soak: known failure [%s] %s: %s\n  faults: %s\n", tags.c_str(), replay.c_str(), why.c_str(),
                  describe(d).c_str());
      continue;
    }
    ++failed;
    ADD_FAILURE() << replay << (checked ? " (checked)" : "") << ": " << why << "\nfaults: " << describe(d) << "\n"
                  << (failed <= 3 ? r.log : std::string("(log left out)"));
  }
  std::printf("soak: %u runs, %u to be ridden out, %u succeeded, %u known failures, %u failures\n", runs,
              rideable, succeeded, excused, failed);
  // The draw must keep exercising both halves: runs to ride out, and runs that fail.
  if (runs >= 100) {
    EXPECT_GT(rideable, runs / 3);
    EXPECT_LT(succeeded, runs);
  }
}

TEST_F(UpgradeSoak, WholeUpgradesUnderRandomFaults) { soak(false); }

// The same runs with the check before the start: no known failure is left.
TEST_F(UpgradeSoak, WholeUpgradesUnderRandomFaultsWithTheCheckBeforeStart) { soak(true); }

// The cases the soak found, each as its own replay: the faults of one run, whether a
// sound host rides them out, and the tag of the kind main fails.
struct Replay {
  const char* name;
  const char* tag;
  bool rideable;
  std::vector<std::pair<sim::Fault, const char*>> rules;
  std::vector<const char*> late;  // SEL=MS
  sim::Micros duplicateGapUs = 8 * kMs;
  sim::Bytes noise = sim::Config::defaultNoise();
  sim::Micros noiseLeadUs = 0;
};

TEST_F(UpgradeSoak, ReplaysOfTheFaultsFound) {
  using F = sim::Fault;
  const sim::Bytes nine = scripted::hex("31 32 33 34 35 36 37 38 39");
  const std::vector<Replay> replays = {
      {"a resent line's late answer confirms the next line, which was lost", "owed-answer", true,
       {{F::Silent, "line:5"}}, {"line:3=600", "line:4=1250"}},
      {"the same with two lines lost", "owed-answer", true,
       {{F::Silent, "line:5"}, {F::Silent, "line:6"}}, {"line:3=900", "line:4=1800"}},
      {"every answer twice, 8 ms apart", "duplicate", true, {{F::Duplicate, "any"}}, {}},
      // The noise reaches the host just before one of its polls, the answer just after it.
      {"nine noise bytes 3 ms before the erase answer", "junk", true, {{F::Noise, "erase"}}, {"erase=98"}, 8 * kMs,
       nine, 3 * kMs},
      {"nine noise bytes 3 ms before the second test's answer", "junk", true, {{F::Noise, "test:2"}},
       {"test:2=98"}, 8 * kMs, nine, 3 * kMs},
      // Held on main already: the unlock wait reads on past bytes that are no answer.
      {"nine noise bytes 3 ms before the unlock answer", "", true, {{F::Noise, "unlock"}}, {"unlock=998"}, 8 * kMs,
       nine, 3 * kMs},
      {"a header fragment in front of every line answer", "junk", true, {{F::Fragment, "line"}}, {}},
      // Held on main already: the erase wait looks for its own command's answer.
      {"a header fragment in front of the erase answer", "", true, {{F::Fragment, "erase"}}, {}},
      // The copy reaches the host after the erase wait's last read, in the first line's wait.
      {"the erase answer twice, the first line refused", "stray-answer", true,
       {{F::Duplicate, "erase"}, {F::Nak, "line:1"}}, {"erase=300"}, 1 * kMs},
      {"every line answer twice, a line refused", "doubled-line", false,
       {{F::Duplicate, "line"}, {F::Nak, "line:3"}}, {}, 40 * kMs},
  };
  const std::set<std::string> known = soak::knownFailures(false);
  for (const Replay& r : replays) {
    Draw d;
    d.config.startInLoader = true;
    d.config.completionDelayUs = 300 * kMs;
    fixture::holdPassword(d.config);
    d.config.duplicateGapUs = r.duplicateGapUs;
    d.config.noise = r.noise;
    d.config.noiseLeadUs = r.noiseLeadUs;
    d.rideable = r.rideable;
    for (const auto& [fault, selector] : r.rules) {
      sim::Selector s;
      std::string error;
      ASSERT_TRUE(sim::parseSelector(selector, s, error)) << selector;
      d.config.faults.push_back(sim::FaultRule{fault, s});
    }
    for (const char* text : r.late) {
      sim::FaultRule late{F::Late, {}};
      std::string error;
      ASSERT_TRUE(sim::parseLateRule(text, late, error)) << text;
      d.config.faults.push_back(late);
    }
    // With the check before the start every replay is ridden out.
    Draw checkedDraw = d;
    checkedDraw.rideable = !d.config.refuseUnlock;
    const RunResult checked = run(checkedDraw, false, true);
    std::string checkedWhy;
    for (const std::string& b : checked.broken) checkedWhy += (checkedWhy.empty() ? "" : "; ") + b;
    EXPECT_TRUE(checked.broken.empty()) << r.name << " (checked): " << checkedWhy << "\n" << checked.log;
    const RunResult got = run(d, false);
    std::string why;
    for (const std::string& b : got.broken) why += (why.empty() ? "" : "; ") + b;
    if (*r.tag != '\0' && known.count(r.tag)) {
      std::printf("replay [%s] %s: %s\n", r.tag, r.name, why.empty() ? "now passes (the tag can leave the list)" : why.c_str());
      continue;
    }
    EXPECT_TRUE(got.broken.empty()) << r.name << ": " << why << "\n" << got.log;
  }
}

}  // namespace
