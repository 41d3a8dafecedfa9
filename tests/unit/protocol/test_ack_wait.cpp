// The one acknowledgement wait on the virtual clock, for each kind of wait (control
// command, unlock, program line): answers split across a poll at every offset, paced
// at slow bit rates behind noise, complete just before or just after the last poll;
// late duplicates of a resent line; and a port lost in the middle of a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core_calls.h"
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

int callLine(CRS232* p) {
  std::uint8_t data[2] = {0x12, 0x34};
  return send_APP_Line(p, data, 2, 0x300000);
}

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
        peer.answerTests();  // the test frame after a resent line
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
// program line take it as the answer to their resent copy (resends discard nothing);
// the line is then followed by the test frame.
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
        EXPECT_EQ(writes(), k.kind == Kind::ProgramLine ? 3u : 2u) << where;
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

// Answers to every line frame and test frame come 'delayMs' after it; the lines of
// 'refused' addresses are refused (status 0x01), the others confirmed.
class LatePeer : public scripted::Peer {
 public:
  LatePeer(double delayMs, std::uint32_t refused) : m_delayMs(delayMs), m_refused(refused) {}
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    if (bytes.size() == 12 && bytes[0] == 0xA5 && bytes[2] == 0x0F) {
      wire.deliverAfterMs(m_delayMs, {0xA5, 0x5A, 0xA2, 0x0F, 0x0F, 0x00}, port);
      return;
    }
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
    EXPECT_EQ(lineWrites(), c.firstLineWrites) << c.delayMs;
    EXPECT_EQ(writes(), c.firstLineWrites + 1) << c.delayMs << ": the test frame after the resend";
    std::uint8_t second[2] = {0x56, 0x78};
    EXPECT_EQ(send_APP_Line(port, second, 2, 0x300010), F28UP_ERR_LINE)
        << c.delayMs << " ms: a duplicate answer confirmed a refused line";
    Wire::instance().setPeer(&peer);
  }
}

// Every kind of wait returns as its answer arrives; a silent loader is waited for
// exactly as long as the polls x interval of its wait.
TEST_F(AckWaitTest, EachWaitEndsAsItsAnswerArrivesAndASilentOneLastsItsTime) {
  struct Case {
    const char* name;
    int (*call)(CRS232*);
    int failure;
    const char* answer;     // "" for none beyond the lead
    double silentMs;        // the whole call, unanswered
    std::size_t silentWrites;
  } cases[] = {
      {"test", [](CRS232* p) { return send_TestCommand(p); }, F28UP_ERR_ACK, "A5 5A A2 0F 0F 00", 5000, 1},
      {"back-sectors erase", [](CRS232* p) { return send_SectorEraseCommand(p, 15); }, F28UP_ERR_ACK,
       "A5 5A A2 02 0F 00", 20000, 1},
      {"one-sector erase", [](CRS232* p) { return send_SectorEraseCommand(p, 3); }, F28UP_ERR_ACK,
       "A5 5A A2 02 0F 00", 5000, 1},
      {"start update", [](CRS232* p) { return send_UpdateCommand(p); }, F28UP_ERR_ACK, "", 10000, 2},
      {"unlock", [](CRS232* p) { return send_CSM(p, kPassword); }, F28UP_ERR_UNLOCK, "A5 5A A2 01 0F 00", 15000, 3},
      {"program line", callLine, F28UP_ERR_LINE, "A5 5A A2 07 0F 00", 1500, 3},
  };
  for (const Case& c : cases) {
    restart();
    EXPECT_EQ(c.call(port), c.failure) << c.name;
    EXPECT_DOUBLE_EQ(nowMs(), c.silentMs) << c.name;
    EXPECT_EQ(writes(), c.silentWrites) << c.name;
    if (*c.answer == '\0') continue;
    restart();
    peer.reply({{37.25, hex(c.answer)}});
    EXPECT_EQ(c.call(port), 0) << c.name;
    EXPECT_DOUBLE_EQ(nowMs(), 37.25) << c.name;
  }
  // The completion report, 61.5 s after the start acknowledgement.
  restart();
  peer.reply({{2, hex("A5 5A A2 09 0F 00")}, {61502, hex("A5 5A A2 0A 0F 00")}});
  EXPECT_EQ(send_UpdateCommand(port), 0);
  EXPECT_DOUBLE_EQ(nowMs(), 61502);
}

// Where the system cannot wait for input, each look sleeps its interval instead: the
// answer is found at the look after it, and a silent loader lasts as long.
TEST_F(AckWaitTest, AWaitThatCannotWaitForInputSleepsInstead) {
  for (const WaitKind& k : kKinds) {
    restart();
    Wire::instance().failWaits(true);
    peer.reply({{k.pollMs * 2.5, hex(k.ack)}});
    EXPECT_EQ(run(k.kind), 0) << k.name;
    EXPECT_DOUBLE_EQ(nowMs(), k.pollMs * 3) << k.name;
    restart();
    Wire::instance().failWaits(true);
    EXPECT_NE(run(k.kind), 0) << k.name;
    EXPECT_DOUBLE_EQ(nowMs(), (k.kind == Kind::Control ? 1 : 3) * k.polls * k.pollMs) << k.name;
  }
}

// A driver whose waits for input return at once with nothing (one that ignores its
// read time-outs, a poll always woken early): each look that comes back early sleeps
// out its interval, so a silent loader is waited for exactly as long as on a driver
// whose waits hold, and an answer is still found within one interval of its arrival.
TEST_F(AckWaitTest, WaitsThatReturnAtOnceStillLastTheirTime) {
  struct Case {
    const char* name;
    int (*call)(CRS232*);
    double silentMs;
    const char* answer;
    double answerPollMs;
  } cases[] = {
      {"test", [](CRS232* p) { return send_TestCommand(p); }, 5000, "A5 5A A2 0F 0F 00", 100},
      {"back-sectors erase", [](CRS232* p) { return send_SectorEraseCommand(p, 15); }, 20000, "A5 5A A2 02 0F 00", 100},
      {"start update, sent twice", [](CRS232* p) { return send_UpdateCommand(p); }, 10000, nullptr, 100},
      {"unlock", [](CRS232* p) { return send_CSM(p, kPassword); }, 15000, "A5 5A A2 01 0F 00", 1000},
      {"a line's three attempts", callLine, 1500, "A5 5A A2 07 0F 00", 5},
  };
  for (const Case& c : cases) {
    restart();
    Wire::instance().instantWaits(true);
    EXPECT_NE(c.call(port), 0) << c.name;
    EXPECT_DOUBLE_EQ(nowMs(), c.silentMs) << c.name;
    if (c.answer == nullptr) continue;
    restart();
    Wire::instance().instantWaits(true);
    peer.reply({{37.25, hex(c.answer)}});
    EXPECT_EQ(c.call(port), 0) << c.name;
    EXPECT_GE(nowMs(), 37.25) << c.name;
    EXPECT_LE(nowMs(), 37.25 + c.answerPollMs) << c.name;
  }
}

// A loader that keeps its answers in order: the answer to line frame k comes
// 'delays[k]' ms after it, but never before the answer to the frame before it; a
// negative delay loses the frame. Line frames beyond the list, and test frames, are
// answered after 1 ms (in order too). Each answer carries its frame's code.
class OrderedPeer : public scripted::Peer {
 public:
  explicit OrderedPeer(std::vector<double> delays) : m_delays(std::move(delays)) {}
  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    const bool test = bytes.size() == 12 && bytes[2] == 0x0F;
    double delay = 1.0;
    if (!test) {
      if (m_lines < m_delays.size()) delay = m_delays[m_lines];
      ++m_lines;
    }
    if (delay < 0) return;
    const double at = std::max(wire.nowMs() + delay, m_lastAnswerMs + 0.01);
    m_lastAnswerMs = at;
    wire.deliverAfterMs(at - wire.nowMs(), {0xA5, 0x5A, 0xA2, bytes[2], 0x0F, 0x00}, port);
  }

 private:
  std::vector<double> m_delays;
  std::size_t m_lines = 0;
  double m_lastAnswerMs = 0;
};

// A line confirmed at a resend is followed by the test frame; the loader answers in
// order, so every answer still owed to the line's other copies comes before the
// test's and is dropped with it. None of them confirms the next line, whose first
// copies the loader loses: that line is confirmed only by the answer to a copy the
// loader received. The first line's call ends as the test's answer arrives.
TEST_F(AckWaitTest, AnswersOwedToAResentLineNeverConfirmTheNextLine) {
  struct Case {
    const char* name;
    std::vector<double> delays;  // per line frame: the first line's copies, then the next line's
    std::size_t firstWrites;     // line frames of the first line
    double firstEndsMs;          // when the first line's call returns
    std::size_t nextWrites;      // the next line's copies written until it is confirmed
  } cases[] = {
      {"answers 600 and 1250 ms late, then one lost frame", {600, 1250, -1}, 2, 1750, 2},
      {"answers 900 and 1800 ms late, then two lost frames", {900, 1800, -1, -1}, 2, 2300, 3},
      {"three copies answered 1100 ms late each", {1100, 1100, 1100, -1}, 3, 2100, 2},
      {"the resent copy lost: over when the test is answered", {600, -1, -1}, 2, 601, 2},
  };
  for (const Case& c : cases) {
    restart();
    OrderedPeer loader(c.delays);
    Wire::instance().setPeer(&loader);
    std::uint8_t first[2] = {0x12, 0x34};
    EXPECT_EQ(send_APP_Line(port, first, 2, 0x300000), 0) << c.name;
    EXPECT_EQ(lineWrites(), c.firstWrites) << c.name;
    EXPECT_EQ(writes(), c.firstWrites + 1) << c.name << ": one test frame";
    EXPECT_NEAR(nowMs(), c.firstEndsMs, 1) << c.name;
    std::uint8_t next[2] = {0x56, 0x78};
    EXPECT_EQ(send_APP_Line(port, next, 2, 0x300010), 0) << c.name;
    EXPECT_EQ(lineWrites() - c.firstWrites, c.nextWrites) << c.name << ": confirmed by an answer owed to the first line";
    Wire::instance().setPeer(&peer);
  }
}

// The owed answer held back behind a noise byte a second for over 10 s: the test's
// answer, which the loader sends only after it, does not come within the test's 5 s,
// and the line fails (-5) without another frame. An owed answer that comes sooner,
// behind the same noise, is dropped by the test's answer, and the line stands.
TEST_F(AckWaitTest, AnOwedAnswerLaterThanTheTestsWaitFailsTheLine) {
  for (double owedMs : {10400.0, 3000.0}) {
    restart();
    std::vector<Chunk> reply{{600, hex("A5 5A A2 07 0F 00")}};
    for (double at = 1000; at < 12000; at += 1000) reply.push_back({at, hex("11")});
    reply.push_back({owedMs, hex("A5 5A A2 07 0F 00")});
    reply.push_back({owedMs + 1, hex("A5 5A A2 0F 0F 00")});  // the test's answer, in order
    peer.reply(reply).silence().silence();
    std::uint8_t data[2] = {0x12, 0x34};
    const bool late = owedMs > 5600;
    EXPECT_EQ(send_APP_Line(port, data, 2, 0x300000), late ? F28UP_ERR_LINE : 0) << owedMs;
    EXPECT_EQ(lineWrites(), 2u) << owedMs;
    EXPECT_EQ(writes(), 3u) << owedMs;
    if (late) {
      // The test's wait: 50 polls of 100 ms from the frame at 600 ms.
      EXPECT_GE(nowMs(), 600 + 5000) << owedMs;
      EXPECT_LE(nowMs(), 600 + 5000 + 100) << owedMs;
      EXPECT_EQ(out.text(), "no answer to the test after a resent line \r\n");
    } else {
      EXPECT_NEAR(nowMs(), owedMs + 1, 1) << owedMs;
    }
  }
}

// The waits that compare the command code, and a line's wait, each disturbed in front
// of their answer: nothing but the answer ends them.
struct Disturbed {
  const char* name;
  std::uint8_t command;  // of the answer awaited
  double pollMs;
  double lateMs;         // an answer late in the first attempt's wait
  int (*call)(CRS232*);
  const char* lead;      // what the loader sends before the wait begins ("" for nothing)
};
const Disturbed kDisturbed[] = {
    {"test", 0x0F, 100, 4321, [](CRS232* p) { return send_TestCommand(p); }, ""},
    {"erase", 0x02, 100, 17654, [](CRS232* p) { return send_SectorEraseCommand(p, 15); }, ""},
    {"start update", 0x09, 100, 4321, [](CRS232* p) { return send_UpdateCommand(p); }, ""},
    {"completion report", 0x0A, 100, 65432, [](CRS232* p) { return send_UpdateCommand(p); }, "A5 5A A2 09 0F 00"},
    {"unlock", 0x01, 1000, 4321, [](CRS232* p) { return send_CSM(p, kPassword); }, ""},
    {"program line", 0x07, 5, 432, callLine, ""},
};

std::string ackOf(std::uint8_t command, const char* status = "0F") {
  char text[32];
  std::snprintf(text, sizeof text, "A5 5A A2 %02X %s 00", command, status);
  return text;
}

// The loader's reply to the first frame: the lead at 10 ms, 'disturbance' 3 ms before
// the answer, the answer at 'answerMs'; the start update's answer follows the
// completion report's lead at once when the start wait is the one disturbed.
std::vector<Chunk> disturbedReply(const Disturbed& d, const std::string& disturbance, double answerMs) {
  std::vector<Chunk> reply;
  if (*d.lead) reply.push_back({10, hex(d.lead)});
  reply.push_back({answerMs - 3, hex(disturbance)});
  reply.push_back({answerMs, hex(ackOf(d.command))});
  if (d.command == 0x09) reply.push_back({answerMs + 50, hex(ackOf(0x0A))});
  return reply;
}

TEST_F(AckWaitTest, OnlyItsAnswerEndsAWait) {
  struct Disturbance {
    const char* name;
    std::string (*bytes)(const Disturbed&);
  } disturbances[] = {
      {"nine noise bytes", [](const Disturbed&) { return std::string("11 22 33 44 55 66 77 88 99"); }},
      {"a header fragment (A5 5A A2)", [](const Disturbed&) { return std::string("A5 5A A2"); }},
      {"a header fragment with its code",
       [](const Disturbed& d) { return ackOf(d.command).substr(0, 11); }},
      {"a duplicate answer to another command",
       [](const Disturbed& d) { return ackOf(d.command == 0x0A ? 0x09 : (d.command == 0x0F ? 0x01 : 0x0F)); }},
  };
  for (const Disturbed& d : kDisturbed) {
    for (const Disturbance& n : disturbances) {
      // A line's wait passes over the duplicate too (another command's code), and the
      // test frame after the line lets in whatever may still be owed.
      const bool duplicateBeforeALine = d.command == 0x07 && n.name[2] == 'd';
      for (double answerMs : {40.0, d.lateMs}) {
        restart();
        if (d.command == 0x07) peer.answerTests();
        peer.reply(disturbedReply(d, n.bytes(d), answerMs));
        const std::string where = std::string(d.name) + ", " + n.name + ", answer at " + std::to_string(answerMs);
        EXPECT_EQ(d.call(port), 0) << where;
        EXPECT_EQ(writes(), duplicateBeforeALine ? 2u : 1u) << where;
        EXPECT_LE(nowMs(), answerMs + (d.command == 0x09 ? 50 : 0) + d.pollMs + 5) << where;
        EXPECT_EQ(out.text().find("fail"), std::string::npos) << where << ": " << out.text();
        EXPECT_EQ(out.text().find("error"), std::string::npos) << where << ": " << out.text();
      }
    }
  }
}

// A line's answer sent twice in one piece: the second copy is held behind the
// confirmation, so the test frame follows and drops it, and the next line, which the
// loader loses every time, is never confirmed by it. (A second copy that comes after
// the next line's frame went out is what only the check before the start can tell.)
TEST_F(AckWaitTest, ALineAnsweredTwiceConfirmsOnlyThatLine) {
  for (double gapMs : {0.0}) {
    restart();
    peer.answerTests();
    peer.reply({{2, hex("A5 5A A2 07 0F 00")}, {2 + gapMs, hex("A5 5A A2 07 0F 00")}});
    std::uint8_t data[2] = {0x12, 0x34};
    EXPECT_EQ(send_APP_Line(port, data, 2, 0x300000), 0) << gapMs;
    std::uint8_t next[2] = {0x56, 0x78};
    EXPECT_EQ(send_APP_Line(port, next, 2, 0x300010), F28UP_ERR_LINE) << gapMs;
    EXPECT_EQ(lineWrites(), 4u) << gapMs;
    EXPECT_EQ(writes(), 5u) << gapMs;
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

// A port lost while the test frame after a resent line waits for its answer ends
// that wait at its next look; the line fails, and the next one reports the loss.
TEST_F(AckWaitTest, APortLostWhileAnswersAreOwedEndsTheirWait) {
  UnplugPeer unplug;
  unplug.reply({{600, hex("A5 5A A2 07 0F 00")}}).silence().silence();
  unplug.pullAt(1000);
  Wire::instance().setPeer(&unplug);
  EXPECT_EQ(callLine(port), F28UP_ERR_LINE);
  EXPECT_EQ(writes(), 3u);
  EXPECT_LE(nowMs(), 1000 + 100 + 5);
  EXPECT_EQ(callLine(port), F28UP_ERR_LINE);
  EXPECT_EQ(writes(), 3u) << "nothing written to a lost port";
  EXPECT_NE(out.text().find(kPortLost), std::string::npos);
  Wire::instance().setPeer(&peer);
  Wire::instance().addPort("COM3");
}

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
