// The soak on a real line: whole upgrades by the shipped libf28upgrade.so against
// f28sim on a pseudo-terminal in real time, each with random fault options (late,
// split, doubled and noisy answers, header fragments, a lost frame or a refusal, now
// and then a refused unlock or a device that wakes from its application). For every
// run, from f28sim's verdict (--verify) and frame log:
//   - a result of 0 only with the flash holding the image and the update started;
//   - a start-update frame only when the flash holds the image (the flash does not
//     change after it: the host sends no line behind it);
//   - a run whose faults a sound host rides out ends with 0.
// The seed is fixed (F28UP_SOAK_SEED changes it), F28UP_SOAK_SYSTEM_RUNS the number of
// runs; run k draws from seed + k. Runs with a fault of a kind on soak::kKnownFailures
// are printed, not failed (F28UP_SOAK_KNOWN_FAILURES=none fails them too).
//
// Built twice: system_soak_tests against the shipped .so (the legacy export, no check
// before the start), and system_soak_checked_tests (F28UP_SOAK_CHECKED) against the
// core's static library and the POSIX backend, calling the one-shot upgrade's core with
// the check before the start on: there no known failure is left.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "f28upgrade.h"
#include "firmware_text.h"
#if F28UP_SOAK_CHECKED
#include "api/one_shot.h"
#endif
#include "sim_process.h"
#include "soak_support.h"

namespace {

namespace fs = std::filesystem;

#if F28UP_SOAK_CHECKED
constexpr bool kChecked = true;
int upgradeOnce(const std::string& link, int baud, const std::string& image) {
  StreamOptions options;
  options.checkBeforeStart = true;
  return oneshot::upgradeFile(link.c_str(), baud, "", image.c_str(), options);
}
#else
constexpr bool kChecked = false;
int upgradeOnce(const std::string& link, int baud, const std::string& image) {
  return upgraded_online_file(link.c_str(), baud, "", image.c_str());
}
#endif

const char kPassword[] = "5D0C7A19E4B2863F1029384756AFBECD";
constexpr int kBaud = 10;  // 115200 bit/s on the host's side
constexpr unsigned kDefaultRuns = 24;
constexpr unsigned kRecords = 6;  // a small image: six lines and the password record

std::vector<fwtext::Word> imageWords() {
  std::vector<fwtext::Word> w;
  for (std::uint32_t k = 0; k < 16u * kRecords; ++k) w.push_back({0x300000 + k, static_cast<std::uint16_t>(0x7300 + k * 5)});
  const std::uint8_t p[16] = {0x5D, 0x0C, 0x7A, 0x19, 0xE4, 0xB2, 0x86, 0x3F,
                              0x10, 0x29, 0x38, 0x47, 0x56, 0xAF, 0xBE, 0xCD};
  for (std::uint32_t k = 0; k < 8; ++k) w.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1])});
  return w;
}

// One run's f28sim options, whether a sound host rides them out, and its tags.
struct Draw {
  std::vector<std::string> args;
  bool rideable = true;
  bool application = false;
  std::set<std::string> tags;
};

class Drawer {
 public:
  explicit Drawer(unsigned seed) : m_rng(seed) {}

  Draw draw() {
    Draw d;
    d.application = chance(12);  // the wake-up costs the first test's 5 s
    if (!d.application) d.args.push_back("--start-in-loader");
    if (chance(5)) {
      add(d, {"--refuse-unlock"});
      d.rideable = false;
    }
    // The lost or refused line first: lines late enough to be resent come before it.
    unsigned lossLine = 0;
    std::vector<std::string> loss;
    if (chance(40)) {
      if (chance(50)) {
        lossLine = pick({1, 3, 5, 7});
        loss = {"--nak", "line:" + std::to_string(lossLine)};
      } else {
        const std::string kind = pickOf({"line", "line", "unlock", "update"});
        const unsigned nth = kind == "line" ? pick({1, 2, 4, 6}) : 1;
        lossLine = kind == "line" ? nth : 0;
        loss = {"--silent", kind + ":" + std::to_string(nth)};
      }
    }
    if (chance(35)) {
      const std::string kind = pickOf({"line", "line", "test", "unlock", "erase", "update", "completion"});
      if (kind == "line") {
        const unsigned nth = pick({1, 2, 3, 4, 5, 6});
        const bool resendable = lossLine == 0 || nth < lossLine;
        const unsigned ms = resendable ? pick({20, 120, 600, 900, 1200}) : pick({20, 120, 350});
        if (ms >= 500) d.tags.insert("owed-answer");
        add(d, {"--late", "line:" + std::to_string(nth) + "=" + std::to_string(ms)});
      } else {
        add(d, {"--late", kind + "=" + std::to_string(pick({50, 300, 1200}))});
      }
    }
    if (chance(25)) {
      add(d, {"--split", pickOf({"any", "line", "test", "erase", "update", "completion"}), "--split-gap",
              std::to_string(pick({2, 20, 150}))});
    }
    bool doubledLines = false;
    if (chance(20)) {
      const std::string which = pickOf({"any", "line", "test", "erase", "update", "completion"});
      add(d, {"--duplicate", which, "--duplicate-gap", std::to_string(pick({1, 8, 40}))});
      if (which == "any" || which == "update" || which == "completion") d.tags.insert("duplicate");
      doubledLines = which == "any" || which == "line";
      if ((which == "any" || which == "erase") && lossLine > 0) d.tags.insert("stray-answer");
    }
    if (chance(25)) {
      const std::string which = pickOf({"any", "line", "test", "erase", "update", "completion"});
      std::string bytes;
      for (unsigned k = pick({1, 3, 9}); k > 0; --k) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", std::uniform_int_distribution<unsigned>(0, 255)(m_rng));
        bytes += b;
      }
      add(d, {"--noise", which, "--noise-bytes", bytes, "--noise-lead", std::to_string(pick({0, 3, 30}))});
      if (which != "line") d.tags.insert("junk");
    }
    if (chance(12)) {
      add(d, {"--fragment", pickOf({"any", "line", "test", "erase", "update"})});
      d.tags.insert("junk");
    }
    if (!loss.empty()) {
      d.args.insert(d.args.end(), loss.begin(), loss.end());
      // Ridden out only with the check before the start.
      if (doubledLines && lossLine > 0) {
        d.rideable = d.rideable && kChecked;
        d.tags.insert("doubled-line");
      }
    }
    return d;
  }

 private:
  bool chance(unsigned percent) { return std::uniform_int_distribution<unsigned>(0, 99)(m_rng) < percent; }
  unsigned pick(std::initializer_list<unsigned> v) {
    return *(v.begin() + std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(m_rng));
  }
  std::string pickOf(std::initializer_list<const char*> v) {
    return *(v.begin() + std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(m_rng));
  }
  static void add(Draw& d, std::initializer_list<std::string> args) { d.args.insert(d.args.end(), args); }

  std::mt19937 m_rng;
};

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

class SoakPty : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTestFolder("f28soak");
    ASSERT_FALSE(dir.empty());
    link = dir + "/ttyF28";
    image = dir + "/image.img";
    ASSERT_TRUE(writeImageFiles(fwtext::writeLoaderHex(imageWords()), dir + "/image.hex", image));
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  std::string dir, link, image;
};

TEST_F(SoakPty, WholeUpgradesUnderRandomFaultOptions) {
  const unsigned seed = soak::seed();
  const unsigned runs = soak::envNumber("F28UP_SOAK_SYSTEM_RUNS", kDefaultRuns);
  const std::set<std::string> known = soak::knownFailures(kChecked);
  std::printf("soak on a pty%s: seed %u, %u runs (F28UP_SOAK_SEED, F28UP_SOAK_SYSTEM_RUNS)\n", kChecked ? " (checked)" : "", seed,
              runs);
  unsigned succeeded = 0, excused = 0;
  for (unsigned k = 0; k < runs; ++k) {
    const Draw d = Drawer(seed + k).draw();
    const std::string where = dir + "/run" + std::to_string(k);
    fs::create_directories(where);
    std::vector<std::string> args = {"--quiet", "--link", link, "--password", kPassword, "--completion-delay", "200",
                                     "--verify", image};
    args.insert(args.end(), d.args.begin(), d.args.end());
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(where, args, error)) << error;
    const int result = upgradeOnce(link, kBaud, image);
    const bool verified = sim.stop() == 0;
    const std::string log = sim.logText();
    const bool started = log.find("update started") != std::string::npos;
    const bool startSent = log.find(" in start-update ") != std::string::npos;

    std::vector<std::string> broken;
    if (result == 0 && !(verified && started)) broken.push_back(verified ? "result 0, no update started" : "result 0, the flash does not hold the image");
    if (startSent && !verified) broken.push_back("a start-update over a flash without the image");
    if (d.rideable && result != 0) broken.push_back("result " + std::to_string(result) + " under faults a sound host rides out");
    succeeded += result == 0 ? 1 : 0;
    if (broken.empty()) continue;
    std::string why;
    for (const std::string& b : broken) why += (why.empty() ? "" : "; ") + b;
    const std::string replay = "F28UP_SOAK_SEED=" + std::to_string(seed + k) + " F28UP_SOAK_SYSTEM_RUNS=1";
    const std::string tags = soak::knownTags(d.tags, known);
    if (!tags.empty()) {
      ++excused;
      std::printf("soak: known failure [%s] %s: %s\n  f28sim %s\n", tags.c_str(), replay.c_str(), why.c_str(),
                  joined(d.args).c_str());
      continue;
    }
    ADD_FAILURE() << replay << ": " << why << "\nf28sim " << joined(d.args) << "\n" << log;
  }
  std::printf("soak on a pty: %u runs, %u succeeded, %u known failures\n", runs, succeeded, excused);
}

}  // namespace
