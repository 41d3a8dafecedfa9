// The one-shot upgrade on the virtual clock, against the simulator's device model:
// the order of the steps, which results end the call, and that the flash is never
// erased for an image that cannot be streamed nor a partly programmed image started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

using scripted::Bytes;
using scripted::Wire;
using streamtest::Records;
using streamtest::TempFolder;

using imagecases::kImage;
using imagecases::kImageRecords;
using imagecases::kPasswordHex;

// A device model on each port; the clock's passing reaches every one of them.
class Devices : public scripted::Peer {
 public:
  void add(const std::string& port, ModelPeer* device) { m_devices[port] = device; }
  void clear() { m_devices.clear(); }
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    auto it = m_devices.find(port);
    if (it != m_devices.end()) it->second->onWrite(wire, port, bytes);
  }
  void onTime(Wire& wire) override {
    for (auto& [port, device] : m_devices) device->onTime(wire);
  }

 private:
  std::map<std::string, ModelPeer*> m_devices;
};

// A fault of the model's on a selection of frames ("line:3+", "stop", ...).
sim::FaultRule fault(sim::Fault kind, const char* selector) {
  sim::Selector s;
  std::string error;
  EXPECT_TRUE(sim::parseSelector(selector, s, error)) << error;
  return sim::FaultRule{kind, s};
}

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  static void record(int done, int total, void* user) {
    static_cast<ProgressLog*>(user)->calls.emplace_back(done, total);
  }
};

std::vector<std::string> repeat(const char* name, int n) { return std::vector<std::string>(n, name); }
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// True when the pieces stand in text in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const std::string& p : pieces) {
    std::size_t found = text.find(p, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << p << "\" missing (in order) from:\n" << text;
    }
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f28::setProgressCallback(&ProgressLog::record, &progress);
    image = folder.image("image.hex", kImage);
    start(loader());
  }
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
  }
  // A device whose loader runs, holding the image's password.
  static sim::Config loader() {
    sim::Config c;
    c.startInLoader = true;
    return c;
  }
  static sim::Config application() { return sim::Config(); }
  // A fresh wire with a fresh device on COM3.
  void start(sim::Config c) {
    Wire::instance().reset();
    for (int k = 0; k < 16; ++k) c.password[k] = imagecases::kPassword[k];
    device = std::make_unique<ModelPeer>(c);
    devices.clear();
    devices.add("COM3", device.get());
    Wire::instance().setPeer(&devices);
    progress.calls.clear();
  }
  // The frames the device received, each program line as "line".
  std::vector<std::string> frames() const { return framesOf(*device); }
  static std::vector<std::string> framesOf(const ModelPeer& d) {
    std::vector<std::string> names = d.names(sim::LogEntry::Dir::In);
    for (std::string& n : names) {
      if (n == "short-line") n = "line";
    }
    return names;
  }
  // Word k of a record holds its bytes 2k (high) and 2k + 1 (low).
  static void expectInFlash(const ModelPeer& d, const std::string& text) {
    for (const auto& [address, data] : streamtest::intelHexRecords(text)) {
      for (std::size_t k = 0; k < data.size() / 2; ++k) {
        const std::uint32_t word = address + static_cast<std::uint32_t>(k);
        EXPECT_EQ(d.flash().read(word), data[2 * k] << 8 | data[2 * k + 1]) << std::hex << word;
      }
    }
  }
  bool nothingProgrammed() const {
    for (const std::string& n : frames()) {
      if (n == "line") return false;
    }
    return true;
  }
  // After every return the port is closed and free for the next call.
  void expectPortFree(const char* name = "COM3") {
    EXPECT_FALSE(Wire::instance().isOpen(name));
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
    CapturedOutput quiet;
    EXPECT_EQ(open_uart(name, 10), 1);
  }
  int upgrade(const char* password, const char* path) {
    out.clear();
    return upgraded_online_file("COM3", 10, password, path);
  }
  const std::vector<std::string> kWholeUpgrade =
      join({{"test", "test", "unlock", "erase"}, repeat("line", kImageRecords), {"start-update"}});
  const std::vector<std::pair<int, int>> kEveryLine = {{1, 3}, {2, 3}, {3, 3}};

  TempFolder folder;
  std::string image;
  std::unique_ptr<ModelPeer> device;
  Devices devices;
  ProgressLog progress;
  CapturedOutput out;
};

TEST_F(UpgradeTest, LoaderAlreadyRunning) {
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  EXPECT_EQ(frames(), kWholeUpgrade);  // no application frame; the test frame twice
  expectInFlash(*device, kImage);
  EXPECT_EQ(progress.calls, kEveryLine);
  EXPECT_TRUE(inOrder(out.text(), {"test cmd success\r\n", "test cmd success\r\n", "encode success \r\n",
                                   "unlock success\r\n", "sector erase success\r\n", "hex line = 6\r\n",
                                   "send appcode success  \r\n", "device update success! \r\n"}));
  EXPECT_GE(Wire::instance().maxTimerDepth(), 1);  // 1 ms timer precision while polling
  EXPECT_EQ(device->device().updatesEnded(), 1u);
  expectPortFree();
}

TEST_F(UpgradeTest, ApplicationRunningIsWokenFirst) {
  start(application());
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  // The first test waits its 50 polls (the application takes it for noise); two
  // opening stop frames and one attempt; one enter frame; then the second test finds
  // the loader.
  EXPECT_EQ(frames(), join({{"noise(application)"}, repeat("stop-sampling", 3), {"enter-upgrade"},
                            std::vector<std::string>(kWholeUpgrade.begin() + 1, kWholeUpgrade.end())}));
  const auto& writes = Wire::instance().writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_GE(writes[1].atUs, 5000000u);  // about 5 s of silence before the stop frame
  EXPECT_TRUE(inOrder(out.text(), {"Enter Upgrade Mode \r\n", "test cmd success\r\n", "send appcode success  \r\n"}));
  expectInFlash(*device, kImage);
  expectPortFree();
}

TEST_F(UpgradeTest, EnterNotConfirmedButTheLoaderAnswers) {
  start(application());
  device->loseAnswers("reply-enter-upgrade");  // the application switches without a word
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  // The first enter frame switched the device; the loader takes the other two for noise.
  const std::vector<std::string> got = frames();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            join({{"noise(application)"}, repeat("stop-sampling", 3), {"enter-upgrade"}}));
  EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(kWholeUpgrade.size()) + 1, got.end()),
            std::vector<std::string>(kWholeUpgrade.begin() + 1, kWholeUpgrade.end()));
  EXPECT_EQ(out.text().find("Enter Upgrade Mode"), std::string::npos);
  expectInFlash(*device, kImage);
  expectPortFree();
}

TEST_F(UpgradeTest, WakingFails) {
  // Stop never confirmed: -1, no enter frame, no second test.
  sim::Config c = application();
  c.faults.push_back(fault(sim::Fault::Silent, "stop"));
  start(c);
  EXPECT_EQ(upgrade("", image.c_str()), -1);
  EXPECT_EQ(frames(), join({{"noise(application)"}, repeat("stop-sampling", 7)}));
  expectPortFree();

  // The application confirms but its loader never answers: -2, the image not loaded.
  c = application();
  c.faults.push_back(fault(sim::Fault::Silent, "test"));
  start(c);
  EXPECT_EQ(upgrade("", image.c_str()), -2);
  EXPECT_EQ(frames(), join({{"noise(application)"}, repeat("stop-sampling", 3), {"enter-upgrade", "test"}}));
  EXPECT_EQ(out.text().find("encode"), std::string::npos);
  expectPortFree();
}

TEST_F(UpgradeTest, PasswordTexts) {
  std::string wrong(32, '0');
  struct Case {
    const char* name;
    const char* password;
    int result;
    std::vector<std::string> frames;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty: the image's password", "", 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"null: as empty", nullptr, 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"15 characters: the image's password", "0123456789ABCDE", 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"32 characters: the text itself", kPasswordHex, 0, kWholeUpgrade, {"unlock success\r\n"}},
      // Refused before the port is opened: not even a test frame.
      {"20 characters: refused, nothing sent", "0123456789ABCDEF0123", -13, {},
       {"passwd len error\r\nsend CSM fail \r\n"}},
      {"wrong password: three tries, nothing erased", wrong.c_str(), -3, {"test", "test", "unlock", "unlock", "unlock"},
       {"unlock fail\r\n", "unlock fail\r\n", "unlock fail\r\nsend CSM fail \r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(loader());
    EXPECT_EQ(upgrade(c.password, image.c_str()), c.result);
    EXPECT_EQ(frames(), c.frames);
    EXPECT_TRUE(inOrder(out.text(), c.messages));
    if (c.result != 0) {
      EXPECT_TRUE(nothingProgrammed());
    }
    expectPortFree();
  }
}

TEST_F(UpgradeTest, ImageWithoutPasswordLine) {
  const std::string noPassword = ":020000040030CA\r\n:040000001122334452\r\n:00000001FF\r\n";
  EXPECT_EQ(upgrade("", folder.image("plain.hex", noPassword).c_str()), -3);
  EXPECT_EQ(frames(), (std::vector<std::string>{"test", "test"}));
  EXPECT_TRUE(inOrder(out.text(), {"password err \r\n", "send CSM fail \r\n"}));
  expectPortFree();
}

TEST_F(UpgradeTest, EraseRefused) {
  sim::Config c = loader();
  c.faults.push_back(fault(sim::Fault::Nak, "erase"));
  start(c);
  EXPECT_EQ(upgrade("", image.c_str()), -10);
  EXPECT_EQ(frames(), (std::vector<std::string>{"test", "test", "unlock", "erase"}));
  EXPECT_TRUE(inOrder(out.text(), {"sector erase error\r\n", "erase flash fail \r\n"}));
  EXPECT_TRUE(progress.calls.empty());
  expectPortFree();
}

TEST_F(UpgradeTest, CompletionNeverReported) {
  sim::Config c = loader();
  c.noCompletion = true;
  start(c);
  EXPECT_EQ(upgrade("", image.c_str()), -10);
  EXPECT_EQ(frames(), kWholeUpgrade);
  EXPECT_TRUE(inOrder(out.text(), {"send appcode success  \r\n", "device is updating, please wait ...  \r\n",
                                   "update err , please try again ! \r\n"}));
  expectPortFree();
}

// A line the loader never confirms: the image is not started, the device stays in its
// loader, and the streaming result is returned.
TEST_F(UpgradeTest, UnconfirmedLineNeverStartsTheImage) {
  sim::Config c = loader();
  c.faults.push_back(fault(sim::Fault::Silent, "line:3+"));
  start(c);
  EXPECT_EQ(upgrade("", image.c_str()), -5);
  EXPECT_EQ(frames(), join({{"test", "test", "unlock", "erase"}, repeat("line", 2 + 3)}));  // no start frame
  EXPECT_TRUE(inOrder(out.text(), {"send app line 3 times \r\n", "send data fail\r\n", "hex line = 5\r\n"}));
  EXPECT_EQ(out.text().find("send appcode success"), std::string::npos);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}}));
  EXPECT_EQ(device->device().mode(), sim::Mode::Loader);
  expectPortFree();
}

// The text loaded is judged again: an image replaced between the check and the load
// (here when the port opens) is refused there, before anything is unlocked, erased or
// programmed, by the one-shot and by send_app_api alike.
TEST_F(UpgradeTest, ImageReplacedAfterTheCheckIsRefusedAtTheLoad) {
  const std::string cut = kImage.substr(0, kImage.size() - 13);
  struct Case {
    const char* name;
    std::string replacement;  // the text written over the image file
    std::string message;
  } cases[] = {
      {"cut before its end record", cut, "image file has no end record \r\n"},
      {"longer than the image buffer", kImage + std::string(kImageBufferSize, 'x'), "image file too long \r\n"},
      {"malformed", kImage + "??\r\n", "image file error, hex line = 7 \r\n"},
  };
  // Replaces the image file when the port opens, then acts as the device.
  struct Replacing : scripted::Peer {
    Devices* devices = nullptr;
    std::function<void()> replace;
    void onOpen(Wire&, const std::string&) override {
      if (replace) replace();
      replace = nullptr;
    }
    void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
      devices->onWrite(wire, port, bytes);
    }
    void onTime(Wire& wire) override { devices->onTime(wire); }
  };
  for (bool oneShot : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(oneShot ? "upgraded_online_file, " : "send_app_api, ") + c.name);
      const std::string path = folder.image("replaced.hex", kImage);
      start(loader());
      Replacing peer;
      peer.devices = &devices;
      peer.replace = [&] { folder.image("replaced.hex", c.replacement); };
      Wire::instance().setPeer(&peer);
      out.clear();
      const int result = oneShot ? upgraded_online_file("COM3", 10, "", path.c_str())
                                 : send_app_api("COM3", 10, path.c_str());
      EXPECT_EQ(result, -6);
      EXPECT_EQ(Wire::instance().openCount(), 1);
      const std::vector<std::string> tests = {"test", "test"};
      EXPECT_EQ(frames(), oneShot ? tests : std::vector<std::string>());
      EXPECT_TRUE(inOrder(out.text(), {"encode success \r\n", c.message}));
      EXPECT_EQ(out.text().find("passwd"), std::string::npos);
      EXPECT_EQ(out.text().find("send appcode"), std::string::npos);
      expectPortFree();
    }
  }
}

// The checks that need no device come in this order, all before the port is opened:
// the password text's length, the bit rate, the image file.
TEST_F(UpgradeTest, RefusalsBeforeThePortComeInTheirOrder) {
  const std::string missing = folder.missing();
  const std::string cut = folder.image("cut.hex", kImage.substr(0, 40));
  struct Case {
    const char* name;
    const char* password;
    int baud;
    std::string path;
    int result;
    std::string message;
  } cases[] = {
      {"a 20-character password, the image missing", "0123456789ABCDEF0123", 10, missing, -13,
       "passwd len error\r\nsend CSM fail \r\n"},
      {"a 33-character password at 300 bit/s", "0123456789ABCDEFFEDCBA98765432100", 0, cut, -13,
       "passwd len error\r\nsend CSM fail \r\n"},
      {"300 bit/s, the image missing", "", 0, missing, -20, "baud rate too low for program lines \r\n"},
      {"600 bit/s, the image cut", kPasswordHex, 1, cut, -20, "baud rate too low for program lines \r\n"},
      {"the image missing", "", 10, missing, -6, "image file open fail \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(application());
    out.clear();
    EXPECT_EQ(upgraded_online_file("COM3", c.baud, c.password, c.path.c_str()), c.result);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(device->device().sampling()) << "the application was never stopped";
  }
}

TEST_F(UpgradeTest, NullImagePathReusesThePreviousImage) {
  ASSERT_EQ(upgrade("", image.c_str()), 0);
  start(loader());
  EXPECT_EQ(upgrade("", nullptr), 0);
  EXPECT_TRUE(inOrder(out.text(), {"decodeFileTosrcFile null pointer \r\n", "unlock success\r\n"}));
  EXPECT_EQ(frames(), kWholeUpgrade);
  expectInFlash(*device, kImage);
  expectPortFree();
}

TEST_F(UpgradeTest, DefaultImageFileOfTheCurrentFolder) {
  folder.image("Radava-Rozar.hex", kImage);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  out.clear();
  int result = upgraded_online("COM3", 10, "");
  std::filesystem::current_path(before);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(inOrder(out.text(), {"Radava-Rozar.hex", "send appcode success  \r\n"}));
  expectInFlash(*device, kImage);
  expectPortFree();
}

TEST_F(UpgradeTest, PortThatDoesNotOpen) {
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  Wire::instance().reset();
  EXPECT_EQ(upgraded_online_file(nullptr, 10, "", image.c_str()), -9);
  EXPECT_EQ(upgraded_online_file("COM7", 10, "", image.c_str()), -9);
  folder.image("Radava-Rozar.hex", kImage);  // the default image of the current folder
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const int defaultImage = upgraded_online("COM7", 10, "");
  std::filesystem::current_path(before);
  EXPECT_EQ(defaultImage, -9);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_EQ(Wire::instance().timerDepth(), 0);
}

// Two image calls that overlap run at the same time: a send_app_api on another port,
// started while the upgrade streams, streams too, and each device gets its own image
// only.
TEST_F(UpgradeTest, OverlappingImageCallsDoNotMix) {
  const std::string other = ":020000040031C9\r\n:040000005566778842\r\n:04001000999AABBC52\r\n:00000001FF\r\n";
  const std::string otherPath = folder.image("other.hex", other);
  Wire::instance().addPort("COM4");
  sim::Config unlocked = loader();
  unlocked.startUnlocked = true;  // send_app_api streams without unlock and erase
  ModelPeer second(unlocked);
  devices.add("COM4", &second);

  struct Starter {
    std::string path;
    std::thread thread;
    std::atomic<int> result{1};
    bool started = false;
  } starter{otherPath, {}, {}, false};
  // Both calls print: collect their messages under a lock of this test's own.
  struct LockedText {
    std::mutex lock;
    std::string text;
  } messages;
  void* previousContext = nullptr;
  f28::MessageSink previous = f28::setMessageSink(
      [](const char* text, std::size_t length, void* context) {
        auto* m = static_cast<LockedText*>(context);
        std::lock_guard<std::mutex> hold(m->lock);
        m->text.append(text, length);
      },
      &messages, &previousContext);
  f28::setProgressCallback(
      [](int done, int, void* user) {
        auto* s = static_cast<Starter*>(user);
        if (s->started || done != 1) return;
        s->started = true;
        s->thread = std::thread([s] { s->result = send_app_api("COM4", 10, s->path.c_str()); });
        // Let it open its port and reach the image; this upgrade still streams.
        for (int k = 0; k < 2000 && !Wire::instance().isOpen("COM4") && s->result == 1; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      },
      &starter);
  EXPECT_EQ(upgraded_online_file("COM3", 10, "", image.c_str()), 0);
  ASSERT_TRUE(starter.started);
  starter.thread.join();
  f28::setMessageSink(previous, previousContext);
  EXPECT_EQ(starter.result, 0);

  expectInFlash(*device, kImage);
  expectInFlash(second, other);
  EXPECT_EQ(framesOf(second), repeat("line", 2));
  EXPECT_EQ(device->flash().read(0x310000), sim::Flash::kErased) << "the other image on this device";
  // The second call streamed while the upgrade was still streaming: no image call
  // waits for another's stream.
  // Judged by the order of the writes, not their times: waits that end as answers
  // arrive may leave the virtual clock where it was.
  std::size_t lastFirst = 0;
  std::size_t firstSecond = ~std::size_t{0};
  const auto& writes = Wire::instance().writes();
  for (std::size_t k = 0; k < writes.size(); ++k) {
    if (!streamtest::isLineFrame(writes[k].bytes)) continue;
    if (writes[k].port == "COM3") lastFirst = std::max(lastFirst, k);
    if (writes[k].port == "COM4") firstSecond = std::min(firstSecond, k);
  }
  EXPECT_LT(firstSecond, lastFirst);
  expectPortFree("COM3");
  expectPortFree("COM4");
}

}  // namespace
