// The CSM password never leaves the library but in the unlock frame: whatever its
// source (the caller's text, the default setting, the image's password line) and
// whatever the device does (accepts, refuses, stays silent), nothing written to
// standard output or standard error holds it, as hex text in either case or as raw
// bytes, whole or in part; and the device sees it in no frame but the unlock frame
// (and, when it comes from the image, in the image's own password record, which is
// firmware like any other line).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define F28_DUP _dup
#define F28_DUP2 _dup2
#define F28_CLOSE _close
#define F28_FILENO _fileno
#else
#include <unistd.h>
#define F28_DUP dup
#define F28_DUP2 dup2
#define F28_CLOSE close
#define F28_FILENO fileno
#endif

#include "common/messages.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "model_peer.h"
#include "scripted_wire.h"

namespace {

namespace fs = std::filesystem;
using scripted::Bytes;
using scripted::Wire;

// Everything the process writes to its standard output and standard error (the file
// descriptors themselves, not only the library's message function) while in scope.
class StdStreams {
 public:
  StdStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    // A file of its own in the temporary folder (tmpfile() on Windows writes to the
    // root of the drive).
    std::random_device seed;
    m_path = (fs::temp_directory_path() / ("f28up-streams-" + std::to_string(seed()))).string();
    m_file = std::fopen(m_path.c_str(), "w+b");
    m_out = F28_DUP(F28_FILENO(stdout));
    m_err = F28_DUP(F28_FILENO(stderr));
    F28_DUP2(F28_FILENO(m_file), F28_FILENO(stdout));
    F28_DUP2(F28_FILENO(m_file), F28_FILENO(stderr));
    m_sink = f28::setMessageSink(nullptr, nullptr, &m_context);  // the library prints
  }
  ~StdStreams() { finish(); }
  std::string finish() {
    if (m_file == nullptr) return m_text;
    std::fflush(stdout);
    std::fflush(stderr);
    F28_DUP2(m_out, F28_FILENO(stdout));
    F28_DUP2(m_err, F28_FILENO(stderr));
    F28_CLOSE(m_out);
    F28_CLOSE(m_err);
    f28::setMessageSink(m_sink, m_context);
    std::rewind(m_file);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) m_text.append(buf, n);
    std::fclose(m_file);
    m_file = nullptr;
    std::remove(m_path.c_str());
    return m_text;
  }

 private:
  std::string m_path;
  std::FILE* m_file = nullptr;
  int m_out = -1;
  int m_err = -1;
  f28::MessageSink m_sink = nullptr;
  void* m_context = nullptr;
  std::string m_text;
};

Bytes parseHex(const std::string& text) { return scripted::hex(text); }

std::string hexText(const Bytes& b, bool upper, const char* between = "") {
  std::string s;
  char buf[3];
  for (std::size_t k = 0; k < b.size(); ++k) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b[k]);
    if (k > 0) s += between;
    s += buf;
  }
  return s;
}

Bytes swapped(Bytes b) {
  for (std::size_t k = 0; k + 1 < b.size(); k += 2) std::swap(b[k], b[k + 1]);
  return b;
}

// Every form in which a password could leak: each run of 4 bytes of the password, in
// text order and in the flash-word order of the unlock frame, as raw bytes and as hex
// text in both cases, run together or byte by byte (the whole password contains every
// one of them).
std::vector<std::string> leakForms(const Bytes& password) {
  std::vector<std::string> forms;
  for (const Bytes& order : {password, swapped(password)}) {
    for (std::size_t at = 0; at + 4 <= order.size(); ++at) {
      Bytes part(order.begin() + static_cast<std::ptrdiff_t>(at),
                 order.begin() + static_cast<std::ptrdiff_t>(at + 4));
      forms.push_back(std::string(part.begin(), part.end()));
      for (const char* between : {"", " "}) {  // as one word, or byte by byte as logs show bytes
        forms.push_back(hexText(part, true, between));
        forms.push_back(hexText(part, false, between));
      }
    }
  }
  return forms;
}

std::string findLeak(const std::string& text, const Bytes& password) {
  for (const std::string& form : leakForms(password)) {
    if (text.find(form) != std::string::npos) return form;
  }
  return std::string();
}

bool holds(const Bytes& haystack, const Bytes& needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at))) return true;
  }
  return false;
}

// The first or last 8 bytes of the password, in either order, found in any frame but the unlock
// frame (and the image's password record when allowed).
std::string frameLeak(const Bytes& password, bool imageRecordAllowed) {
  std::vector<Bytes> halves;  // the first and the last 8 bytes, in either order
  for (const Bytes& order : {password, swapped(password)}) {
    halves.emplace_back(order.begin(), order.begin() + 8);
    halves.emplace_back(order.end() - 8, order.end());
  }
  for (const auto& w : Wire::instance().writes()) {
    const Bytes& f = w.bytes;
    if (f.size() == 20 && f[0] == 0xA5 && f[1] == 0x5A && f[2] == 0x01) continue;  // the unlock
    // The password record: a short line of 16 bytes at 0x33FFF8.
    if (imageRecordAllowed && f.size() == 25 && f[2] == 0x07 && f[3] == 16 && f[4] == 0xF8 &&
        f[5] == 0xFF && f[6] == 0x33 && f[7] == 0x00) {
      continue;
    }
    for (const Bytes& h : halves) {
      if (holds(f, h)) return scripted::toHex(f);
    }
  }
  return std::string();
}

// A record line with CR LF (checksum right).
std::string record(int type, int address, const Bytes& data) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                static_cast<unsigned>(address & 0xFFFF), static_cast<unsigned>(type));
  unsigned sum = static_cast<unsigned>(data.size()) + ((address >> 8) & 0xFF) + (address & 0xFF) +
                 static_cast<unsigned>(type);
  std::string s = buf;
  for (std::uint8_t d : data) {
    std::snprintf(buf, sizeof buf, "%02X", d);
    s += buf;
    sum += d;
  }
  std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + buf + "\r\n";
}

class TempImage {
 public:
  explicit TempImage(const Bytes& imagePassword) {
    std::random_device seed;
    m_dir = fs::temp_directory_path() / ("f28up-secrecy-" + std::to_string(seed()));
    fs::create_directories(m_dir);
    std::string text = record(4, 0, {0x00, 0x33}) + record(0, 0xFF00, Bytes(32, 0x11)) +
                       record(0, 0xFF20, Bytes(32, 0x22)) + record(0, 0xFFF8, imagePassword) +
                       record(1, 0, {});
    imageCrypt(reinterpret_cast<std::uint8_t*>(&text[0]), static_cast<int>(text.size()));
    std::ofstream(path(), std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ~TempImage() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  std::string path() const { return (m_dir / "secret.img").string(); }

 private:
  fs::path m_dir;
};

const char kCallerText[] = "3C9A51E07BD2468F0E1D2C3B4A596877";
const Bytes kCaller = parseHex(kCallerText);
// The password the new image carries (a device that gets a new password).
const Bytes kImage = parseHex("A7 6B 19 C4 D5 E2 03 F8 91 BC 2E 4D 58 6A 7F 80");

enum class Device { Accepts, Refuses, Silent };

struct Case {
  const char* name;
  Bytes secret;           // the password that goes to the device
  bool fromImage;         // the image's password record may carry it
  Device device;
  std::function<int(const std::string& image)> call;
  int result;
  bool inApplication = false;  // the device still runs its application
};

TEST(PasswordSecrecy, NoPathPrintsThePasswordOrSendsItOutsideTheUnlock) {
  const Bytes defaultPassword = parseHex(f28settings::kDefaultPassword);
  const std::string lower = "3c9a51e07bd2468f0e1d2c3b4a596877";
  std::vector<Case> cases;
  for (Device d : {Device::Accepts, Device::Refuses, Device::Silent}) {
    const int unlockResult = d == Device::Accepts ? 0 : -3;
    cases.push_back({"send_csm_api, the caller's text", kCaller, false, d,
                     [](const std::string&) { return send_csm_api("COM3", 10, kCallerText); }, unlockResult});
    cases.push_back({"send_csm_api, the caller's text in lower case", kCaller, false, d,
                     [lower](const std::string&) { return send_csm_api("COM3", 10, lower.c_str()); },
                     unlockResult});
    cases.push_back({"send_csm_api, the default setting", defaultPassword, false, d,
                     [](const std::string&) { return send_csm_api("COM3", 10, ""); }, unlockResult});
    cases.push_back({"upgraded_online_file, the caller's text", kCaller, false, d,
                     [](const std::string& image) {
                       return upgraded_online_file("COM3", 10, kCallerText, image.c_str());
                     },
                     unlockResult});
    cases.push_back({"upgraded_online_file, the image's password line", kImage, true, d,
                     [](const std::string& image) { return upgraded_online_file("COM3", 10, "", image.c_str()); },
                     unlockResult});
  }
  // Texts of a wrong length are refused without being shown, even in part.
  const std::string longer = std::string(kCallerText) + "0";
  cases.push_back({"send_csm_api, 33 characters", kCaller, false, Device::Accepts,
                   [longer](const std::string&) { return send_csm_api("COM3", 10, longer.c_str()); }, -13});
  cases.push_back({"upgraded_online_file, 33 characters", kCaller, false, Device::Accepts,
                   [longer](const std::string& image) {
                     return upgraded_online_file("COM3", 10, longer.c_str(), image.c_str());
                   },
                   -13});
  const std::string twenty(kCallerText, 20);
  cases.push_back({"upgraded_online_file, 20 characters", Bytes(kCaller.begin(), kCaller.begin() + 10), false,
                   Device::Accepts,
                   [twenty](const std::string& image) {
                     return upgraded_online_file("COM3", 10, twenty.c_str(), image.c_str());
                   },
                   -13});

  // An unlock sent to a device that still runs its application reaches it as noise.
  cases.push_back({"send_csm_api to the application", kCaller, false, Device::Accepts,
                   [](const std::string&) { return send_csm_api("COM3", 10, kCallerText); }, -3, true});

  TempImage image(kImage);
  for (const Case& c : cases) {
    const char* device = c.device == Device::Accepts ? "accepts" : c.device == Device::Refuses ? "refuses" : "silent";
    SCOPED_TRACE(std::string(c.name) + ", the device " + device);
    sim::Config config;
    config.startInLoader = !c.inApplication;
    config.completionDelayUs = 1000000;
    Bytes devicePassword = c.secret.size() == 16 ? c.secret : kCaller;
    for (int k = 0; k < 16; ++k) config.password[k] = devicePassword[static_cast<std::size_t>(k)];
    if (c.device == Device::Refuses) config.refuseUnlock = true;
    if (c.device == Device::Silent) {
      sim::Selector s;
      std::string error;
      ASSERT_TRUE(sim::parseSelector("unlock", s, error));
      config.faults.push_back({sim::Fault::Silent, s});
    }
    Wire::instance().reset();
    ModelPeer peer(config);
    Wire::instance().setPeer(&peer);

    StdStreams streams;
    const int r = c.call(image.path());
    const std::string printed = streams.finish();
    Wire::instance().setPeer(nullptr);

    EXPECT_EQ(r, c.result);
    // (The one-shot refuses a wrong length before it opens the port.)
    EXPECT_NE(printed.find(c.result == -13 ? "passwd len error\r\n" : "open serial succeed "), std::string::npos)
        << "the capture saw the library";
    EXPECT_EQ(findLeak(printed, c.secret), "") << "printed";
    EXPECT_EQ(frameLeak(c.secret, c.fromImage), "") << "sent outside the unlock frame";
    // The simulator's own log shows an unlock frame no further than its command.
    EXPECT_EQ(findLeak(peer.logText(), c.secret), "") << peer.logText();
    for (const sim::LogEntry& e : peer.log()) {
      if (e.dir == sim::LogEntry::Dir::In && e.name.find("unlock") != std::string::npos) {
        EXPECT_LE(e.bytes.size(), 3u) << sim::formatLogEntry(e);
      }
    }
  }
}

// The image key is a secret of the same kind: never printed by any load.
TEST(PasswordSecrecy, TheImageKeyIsNeverPrinted) {
  TempImage image(kImage);
  Wire::instance().reset();
  StdStreams streams;
  std::string path = image.path();
  std::vector<char> buffer(kImageBufferSize);
  (void)file_decode2buf(&path[0], buffer.data(), nullptr);
  std::string missing = path + ".missing";
  (void)file_decode2buf(&missing[0], buffer.data(), nullptr);
  (void)send_app_api("COM3", 10, path.c_str());
  (void)f28up_set_image_key("0123456789abcdef");
  (void)f28up_set_image_key(f28settings::kImageKey);
  const std::string printed = streams.finish();
  EXPECT_NE(printed.find("encode success"), std::string::npos);
  EXPECT_EQ(printed.find(f28settings::kImageKey), std::string::npos);
  EXPECT_EQ(printed.find("0123456789abcdef"), std::string::npos);
}

}  // namespace
