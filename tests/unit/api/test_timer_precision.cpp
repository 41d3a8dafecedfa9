// Every export that polls the device holds 1 ms timer precision for its whole call:
// each sleep of the call happens between a timerPrecisionBegin and its End, and the
// two balance when the call returns, on every path (open failures, refusals before
// anything is sent, silent devices, failures half-way, success). The device model
// answers on the virtual clock, so each path is the real one, taken in microseconds.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "f28upgrade.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "stream_support.h"

namespace {

using scripted::Wire;

// Watches the clock on behalf of an optional device: counts the sleeps that happen
// without timer precision held.
class PrecisionWatch : public scripted::Peer {
 public:
  explicit PrecisionWatch(scripted::Peer* device) : m_device(device) {}
  void onWrite(Wire& wire, const std::string& port, const scripted::Bytes& bytes) override {
    if (m_device) m_device->onWrite(wire, port, bytes);
  }
  void onTime(Wire& wire) override {
    ++m_ticks;
    if (wire.timerDepth() < 1) ++m_imprecise;
    if (m_device) m_device->onTime(wire);
  }
  int ticks() const { return m_ticks; }
  int imprecise() const { return m_imprecise; }

 private:
  scripted::Peer* m_device;
  int m_ticks = 0;
  int m_imprecise = 0;
};

// A loader that is running (CSM locked), or the application, with optional faults.
enum class Device { None, Loader, Application };

sim::Config deviceConfig(Device d, const std::vector<std::string>& silent = {},
                         const std::vector<std::string>& nak = {}) {
  sim::Config c;
  c.startInLoader = d == Device::Loader;
  auto add = [&c](sim::Fault f, const std::string& text) {
    sim::Selector s;
    std::string error;
    EXPECT_TRUE(sim::parseSelector(text, s, error)) << error;
    c.faults.push_back({f, s});
  };
  for (const std::string& t : silent) add(sim::Fault::Silent, t);
  for (const std::string& t : nak) add(sim::Fault::Nak, t);
  return c;
}

// Two data records and the password record of the model's (erased) CSM password.
const char kImage[] =
    ":020000040030CA\r\n"
    ":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\r\n"
    ":0400100001020304E2\r\n"
    ":020000040033C7\r\n"
    ":10FFF800FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF09\r\n"
    ":00000001FF\r\n";
const char kMalformed[] = ":020000040030CA\r\nnot a record\r\n:00000001FF\r\n";
const char kLongPassword[] = "0123456789ABCDEF0123";  // 20 characters: a wrong length
const char kFullPassword[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

struct Case {
  const char* name;
  Device device;
  std::vector<std::string> silent;
  std::vector<std::string> nak;
  // The exports of the case, in order; the last one's result is checked.
  std::function<int(const streamtest::TempFolder&)> calls;
  int expected;
  int polling;  // how many of the calls are polling exports
};

std::string image(const streamtest::TempFolder& f) { return f.image("image.img", kImage); }

// upgraded_online with its default image file in the folder, as the current folder.
int upgradedOnlineIn(const streamtest::TempFolder& f, const char* port) {
  f.image("Radava-Rozar.hex", kImage);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(f.path());
  const int r = upgraded_online(port, 10, "");
  std::filesystem::current_path(before);
  return r;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Port connections that do not open return early.
      {"open failure, second group", Device::None, {}, {},
       [](auto& f) {
         send_test_api("COM4", 10);
         erase_flash_api("COM4", 10, 15);
         start_update_api("COM4", 10);
         send_csm_api("COM4", 10, kFullPassword);
         return send_app_api("COM4", 10, image(f).c_str());
       },
       -19, 5},
      {"open failure, first group", Device::None, {}, {},
       [](auto& f) {
         stop_sample_api("COM4", 10);
         read_version_api("COM4", 10);
         enter_update_api("COM4", 10);
         upgradedOnlineIn(f, "COM4");
         return upgraded_online_file("COM4", 10, "", image(f).c_str());
       },
       -9, 5},
      // Loader commands.
      {"test, silent", Device::None, {}, {}, [](auto&) { return send_test_api("COM3", 10); }, -10, 1},
      {"test, answered", Device::Loader, {}, {}, [](auto&) { return send_test_api("COM3", 10); }, 0, 1},
      {"erase, selector refused before sending", Device::Loader, {}, {},
       [](auto&) { return erase_flash_api("COM3", 10, 99); }, -10, 1},
      {"erase, locked", Device::Loader, {}, {}, [](auto&) { return erase_flash_api("COM3", 10, 15); }, -10, 1},
      {"unlock, then erase", Device::Loader, {}, {},
       [](auto&) {
         send_csm_api("COM3", 10, kFullPassword);
         return erase_flash_api("COM3", 10, 15);
       },
       0, 2},
      {"unlock, silent", Device::None, {}, {}, [](auto&) { return send_csm_api("COM3", 10, ""); }, -3, 1},
      {"start update with its completion", Device::Loader, {}, {},
       [](auto&) { return start_update_api("COM3", 10); }, 0, 1},
      {"start update, no completion", Device::Loader, {"completion"}, {},
       [](auto&) { return start_update_api("COM3", 10); }, -10, 1},
      // Application commands.
      {"stop sampling, silent", Device::None, {}, {}, [](auto&) { return stop_sample_api("COM3", 10); }, -1, 1},
      {"stop sampling, answered", Device::Application, {}, {},
       [](auto&) { return stop_sample_api("COM3", 10); }, 0, 1},
      {"version, stop not confirmed", Device::None, {}, {},
       [](auto&) { return read_version_api("COM3", 10); }, -11, 1},
      {"version, answered", Device::Application, {}, {}, [](auto&) { return read_version_api("COM3", 10); },
       100, 1},  // the model's version 1.0.0
      {"enter upgrade mode, silent", Device::None, {}, {},
       [](auto&) { return enter_update_api("COM3", 10); }, -2, 1},
      {"enter upgrade mode, answered", Device::Application, {}, {},
       [](auto&) { return enter_update_api("COM3", 10); }, 0, 1},
      // Streaming.
      // Refused before the port is opened: no precision taken at all.
      {"stream, image not opened", Device::Loader, {}, {},
       [](auto& f) { return send_app_api("COM3", 10, f.missing().c_str()); }, -6, 0},
      {"stream, line never confirmed", Device::Loader, {}, {},  // locked: every line refused
       [](auto& f) { return send_app_api("COM3", 10, image(f).c_str()); }, -5, 1},
      {"stream, confirmed", Device::Loader, {}, {},
       [](auto& f) {
         send_csm_api("COM3", 10, kFullPassword);
         erase_flash_api("COM3", 10, 15);
         return send_app_api("COM3", 10, image(f).c_str());
       },
       0, 3},
      // The one-shot upgrade, each early return and the whole road.
      {"upgrade, application does not stop sampling", Device::None, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, -1, 1},
      {"upgrade, default image, application does not stop sampling", Device::None, {}, {},
       [](auto& f) { return upgradedOnlineIn(f, "COM3"); }, -1, 1},
      {"upgrade, loader never answers", Device::Application, {"test"}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, -2, 1},
      // Refused before the port is opened: no precision taken at all.
      {"upgrade, image not opened", Device::Loader, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", f.missing().c_str()); }, -6, 0},
      {"upgrade, malformed image", Device::Loader, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", f.image("bad.img", kMalformed).c_str()); },
       -6, 0},
      {"upgrade, password of a wrong length", Device::Loader, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, kLongPassword, image(f).c_str()); }, -13, 0},
      {"upgrade, bit rate too low", Device::Loader, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 0, "", image(f).c_str()); }, -20, 0},
      {"stream, bit rate too low", Device::Loader, {}, {},
       [](auto& f) { return send_app_api("COM3", 1, image(f).c_str()); }, -20, 0},
      {"upgrade, unlock refused", Device::Loader, {}, {"unlock"},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, -3, 1},
      {"upgrade, erase refused", Device::Loader, {}, {"erase"},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, -10, 1},
      {"upgrade, a line never confirmed", Device::Loader, {"line:2+"}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, -5, 1},
      {"upgrade, whole road from the application", Device::Application, {}, {},
       [](auto& f) { return upgraded_online_file("COM3", 10, "", image(f).c_str()); }, 0, 1},
  };
  return all;
}

class TimerPrecisionTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void TearDown() override { Wire::instance().setPeer(nullptr); }
  streamtest::TempFolder folder;
  CapturedOutput out;
};

TEST_P(TimerPrecisionTest, EverySleepOfAPollingExportHoldsPrecisionBalanced) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  Wire::instance().reset();
  std::unique_ptr<ModelPeer> device;
  if (c.device != Device::None) device = std::make_unique<ModelPeer>(deviceConfig(c.device, c.silent, c.nak));
  PrecisionWatch watch(device.get());
  Wire::instance().setPeer(&watch);

  EXPECT_EQ(c.calls(folder), c.expected) << out.text();

  EXPECT_EQ(watch.imprecise(), 0) << "sleeps without timer precision, of " << watch.ticks();
  EXPECT_EQ(Wire::instance().timerBegins(), c.polling);  // once per polling export
  EXPECT_EQ(Wire::instance().timerEnds(), Wire::instance().timerBegins());
  EXPECT_EQ(Wire::instance().maxTimerDepth(), c.polling > 0 ? 1 : 0);  // never taken twice
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
}

std::string caseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name;
  for (const char* p = cases()[info.param].name; *p; ++p) {
    name += (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Exports, TimerPrecisionTest, ::testing::Range<std::size_t>(0, cases().size()),
                         caseName);

// The calls that never poll take no precision and never sleep.
TEST(TimerPrecisionOthers, OpenAndDecodeNeitherSleepNorTakePrecision) {
  Wire::instance().reset();
  CapturedOutput out;
  streamtest::TempFolder folder;
  PrecisionWatch watch(nullptr);
  Wire::instance().setPeer(&watch);
  EXPECT_EQ(open_uart("COM3", 10), 1);
  EXPECT_EQ(open_uart("COM4", 10), -9);
  std::vector<char> buffer(409600);
  std::string path = folder.image("image.img", kImage);
  EXPECT_TRUE(file_decode2buf(&path[0], buffer.data(), nullptr));
  Wire::instance().setPeer(nullptr);
  EXPECT_EQ(watch.ticks(), 0);
  EXPECT_EQ(Wire::instance().timerBegins(), 0);
  EXPECT_EQ(Wire::instance().timerEnds(), 0);
}

}  // namespace
