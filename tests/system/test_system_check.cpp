// A loader that answers out of step, on a real line: the core's static library (the
// same code as the shipped .so) against f28sim on a pseudo-terminal, by the legacy
// export and by the one-shot upgrade's core with the check before the start on. Each
// route either programs the whole image (f28sim's --verify says VERIFIED) and starts
// it, or fails without a start-update frame; the routes a sound host rides out end
// with 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/one_shot.h"
#include "f28upgrade.h"
#include "firmware_text.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;

const char kPassword[] = "6E2B90C4A17F35D80C1E2D3F4A5B6978";
constexpr int kBaud = 10;  // 115200 bit/s on the host's side
constexpr unsigned kRecords = 12;

std::vector<fwtext::Word> imageWords() {
  std::vector<fwtext::Word> w;
  for (std::uint32_t k = 0; k < 16u * kRecords; ++k) w.push_back({0x300000 + k, static_cast<std::uint16_t>(0x5A00 + k * 7)});
  const std::uint8_t p[16] = {0x6E, 0x2B, 0x90, 0xC4, 0xA1, 0x7F, 0x35, 0xD8,
                              0x0C, 0x1E, 0x2D, 0x3F, 0x4A, 0x5B, 0x69, 0x78};
  for (std::uint32_t k = 0; k < 8; ++k) w.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1])});
  return w;
}

struct Route {
  const char* name;
  std::vector<std::string> faults;  // f28sim's fault options
  bool checked;                     // the check before the start on
  int result;                       // 0: the whole image programmed and started
};

TEST(CheckPty, LoadersThatAnswerOutOfStepNeverStartAPartImage) {
  const std::string dir = makeTestFolder("f28check");
  ASSERT_FALSE(dir.empty());
  const std::string image = dir + "/image.img";
  ASSERT_TRUE(writeImageFiles(fwtext::writeLoaderHex(imageWords()), dir + "/image.hex", image));
  const std::vector<std::string> lateThenSilent = {"--late", "line:5=600", "--late", "line:6=3000", "--silent", "line:7"};
  // Line 5's resent copy answered 10.4 s late, behind noise: the test frame after the
  // resend is not answered within its 5 s, and nothing is started.
  const std::vector<std::string> noiseThenLate = {"--late",  "line:5=600", "--late",       "line:6=10400", "--noise",
                                                  "line:6",  "--noise-lead", "8000", "--silent", "line:7"};
  const std::vector<Route> routes = {
      {"late copies, then a silent line", lateThenSilent, false, 0},
      {"late copies, then a silent line (checked)", lateThenSilent, true, 0},
      {"noise, and an answer after 10 s", noiseThenLate, false, F28UP_ERR_LINE},
      {"noise, and an answer after 10 s (checked)", noiseThenLate, true, F28UP_ERR_LINE},
      {"the erase answered twice 1 ms apart, the first line lost",
       {"--duplicate", "erase", "--duplicate-gap", "1", "--silent", "line:1"}, false, 0},
      {"the erase answered twice 200 ms apart, the first line lost",
       {"--duplicate", "erase", "--duplicate-gap", "200", "--silent", "line:1"}, false, 0},
      {"every line answered twice, one line frame lost (checked)",
       {"--duplicate", "line", "--duplicate-gap", "1", "--silent", "line:4"}, true, 0},
      {"every line answered twice 8 ms apart, one line frame lost (checked)",
       {"--duplicate", "line", "--duplicate-gap", "8", "--silent", "line:9"}, true, 0},
  };
  int k = 0;
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    const std::string where = dir + "/route" + std::to_string(k++);
    fs::create_directories(where);
    const std::string link = where + "/ttyF28";
    std::vector<std::string> args = {"--quiet", "--link", link, "--password", kPassword, "--completion-delay",
                                     "200", "--start-in-loader", "--verify", image};
    args.insert(args.end(), r.faults.begin(), r.faults.end());
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(where, args, error)) << error;
    StreamOptions options;
    options.checkBeforeStart = r.checked;
    const int result = r.checked ? oneshot::upgradeFile(link.c_str(), kBaud, "", image.c_str(), options)
                                 : upgraded_online_file(link.c_str(), kBaud, "", image.c_str());
    sim.stop();
    const bool verified = sim.output().find("VERIFIED:") != std::string::npos;
    int starts = 0;
    for (const std::string& n : sim.names(true)) starts += n == "start-update" ? 1 : 0;
    EXPECT_EQ(result, r.result) << sim.output() << sim.logText();
    if (result == 0) {
      EXPECT_TRUE(verified) << sim.output();
      EXPECT_EQ(starts, 1);
    } else {
      EXPECT_EQ(starts, 0) << "a start-update after a failed stream";
    }
  }
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
