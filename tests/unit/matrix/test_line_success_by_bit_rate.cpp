// Line success by bit rate: the device model paces its side of the line at each rate
// of the bit-rate table (ten bit times a byte, both ways), and the host streams a few
// hundred program lines on the virtual clock. Each wait keeps the bytes of all its
// polls, so an acknowledgement that trickles in byte by byte on a slow line is found.
// The test prints the table that RELIABILITY.md records and asserts what must hold at
// every rate: the call ends within its bound, a stream that lost a line never reports
// success, every frame written is a first attempt or a counted resend, and from 1200
// bit/s on (the lowest rate at which a full line and its answer fit in one attempt)
// every line is confirmed at its first attempt.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core_calls.h"
#include "capture.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "protocol/stream.h"
#include "model_peer.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "protocol/unlock.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::Wire;

constexpr int kLines = 256;
constexpr unsigned long kRates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};

// 256 data records of 32 bytes from word address 0x300000 (16 words each).
std::string streamImage() {
  std::string text = ":020000040030CA\r\n";
  char buf[80];
  for (int k = 0; k < kLines; ++k) {
    const unsigned address = static_cast<unsigned>(k * 16);
    std::snprintf(buf, sizeof buf, ":20%04X00", address & 0xFFFF);
    std::string line = buf;
    unsigned sum = 0x20 + ((address >> 8) & 0xFF) + (address & 0xFF);
    for (int b = 0; b < 32; ++b) {
      const unsigned v = static_cast<unsigned>((k * 7 + b * 13) & 0xFF);
      std::snprintf(buf, sizeof buf, "%02X", v);
      line += buf;
      sum += v;
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line + buf;
  }
  return text + ":00000001FF\r\n";
}

struct Progress {
  int confirmed = 0;
  static void record(int done, int, void* user) { static_cast<Progress*>(user)->confirmed = done; }
};

struct RateResult {
  unsigned long rate;
  int test;           // send_TestCommand: 0 or -10
  int unlock;         // send_CSM
  int erase;          // send_SectorEraseCommand(15)
  int stream;         // send_APP_File
  int firstAttempt;   // lines confirmed at their first attempt
  int resent;         // lines confirmed after one or two resends
  int frames;         // program-line frames written
  int confirmed;      // lines confirmed in all
  double streamSeconds;
};

bool isLine(const Bytes& b) { return b.size() >= 9 && b[0] == 0xA5 && b[1] == 0x5A && (b[2] == 0x05 || b[2] == 0x07); }

RateResult measure(unsigned long rate, const std::string& text) {
  RateResult m{rate, 0, 0, 0, 0, 0, 0, 0, 0, 0.0};
  sim::Config config;
  config.startInLoader = true;
  config.baud = static_cast<std::uint32_t>(rate);
  Wire::instance().reset();
  ModelPeer model(config);
  Wire::instance().setPeer(&model);
  CRS232 port("COM3", 10);
  EXPECT_EQ(port.OpenPort(), 1);

  m.test = send_TestCommand(&port);
  m.unlock = send_CSM(&port, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");  // the erased device's password
  m.erase = send_SectorEraseCommand(&port, 15);
  if (m.unlock != 0) {
    Wire::instance().setPeer(nullptr);
    return m;  // a locked device refuses every line
  }
  // Let whatever is still on its way settle before the stream starts.
  os::sleepMs(2000);
  std::uint8_t drainBuf[256];
  while (port.ReadData(drainBuf, sizeof drainBuf) != 0) {
  }

  std::memset(imageBuffer(), 0, kImageBufferSize);
  std::memcpy(imageBuffer(), text.data(), text.size());
  Progress progress;
  f28::setProgressCallback(&Progress::record, &progress);
  const std::size_t before = Wire::instance().writes().size();
  const double start = Wire::instance().nowMs();
  m.stream = send_APP_File(&port);
  m.streamSeconds = (Wire::instance().nowMs() - start) / 1000.0;
  f28::setProgressCallback(nullptr, nullptr);
  m.confirmed = progress.confirmed;

  // Group the frames by line: consecutive writes of the same frame are resends.
  const auto& w = Wire::instance().writes();
  std::vector<int> attempts;
  const Bytes* last = nullptr;
  for (std::size_t k = before; k < w.size(); ++k) {
    if (!isLine(w[k].bytes)) continue;
    ++m.frames;
    if (last != nullptr && *last == w[k].bytes) {
      ++attempts.back();
    } else {
      attempts.push_back(1);
    }
    last = &w[k].bytes;
  }
  for (int i = 0; i < m.confirmed && i < static_cast<int>(attempts.size()); ++i) {
    if (attempts[static_cast<std::size_t>(i)] == 1) {
      ++m.firstAttempt;
    } else {
      ++m.resent;
    }
  }
  Wire::instance().setPeer(nullptr);
  return m;
}

TEST(LineSuccessByBitRate, EachRateOfTheTable) {
  CapturedOutput quiet;
  const std::string text = streamImage();
  std::printf("\n| bit/s | test | unlock | erase | stream | lines confirmed at the first attempt | "
              "after resends | frames written | stream time (s) |\n"
              "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (unsigned long rate : kRates) {
    SCOPED_TRACE(rate);
    const RateResult m = measure(rate, text);
    std::printf("| %lu | %d | %d | %d | %d | %d | %d | %d | %.1f |\n", rate, m.test, m.unlock, m.erase, m.stream,
                m.firstAttempt, m.resent, m.frames, m.streamSeconds);
    if (m.unlock != 0) continue;
    // Never success after a lost line; success means every line confirmed.
    EXPECT_EQ(m.stream == 0, m.confirmed == kLines);
    // Each confirmed line took one to three frames; a failed line took three.
    const int failed = m.stream == 0 ? 0 : 1;
    EXPECT_GE(m.frames, m.confirmed + failed * 3);
    EXPECT_LE(m.frames, 3 * (m.confirmed + failed));
    // No line waits longer than its three attempts (each poll topped up at most), and a
    // resent line besides for the answers owed to its other copies (10 s at most).
    EXPECT_LE(m.streamSeconds, (m.confirmed + failed) * 3 * 100 * 0.010 + m.resent * 10.0 + 0.1);
    EXPECT_EQ(progline::rateConfirmsLines(rate), rate >= 1200);
    if (progline::rateConfirmsLines(rate)) {
      EXPECT_EQ(m.stream, 0);
      EXPECT_EQ(m.firstAttempt, kLines);
      EXPECT_EQ(m.frames, kLines);
    }
  }
  std::fflush(stdout);
}

// Split acknowledgements against the poll grid: an answer in two writes (3 bytes and
// the rest) with a gap between them, at every answer delay across one poll interval.
// Every wait keeps the bytes of all its polls, so the halves are joined wherever the
// polls fall: nothing is lost, for control commands (100 ms polls) and program lines
// (5 ms polls) alike.
TEST(LineSuccessByBitRate, SplitAcknowledgementsAgainstThePollGrid) {
  CapturedOutput quiet;
  auto lost = [](bool line, double gapMs, double delayStepMs, int steps) {
    int failed = 0;
    for (int d = 0; d < steps; ++d) {
      sim::Config c;
      c.startInLoader = true;
      c.replyDelayUs = static_cast<sim::Micros>(d * delayStepMs * 1000.0);
      c.splitGapUs = static_cast<sim::Micros>(gapMs * 1000.0);
      sim::Selector s;
      s.kind = line ? sim::Kind::Line : sim::Kind::Test;
      s.nth = 1;  // the first frame only: a line's resend is answered whole
      c.faults.push_back({sim::Fault::Split, s});
      Wire::instance().reset();
      ModelPeer model(c);
      Wire::instance().setPeer(&model);
      CRS232 port("COM3", 10);
      EXPECT_EQ(port.OpenPort(), 1);
      if (line) {
        EXPECT_EQ(send_CSM(&port, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), 0);
        std::uint8_t data[32] = {};
        const std::size_t before = Wire::instance().writes().size();
        EXPECT_EQ(send_APP_Line(&port, data, 32, 0x300000), 0);  // the resend is confirmed
        if (Wire::instance().writes().size() - before > 1) ++failed;
      } else if (send_TestCommand(&port) != 0) {
        ++failed;
      }
      Wire::instance().setPeer(nullptr);
    }
    return failed;
  };
  std::printf("\n| answer split, gap | control command (100 ms polls): answers lost | program line (5 ms polls): first attempts lost |\n"
              "|---:|---:|---:|\n");
  for (double gap : {2.0, 4.0, 6.0, 10.0, 20.0, 50.0}) {
    const int control = lost(false, gap, 1.0, 100);  // answer delays 0-99 ms
    const int line = lost(true, gap, 0.1, 50);       // answer delays 0-4.9 ms
    std::printf("| %.0f ms | %d of 100 | %d of 50 |\n", gap, control, line);
    EXPECT_EQ(control, 0) << "a split control answer is joined across polls";
    EXPECT_EQ(line, 0) << "a split line answer is joined across polls";
  }
  std::fflush(stdout);
}

}  // namespace
