// Helpers of the streaming and upgrade tests: program-line frames decoded back into
// records (so that tests state addresses and data rather than frame bytes), image
// files written under the current image key, and an independent, strict Intel HEX
// reader for what an image should program.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "image/image.h"
#include "scripted_wire.h"

namespace streamtest {

struct Sent {
  std::uint8_t command;  // 0x05 full line, 0x07 short line
  std::uint32_t address;
  scripted::Bytes data;  // in the image's order
};

inline std::uint32_t le32(const scripted::Bytes& f, std::size_t at) {
  return static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
         static_cast<std::uint32_t>(f[at + 2]) << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
}

inline bool isLineFrame(const scripted::Bytes& f) {
  return f.size() >= 9 && f[0] == 0xA5 && f[1] == 0x5A && (f[2] == 0x05 || f[2] == 0x07);
}

// Decodes one program-line frame, checking its length and checksum.
inline Sent decodeLine(const scripted::Bytes& f) {
  Sent s{0, 0, {}};
  EXPECT_TRUE(isLineFrame(f)) << scripted::toHex(f);
  if (!isLineFrame(f)) return s;
  std::uint8_t sum = 0;
  for (std::size_t k = 0; k + 1 < f.size(); ++k) sum = static_cast<std::uint8_t>(sum + f[k]);
  EXPECT_EQ(sum, f.back()) << scripted::toHex(f);
  s.command = f[2];
  if (f[2] == 0x05) {
    EXPECT_EQ(f.size(), 40u);
    s.address = le32(f, 3);
    s.data.assign(f.begin() + 7, f.end() - 1);
  } else {
    EXPECT_EQ(f.size(), f[3] + 9u);
    s.address = le32(f, 4);
    s.data.assign(f.begin() + 8, f.end() - 1);
  }
  // Even lengths go out exchanged in 16-bit words; odd ones as they are.
  if (s.data.size() % 2 == 0) {
    for (std::size_t k = 0; k + 1 < s.data.size(); k += 2) std::swap(s.data[k], s.data[k + 1]);
  }
  return s;
}

// Flash address -> data bytes, in the image's order.
using Records = std::map<std::uint32_t, scripted::Bytes>;

// The data records of a well-formed Intel HEX text (CR LF line ends, checksums right,
// extended linear addresses applied); fails the test on anything else.
inline Records intelHexRecords(const std::string& text) {
  Records out;
  std::uint32_t upper = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at " << at;
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 2;
    EXPECT_TRUE(line.size() >= 11 && line[0] == ':' && line.size() % 2 == 1) << line;
    if (line.size() < 11) continue;
    scripted::Bytes b = scripted::hex(line.substr(1));
    std::uint8_t sum = 0;
    for (std::uint8_t v : b) sum = static_cast<std::uint8_t>(sum + v);
    EXPECT_EQ(sum, 0) << "checksum of " << line;
    EXPECT_EQ(b.size(), b[0] + 5u) << line;
    std::uint32_t address = static_cast<std::uint32_t>(b[1] << 8 | b[2]);
    switch (b[3]) {
      case 0x00:
        out[upper + address] = scripted::Bytes(b.begin() + 4, b.end() - 1);
        break;
      case 0x04:
        upper = static_cast<std::uint32_t>(b[4] << 8 | b[5]) << 16;
        break;
      case 0x01:
        break;
      default:
        ADD_FAILURE() << "record type not expected in a fixture: " << line;
    }
  }
  return out;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::random_device seed;
    m_path = std::filesystem::temp_directory_path() /
             ("f28up-upgrade-" + std::to_string(seed()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(m_path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Writes text as an image file, enciphered under the current image key.
  std::string image(const std::string& name, const std::string& text) const {
    std::string bytes = text;
    imageCrypt(reinterpret_cast<std::uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    std::filesystem::path p = m_path / name;
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string missing() const { return (m_path / "no-such-image.hex").string(); }
  // A folder where an image file is expected.
  std::string folder(const std::string& name) const {
    std::filesystem::create_directories(m_path / name);
    return (m_path / name).string();
  }
#if !defined(_WIN32)
  // A FIFO with no writer: opening it for reading blocks, reading it never ends.
  std::string fifo(const std::string& name) const {
    const std::string p = (m_path / name).string();
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    return p;
  }
#endif

 private:
  std::filesystem::path m_path;
};

// Runs call and returns its result. Should it still run after a few seconds (blocked
// in opening or reading a FIFO of the test), a writer opens that FIFO and closes it
// again, which lets the call go on, and the test fails: a hang becomes a failure.
template <class Call>
int withoutBlocking(const std::string& fifo, Call call) {
  std::future<int> result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocked on " << fifo;
#if !defined(_WIN32)
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
#endif
  }
  return result.get();
}

}  // namespace streamtest
