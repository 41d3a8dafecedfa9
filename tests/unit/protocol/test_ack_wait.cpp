// The one acknowledgement wait on the virtual clock, for each kind of wait (control
// command, unlock, program line): answers split across a poll at every offset, paced
// at slow bit rates behind noise, complete just before or just after the last poll;
// late duplicates of a resent line; and a port lost in the middle of a wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "f28upgrade.h"
#include "open_port_test.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "protocol/unlock.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::Chunk;
using scripted::hex;
using scripted::Wire;

const char kPassword[] = "0123456789ABCDEFFEDCBA9876543210";
const char kPortLost[] = "serial port lost \r\n";

enum class Kind { Control, Unlock, ProgramLine };

struct WaitKind {
  Kind kind;
  const char* name;
  double pollMs;
  int polls;          // of one attempt
  double topUpMs;     // a poll that read part of an answer reads again this much later
  const char* ack;
};
const WaitKind kKinds[] = {
    {Kind::Control, "test command", 100, 50, 0, "A5 5A A2 0F 0F 00"},
    {Kind::Unlock, "unlock", 1000, 5, 0, "A5 5A A2 01 0F 00"},
    {Kind::ProgramLine, "program line", 5, 100, 5, "A5 5A A2 05 0F 00"},
};

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AckWaitTest : public OpenPortTest {
 protected:
  int run(Kind kind) {
    switch (kind) {
      case Kind::Control:
        return send_TestCommand(port);
      case Kind::Unlock:
        return send_CSM(port, kPassword);
      case Kind::ProgramLine:
      default: {
        std::uint8_t data[2] = {0x12, 0x34};
        return send_APP_Line(port, data, 2, 0x300000);
      }
    }
  }
  static std::size_t writes() { return Wire::instance().writes().size(); }
  static double nowMs() { return Wire::instance().nowMs(); }
};

// The first part of an answer (behind up to two noise bytes) is read by a poll, the
// rest comes between that poll (and its top-up) and the next one: found by the next
// poll, at the first attempt, for every split offset.
TEST_F(AckWaitTest, AnAnswerSplitAcrossAPollIsFoundAtEveryOffset) {
  for (const WaitKind& k : kKinds) {
    for (const char* noise : {"", "00", "11 00"}) {
      for (int split = 1; split <= 5; ++split) {
        for (int poll : {1, 3}) {
          restart();
          const Bytes ack = hex(k.ack);
          const Bytes head = concat(hex(noise), Bytes(ack.begin(), ack.begin() + split));
          const Bytes tail(ack.begin() + split, ack.end());
          const double boundary = poll * k.pollMs;
          const double restAt = boundary + k.topUpMs + k.pollMs / 2;
          peer.reply({{boundary - 0.5, head}, {restAt, tail}});
          const std::string where = std::string(k.name) + " noise '" + noise + "' split " +
                                    std::to_string(split) + " at poll " + std::to_string(poll);
          EXPECT_EQ(run(k.kind), 0) << where;
          EXPECT_EQ(writes(), 1u) << where;
          EXPECT_GE(nowMs(), restAt) << where;
          EXPECT_LE(nowMs(), restAt + k.pollMs + k.topUpMs) << where << ": ends at the next poll";
        }
      }
    }
  }
}

// An answer paced at the line's rate (ten bit times a byte) behind two noise bytes,
// starting anywhere in a poll interval: found at the first attempt, by the first poll
// (or top-up) after its last byte.
TEST_F(AckWaitTest, AnAnswerPacedAtSlowRatesIsFoundByThePollAfterItsLastByte) {
  for (const WaitKind& k : kKinds) {
    for (unsigned long rate : {1200ul, 2400ul, 4800ul, 9600ul, 115200ul}) {
      const double byteMs = 10000.0 / static_cast<double>(rate);
      for (double start : {0.1, 0.3, 0.5, 0.9}) {
        restart();
        const Bytes answer = concat(hex("33 00"), hex(k.ack));
        std::vector<Chunk> chunks;
        const double firstAt = k.pollMs * (1 + start);
        for (std::size_t i = 0; i < answer.size(); ++i) {
          chunks.push_back({firstAt + byteMs * static_cast<double>(i), Bytes{answer[i]}});
        }
        const double lastAt = chunks.back().delayMs;
        peer.reply(chunks);
        const std::string where = std::string(k.name) + " at " + std::to_string(rate) + " bit/s";
        EXPECT_EQ(run(k.kind), 0) << where;
        EXPECT_EQ(writes(), 1u) << where;
        EXPECT_LE(nowMs(), lastAt + k.pollMs + k.topUpMs) << where;
      }
    }
  }
}

// Complete just before the attempt's last poll: taken by that attempt. Complete just
// after it: missed by that wait; a control command fails, and the unlock and a
// program line take it as the answer to their resent copy (resends discard nothing).
TEST_F(AckWaitTest, AnAnswerCountsExactlyWhenItIsCompleteWithinThePolls) {
  for (const WaitKind& k : kKinds) {
    const double lastPoll = k.polls * k.pollMs;
    for (double offset : {-1.0, +1.0}) {
      restart();
      peer.reply({{lastPoll + offset, hex(k.ack)}});
      const bool inTime = offset < 0;
      const std::string where = std::string(k.name) + (inTime ? " in time" : " just late");
      const int result = run(k.kind);
      if (inTime) {
        EXPECT_EQ(result, 0) << where;
        EXPECT_EQ(writes(), 1u) << where;
      } else if (k.kind == Kind::Control) {
        EXPECT_EQ(result, F28UP_ERR_ACK) << where;
        EXPECT_EQ(writes(), 1u) << where;
      } else {
        EXPECT_EQ(result, 0) << where << ": the late answer confirms the resent copy";
        EXPECT_EQ(writes(), 2u) << where;
      }
    }
  }
}

// Bytes waiting before a frame is written answer no frame of this call.
TEST_F(AckWaitTest, AnAnswerWaitingBeforeTheFrameIsDiscarded) {
  for (const WaitKind& k : kKinds) {
    restart();
    Wire::instance().deliverAt(0, hex(k.ack));  // a stale acknowledgement
    EXPECT_NE(run(k.kind), 0) << k.name;
    EXPECT_GT(writes(), 0u) << k.name;
  }
}

// Answers to every line frame come 'delayMs' after it; the lines of 'refused'
// addresses are refused (status 0x01), the others confirmed.
class LatePeer : public scripted::Peer {
 public:
  LatePeer(double delayMs, std::uint32_t refused) : m_delayMs(delayMs), m_refused(refused) {}
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    if (bytes.size() < 9 || bytes[0] != 0xA5 || bytes[2] != 0x07) return;
    const std::uint32_t address = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    const std::uint8_t status = address == m_refused ? 0x01 : 0x0F;
    wire.deliverAfterMs(m_delayMs, {0xA5, 0x5A, 0xA2, 0x07, status, 0x00}, port);
  }

 private:
  double m_delayMs;
  std::uint32_t m_refused;
};

// A line confirmed only at a resend has answers to its other copies still on the way;
// none of them may confirm the next line, which the device refuses every time.
TEST_F(AckWaitTest, LateDuplicatesOfAResentLineNeverConfirmTheNextLine) {
  struct Case {
    double delayMs;
    std::size_t firstLineWrites;  // the attempt whose wait the first answer reaches
  } cases[] = {{600, 2}, {1100, 3}};
  for (const Case& c : cases) {
    restart();
    LatePeer late(c.delayMs, 0x300010);
    Wire::instance().setPeer(&late);
    std::uint8_t first[2] = {0x12, 0x34};
    EXPECT_EQ(send_APP_Line(port, first, 2, 0x300000), 0) << c.delayMs;
    EXPECT_EQ(writes(), c.firstLineWrites) << c.delayMs;
    std::uint8_t second[2] = {0x56, 0x78};
    EXPECT_EQ(send_APP_Line(port, second, 2, 0x300010), F28UP_ERR_LINE)
        << c.delayMs << " ms: a duplicate answer confirmed a refused line";
    Wire::instance().setPeer(&peer);
  }
}

// The port is pulled out at a chosen virtual time while a wait polls.
class UnplugPeer : public scripted::ScriptPeer {
 public:
  void onTime(Wire& wire) override {
    if (!m_pulled && wire.nowUs() >= m_atUs) {
      m_pulled = true;
      wire.removePort("COM3");
    }
  }
  void pullAt(double ms) { m_atUs = static_cast<std::uint64_t>(ms * 1000.0); }

 private:
  std::uint64_t m_atUs = ~0ull;
  bool m_pulled = false;
};

// In every kind of wait a lost port ends the call within one poll, with one message,
// and nothing is written after it.
TEST_F(AckWaitTest, APortLostInAnyWaitEndsItWithinOnePoll) {
  struct Case {
    const char* name;
    double pollMs;
    int failure;
    std::vector<Chunk> firstReply;  // then silence
    int (*call)(CRS232*);
  } cases[] = {
      {"test", 100, F28UP_ERR_ACK, {}, [](CRS232* p) { return send_TestCommand(p); }},
      {"erase", 100, F28UP_ERR_ACK, {}, [](CRS232* p) { return send_SectorEraseCommand(p, 15); }},
      {"start update", 100, F28UP_ERR_ACK, {}, [](CRS232* p) { return send_UpdateCommand(p); }},
      {"completion report", 100, F28UP_ERR_ACK, {{10, hex("A5 5A A2 09 0F 00")}},
       [](CRS232* p) { return send_UpdateCommand(p); }},
      {"unlock", 1000, F28UP_ERR_UNLOCK, {}, [](CRS232* p) { return send_CSM(p, kPassword); }},
      {"program line", 5, F28UP_ERR_LINE, {},
       [](CRS232* p) {
         std::uint8_t data[2] = {1, 2};
         return send_APP_Line(p, data, 2, 0x300000);
       }},
      {"stop sampling", 500, 0, {}, [](CRS232* p) { return stopSampling(p) ? 1 : 0; }},
  };
  for (const Case& c : cases) {
    // Early in the call, and late (in a resend, or deep in a long wait).
    for (double pullMs : {250.0, c.pollMs == 5 ? 1234.0 : 2345.0}) {
      restart();
      UnplugPeer unplug;
      if (!c.firstReply.empty()) unplug.reply(c.firstReply);
      unplug.pullAt(pullMs);
      Wire::instance().setPeer(&unplug);
      const std::string where = std::string(c.name) + " lost at " + std::to_string(pullMs) + " ms";
      EXPECT_EQ(c.call(port), c.failure) << where;
      EXPECT_LE(nowMs(), pullMs + c.pollMs + 5) << where;
      EXPECT_EQ(out.text().find(kPortLost), out.text().rfind(kPortLost)) << where << ": said once";
      EXPECT_NE(out.text().find(kPortLost), std::string::npos) << where;
      for (const auto& w : Wire::instance().writes()) EXPECT_LT(w.atUs / 1000.0, pullMs) << where;
      EXPECT_TRUE(port->Lost()) << where;
      Wire::instance().setPeer(&peer);
      Wire::instance().addPort("COM3");
    }
  }
}

// The host asks running calls to stop at a chosen virtual time, as a signal handler
// would.
class StopPeer : public scripted::ScriptPeer {
 public:
  void onTime(Wire& wire) override {
    if (!m_asked && wire.nowUs() >= m_atUs) {
      m_asked = true;
      f28up_request_stop();
    }
  }
  void stopAt(double ms) { m_atUs = static_cast<std::uint64_t>(ms * 1000.0); }

 private:
  std::uint64_t m_atUs = ~0ull;
  bool m_asked = false;
};

// Through the exports (a stop reaches calls, not bare operations): each kind of wait
// ends at its next poll, nothing is written after the request, the call returns -22,
// and a call that begins afterwards runs as usual.
TEST_F(AckWaitTest, AStopRequestEndsEveryKindOfWaitAtItsNextPoll) {
  struct Case {
    const char* name;
    double pollMs;
    std::vector<Chunk> firstReply;  // then silence
    int (*call)();
  } cases[] = {
      {"test", 100, {}, [] { return send_test_api("COM3", 10); }},
      {"erase", 100, {}, [] { return erase_flash_api("COM3", 10, 15); }},
      {"start update", 100, {}, [] { return start_update_api("COM3", 10); }},
      {"completion report", 100, {{10, hex("A5 5A A2 09 0F 00")}}, [] { return start_update_api("COM3", 10); }},
      {"unlock", 1000, {}, [] { return send_csm_api("COM3", 10, kPassword); }},
      {"stop sampling", 500, {}, [] { return stop_sample_api("COM3", 10); }},
  };
  for (const Case& c : cases) {
    for (double stopMs : {250.0, 2345.0}) {
      delete port;
      port = nullptr;
      Wire::instance().reset();
      StopPeer stop;
      if (!c.firstReply.empty()) stop.reply(c.firstReply);
      stop.stopAt(stopMs);
      Wire::instance().setPeer(&stop);
      const std::string where = std::string(c.name) + " stopped at " + std::to_string(stopMs) + " ms";
      EXPECT_EQ(c.call(), F28UP_ERR_STOPPED) << where;
      EXPECT_LE(nowMs(), stopMs + c.pollMs + 5) << where;
      for (const auto& w : Wire::instance().writes()) EXPECT_LT(w.atUs / 1000.0, stopMs) << where;
      EXPECT_FALSE(Wire::instance().isOpen("COM3")) << where;
      // The request was for the calls then running.
      Wire::instance().setPeer(&peer);
      peer.reply({{1, hex("A5 5A A2 0F 0F 00")}});
      EXPECT_EQ(send_test_api("COM3", 10), F28UP_OK) << where;
    }
  }
}

}  // namespace
