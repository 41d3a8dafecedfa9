// The waits of the shipped .so on a silent device, with poll, ppoll and select
// preloaded to return at once (instant_poll.c): each wait still lasts its time, on the
// library's monotonic clock. The four calls run at once, each on a pseudo-terminal of
// its own that nobody answers, so the test costs the longest of them (about 20 s).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "f28upgrade.h"
#include "firmware_text.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A silent device: a pseudo-terminal whose far side is held open and never answers.
struct SilentPty {
  int master = -1, slave = -1;
  std::string path;
  SilentPty() {
    char name[128] = {0};
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~SilentPty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// One line of data and the password record, enciphered as the library reads it.
std::vector<unsigned char> oneLineImage() {
  std::vector<fwtext::Word> words;
  for (std::uint32_t k = 0; k < 16; ++k) words.push_back({0x300000 + k, static_cast<std::uint16_t>(0x1200 + k)});
  for (std::uint32_t k = 0; k < 8; ++k) words.push_back({0x33FFF8 + k, static_cast<std::uint16_t>(0x0123 * (k + 1))});
  const std::string text = fwtext::writeLoaderHex(words);
  char plain[] = "/tmp/f28instant.XXXXXX";
  const int fd = mkstemp(plain);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(plain, std::ios::binary) << text;
  std::vector<char> cipher(409600, 0);
  const bool ok = file_decode2buf(plain, cipher.data(), nullptr);
  unlink(plain);
  if (!ok) return {};
  return std::vector<unsigned char>(cipher.begin(), cipher.begin() + static_cast<long>(text.size()));
}

TEST(InstantWaits, ASilentDeviceIsWaitedForItsWholeTime) {
  // The shim is in place: a poll of 200 ms on a pipe that stays empty returns at once.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct pollfd p {fds[0], POLLIN, 0};
  const double t0 = now();
  EXPECT_EQ(poll(&p, 1, 200), 0);
  ASSERT_LT(now() - t0, 0.05) << "poll waited: run under LD_PRELOAD of the instant_poll shim";
  close(fds[0]);
  close(fds[1]);

  const std::vector<unsigned char> image = oneLineImage();
  ASSERT_FALSE(image.empty());
  struct Call {
    const char* name;
    double atLeast;   // the wait's own time, seconds
    double atMost;    // and not much longer
    int result = 0;
    double seconds = 0;
  };
  std::vector<Call> calls = {{"test", 5.0, 6.5}, {"erase selector 15", 20.0, 22.0}, {"start update", 10.0, 11.5},
                             {"a line's three attempts", 1.5, 3.0}};
  std::vector<SilentPty> ptys(calls.size());
  for (const SilentPty& s : ptys) ASSERT_FALSE(s.path.empty());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    threads.emplace_back([&, k] {
      const char* port = ptys[k].path.c_str();
      const double start = now();
      switch (k) {
        case 0: calls[k].result = send_test_api(port, 10); break;
        case 1: calls[k].result = erase_flash_api(port, 10, 15); break;
        case 2: calls[k].result = start_update_api(port, 10); break;
        default: calls[k].result = f28up_send_app_image(port, 10, image.data(), image.size()); break;
      }
      calls[k].seconds = now() - start;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Call& c : calls) {
    std::printf("silent device, waits that return at once: %s: result %d after %.3f s\n", c.name, c.result, c.seconds);
    EXPECT_NE(c.result, 0) << c.name;
    EXPECT_GE(c.seconds, c.atLeast) << c.name;
    EXPECT_LE(c.seconds, c.atMost) << c.name;
  }
}

}  // namespace
