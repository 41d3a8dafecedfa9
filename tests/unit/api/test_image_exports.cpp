// The image exports against the simulator's device model on the virtual clock: the
// one table of image checks (image_cases.h) for the file calls and the calls on an
// image held in memory; whole upgrades from memory with the flash verified; the
// caller's bytes read once; the process-wide image buffer left alone.
#include <gtest/gtest.h>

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

using imagecases::Case;
using imagecases::Outcome;
using scripted::Wire;
using sim::LogEntry;

enum class Use { Stream, Upgrade };
enum class Source { File, Memory };

const char* nameOf(Use use, Source source) {
  if (source == Source::File) return use == Use::Stream ? "send_app_api" : "upgraded_online_file";
  return use == Use::Stream ? "f28up_send_app_image" : "f28up_upgrade_image";
}

// An image file's bytes: the text enciphered under the image key in force.
std::vector<unsigned char> enciphered(const std::string& text) {
  std::vector<unsigned char> bytes(text.begin(), text.end());
  imageCrypt(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

class ImageExportsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    f28up_set_event_callback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
  }
  // A device for the use: for the one-shot upgrade one that runs its application (a
  // refusal must not even stop it); for streaming a loader that powers up unlocked.
  void start(Use use) {
    Wire::instance().reset();
    sim::Config c;
    for (int k = 0; k < 16; ++k) c.password[k] = imagecases::kPassword[k];
    c.startInLoader = use == Use::Stream;
    c.startUnlocked = use == Use::Stream;
    peer = std::make_unique<ModelPeer>(c);
    Wire::instance().setPeer(peer.get());
    out.clear();
  }
  int call(Use use, Source source, const std::string& text) {
    if (source == Source::File) {
      const std::string path = folder.image("image.hex", text);
      return use == Use::Stream ? send_app_api("COM3", 10, path.c_str())
                                : upgraded_online_file("COM3", 10, "", path.c_str());
    }
    bytes = enciphered(text);
    // An empty image still has an address: an empty vector's data() may be null.
    static const unsigned char kNoBytes = 0;
    return callMemory(use, bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  }
  static int callMemory(Use use, const unsigned char* image, std::size_t size) {
    return use == Use::Stream ? f28up_send_app_image("COM3", 10, image, size)
                              : f28up_upgrade_image("COM3", 10, "", image, size);
  }
  int lineFrames() const {
    int n = 0;
    for (const std::string& name : peer->names(LogEntry::Dir::In)) n += name == "line" || name == "short-line";
    return n;
  }
  // Word k of a record holds its bytes 2k (high) and 2k + 1 (low).
  void expectInFlash(const std::string& text) const {
    const streamtest::Records records = streamtest::intelHexRecords(text);
    ASSERT_FALSE(records.empty());
    for (const auto& [address, data] : records) {
      for (std::size_t k = 0; k < data.size() / 2; ++k) {
        const std::uint32_t word = address + static_cast<std::uint32_t>(k);
        EXPECT_EQ(peer->flash().read(word), data[2 * k] << 8 | data[2 * k + 1]) << std::hex << word;
      }
    }
  }
  void expectRefusedBeforeThePort(const std::string& message) {
    EXPECT_EQ(out.text(), message);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_TRUE(Wire::instance().writes().empty());
  }

  streamtest::TempFolder folder;
  std::unique_ptr<ModelPeer> peer;
  std::vector<unsigned char> bytes;
  CapturedOutput out;
};

TEST_F(ImageExportsTest, EveryImageCheckOfEveryImageExport) {
  for (const Case& c : imagecases::cases()) {
    for (Use use : {Use::Stream, Use::Upgrade}) {
      for (Source source : {Source::File, Source::Memory}) {
        SCOPED_TRACE(std::string(nameOf(use, source)) + ", " + c.name);
        const Outcome& want = use == Use::Stream ? c.stream : c.upgrade;
        start(use);
        EXPECT_EQ(call(use, source, c.text), want.result);
        if (!want.refusal.empty()) {
          expectRefusedBeforeThePort(want.refusal);
          continue;
        }
        EXPECT_EQ(Wire::instance().openCount(), 1);
        if (c.programmed.empty()) {
          EXPECT_EQ(lineFrames(), 0);
        } else {
          expectInFlash(c.programmed);
        }
        if (use == Use::Upgrade && want.result == F28UP_OK) {
          EXPECT_EQ(peer->device().updatesEnded(), 1u) << "started";
        }
        EXPECT_FALSE(Wire::instance().isOpen("COM3"));
      }
    }
  }
}

// Paths that name no image: the file calls alone.
TEST_F(ImageExportsTest, PathsThatNameNoImageFile) {
  struct PathCase {
    const char* name;
    std::string path;
    std::string message;
  };
  std::vector<PathCase> cases = {
      {"a file that does not open", folder.missing(), "image file open fail \r\n"},
      {"a folder", folder.folder("folder.hex"), "image path is not a file \r\n"},
#if !defined(_WIN32)
      {"a FIFO", folder.fifo("fifo.hex"), "image path is not a file \r\n"},
      {"a device", "/dev/zero", "image path is not a file \r\n"},
#endif
  };
  for (const PathCase& c : cases) {
    for (Use use : {Use::Stream, Use::Upgrade}) {
      SCOPED_TRACE(std::string(nameOf(use, Source::File)) + ", " + c.name);
      start(use);
      const int result = streamtest::withoutBlocking(c.path, [&] {
        return use == Use::Stream ? send_app_api("COM3", 10, c.path.c_str())
                                  : upgraded_online_file("COM3", 10, "", c.path.c_str());
      });
      EXPECT_EQ(result, F28UP_ERR_IMAGE);
      expectRefusedBeforeThePort(c.message);
    }
  }
}

// A null image is refused whatever its size says; nothing is read through it.
TEST_F(ImageExportsTest, ANullImageIsRefusedBeforeThePort) {
  for (Use use : {Use::Stream, Use::Upgrade}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, kImageBufferSize + 1}) {
      SCOPED_TRACE(std::string(nameOf(use, Source::Memory)) + ", size " + std::to_string(size));
      start(use);
      EXPECT_EQ(callMemory(use, nullptr, size), F28UP_ERR_NULL);
      expectRefusedBeforeThePort("image null pointer \r\n");
    }
  }
}

// The memory calls say what the file calls say, but for the file's own line.
TEST_F(ImageExportsTest, MemoryCallsPrintWhatTheFileCallsPrint) {
  for (Use use : {Use::Stream, Use::Upgrade}) {
    SCOPED_TRACE(nameOf(use, Source::Memory));
    start(use);
    const std::string path = folder.image("image.hex", imagecases::kImage);
    ASSERT_EQ(call(use, Source::File, imagecases::kImage), F28UP_OK);
    std::string fileText = out.text();
    const std::string fileLine = "\nFile open = " + path + "\n";
    ASSERT_NE(fileText.find(fileLine), std::string::npos) << fileText;
    fileText.erase(fileText.find(fileLine), fileLine.size());
    start(use);
    ASSERT_EQ(call(use, Source::Memory, imagecases::kImage), F28UP_OK);
    EXPECT_EQ(out.text(), fileText);
  }
}

// The caller's bytes are copied once when the call begins: a host that reuses its
// buffer from a callback while the image streams (here: fills it with another image)
// changes nothing, and the flash holds the image the call was given.
TEST_F(ImageExportsTest, TheCallersBytesAreReadOnceWhenTheCallBegins) {
  const std::string other = ":020000040030CA\r\n:040000005566778842\r\n:00000001FF\r\n";
  struct Scribbler {
    std::vector<unsigned char>* bytes;
    std::vector<unsigned char> other;
    int times = 0;
    void scribble() {
      ++times;
      for (std::size_t k = 0; k < bytes->size(); ++k) (*bytes)[k] = k < other.size() ? other[k] : 0;
    }
  } scribbler{&bytes, enciphered(other)};
  using Register = std::function<void(Scribbler*)>;
  const struct {
    const char* name;
    Register arm;
  } callbacks[] = {
      {"from the progress callback after the first line",
       [](Scribbler* s) {
         f28::setProgressCallback([](int done, int, void* u) { if (done == 1) static_cast<Scribbler*>(u)->scribble(); },
                                  s);
       }},
      {"from the event callback as the stream begins",
       [](Scribbler* s) {
         f28up_set_event_callback(
             [](const f28up_event* e, void* u) {
               const bool streamBegins = e->phase == F28UP_PHASE_STREAM && e->step == F28UP_STEP_BEGINS;
               if (streamBegins) static_cast<Scribbler*>(u)->scribble();
             },
             s);
       }},
  };
  for (const auto& cb : callbacks) {
    for (Use use : {Use::Stream, Use::Upgrade}) {
      SCOPED_TRACE(std::string(nameOf(use, Source::Memory)) + ", " + cb.name);
      start(use);
      scribbler.times = 0;
      cb.arm(&scribbler);
      bytes = enciphered(imagecases::kImage);
      EXPECT_EQ(callMemory(use, bytes.data(), bytes.size()), F28UP_OK) << out.text();
      f28::setProgressCallback(nullptr, nullptr);
      f28up_set_event_callback(nullptr, nullptr);
      EXPECT_EQ(scribbler.times, 1);
      EXPECT_EQ(lineFrames(), imagecases::kImageRecords);
      expectInFlash(imagecases::kImage);
    }
  }
}

// The process-wide image buffer is the last image file's: a memory call between a file
// call and a null-path call leaves it so.
TEST_F(ImageExportsTest, MemoryCallsLeaveTheProcessWideImageAlone) {
  const std::string fileImage = ":020000040030CA\r\n:040000005566778842\r\n:00000001FF\r\n";
  start(Use::Stream);
  ASSERT_EQ(call(Use::Stream, Source::File, fileImage), F28UP_OK);
  for (Use use : {Use::Stream, Use::Upgrade}) {
    SCOPED_TRACE(nameOf(use, Source::Memory));
    start(use);
    ASSERT_EQ(call(use, Source::Memory, imagecases::kImage), F28UP_OK);
    start(Use::Stream);
    EXPECT_EQ(send_app_api("COM3", 10, nullptr), F28UP_OK);
    EXPECT_EQ(lineFrames(), 1);
    expectInFlash(fileImage);
  }
}

// From inside a callback of a running call, the memory calls are refused at once too.
TEST_F(ImageExportsTest, MemoryCallsFromACallbackAreRefused) {
  start(Use::Upgrade);
  struct Reentry {
    std::vector<unsigned char> image;
    std::vector<int> results;
  } reentry{enciphered(imagecases::kImage), {}};
  f28::setProgressCallback(
      [](int done, int, void* u) {
        auto* r = static_cast<Reentry*>(u);
        if (done != 1) return;
        r->results.push_back(f28up_send_app_image("COM3", 10, r->image.data(), r->image.size()));
        r->results.push_back(f28up_upgrade_image("COM4", 10, "", r->image.data(), r->image.size()));
      },
      &reentry);
  EXPECT_EQ(call(Use::Upgrade, Source::Memory, imagecases::kImage), F28UP_OK);
  EXPECT_EQ(reentry.results, (std::vector<int>{F28UP_ERR_IN_CALLBACK, F28UP_ERR_IN_CALLBACK}));
  EXPECT_EQ(Wire::instance().openCount(), 1);
  expectInFlash(imagecases::kImage);
}

// The checks before the port come in the file call's order: password, bit rate, image.
TEST_F(ImageExportsTest, UpgradeFromMemoryRefusesInTheFileCallsOrder) {
  const std::vector<unsigned char> cut = enciphered(imagecases::kImage.substr(0, 40));
  const struct {
    const char* name;
    const char* password;
    int baud;
    const unsigned char* image;
    int result;
    const char* message;
  } cases[] = {
      {"a 20-character password, no image", "0123456789ABCDEF0123", 10, nullptr, F28UP_ERR_PASSWORD_LEN,
       "passwd len error\r\nsend CSM fail \r\n"},
      {"300 bit/s, no image", "", 0, nullptr, F28UP_ERR_BAUD, "baud rate too low for program lines \r\n"},
      {"600 bit/s, the image cut", imagecases::kPasswordHex, 1, cut.data(), F28UP_ERR_BAUD,
       "baud rate too low for program lines \r\n"},
      {"the image cut", "", 10, cut.data(), F28UP_ERR_IMAGE, "image file has no end record \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(Use::Upgrade);
    EXPECT_EQ(f28up_upgrade_image("COM3", c.baud, c.password, c.image, cut.size()), c.result);
    expectRefusedBeforeThePort(c.message);
  }
  start(Use::Stream);
  EXPECT_EQ(f28up_send_app_image("COM3", 1, cut.data(), cut.size()), F28UP_ERR_BAUD);
  expectRefusedBeforeThePort("baud rate too low for program lines \r\n");
}

// A whole upgrade from memory of a device that runs its application, with the port of
// the call in every event.
TEST_F(ImageExportsTest, WholeUpgradeFromMemoryWakesTheLoaderAndVerifies) {
  start(Use::Upgrade);
  struct Seen {
    std::vector<int> phases;
    static void take(const f28up_event* e, void* u) {
      if (e->step == F28UP_STEP_BEGINS) static_cast<Seen*>(u)->phases.push_back(e->phase);
    }
  } seen;
  f28up_set_event_callback(&Seen::take, &seen);
  ASSERT_EQ(call(Use::Upgrade, Source::Memory, imagecases::kImage), F28UP_OK) << out.text();
  EXPECT_EQ(seen.phases, (std::vector<int>{F28UP_PHASE_TEST, F28UP_PHASE_WAKE, F28UP_PHASE_WAKE, F28UP_PHASE_TEST,
                                           F28UP_PHASE_UNLOCK, F28UP_PHASE_ERASE, F28UP_PHASE_STREAM,
                                           F28UP_PHASE_START, F28UP_PHASE_COMPLETION}));
  expectInFlash(imagecases::kImage);
  EXPECT_EQ(peer->device().updatesEnded(), 1u);
  EXPECT_EQ(peer->device().mode(), sim::Mode::Application);
}

}  // namespace
