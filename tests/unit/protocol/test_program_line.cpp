// Program lines on the virtual clock: both frame forms, the pairwise exchange in the
// caller's buffer, the 5 ms polls with their one top-up read, and the three attempts.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core_calls.h"
#include "open_port_test.h"
#include "f28upgrade.h"
#include "protocol/program_line.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::Chunk;
using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using scripted::toHex;

const char kAck[] = "A5 5A A2 05 0F 00";
const char kNak[] = "A5 5A A2 05 01 00";
const char kOddLength[] = "reverseOrder Length Err\r\n";
const char kGaveUp[] = "send app line 3 times \r\n";
const char kLineFail[] = "send app line fail\r\n";

Bytes counting(int n) {
  Bytes b;
  for (int k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(k));
  return b;
}
std::string repeat(const char* hexByte, int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += std::string(k ? " " : "") + hexByte;
  return s;
}

class LineTest : public OpenPortTest {
 protected:
  // An empty line still passes a buffer: only a null one is refused.
  int send(Bytes& data, std::uint32_t address = 0x300000) {
    std::uint8_t none = 0;
    std::uint8_t* bytes = data.empty() ? &none : data.data();
    peer.answerTests();
    return send_APP_Line(port, bytes, static_cast<int>(data.size()), address);
  }
};

TEST_F(LineTest, FramesOfEveryForm) {
  struct Case {
    Bytes data;
    std::uint32_t address;
    std::string frame;
    std::string dataAfter;
    std::string printed;
  } cases[] = {
      {Bytes(32, 0xFF), 0x300000, "A5 5A 05 00 00 30 00 " + repeat("FF", 32) + " 14", repeat("FF", 32), ""},
      {counting(32), 0x12345678,
       "A5 5A 05 78 56 34 12 01 00 03 02 05 04 07 06 09 08 0B 0A 0D 0C 0F 0E 11 10 13 12 15 14 17 16 "
       "19 18 1B 1A 1D 1C 1F 1E 08",
       "01 00 03 02 05 04 07 06 09 08 0B 0A 0D 0C 0F 0E 11 10 13 12 15 14 17 16 19 18 1B 1A 1D 1C 1F 1E", ""},
      {hex("12 34"), 0x300000, "A5 5A 07 02 00 00 30 00 34 12 7E", "34 12", ""},
      {Bytes(), 0x300000, "A5 5A 07 00 00 00 30 00 36", "", ""},
      {hex("12 34 56"), 0x300000, "A5 5A 07 03 00 00 30 00 12 34 56 D5", "12 34 56", kOddLength},
      {counting(31), 0x300000, "A5 5A 07 1F 00 00 30 00 " + toHex(counting(31)) + " 26", toHex(counting(31)),
       kOddLength},
  };
  for (Case& c : cases) {
    restart();
    peer.always({{1, hex(kAck)}});
    EXPECT_EQ(send(c.data, c.address), 0) << c.frame;
    EXPECT_EQ(written(), std::vector<std::string>{c.frame});
    EXPECT_EQ(toHex(c.data), c.dataAfter) << "the caller's buffer";
    EXPECT_EQ(out.text(), c.printed) << c.frame;
  }
  // The 31-byte short frame is as long as a full one.
  EXPECT_EQ(Wire::instance().writes()[0].bytes.size(), 40u);
}

TEST_F(LineTest, LengthsOutsideZeroToThirtyTwoSendNothing) {
  Bytes data = counting(40);
  const std::string before = toHex(data);
  for (int length : {33, 40, INT_MAX, -1, -2, INT_MIN}) {
    out.clear();
    EXPECT_EQ(send_APP_Line(port, data.data(), length, 0x300000), -16) << length;
    EXPECT_EQ(out.text(), "len is overflow\r\n") << length;
  }
  EXPECT_EQ(toHex(data), before);
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(Wire::instance().looks(), 0u);
}

TEST_F(LineTest, ConfirmedAtOnceCostsOneWriteAndOnePoll) {
  peer.always({{1, hex(kAck)}});
  Bytes data(32, 0xAB);
  EXPECT_EQ(send(data), 0);
  EXPECT_EQ(written().size(), 1u);
  // One look, woken as the answer arrives 1 ms after the frame.
  ASSERT_EQ(Wire::instance().looks(), 1u);
  ASSERT_EQ(Wire::instance().waits().size(), 1u);
  EXPECT_EQ(Wire::instance().waits()[0].endUs, 1000u);
  EXPECT_DOUBLE_EQ(Wire::instance().nowMs(), 1.0);
  EXPECT_EQ(out.text(), "") << "no message for a confirmed line";
}

// Each case: the reply to the first write; the second write is acknowledged at once.
TEST_F(LineTest, WhatConfirmsALineInOneAttempt) {
  struct Case {
    const char* name;
    std::vector<Chunk> reply;
    std::size_t writes;  // 1: confirmed by the first attempt
    std::string printed;
  } cases[] = {
      {"the short line answered with the full line's code", {{1, hex("A5 5A A2 05 0F 00")}}, 1, ""},
      {"the short line's own code", {{1, hex("A5 5A A2 07 0F 00")}}, 1, ""},
      {"a code no host sends", {{1, hex("A5 5A A2 33 0F 00")}}, 1, ""},
      {"ack behind a byte", {{1, hex("00 A5 5A A2 05 0F")}}, 1, ""},
      {"ack behind noise in a later poll", {{42, hex("11 22 33 A5 5A A2 05 0F 00")}}, 1, ""},
      {"completed by the top-up read", {{1, hex("A5 5A A2")}, {7, hex("05 0F 00")}}, 1, ""},
      {"split across polls", {{1, hex("A5 5A A2")}, {12, hex("05 0F 00")}}, 1, ""},
      {"five bytes and nothing more", {{1, hex("A5 5A A2 05 0F")}}, 1, ""},
      {"noise does not end the polling before a late ack", {{1, hex("11 22 33 44 55 66")}, {20, hex(kAck)}}, 1, ""},
      {"refused", {{1, hex(kNak)}}, 2, kLineFail},
      {"refusal first wins", {{1, hex("A5 5A A2 05 01 00 A5 5A A2 05 0F 00")}}, 2, kLineFail},
  };
  for (const Case& c : cases) {
    restart();
    peer.reply(c.reply).always({{1, hex(kAck)}});
    Bytes data = hex("12 34");
    EXPECT_EQ(send(data), 0) << c.name;
    EXPECT_EQ(lineWrites(), c.writes) << c.name;
    // A line confirmed at its second attempt is followed by the test frame.
    EXPECT_EQ(written().size(), c.writes == 1 ? 1u : c.writes + 1) << c.name;
    EXPECT_EQ(out.text(), c.printed) << c.name;
  }
}

// An answer carrying the code of another command the host sends (unlock, erase, start,
// completion, test) is never the line's own: the wait passes over it, the line is
// resent, confirmed by its own answer, and a test frame lets in whatever is still owed.
TEST_F(LineTest, AnotherCommandsAnswerNeverConfirmsALine) {
  for (const char* code : {"01", "02", "09", "0A", "0F"}) {
    restart();
    peer.reply({{1, hex(std::string("A5 5A A2 ") + code + " 0F 00")}}).always({{1, hex(kAck)}});
    Bytes data = hex("12 34");
    EXPECT_EQ(send(data), 0) << code;
    EXPECT_EQ(written(), (std::vector<std::string>{"A5 5A 07 02 00 00 30 00 34 12 7E", "A5 5A 07 02 00 00 30 00 34 12 7E",
                                                   "A5 5A 0F 00 00 00 00 00 00 00 00 0E"}))
        << code;
    EXPECT_EQ(out.text(), "") << code;
  }
  // Only such answers, on every attempt: the line is never confirmed.
  restart();
  peer.always({{1, hex("A5 5A A2 02 0F 00")}});
  Bytes data = hex("12 34");
  EXPECT_EQ(send(data), F28UP_ERR_LINE);
  EXPECT_EQ(lineWrites(), 3u);
  EXPECT_EQ(out.text(), kGaveUp);
}

// Five bytes hold an acknowledgement but do not end the polling: the attempt runs on
// for a sixth byte and takes them after its hundredth poll, whenever they came.
TEST_F(LineTest, FiveByteAcknowledgementCountsAtTheEndOfTheAttempt) {
  for (double readableMs : {1.0, 250.0, 492.0, 497.0}) {
    restart();
    peer.reply({{readableMs, hex("A5 5A A2 05 0F")}}).always({{1, hex(kAck)}});
    Bytes data = hex("12 34");
    EXPECT_EQ(send(data), 0) << readableMs;
    EXPECT_EQ(written().size(), 1u) << readableMs;
    EXPECT_EQ(out.text(), "") << readableMs;
  }
}

TEST_F(LineTest, ALaterReadTakesOnlyTheRoomLeft) {
  // Three bytes, then 200 more: the second read asks for 125 at most.
  Bytes rest(200, 0x11);
  peer.reply({{1, hex("A5 5A A2")}, {7, rest}});
  Bytes data = hex("12 34");
  // What the line's result is does not matter here, only what the reads asked for.
  (void)send(data);
  const auto& reads = Wire::instance().reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].got, 3u);
  EXPECT_EQ(reads[1].asked, 125u);
  EXPECT_EQ(reads[1].got, 125u);
}

TEST_F(LineTest, ConfirmedOnlyInTheThirdAttempt) {
  peer.silence().silence().reply({{1, hex(kAck)}});
  Bytes data = hex("12 34");
  EXPECT_EQ(send(data), 0);
  std::vector<std::string> frames(3, "A5 5A 07 02 00 00 30 00 34 12 7E");
  frames.push_back("A5 5A 0F 00 00 00 00 00 00 00 00 0E");  // the test after a resend
  EXPECT_EQ(written(), frames);
  // An unanswered attempt is 100 polls of 5 ms.
  EXPECT_EQ(Wire::instance().writes()[1].atUs, 500000u);
  EXPECT_EQ(Wire::instance().writes()[2].atUs, 1000000u);
  EXPECT_EQ(out.text(), "");
}

TEST_F(LineTest, NeverAnsweredGivesUpAfterThreeAttempts) {
  Bytes data(32, 0x00);
  EXPECT_EQ(send(data), -5);
  EXPECT_EQ(written().size(), 3u);
  EXPECT_EQ(out.text(), kGaveUp);
  EXPECT_EQ(Wire::instance().nowMs(), 1500) << "a silent loader is waited for 0.5 s an attempt";
  EXPECT_EQ(Wire::instance().looks(), 300u);
  for (const auto& w : Wire::instance().waits()) EXPECT_EQ(w.ms, 5u);
}

TEST_F(LineTest, RefusedThreeTimes) {
  peer.always({{1, hex(kNak)}});
  Bytes data(32, 0x00);
  EXPECT_EQ(send(data), -5);
  EXPECT_EQ(out.text(), std::string(kLineFail) + kLineFail + kLineFail + kGaveUp);
}

TEST_F(LineTest, RefusesNullPointersAndClosedPorts) {
  Bytes data = hex("12 34");
  EXPECT_EQ(send_APP_Line(nullptr, data.data(), 2, 0), -8);
  EXPECT_EQ(send_APP_Line(port, nullptr, 2, 0), -8);
  EXPECT_EQ(out.text(), "send_APP_Line NULL pointer\r\nsend_APP_Line NULL pointer\r\n");
  out.clear();
  EXPECT_EQ(sendDataAndConfirm(nullptr, data.data(), 2), -8);
  EXPECT_EQ(sendDataAndConfirm(port, nullptr, 2), -8);
  EXPECT_EQ(out.text(), "sendDataAndConfirm NULL pointer\r\nsendDataAndConfirm NULL pointer\r\n");
  out.clear();
  EXPECT_EQ(sendDataAndConfirm(port, data.data(), -1), -16);
  EXPECT_EQ(out.text(), "len is overflow\r\n");
  out.clear();
  port->ClosePort();
  EXPECT_EQ(send_APP_Line(port, data.data(), 2, 0), -19);
  EXPECT_EQ(sendDataAndConfirm(port, data.data(), 2), -19);
  EXPECT_EQ(out.text(), "not open crs232\r\nnot open crs232\r\n");
  EXPECT_EQ(toHex(data), "12 34");
  EXPECT_TRUE(written().empty());
}

}  // namespace
