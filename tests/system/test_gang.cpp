// A gang upgrade through the shipped library: several devices (f28sim processes) each
// upgraded by a host thread of its own at the same time, each with its own image. The
// streams run side by side, every device ends with exactly its image, and a device
// that fails leaves the others' results unchanged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "f28upgrade.h"
#include "firmware_text.h"
#include "sim_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kPassword[] = "0123456789ABCDEFFEDCBA9876543210";
const std::uint8_t kPasswordBytes[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr int kBaud = 10;          // 115200 bit/s
constexpr int kFullRecords = 200;  // about a second of streaming each

// Device n's image: full lines of words of its own, and the password record.
std::vector<fwtext::Word> imageWords(int n) {
  std::vector<fwtext::Word> w;
  for (std::uint32_t k = 0; k < 16u * kFullRecords; ++k) {
    w.push_back({0x300000 + k, static_cast<std::uint16_t>(0x1000 * (n + 1) + k * 3)});
  }
  for (std::uint32_t k = 0; k < 8; ++k) {
    w.push_back({0x33FFF8 + k, static_cast<std::uint16_t>((kPasswordBytes[2 * k] << 8) | kPasswordBytes[2 * k + 1])});
  }
  return w;
}

// When each port's stream began and ended, from the event callback.
struct StreamTimes {
  std::mutex lock;
  std::map<std::string, Clock::time_point> began, ended;
  static void F28UP_CALL record(const f28up_event* e, void* user) {
    if (e->phase != F28UP_PHASE_STREAM || e->step == F28UP_STEP_PROGRESS) return;
    auto* t = static_cast<StreamTimes*>(user);
    std::lock_guard<std::mutex> hold(t->lock);
    (e->step == F28UP_STEP_BEGINS ? t->began : t->ended)[e->port] = Clock::now();
  }
};

class GangSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTestFolder("f28gang");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    f28up_set_event_callback(nullptr, nullptr);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }
  // Device n's enciphered image (RC4 enciphers as it deciphers).
  std::string makeImage(int n) {
    std::string plain = dir + "/image" + std::to_string(n) + ".hex";
    std::string image = dir + "/image" + std::to_string(n) + ".img";
    EXPECT_TRUE(writeImageFiles(fwtext::writeLoaderHex(imageWords(n)), plain, image));
    return image;
  }
  std::string dir;
};

TEST_F(GangSystem, DevicesUpgradeAtTheSameTimeEachWithItsImage) {
  constexpr int kGood = 3;
  struct Device {
    std::string image;
    std::unique_ptr<SimProcess> sim = std::make_unique<SimProcess>();
    int result = 1;
  };
  std::vector<Device> devices(kGood + 1);
  for (int n = 0; n <= kGood; ++n) {
    Device& d = devices[static_cast<std::size_t>(n)];
    d.image = makeImage(n);
    std::vector<std::string> args = {"--quiet", "--start-in-loader", "--password", kPassword,
                                     "--verify", d.image, "--completion-delay", "300"};
    if (n == kGood) args.push_back("--refuse-unlock");  // the device that fails
    std::string error;
    const std::string simDir = dir + "/sim" + std::to_string(n);
    fs::create_directories(simDir);
    ASSERT_TRUE(d.sim->start(simDir, args, error)) << error;
  }
  StreamTimes times;
  f28up_set_event_callback(&StreamTimes::record, &times);
  std::vector<std::thread> hosts;
  for (Device& d : devices) {
    hosts.emplace_back([&d] { d.result = upgraded_online_file(d.sim->port().c_str(), kBaud, "", d.image.c_str()); });
  }
  for (std::thread& t : hosts) t.join();
  f28up_set_event_callback(nullptr, nullptr);

  for (int n = 0; n < kGood; ++n) {
    Device& d = devices[static_cast<std::size_t>(n)];
    EXPECT_EQ(d.result, F28UP_OK) << "device " << n;
    EXPECT_EQ(d.sim->stop(), 0) << "device " << n << ":\n" << d.sim->output();
    EXPECT_NE(d.sim->output().find("f28sim: VERIFIED"), std::string::npos) << "device " << n;
  }
  Device& failing = devices[kGood];
  EXPECT_EQ(failing.result, F28UP_ERR_UNLOCK);
  failing.sim->stop();

  // No stream waited for another: every one began before any ended.
  ASSERT_EQ(times.began.size(), static_cast<std::size_t>(kGood));
  ASSERT_EQ(times.ended.size(), static_cast<std::size_t>(kGood));
  Clock::time_point lastBegin = Clock::time_point::min();
  Clock::time_point firstEnd = Clock::time_point::max();
  for (const auto& [port, at] : times.began) lastBegin = std::max(lastBegin, at);
  for (const auto& [port, at] : times.ended) firstEnd = std::min(firstEnd, at);
  EXPECT_LT(lastBegin, firstEnd) << "the streams ran one after another";
}

}  // namespace
