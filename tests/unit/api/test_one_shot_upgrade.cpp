// The one-shot upgrade on the virtual clock, against a scripted device that answers
// by the rules of its application and its loader: the order of the steps, which
// results end the call, and that the flash is never erased for an image that cannot
// be streamed nor a partly programmed image started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "scripted_wire.h"
#include "stream_support.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::Wire;
using streamtest::Records;
using streamtest::TempFolder;

// The CSM password of the test images and of the device, in the image's order.
const char kPasswordHex[] = "0123456789ABCDEFFEDCBA9876543210";

// Three data records in sector H, the password record, the end of file.
const std::string kImage =
    ":020000040030CA\r\n"
    ":040000001122334452\r\n"
    ":20001000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FE0\r\n"
    ":03003000AABBCC9C\r\n"
    ":020000040033C7\r\n"
    ":10FFF8000123456789ABCDEFFEDCBA987654321001\r\n"
    ":00000001FF\r\n";
constexpr int kImageRecords = 4;

// What the device saw, one word per frame.
enum class Frame { Test, Stop, Enter, Unlock, Erase, Line, Start, Other };

// A device on one port: its application answers the stop and enter frames, its loader
// acknowledges test, unlock (against its CSM password), erase, program lines (into a
// record map) and start update (with the completion report some seconds later).
struct FakeDevice {
  std::string port = "COM3";
  bool inLoader = true;
  bool answerStop = true;
  bool answerEnter = true;
  bool enterStartsLoader = true;
  bool eraseFails = false;
  bool reportsCompletion = true;
  bool linesNeedUnlockAndErase = true;
  int silentFromLine = 0;  // the Nth program-line frame and all later get no answer
  Bytes password = hex(kPasswordHex);

  std::vector<Frame> frames;
  Records programmed;
  int lineFrames = 0;
  bool unlocked = false;
  bool erased = false;

  static Bytes ack(std::uint8_t command, std::uint8_t status) {
    Bytes a = {0xA5, 0x5A, 0xA2, command, status, 0};
    for (int k = 0; k < 5; ++k) a[5] = static_cast<std::uint8_t>(a[5] + a[k]);
    return a;
  }

  void onWrite(Wire& wire, const Bytes& f) {
    auto send = [&](double ms, const Bytes& b) { wire.deliverAfterMs(ms, b, port); };
    if (f.size() == 14 && f[0] == 0xAA && f[1] == 0xAA) {
      Frame kind = f[4] == 0xFE && f[5] == 0x01 ? Frame::Stop
                   : f[4] == 0xFE && f[5] == 0x08 ? Frame::Enter
                                                  : Frame::Other;
      frames.push_back(kind);
      if (inLoader) return;  // the loader does not speak the application's frames
      Bytes reply = f;
      if (kind == Frame::Stop && answerStop) send(20, reply);
      if (kind == Frame::Enter) {
        if (answerEnter) send(20, reply);
        if (enterStartsLoader) inLoader = true;
      }
      return;
    }
    if (f.size() < 4 || f[0] != 0xA5 || f[1] != 0x5A) {
      frames.push_back(Frame::Other);
      return;
    }
    switch (f[2]) {
      case 0x0F:
        frames.push_back(Frame::Test);
        if (inLoader) send(5, ack(0x0F, 0x0F));
        break;
      case 0x01: {
        frames.push_back(Frame::Unlock);
        Bytes key(f.begin() + 3, f.begin() + 19);
        for (std::size_t k = 0; k + 1 < key.size(); k += 2) std::swap(key[k], key[k + 1]);
        unlocked = key == password;
        send(10, ack(0x01, unlocked ? 0x0F : 0xE2));
        break;
      }
      case 0x02:
        frames.push_back(Frame::Erase);
        erased = !eraseFails;
        send(50, ack(0x02, eraseFails ? 0xE0 : 0x0F));
        break;
      case 0x05:
      case 0x07: {
        frames.push_back(Frame::Line);
        ++lineFrames;
        if (silentFromLine > 0 && lineFrames >= silentFromLine) break;
        if (linesNeedUnlockAndErase && !(unlocked && erased)) {
          send(1, ack(f[2], 0xE1));
          break;
        }
        streamtest::Sent s = streamtest::decodeLine(f);
        programmed[s.address] = s.data;
        send(1, ack(f[2], 0x0F));
        break;
      }
      case 0x09:
        frames.push_back(Frame::Start);
        send(10, ack(0x09, 0x0F));
        if (reportsCompletion) send(3000, ack(0x0A, 0x0F));
        break;
      default:
        frames.push_back(Frame::Other);
    }
  }
};

// Routes each port's writes to its device.
class Devices : public scripted::Peer {
 public:
  void add(FakeDevice* d) { m_devices[d->port] = d; }
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    auto it = m_devices.find(port);
    if (it != m_devices.end()) it->second->onWrite(wire, bytes);
  }

 private:
  std::map<std::string, FakeDevice*> m_devices;
};

struct ProgressLog {
  std::vector<std::pair<int, int>> calls;
  static void record(int done, int total, void* user) {
    static_cast<ProgressLog*>(user)->calls.emplace_back(done, total);
  }
};

std::vector<Frame> repeat(Frame f, int n) { return std::vector<Frame>(static_cast<std::size_t>(n), f); }
std::vector<Frame> join(std::initializer_list<std::vector<Frame>> parts) {
  std::vector<Frame> all;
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
    Wire::instance().reset();
    devices.add(&device);
    Wire::instance().setPeer(&devices);
    f28::setProgressCallback(&ProgressLog::record, &progress);
    image = folder.image("image.hex", kImage);
  }
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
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
  const std::vector<Frame> kWholeUpgrade =
      join({{Frame::Test, Frame::Test, Frame::Unlock, Frame::Erase}, repeat(Frame::Line, kImageRecords),
            {Frame::Start}});

  TempFolder folder;
  std::string image;
  FakeDevice device;
  Devices devices;
  ProgressLog progress;
  CapturedOutput out;
};

TEST_F(UpgradeTest, LoaderAlreadyRunning) {
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  EXPECT_EQ(device.frames, kWholeUpgrade);  // no application frame; the test frame twice
  EXPECT_EQ(device.programmed, streamtest::intelHexRecords(kImage));
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_TRUE(inOrder(out.text(), {"test cmd success\r\n", "test cmd success\r\n", "encode success \r\n",
                                   "unlock success\r\n", "sector erase success\r\n", "hex line = 7\r\n",
                                   "send appcode success  \r\n", "device update success! \r\n"}));
  EXPECT_GE(Wire::instance().maxTimerDepth(), 1);  // 1 ms timer precision while polling
  expectPortFree();
}

TEST_F(UpgradeTest, ApplicationRunningIsWokenFirst) {
  device.inLoader = false;
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  // The first test waits its 50 polls; two opening stop frames and one attempt; one
  // enter frame; then the second test finds the loader.
  EXPECT_EQ(device.frames, join({{Frame::Test}, repeat(Frame::Stop, 3), {Frame::Enter},
                                 std::vector<Frame>(kWholeUpgrade.begin() + 1, kWholeUpgrade.end())}));
  const auto& writes = Wire::instance().writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_GE(writes[1].atUs, 5000000u);  // about 5 s of silence before the stop frame
  EXPECT_TRUE(inOrder(out.text(), {"Enter Upgrade Mode \r\n", "test cmd success\r\n", "send appcode success  \r\n"}));
  EXPECT_EQ(device.programmed, streamtest::intelHexRecords(kImage));
  expectPortFree();
}

TEST_F(UpgradeTest, EnterNotConfirmedButTheLoaderAnswers) {
  device.inLoader = false;
  device.answerEnter = false;  // the application switches without a word
  EXPECT_EQ(upgrade("", image.c_str()), 0);
  EXPECT_EQ(device.frames, join({{Frame::Test}, repeat(Frame::Stop, 3), repeat(Frame::Enter, 3),
                                 std::vector<Frame>(kWholeUpgrade.begin() + 1, kWholeUpgrade.end())}));
  EXPECT_EQ(out.text().find("Enter Upgrade Mode"), std::string::npos);
  expectPortFree();
}

TEST_F(UpgradeTest, WakingFails) {
  // Stop refused: -1, no enter frame, no second test.
  device.inLoader = false;
  device.answerStop = false;
  EXPECT_EQ(upgrade("", image.c_str()), -1);
  EXPECT_EQ(device.frames, join({{Frame::Test}, repeat(Frame::Stop, 7)}));
  expectPortFree();

  // The application confirms but its loader never answers: -2, the image not loaded.
  Wire::instance().reset();
  Wire::instance().setPeer(&devices);
  device = FakeDevice{};
  device.inLoader = false;
  device.enterStartsLoader = false;
  EXPECT_EQ(upgrade("", image.c_str()), -2);
  EXPECT_EQ(device.frames, join({{Frame::Test}, repeat(Frame::Stop, 3), {Frame::Enter, Frame::Test}}));
  EXPECT_EQ(out.text().find("encode"), std::string::npos);
  expectPortFree();
}

TEST_F(UpgradeTest, PasswordTexts) {
  std::string wrong(32, '0');
  struct Case {
    const char* name;
    const char* password;
    int result;
    std::vector<Frame> frames;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty: the image's password", "", 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"null: as empty", nullptr, 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"15 characters: the image's password", "0123456789ABCDE", 0, kWholeUpgrade, {"unlock success\r\n"}},
      {"32 characters: the text itself", kPasswordHex, 0, kWholeUpgrade, {"unlock success\r\n"}},
      // Refused before the port is opened: not even a test frame.
      {"20 characters: refused, nothing sent", "0123456789ABCDEF0123", -13, {},
       {"passwd len error\r\nsend CSM fail \r\n"}},
      {"wrong password: three tries, nothing erased", wrong.c_str(), -3,
       {Frame::Test, Frame::Test, Frame::Unlock, Frame::Unlock, Frame::Unlock},
       {"unlock fail\r\n", "unlock fail\r\n", "unlock fail\r\nsend CSM fail \r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire::instance().reset();
    Wire::instance().setPeer(&devices);
    device = FakeDevice{};
    EXPECT_EQ(upgrade(c.password, image.c_str()), c.result);
    EXPECT_EQ(device.frames, c.frames);
    EXPECT_TRUE(inOrder(out.text(), c.messages));
    if (c.result != 0) {
      EXPECT_TRUE(device.programmed.empty());
    }
    expectPortFree();
  }
}

TEST_F(UpgradeTest, ImageWithoutPasswordLine) {
  const std::string noPassword = ":040000001122334452\r\n:00000001FF\r\n";
  EXPECT_EQ(upgrade("", folder.image("plain.hex", noPassword).c_str()), -3);
  EXPECT_EQ(device.frames, (std::vector<Frame>{Frame::Test, Frame::Test}));
  EXPECT_TRUE(inOrder(out.text(), {"password err \r\n", "send CSM fail \r\n"}));
  expectPortFree();
}

TEST_F(UpgradeTest, EraseRefused) {
  device.eraseFails = true;
  EXPECT_EQ(upgrade("", image.c_str()), -10);
  EXPECT_EQ(device.frames, (std::vector<Frame>{Frame::Test, Frame::Test, Frame::Unlock, Frame::Erase}));
  EXPECT_TRUE(inOrder(out.text(), {"sector erase error\r\n", "erase flash fail \r\n"}));
  EXPECT_TRUE(progress.calls.empty());
  expectPortFree();
}

TEST_F(UpgradeTest, CompletionNeverReported) {
  device.reportsCompletion = false;
  EXPECT_EQ(upgrade("", image.c_str()), -10);
  EXPECT_EQ(device.frames, kWholeUpgrade);
  EXPECT_TRUE(inOrder(out.text(), {"send appcode success  \r\n", "device is updating, please wait ...  \r\n",
                                   "update err , please try again ! \r\n"}));
  expectPortFree();
}

// A line the loader never confirms: the image is not started, the device stays in its
// loader, and the streaming result is returned.
TEST_F(UpgradeTest, UnconfirmedLineNeverStartsTheImage) {
  device.silentFromLine = 3;
  EXPECT_EQ(upgrade("", image.c_str()), -5);
  EXPECT_EQ(device.frames, join({{Frame::Test, Frame::Test, Frame::Unlock, Frame::Erase},
                                 repeat(Frame::Line, 2 + 3)}));  // no start frame
  EXPECT_TRUE(inOrder(out.text(), {"send app line 3 times \r\n", "send data fail\r\n", "hex line = 4\r\n"}));
  EXPECT_EQ(out.text().find("send appcode success"), std::string::npos);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}}));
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
      {"malformed", kImage + "??\r\n", "image file error, hex line = 8 \r\n"},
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
  };
  for (bool oneShot : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(oneShot ? "upgraded_online_file, " : "send_app_api, ") + c.name);
      const std::string path = folder.image("replaced.hex", kImage);
      Wire::instance().reset();
      device = FakeDevice{};
      Replacing peer;
      peer.devices = &devices;
      peer.replace = [&] { folder.image("replaced.hex", c.replacement); };
      Wire::instance().setPeer(&peer);
      out.clear();
      const int result = oneShot ? upgraded_online_file("COM3", 10, "", path.c_str())
                                 : send_app_api("COM3", 10, path.c_str());
      EXPECT_EQ(result, -6);
      EXPECT_EQ(Wire::instance().openCount(), 1);
      const std::vector<Frame> tests = {Frame::Test, Frame::Test};
      EXPECT_EQ(device.frames, oneShot ? tests : std::vector<Frame>());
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
    Wire::instance().reset();
    Wire::instance().setPeer(&devices);
    device = FakeDevice{};
    device.inLoader = false;
    out.clear();
    EXPECT_EQ(upgraded_online_file("COM3", c.baud, c.password, c.path.c_str()), c.result);
    EXPECT_EQ(out.text(), c.message);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_TRUE(device.frames.empty());
  }
}

TEST_F(UpgradeTest, NullImagePathReusesThePreviousImage) {
  ASSERT_EQ(upgrade("", image.c_str()), 0);
  const Records first = device.programmed;
  Wire::instance().reset();
  Wire::instance().setPeer(&devices);
  device = FakeDevice{};
  EXPECT_EQ(upgrade("", nullptr), 0);
  EXPECT_TRUE(inOrder(out.text(), {"decodeFileTosrcFile null pointer \r\n", "unlock success\r\n"}));
  EXPECT_EQ(device.frames, kWholeUpgrade);
  EXPECT_EQ(device.programmed, first);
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
  EXPECT_EQ(device.programmed, streamtest::intelHexRecords(kImage));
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
  const std::string other = ":040000005566778842\r\n:04001000999AABBC52\r\n:00000001FF\r\n";
  const std::string otherPath = folder.image("other.hex", other);
  Wire::instance().addPort("COM4");
  FakeDevice second;
  second.port = "COM4";
  second.linesNeedUnlockAndErase = false;  // send_app_api streams without them
  devices.add(&second);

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

  EXPECT_EQ(device.programmed, streamtest::intelHexRecords(kImage));
  EXPECT_EQ(second.programmed, streamtest::intelHexRecords(other));
  // The second call streamed while the upgrade was still streaming: no image call
  // waits for another's stream.
  std::uint64_t lastFirst = 0;
  std::uint64_t firstSecond = ~std::uint64_t{0};
  for (const auto& w : Wire::instance().writes()) {
    if (!streamtest::isLineFrame(w.bytes)) continue;
    if (w.port == "COM3") lastFirst = std::max(lastFirst, w.atUs);
    if (w.port == "COM4") firstSecond = std::min(firstSecond, w.atUs);
  }
  EXPECT_LT(firstSecond, lastFirst);
  expectPortFree("COM3");
  expectPortFree("COM4");
}

}  // namespace
