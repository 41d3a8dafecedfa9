// Hostile inputs at every export: port names, baud indexes, erase selectors, password
// texts, image paths and image contents that a careless or malicious host may pass.
// Each gets the result the header documents for it, or a clear refusal; nothing is sent
// that the input does not justify, and (under the sanitizer build) nothing is read or
// written outside a buffer. The device is a plain loader that acknowledges every frame at once.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_calls.h"
#include "capture.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image/image.h"
#include "image/walk.h"
#include "protocol/stream.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

namespace fs = std::filesystem;
using scripted::Bytes;
using scripted::Wire;

constexpr std::uint8_t kTest = 0x0F, kUnlock = 0x01, kErase = 0x02, kFull = 0x05, kShort = 0x07,
                       kStart = 0x09;

// A loader that acknowledges every bootloader frame 1 ms after it and reports the end
// of an update 200 ms after the start frame.
class AckingLoader : public scripted::Peer {
 public:
  void onWrite(Wire& wire, const std::string& port, const Bytes& b) override {
    if (b.size() < 3 || b[0] != 0xA5 || b[1] != 0x5A) return;
    wire.deliverAfterMs(1, Bytes{0xA5, 0x5A, 0xA2, b[2], 0x0F, 0x00}, port);
    if (b[2] == kStart) wire.deliverAfterMs(200, Bytes{0xA5, 0x5A, 0xA2, 0x0A, 0x0F, 0x00}, port);
  }
};

// The bootloader frames written, by command code.
std::vector<Bytes> framesOf(std::uint8_t command) {
  std::vector<Bytes> out;
  for (const auto& w : Wire::instance().writes()) {
    if (w.bytes.size() >= 3 && w.bytes[0] == 0xA5 && w.bytes[1] == 0x5A && w.bytes[2] == command) {
      out.push_back(w.bytes);
    }
  }
  return out;
}
int lineFrames() {
  return static_cast<int>(framesOf(kFull).size() + framesOf(kShort).size());
}

std::string repeat(const std::string& unit, std::size_t length) {
  std::string s;
  while (s.size() < length) s += unit;
  s.resize(length);
  return s;
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    m_path = fs::temp_directory_path() / ("f28up-hostile-" + std::to_string(seed()));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  std::string path(const std::string& name) const { return (m_path / name).string(); }
  std::string dir() const { return m_path.string(); }
  // Writes text enciphered with the image key in force, as an image file.
  std::string image(const std::string& name, std::string text) const {
    imageCrypt(reinterpret_cast<std::uint8_t*>(&text[0]), static_cast<int>(text.size()));
    std::ofstream out(path(name), std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path(name);
  }

 private:
  fs::path m_path;
};

// A record line with CR LF: count, 16-bit address, type, data bytes (checksum right).
std::string record(int type, int address, const Bytes& data) {
  char head[16];
  std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                static_cast<unsigned>(address & 0xFFFF), static_cast<unsigned>(type));
  unsigned sum = static_cast<unsigned>(data.size()) + ((address >> 8) & 0xFF) + (address & 0xFF) +
                 static_cast<unsigned>(type);
  std::string s = head;
  char byte[4];
  for (std::uint8_t d : data) {
    std::snprintf(byte, sizeof byte, "%02X", d);
    s += byte;
    sum += d;
  }
  std::snprintf(byte, sizeof byte, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return s + byte + "\r\n";
}

const Bytes kPassword = {0x3C, 0x9A, 0x51, 0xE0, 0x7B, 0xD2, 0x46, 0x8F,
                         0x0E, 0x1D, 0x2C, 0x3B, 0x4A, 0x59, 0x68, 0x77};

// A small usable image: upper address 0033, two data records, the password line, EOF.
std::string smallImage() {
  return record(4, 0, {0x00, 0x33}) + record(0, 0xFF00, Bytes(32, 0x11)) +
         record(0, 0xFF20, Bytes(8, 0x22)) + record(0, 0xFFF8, kPassword) + record(1, 0, {});
}

// The 16 password bytes an unlock frame carries, back in text order.
Bytes unlockPassword(const Bytes& frame) {
  Bytes p(frame.begin() + 3, frame.begin() + 19);
  for (std::size_t k = 0; k + 1 < p.size(); k += 2) std::swap(p[k], p[k + 1]);
  return p;
}

Bytes bytesOfHexText(const std::string& text) {
  // hexCharToValue's rules, written out: digits, letters as 10-35, anything else as is.
  auto v = [](char c) -> unsigned {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
    if (u >= 'a' && u <= 'z') return u - 'a' + 10;
    return u;
  };
  Bytes out;
  for (std::size_t k = 0; k + 1 < text.size(); k += 2) {
    out.push_back(static_cast<std::uint8_t>(((v(text[k]) << 4) | v(text[k + 1])) & 0xFF));
  }
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire::instance().reset();
    Wire::instance().setPeer(&loader);
  }
  void TearDown() override { Wire::instance().setPeer(nullptr); }
  void fresh() {
    Wire::instance().reset();
    Wire::instance().setPeer(&loader);
    out.clear();
  }
  // After every export: no port left open, the timer precision released.
  void expectReleased(const std::string& port = "COM3") {
    EXPECT_FALSE(Wire::instance().isOpen(port));
    EXPECT_EQ(Wire::instance().timerDepth(), 0);
  }

  CapturedOutput out;
  AckingLoader loader;
  TempDir tmp;
};

// ---- Port names ------------------------------------------------------------

struct PortExport {
  const char* name;
  std::function<int(const char*, int)> call;
  int openFailure;  // -9 or -19 by group
};

// An image file's bytes, for the exports that take an image held in memory.
std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<PortExport> portExports(const std::string& image) {
  return {
      {"open_uart", [](const char* p, int b) { return open_uart(p, b); }, -9},
      {"send_test_api", [](const char* p, int b) { return send_test_api(p, b); }, -19},
      {"erase_flash_api", [](const char* p, int b) { return erase_flash_api(p, b, 15); }, -19},
      {"start_update_api", [](const char* p, int b) { return start_update_api(p, b); }, -19},
      {"stop_sample_api", [](const char* p, int b) { return stop_sample_api(p, b); }, -9},
      {"read_version_api", [](const char* p, int b) { return read_version_api(p, b); }, -9},
      {"enter_update_api", [](const char* p, int b) { return enter_update_api(p, b); }, -9},
      {"send_csm_api", [](const char* p, int b) { return send_csm_api(p, b, ""); }, -19},
      {"send_app_api", [image](const char* p, int b) { return send_app_api(p, b, image.c_str()); }, -19},
      {"upgraded_online_file",
       [image](const char* p, int b) { return upgraded_online_file(p, b, "", image.c_str()); }, -9},
      {"upgraded_online",
       [image](const char* p, int b) {
         // Its image file is the default one of the current folder.
         const fs::path before = fs::current_path();
         fs::current_path(fs::path(image).parent_path());
         std::error_code none;
         fs::remove("Radava-Rozar.hex", none);  // (mingw's copy_file cannot overwrite)
         fs::copy_file(image, "Radava-Rozar.hex");
         const int r = upgraded_online(p, b, "");
         fs::current_path(before);
         return r;
       },
       -9},
      {"f28up_probe", [](const char* p, int b) { return f28up_probe(p, b, 150); }, -19},
      {"f28up_send_app_image",
       [bytes = fileBytes(image)](const char* p, int b) { return f28up_send_app_image(p, b, bytes.data(), bytes.size()); },
       -19},
      {"f28up_upgrade_image",
       [bytes = fileBytes(image)](const char* p, int b) {
         return f28up_upgrade_image(p, b, "", bytes.data(), bytes.size());
       },
       -9},
  };
}

TEST_F(HostileTest, PortNamesThatNameNoPortFailToOpenAndSendNothing) {
  const std::string image = tmp.image("small.img", smallImage());
  const std::string longName(1000, 'A');
  // Only COM3 exists. A long name that begins with an existing port's name must not be
  // cut down to it.
  const std::string longCom3 = "COM3" + std::string(996, '3');
  const std::vector<std::pair<std::string, const char*>> names = {
      {"null", nullptr},
      {"empty", ""},
      {"1000 characters", longName.c_str()},
      {"COM3 and 996 more", longCom3.c_str()},
      {"GBK bytes", "COM\xA3\xA1"},
      {"UTF-8 bytes", "\xE4\xB8\xB2\xE5\x8F\xA3"},
      {"high bytes", "\x80\xFF\xFE"},
      {"line end", "COM3\r\n"},
  };
  for (const auto& ex : portExports(image)) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(ex.name) + " with a port name: " + n.first);
      fresh();
      EXPECT_EQ(ex.call(n.second, 10), ex.openFailure);
      EXPECT_TRUE(Wire::instance().writes().empty());
      EXPECT_TRUE(Wire::instance().reads().empty());
      EXPECT_EQ(Wire::instance().openCount(), 0);
      // "com connected fail！\r\n"
      EXPECT_NE(out.text().find("com connected fail\xA3\xA1\r\n"), std::string::npos);
      expectReleased();
    }
  }
}

TEST_F(HostileTest, LongAndNonAsciiPortNamesThatExistAreUsedWhole) {
  const std::string longName = "PORT" + std::string(996, 'x');
  for (const std::string& name : {longName, std::string("COM\xA3\xA1"), std::string("\xE4\xB8\xB2")}) {
    SCOPED_TRACE(name.size());
    fresh();
    Wire::instance().addPort(name);
    EXPECT_EQ(open_uart(name.c_str(), 10), 1);
    EXPECT_EQ(send_test_api(name.c_str(), 10), 0);
    EXPECT_EQ(framesOf(kTest).size(), 1u);
    EXPECT_EQ(Wire::instance().writes().back().port, name);
    expectReleased(name);
  }
  // The Windows device path is sized to the name: nothing cut, nothing overrun.
  EXPECT_EQ(windowsDevicePath(longName.c_str()), "\\\\.\\" + longName);
  EXPECT_EQ(windowsDevicePath("COM\xA3\xA1"), "\\\\.\\COM\xA3\xA1");
  EXPECT_EQ(windowsDevicePath(nullptr), "");
}

// ---- Baud indexes ------------------------------------------------------------

TEST_F(HostileTest, BaudIndexesOutsideTheTableGive115200) {
  const std::vector<std::pair<int, unsigned long>> cases = {
      {INT_MIN, 115200}, {INT_MIN + 1, 115200}, {-1, 115200}, {0, 300},       {10, 115200},
      {11, 115200},      {1000, 115200},        {INT_MAX - 1, 115200},        {INT_MAX, 115200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fresh();
    EXPECT_EQ(open_uart("COM3", c.first), 1);
    EXPECT_EQ(Wire::instance().lastBaud(), c.second);
    EXPECT_EQ(send_test_api("COM3", c.first), 0);
    EXPECT_EQ(erase_flash_api("COM3", c.first, 3), 0);
    EXPECT_EQ(start_update_api("COM3", c.first), 0);
    EXPECT_EQ(Wire::instance().lastBaud(), c.second);
    // Objects made directly keep the index in range for the table as well.
    CRS232 port("COM3", c.first);
    EXPECT_EQ(baudRateOfIndex(port.m_nBaud), c.second);
    expectReleased();
  }
}

// Below 1200 bit/s a program line and its acknowledgement cannot fit in one attempt's
// wait: the streaming exports refuse those rates before the port is opened. Every
// index of the table, and two outside it (115200).
TEST_F(HostileTest, RatesThatCannotConfirmALineAreRefusedBeforeThePortOpens) {
  const std::string image = tmp.image("small.img", smallImage());
  const struct {
    int index;
    unsigned long rate;
    bool refused;
  } table[] = {{0, 300, true},      {1, 600, true},      {2, 1200, false},   {3, 2400, false},
               {4, 4800, false},    {5, 9600, false},    {6, 14400, false},  {7, 19200, false},
               {8, 38400, false},   {9, 57600, false},   {10, 115200, false}, {11, 115200, false},
               {-1, 115200, false}};
  const std::vector<std::pair<const char*, std::function<int(int)>>> exports = {
      {"send_app_api", [&](int b) { return send_app_api("COM3", b, image.c_str()); }},
      {"upgraded_online_file", [&](int b) { return upgraded_online_file("COM3", b, "", image.c_str()); }},
  };
  for (const auto& row : table) {
    EXPECT_EQ(baudRateOfIndex(row.index), row.rate) << row.index;
    for (const auto& ex : exports) {
      SCOPED_TRACE(std::string(ex.first) + " at index " + std::to_string(row.index));
      fresh();
      const int r = ex.second(row.index);
      if (row.refused) {
        EXPECT_EQ(r, F28UP_ERR_BAUD);
        EXPECT_EQ(r, -20);
        EXPECT_EQ(out.text(), "baud rate too low for program lines \r\n");
        EXPECT_EQ(Wire::instance().openCount(), 0);
        EXPECT_TRUE(Wire::instance().writes().empty());
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(Wire::instance().lastBaud(), row.rate);
        EXPECT_EQ(lineFrames(), 3);
      }
      expectReleased();
    }
  }
}

// ---- Erase selectors -----------------------------------------------------------

TEST_F(HostileTest, OnlySectorsZeroToSevenAndFifteenAreEverErased) {
  const std::vector<int> selectors = {INT_MIN, INT_MIN + 1, -256, -9, -8, -1, 0, 1, 2, 3, 4, 5,
                                      6,       7,           8,    9,  14, 15, 16, 255, 256,
                                      0x10000, INT_MAX - 1, INT_MAX};
  for (int s : selectors) {
    SCOPED_TRACE(s);
    fresh();
    const bool valid = (s >= 0 && s <= 7) || s == 15;
    EXPECT_EQ(erase_flash_api("COM3", 10, s), valid ? 0 : -10);
    auto frames = framesOf(kErase);
    if (!valid) {
      EXPECT_TRUE(Wire::instance().writes().empty());
      EXPECT_EQ(out.text().find("erase sector  ... "), std::string::npos);
      EXPECT_EQ(out.text().find("erase back sectors"), std::string::npos);
      expectReleased();
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 12u);
    Bytes mask(frames[0].begin() + 3, frames[0].begin() + 11);
    Bytes want(8, 0x00);
    if (s == 15) {
      want[0] = 0x0F;
    } else {
      want[static_cast<std::size_t>(s)] = 0x01;
    }
    EXPECT_EQ(mask, want);
    expectReleased();
  }
}

// ---- Password texts --------------------------------------------------------------

// Password texts of every length 0 to 40 (and null) at the unlock export: shorter than
// 32 characters the default password, exactly 32 the caller's, longer refused unsent.
TEST_F(HostileTest, UnlockExportTakesEveryPasswordLength) {
  const Bytes defaultPassword = bytesOfHexText(f28settings::kDefaultPassword);
  const std::string digits = repeat("0123456789abcdefFEDCBA", 40);
  for (int n = -1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    fresh();
    std::string text = n < 0 ? std::string() : digits.substr(0, static_cast<std::size_t>(n));
    int r = send_csm_api("COM3", 10, n < 0 ? nullptr : text.c_str());
    auto unlocks = framesOf(kUnlock);
    if (n > 32) {
      EXPECT_EQ(r, -13);
      EXPECT_TRUE(Wire::instance().writes().empty());
      EXPECT_NE(out.text().find("open serial succeed passwd len error\r\n"), std::string::npos)
          << "nothing printed before it but the port's own messages";
    } else {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(unlocks.size(), 1u);
      EXPECT_EQ(unlockPassword(unlocks[0]), n == 32 ? bytesOfHexText(text) : defaultPassword);
      EXPECT_EQ(Wire::instance().writes().size(), 1u) << "only the unlock frame";
    }
    expectReleased();
  }
}

// A password buffer of 40 characters without a terminator: both exports that take a
// password count no further than 33 of them (an overread would show under the
// sanitizer build) and refuse it as a wrong length.
TEST_F(HostileTest, UnterminatedPasswordTextsAreReadNoFurtherThan33Characters) {
  const std::string image = tmp.image("small.img", smallImage());
  std::vector<char> password(40, 'A');  // exactly 40 bytes, no NUL among or after them
  fresh();
  EXPECT_EQ(send_csm_api("COM3", 10, password.data()), -13);
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_NE(out.text().find("passwd len error\r\n"), std::string::npos);
  expectReleased();

  fresh();
  EXPECT_EQ(upgraded_online_file("COM3", 10, password.data(), image.c_str()), -13);
  EXPECT_EQ(out.text(), "passwd len error\r\nsend CSM fail \r\n");
  EXPECT_EQ(Wire::instance().openCount(), 0);
}

TEST_F(HostileTest, UnlockExportSendsNonHexPasswordTextsAsConverted) {
  const std::vector<std::string> texts = {
      std::string(32, 'G'), "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "!@#$%^&*()_+-=[]{};':,./<>?`~|\\\"",
      std::string(32, '\x80'), std::string(32, '\xFF'), "\r\n\t \r\n\t \r\n\t \r\n\t \r\n\t \r\n\t \r\n\t \r\n\t "};
  for (const std::string& t : texts) {
    ASSERT_EQ(t.size(), 32u);
    fresh();
    EXPECT_EQ(send_csm_api("COM3", 10, t.c_str()), 0);
    auto unlocks = framesOf(kUnlock);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].size(), 20u);
    EXPECT_EQ(unlockPassword(unlocks[0]), bytesOfHexText(t));
    std::uint8_t sum = 0;
    for (int k = 0; k < 19; ++k) sum = static_cast<std::uint8_t>(sum + unlocks[0][k]);
    EXPECT_EQ(unlocks[0][19], sum);
  }
}

// The same lengths in the one-shot upgrade: 15 or fewer (and null) take the image's
// password, 32 the caller's; any other length is refused before the port is opened.
TEST_F(HostileTest, OneShotTakesEveryPasswordLength) {
  const std::string image = tmp.image("small.img", smallImage());
  const std::string digits = repeat("0123456789abcdefFEDCBA", 40);
  for (int n = -1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    fresh();
    std::string text = n < 0 ? std::string() : digits.substr(0, static_cast<std::size_t>(n));
    int r = upgraded_online_file("COM3", 10, n < 0 ? nullptr : text.c_str(), image.c_str());
    auto unlocks = framesOf(kUnlock);
    const bool fits = n <= 15 || n == 32;
    EXPECT_EQ(framesOf(kTest).size(), fits ? 2u : 0u);
    EXPECT_EQ(Wire::instance().openCount(), fits ? 1 : 0);
    if (fits) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(unlocks.size(), 1u);
      EXPECT_EQ(unlockPassword(unlocks[0]), n == 32 ? bytesOfHexText(text) : kPassword);
      EXPECT_EQ(framesOf(kErase).size(), 1u);
      EXPECT_EQ(lineFrames(), 3);
      EXPECT_EQ(framesOf(kStart).size(), 1u);
    } else {
      EXPECT_EQ(r, -13);
      EXPECT_TRUE(unlocks.empty());
      EXPECT_TRUE(framesOf(kErase).empty());
      EXPECT_EQ(lineFrames(), 0);
      EXPECT_TRUE(framesOf(kStart).empty());
    }
    expectReleased();
  }
}

// ---- Image paths ------------------------------------------------------------------

TEST_F(HostileTest, ImagePathsThatNameNoImageStreamNothing) {
  const std::string good = tmp.image("small.img", smallImage());
  fs::create_directories(tmp.path("a-folder"));
  const std::string tooLong = tmp.path(std::string(100000, 'p'));
  struct Case {
    const char* name;
    const char* path;
  };
  const std::string folder = tmp.path("a-folder");
  const std::string missing = tmp.path("missing.img");
  const std::vector<Case> cases = {
      {"empty", ""},
      {"missing", missing.c_str()},
      {"a folder", folder.c_str()},
      {"100000 characters", tooLong.c_str()},
      {"an ordinal", reinterpret_cast<const char*>(std::uintptr_t{1})},
      {"the highest ordinal", reinterpret_cast<const char*>(std::uintptr_t{0xFFFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder is never opened ("image path is not a file"); every other case cannot
    // be opened. Either way -6 before the port is opened: nothing is sent or erased.
    const std::string message = std::string(c.name) == "a folder" ? "image path is not a file \r\n"
                                                                  : "image file open fail \r\n";
    fresh();
    EXPECT_EQ(send_app_api("COM3", 10, c.path), -6);
    EXPECT_EQ(out.text(), message);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    expectReleased();

    fresh();
    EXPECT_EQ(upgraded_online_file("COM3", 10, "", c.path), -6);
    EXPECT_EQ(out.text(), message);
    EXPECT_EQ(Wire::instance().openCount(), 0);
    EXPECT_TRUE(Wire::instance().writes().empty());
    expectReleased();
  }

  // A null path streams the image of the earlier load, as the loader leaves it.
  fresh();
  ASSERT_EQ(send_app_api("COM3", 10, good.c_str()), 0);
  fresh();
  EXPECT_EQ(send_app_api("COM3", 10, nullptr), 0);
  EXPECT_EQ(lineFrames(), 3);
  EXPECT_NE(out.text().find("decodeFileTosrcFile null pointer \r\n"), std::string::npos);
  fresh();
  EXPECT_EQ(upgraded_online_file("COM3", 10, "", nullptr), 0);
  EXPECT_EQ(lineFrames(), 3);
  // With nothing loaded at all, a null path finds no data and nothing is erased.
  std::memset(imageBuffer(), 0, kImageBufferSize);
  fresh();
  EXPECT_EQ(upgraded_online_file("COM3", 10, "", nullptr), -1);
  EXPECT_TRUE(framesOf(kErase).empty());
  EXPECT_TRUE(framesOf(kUnlock).empty());
  // An earlier load cut short (no end-of-file record) is refused by both, before the
  // port is opened.
  decodeFileTosrcFile(tmp.image("cut.img", smallImage().substr(0, 100)).c_str());
  for (auto call : {+[] { return send_app_api("COM3", 10, nullptr); },
                    +[] { return upgraded_online_file("COM3", 10, "", nullptr); }}) {
    fresh();
    EXPECT_EQ(call(), -6);
    EXPECT_EQ(out.text(), "image file has no end record \r\n");
    EXPECT_EQ(Wire::instance().openCount(), 0);
  }
}

// ---- Image contents ---------------------------------------------------------------

std::string fullBufferOfRecords(bool endWithPasswordHead, bool endRecordFirst = false) {
  // Records at word addresses from 0x300000 until the buffer is full; the last one is
  // cut by the end of the buffer and has no CR LF, so it is never sent. An end-of-file
  // record in front makes the text whole: the records behind it stream all the same.
  std::string text = record(4, 0, {0x00, 0x30}) + (endRecordFirst ? record(1, 0, {}) : "");
  int address = 0;
  std::string next;
  while (text.size() + (next = record(0, address, Bytes(32, static_cast<std::uint8_t>(address >> 4)))).size() <
         kImageBufferSize - 64) {
    text += next;
    address = (address + 16) & 0xFFFF;
  }
  if (endWithPasswordHead) {
    // A password line whose 32 password characters would lie beyond the buffer's end.
    text += ":10FFF8\r\n";
  }
  text += repeat(":200000000123456789", kImageBufferSize - text.size());  // no CR LF, no NUL
  return text;
}

// Data records among the CR LF-terminated lines of a text that begins with records:
// every line but those whose type character (position 8, wherever it falls) is 1 or 4.
int dataRecordsIn(const std::string& text) {
  int n = 0;
  std::size_t at = 0, crlf;
  while ((crlf = text.find("\r\n", at)) != std::string::npos) {
    char type = at + 8 < text.size() ? text[at + 8] : '\0';
    if (text[at] == ':' && type != '1' && type != '4') ++n;
    at = crlf + 2;
  }
  return n;
}

struct ImageCase {
  const char* name;
  std::function<std::string()> text;
  int result;     // send_app_api's result
  int oneShot;    // the one-shot's: 0 when it streams the image, else its refusal
  int linesSent;  // program lines send_app_api sends (-1: every data record)
};

TEST_F(HostileTest, ImageContentsGetTheirResultAndOnlyUsableImagesAreErased) {
  std::mt19937 random(28335);
  std::string garbage(65536, '\0');
  for (char& c : garbage) c = static_cast<char>(random() % 255 + 1);  // no NUL
  garbage[0] = 'x';  // never a colon
  std::string garbageNoCrLf = garbage;
  for (char& c : garbageNoCrLf) if (c == '\n') c = 'n';
  garbage.replace(100, 2, "\r\n");

  const std::string longDigits = repeat("0123456789ABCDEF", 99991);
  const std::string eof = record(1, 0, {});
  // A text without an end-of-file record in the walk (its last line without CR LF
  // counts) is cut short: -6 before anything is sent. Only the one-shot refuses a text
  // without data records (-1) first, as it always did.
  const std::vector<ImageCase> cases = {
      {"a full buffer without NUL or CR LF", [] { return repeat(":20000000FFFF", kImageBufferSize); }, -6, -1, 0},
      {"a full buffer of records, the last cut", [] { return fullBufferOfRecords(false); }, -6, -6, 0},
      {"a full buffer of records behind an end record", [] { return fullBufferOfRecords(false, true); }, 0, 0,
       -1},
      {"a full buffer ending in a cut password line", [] { return fullBufferOfRecords(true); }, -6, -6, 0},
      {"a full buffer behind an end record, ending in a cut password line",
       [] { return fullBufferOfRecords(true, true); }, 0, 0, -1},
      {"binary garbage", [&] { return garbage; }, -6, -6, 0},
      {"binary garbage without LF", [&] { return garbageNoCrLf; }, -6, -1, 0},
      {"a 100000-character record line", [&] { return ":20000000" + longDigits + "\r\n"; }, -6, -6, 0},
      {"a 100000-character record line, then the end record",
       [&] { return ":20000000" + longDigits + "\r\n" + eof; }, 0, 0, 1},
      {"a 100000-character line without colon", [&] { return "A" + longDigits + "000000000\r\n"; }, -6, -6, 0},
      {"count FF", [] { return std::string(":FF000000") + std::string(510, 'A') + "00\r\n"; }, -6, -6, 0},
      // Malformed after a good record: refused before the good one is sent.
      {"count FF after a good record",
       [] { return record(0, 0, Bytes(4, 1)) + ":FF000000" + std::string(510, 'A') + "00\r\n"; }, -6, -6, 0},
      {"odd-length data", [] { return std::string(":03000000ABCDE\r\n:01001000A\r\n"); }, -6, -6, 0},
      {"odd-length data, then the end record",
       [&] { return std::string(":03000000ABCDE\r\n:01001000A\r\n") + eof; }, 0, 0, 2},
      {"an empty line before the end record", [&] { return record(0, 0, Bytes(4, 1)) + "\r\n" + eof; }, -6, -6, 0},
      {"LF-only line ends", [] { return std::string(":0400000001020304F2\n:00000001FF\n"); }, -6, -1, 0},
      // A blank first line ends the walk before any record: nothing to stream, no end
      // record in the walk.
      {"a lone CR LF", [] { return std::string("\r\n"); }, -6, -1, 0},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    const std::string path = tmp.image("case.img", text);
    const int records = c.linesSent >= 0 ? c.linesSent : dataRecordsIn(text.substr(0, kImageBufferSize));

    fresh();
    EXPECT_EQ(send_app_api("COM3", 10, path.c_str()), c.result);
    EXPECT_EQ(lineFrames(), records);
    EXPECT_EQ(static_cast<int>(Wire::instance().writes().size()), records) << "program lines only";
    if (c.result == -6) {
      EXPECT_EQ(Wire::instance().openCount(), 0) << "refused before the port is opened";
    }
    expectReleased();

    // The image's password where it has a password line, else one of the caller's.
    const bool imagePassword = text.find(":10FFF8") != std::string::npos;
    fresh();
    int r = upgraded_online_file("COM3", 10, imagePassword ? "" : "00112233445566778899AABBCCDDEEFF",
                                 path.c_str());
    if (c.oneShot == 0) {
      EXPECT_EQ(r, 0);
      // Usable: unlocked (with whatever the password line holds), erased, streamed.
      EXPECT_EQ(framesOf(kUnlock).size(), 1u);
      EXPECT_EQ(framesOf(kErase).size(), 1u);
      EXPECT_EQ(lineFrames(), records);
    } else {
      EXPECT_EQ(r, c.oneShot);
      EXPECT_EQ(Wire::instance().openCount(), 0) << "refused before the port is opened";
      EXPECT_TRUE(framesOf(kUnlock).empty());
      EXPECT_TRUE(framesOf(kErase).empty());
      EXPECT_EQ(lineFrames(), 0);
      EXPECT_TRUE(framesOf(kStart).empty());
    }
    expectReleased();
  }
}

TEST_F(HostileTest, ATenMebibyteImageIsReadNoFurtherThanTheBuffer) {
  // Whole records up to far beyond the buffer: the exports refuse it (its tail would be
  // lost); a load keeps its first 409600 bytes.
  std::string text = record(4, 0, {0x00, 0x30}) + record(1, 0, {});
  int address = 0;
  while (text.size() < 10u * 1024u * 1024u) {
    text += record(0, address, Bytes(32, 0x5A));
    address = (address + 16) & 0xFFFF;
  }
  const std::string path = tmp.image("ten.img", text);

  fresh();
  EXPECT_EQ(send_app_api("COM3", 10, path.c_str()), -6);
  EXPECT_EQ(out.text(), "image file too long \r\n");
  EXPECT_EQ(Wire::instance().openCount(), 0);
  fresh();
  EXPECT_EQ(upgraded_online_file("COM3", 10, "", path.c_str()), -6);
  EXPECT_EQ(out.text(), "image file too long \r\n");
  EXPECT_EQ(Wire::instance().openCount(), 0);

  decodeFileTosrcFile(path.c_str());
  EXPECT_EQ(imageText().size(), kImageBufferSize);
  EXPECT_EQ(imageText(), std::string_view(text).substr(0, kImageBufferSize));

  // file_decode2buf fills exactly 409600 bytes of an exactly sized buffer.
  std::unique_ptr<char[]> buffer(new char[kImageBufferSize]);
  std::memset(buffer.get(), 0, kImageBufferSize);
  std::string p = path;
  EXPECT_TRUE(file_decode2buf(&p[0], buffer.get(), nullptr));
  EXPECT_EQ(std::memcmp(buffer.get(), text.data(), kImageBufferSize), 0);
}

TEST_F(HostileTest, FileDecodeRefusesWhatNamesNoFile) {
  std::unique_ptr<char[]> buffer(new char[kImageBufferSize]);
  std::memset(buffer.get(), 0x42, kImageBufferSize);
  std::string missing = tmp.path("missing.img");
  std::string empty = tmp.image("empty.img", "");
  EXPECT_FALSE(file_decode2buf(nullptr, buffer.get(), nullptr));
  EXPECT_EQ(buffer[0], 0x42) << "a null path leaves the buffer alone";
  EXPECT_FALSE(file_decode2buf(&missing[0], nullptr, nullptr));
  EXPECT_TRUE(file_decode2buf(&empty[0], buffer.get(), nullptr));
  EXPECT_EQ(buffer[0], 0x42) << "an empty file deciphers nothing";
  EXPECT_FALSE(file_decode2buf(reinterpret_cast<char*>(std::uintptr_t{2}), buffer.get(), nullptr));
  EXPECT_FALSE(file_decode2buf(&missing[0], buffer.get(), nullptr));
}

// ---- The image key ------------------------------------------------------------------

TEST_F(HostileTest, ImageKeysOtherThanSixteenCharactersAreRefused) {
  struct Restore {
    ~Restore() { setImageKey(f28settings::kImageKey); }
  } restore;
  ASSERT_EQ(f28up_set_image_key(f28settings::kImageKey), 1);
  Bytes probe(64, 0x00);
  imageCrypt(probe.data(), static_cast<int>(probe.size()));
  const std::string longKey(1000, 'k');
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"null", std::string()},     {"empty", ""},
      {"15", std::string(15, 'k')}, {"17", std::string(17, 'k')},
      {"1000", longKey},           {"a byte 0x80", "0123456789ABCDE\x80"},
      {"a byte 0xFF", "\xFF" "123456789ABCDEF"}};
  for (const auto& k : refused) {
    SCOPED_TRACE(k.first);
    EXPECT_EQ(f28up_set_image_key(std::string(k.first) == "null" ? nullptr : k.second.c_str()), 0);
    Bytes again(64, 0x00);
    imageCrypt(again.data(), static_cast<int>(again.size()));
    EXPECT_EQ(again, probe) << "the key in force is unchanged";
  }
  EXPECT_EQ(f28up_set_image_key("\x7F\x01" "23456789ABCDEF"), 1);
  EXPECT_TRUE(out.text().empty()) << "keys are never printed";
}

}  // namespace

// ---- Internal operations at the edges of their integer arguments ---------------------

namespace {

TEST(HostileInternals, LengthsAtTheEdgesOfTheirRangeTouchNothing) {
  CapturedOutput out;
  std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes before(data, data + 8);
  for (int length : {INT_MIN, INT_MIN + 1, -2, -1}) {
    SCOPED_TRACE(length);
    reverseOrder(data, length);
    EXPECT_EQ(Bytes(data, data + 8), before);
    std::uint8_t sum = 0x77;
    EXPECT_TRUE(getCheckSum(data, length, sum));
    EXPECT_EQ(sum, 0);
    eraseArray(data, length);
    EXPECT_EQ(Bytes(data, data + 8), before);
    hexStrToBytes("A1B2C3D4", data, length);
    EXPECT_EQ(Bytes(data, data + 8), before);
  }
}

TEST(HostileInternals, ProgramLinesOfImpossibleLengthsAreNeverSent) {
  Wire::instance().reset();
  CapturedOutput out;
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  std::uint8_t data[40] = {};
  for (int length : {INT_MIN, -1, 33, 40, INT_MAX}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(send_APP_Line(&port, data, length, 0x300000), -16);
    EXPECT_EQ(sendDataAndConfirm(&port, data, length < 0 ? length : -length), -16);
  }
  EXPECT_TRUE(Wire::instance().writes().empty());
  EXPECT_EQ(waitAck(&port, {0x0F, INT_MIN, "", ""}), -10);
  EXPECT_EQ(waitAck(&port, {0x0F, -1, "", ""}), -10);
  EXPECT_TRUE(Wire::instance().reads().empty());
}

}  // namespace
