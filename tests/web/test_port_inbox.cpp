// The browser port's receive side on the scripted backend's virtual clock: what a read
// and a wait see of the bytes the page's reader delivered and of a lost port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scripted_wire.h"
#include "serial/os_comm.h"
#include "serial/port_inbox.h"

namespace {

using webport::Inbox;
using webport::Status;

// Something the page's reader does at a virtual time: deliver bytes, or lose the port.
struct Arrival {
  double atMs;
  std::string bytes;  // empty: the stream ends
};

// An inbox fed by a script of arrivals as the virtual clock passes their times. The
// awaited sleep returns on an arrival, as the page's timer promise does.
class ScriptedReader {
 public:
  explicit ScriptedReader(std::vector<Arrival> script) : m_script(std::move(script)) {
    scripted::Wire::instance().reset();
  }
  double now() const { return scripted::Wire::instance().nowMs(); }
  void sleepUpTo(unsigned int ms) {
    ++sleeps;
    const double until = now() + ms;
    const double next = m_next < m_script.size() ? m_script[m_next].atMs : until;
    const double to = std::min(until, std::max(next, now()));
    os::sleepMs(static_cast<unsigned int>(to - now()));
    deliverDue();
  }
  void deliverDue() {
    while (m_next < m_script.size() && m_script[m_next].atMs <= now()) {
      const std::string& b = m_script[m_next++].bytes;
      if (b.empty()) {
        inbox.lose();
      } else {
        inbox.deliver(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
      }
    }
  }
  Status wait(unsigned int ms) {
    return webport::waitInput(inbox, ms, [this] { return now(); }, [this](unsigned int left) { sleepUpTo(left); });
  }

  Inbox inbox;
  int sleeps = 0;

 private:
  std::vector<Arrival> m_script;
  std::size_t m_next = 0;
};

struct WaitCase {
  const char* name;
  std::vector<Arrival> script;
  unsigned int waitMs;
  Status status;
  double returnsAtMs;
  std::size_t waiting;
};

TEST(WebPortInbox, WaitReturnsOnArrivalLossOrTimeout) {
  const WaitCase cases[] = {
      {"bytes already there", {{0, "\xA5"}}, 100, Status::Ok, 0, 1},
      {"bytes on the way", {{37, "\xA5\x5A"}}, 100, Status::Ok, 37, 2},
      {"nothing comes", {}, 100, Status::Ok, 100, 0},
      {"bytes after the wait", {{150, "x"}}, 100, Status::Ok, 100, 0},
      {"no time at all", {{5, "x"}}, 0, Status::Ok, 0, 0},
      {"the stream ends", {{12, ""}}, 100, Status::Gone, 12, 0},
      {"bytes, then the end", {{3, "ab"}, {4, ""}}, 100, Status::Ok, 3, 2},
      {"the end with bytes before it", {{0, "ab"}, {0, ""}}, 100, Status::Ok, 0, 2},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.script);
    reader.deliverDue();
    EXPECT_EQ(reader.wait(c.waitMs), c.status);
    EXPECT_DOUBLE_EQ(reader.now(), c.returnsAtMs);
    EXPECT_EQ(reader.inbox.size(), c.waiting);
  }
}

TEST(WebPortInbox, AWaitWakesOnceForEachArrivalNotEachMillisecond) {
  ScriptedReader reader({{40, "x"}});
  EXPECT_EQ(reader.wait(1000), Status::Ok);
  EXPECT_EQ(reader.sleeps, 1);
  EXPECT_DOUBLE_EQ(reader.now(), 40);
}

TEST(WebPortInbox, ReadsTakeWhatArrivedInOrderAndNeverMore) {
  Inbox in;
  const std::uint8_t first[] = {1, 2, 3}, second[] = {4, 5};
  in.deliver(first, 3);
  in.deliver(second, 2);
  unsigned long n = 0;
  EXPECT_EQ(in.waiting(&n), Status::Ok);
  EXPECT_EQ(n, 5u);
  std::uint8_t buf[8] = {};
  unsigned long got = 0;
  EXPECT_EQ(in.read(buf, 4, &got), Status::Ok);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(in.read(buf, 8, &got), Status::Ok);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(in.read(buf, 8, &got), Status::Ok);
  EXPECT_EQ(got, 0u);
}

TEST(WebPortInbox, ALostPortIsGoneOnlyOnceItsBytesAreRead) {
  Inbox in;
  const std::uint8_t bytes[] = {0xA5, 0x5A};
  in.deliver(bytes, 2);
  in.lose();
  unsigned long n = 0, got = 0;
  std::uint8_t buf[4];
  EXPECT_EQ(in.waiting(&n), Status::Ok);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(in.read(buf, 4, &got), Status::Ok);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(in.waiting(&n), Status::Gone);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(in.read(buf, 4, &got), Status::Gone);
  EXPECT_EQ(got, 0u);
  // The next port starts clean.
  in.reset();
  EXPECT_EQ(in.waiting(&n), Status::Ok);
}

}  // namespace
