// The code-security unlock on the virtual clock: password sources and lengths, the
// unlock frame, the drain, the attempts, and that the password is never printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core_calls.h"
#include "open_port_test.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "protocol/unlock.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::Wire;
using scripted::ScriptPeer;
using scripted::toHex;

const std::string kMask = "passwd: ********************************";
const std::string kSend = "\r\nsend passwd \r\n";
const std::string kOk = "unlock success\r\n";
const char kAck[] = "A5 5A A2 01 0F 00";
const char kNak[] = "A5 5A A2 01 01 00";

const char kCallerPassword[] = "0123456789abcdefFEDCBA9876543210";
const char kCallerFrame[] = "A5 5A 01 23 01 67 45 AB 89 EF CD DC FE 98 BA 54 76 10 32 F8";

const char kImagePassword[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90";
// An image text with the password line (count 0x10 at FFF8) among its records.
const std::string kImageText = std::string(
    ":020000043F00BB\r\n"
    ":10FFF000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF11\r\n"
    ":10FFF800") + kImagePassword + "00\r\n"
    ":00000001FF\r\n";

std::string expectedFrame(const std::string& text) { return expectedUnlockFrame(text); }

void setImageText(const std::string& text) {
  std::memset(imageBuffer(), 0, text.size() + 64);
  std::memcpy(imageBuffer(), text.data(), text.size());
}
void clearImageText() { std::memset(imageBuffer(), 0, 4096); }

class UnlockTest : public OpenPortTest {
 protected:
  void SetUp() override {
    clearImageText();
    OpenPortTest::SetUp();
  }
  void TearDown() override {
    OpenPortTest::TearDown();
    clearImageText();
  }
};

TEST_F(UnlockTest, ThirtyTwoCharactersGoOutPairwiseExchanged) {
  ASSERT_EQ(expectedFrame(kCallerPassword), kCallerFrame);  // the oracle itself
  peer.reply({{500, hex(kAck)}});
  EXPECT_EQ(send_CSM(port, kCallerPassword), 0);
  ASSERT_EQ(written().size(), 1u);
  const Bytes& f = Wire::instance().writes()[0].bytes;
  EXPECT_EQ(toHex(f), kCallerFrame);
  EXPECT_EQ(f[4], 0x01) << "characters 0 and 1";
  EXPECT_EQ(f[3], 0x23) << "characters 2 and 3";
  EXPECT_EQ(f[17], 0x10) << "the last two characters";
  EXPECT_EQ(f[18], 0x32) << "the two before them";
  EXPECT_EQ(out.text(), kMask + kSend + kOk);
  EXPECT_EQ(Wire::instance().nowMs(), 500) << "the answer read as it arrives";
}

TEST_F(UnlockTest, CharactersThatAreNotHexDigitsConvertLeniently) {
  // z = 35, G = 16, punctuation keeps its code: (hi * 16 OR lo) & 0xFF.
  std::string text = "zzG1!0" + std::string(26, '0');
  peer.always({{500, hex(kAck)}});
  EXPECT_EQ(send_CSM(port, text.c_str()), 0);
  ASSERT_EQ(written().size(), 1u);
  // Bytes 0x33 (z z: 0x230 | 0x23), 0x01 (G 1: 0x101), 0x10 ('!' 0 : 0x210), 0x00,
  // pairs exchanged.
  EXPECT_EQ(toHex(Wire::instance().writes()[0].bytes).substr(9, 11), "01 33 00 10");
}

TEST_F(UnlockTest, LengthTableThroughSendCsm) {
  setImageText(kImageText);
  const std::string imageFrame = expectedFrame(kImagePassword);
  struct Case {
    std::string text;
    int result;
    const char* frame;  // nullptr: refused before anything is sent
  } cases[] = {
      {"", 0, imageFrame.c_str()},
      {"0123456789ABCDE", 0, imageFrame.c_str()},  // 15 hex digits still take the image's
      {std::string(16, '1'), -13, nullptr},
      {std::string(31, '1'), -13, nullptr},
      {kCallerPassword, 0, kCallerFrame},
      {std::string(kCallerPassword) + "0", -13, nullptr},
      {std::string(1000, 'F'), -13, nullptr},
  };
  for (const Case& c : cases) {
    restart();
    peer.always({{500, hex(kAck)}});
    EXPECT_EQ(send_CSM(port, c.text.c_str()), c.result) << c.text.size();
    if (c.frame == nullptr) {
      EXPECT_EQ(out.text(), "passwd len error\r\n") << c.text.size();
      EXPECT_TRUE(written().empty()) << c.text.size();
      EXPECT_TRUE(Wire::instance().reads().empty()) << c.text.size();
    } else {
      EXPECT_EQ(written(), std::vector<std::string>{c.frame}) << c.text.size();
      EXPECT_EQ(out.text(), kMask + kSend + kOk) << c.text.size();
    }
  }
  // A null text is the empty text: the image's password.
  restart();
  peer.always({{500, hex(kAck)}});
  EXPECT_EQ(send_CSM(port, nullptr), 0);
  EXPECT_EQ(written(), std::vector<std::string>{imageFrame});
}

TEST_F(UnlockTest, NoPasswordLineInTheImageSendsNothing) {
  // Only lines followed by CR LF count: a password line at the very end is not one.
  const std::string texts[] = {"", ":00000001FF\r\n", std::string(":10FFF800") + kImagePassword + "00"};
  for (const std::string& text : texts) {
    restart();
    setImageText(text);
    Wire::instance().deliverAt(0, hex(kAck));
    EXPECT_EQ(send_CSM(port, ""), -3) << text;
    EXPECT_EQ(out.text(), kMask + "password err \r\n") << text;
    EXPECT_TRUE(written().empty()) << text;
    EXPECT_TRUE(Wire::instance().reads().empty()) << text;
    EXPECT_EQ(Wire::instance().looks(), 0u) << text;
  }
}

TEST_F(UnlockTest, BytesWaitingBeforeTheCallAreDrainedNotTakenAsTheAnswer) {
  // More than one read's worth: a 1100-byte burst ending in an acknowledgement.
  Bytes stale(1094, 0x00);
  Bytes ack = hex(kAck);
  stale.insert(stale.end(), ack.begin(), ack.end());
  Wire::instance().deliverAt(0, stale);
  EXPECT_EQ(send_CSM(port, kCallerPassword), -3);
  const auto& reads = Wire::instance().reads();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].got, 1024u) << "a read asks for 1024 bytes at most";
  EXPECT_EQ(reads[1].got, 76u);
  EXPECT_EQ(reads[1].atUs, 0u) << "drained before the first frame";
  EXPECT_EQ(written().size(), 3u);
}

TEST_F(UnlockTest, AnswersOfTheFirstAttempt) {
  struct Case {
    const char* reply;  // to the first frame only
    int result;
    std::string printed;
    std::size_t writes;
  } cases[] = {
      {kAck, 0, kMask + kSend + kOk, 1},
      {"00 00 A5 5A A2 01 0F 00", 0, kMask + kSend + kOk, 1},
      {"A5 5A A2 01 0F 00 A5 5A A2 01 01 00", 0, kMask + kSend + kOk, 1},  // the first one wins
      {"A5 5A A2 02 0F 00", -3, kMask + kSend + kSend + kSend, 3},  // another command: no answer
      {"11 22 33 44 55 66", -3, kMask + kSend + kSend + kSend, 3},
      {kNak, -3, kMask + kSend + "unlock fail\r\n" + kSend + kSend, 3},
  };
  for (const Case& c : cases) {
    restart();
    peer.reply({{500, hex(c.reply)}});
    EXPECT_EQ(send_CSM(port, kCallerPassword), c.result) << c.reply;
    EXPECT_EQ(out.text(), c.printed) << c.reply;
    EXPECT_EQ(written().size(), c.writes) << c.reply;
  }
}

TEST_F(UnlockTest, RefusedThenUnlockedInTheSecondAttempt) {
  peer.reply({{500, hex(kNak)}}).reply({{1500, hex(kAck)}});
  EXPECT_EQ(send_CSM(port, kCallerPassword), 0);
  EXPECT_EQ(out.text(), kMask + kSend + "unlock fail\r\n" + kSend + kOk);
  EXPECT_EQ(written(), std::vector<std::string>(2, kCallerFrame));
  // The first attempt ends as its refusal arrives after 0.5 s; the second one's answer
  // is read as it arrives 1.5 s later.
  EXPECT_EQ(Wire::instance().writes()[1].atUs, 500000u);
  EXPECT_EQ(Wire::instance().nowMs(), 2000);
}

TEST_F(UnlockTest, RefusedThreeTimes) {
  peer.always({{500, hex(kNak)}});
  EXPECT_EQ(send_CSM(port, kCallerPassword), -3);
  const std::string fail = kSend + "unlock fail\r\n";
  EXPECT_EQ(out.text(), kMask + fail + fail + fail);
}

TEST_F(UnlockTest, NoAnswerGivesUpAfterThreeAttemptsOfFiveSeconds) {
  EXPECT_EQ(send_CSM(port, kCallerPassword), -3);
  EXPECT_EQ(out.text(), kMask + kSend + kSend + kSend);
  EXPECT_EQ(written(), std::vector<std::string>(3, kCallerFrame));
  EXPECT_EQ(Wire::instance().writes()[1].atUs, 5000000u);
  EXPECT_EQ(Wire::instance().writes()[2].atUs, 10000000u);
  EXPECT_EQ(Wire::instance().nowMs(), 15000);
  EXPECT_EQ(Wire::instance().looks(), 15u);
  for (const auto& w : Wire::instance().waits()) EXPECT_EQ(w.ms, 1000u);
}

TEST_F(UnlockTest, FiveByteAcknowledgementCountsAtTheEndOfTheAttempt) {
  for (int poll = 1; poll <= 5; ++poll) {
    restart();
    // Readable from just before poll 'poll' of the first attempt, nothing after it:
    // kept, and taken after the attempt's fifth poll.
    peer.reply({{poll * 1000.0 - 500, hex("A5 5A A2 01 0F")}});
    EXPECT_EQ(send_CSM(port, kCallerPassword), 0) << "poll " << poll;
    EXPECT_EQ(written().size(), 1u) << "poll " << poll;
  }
}

TEST_F(UnlockTest, RefusesNullAndClosedPorts) {
  EXPECT_EQ(send_CSM(nullptr, kCallerPassword), -8);
  EXPECT_EQ(out.text(), "send_CSM NULL pointer\r\n");
  out.clear();
  port->ClosePort();
  EXPECT_EQ(send_CSM(port, kCallerPassword), -19);
  EXPECT_EQ(out.text(), "not open crs232\r\n");
  EXPECT_TRUE(written().empty());
}

// ---- The password never reaches the output --------------------------------

// Every form in which a password could leak: its text in either case, its bytes, and
// both again with the pairs exchanged, each also as any window of four bytes.
std::vector<std::string> leakForms(const std::string& passwordText) {
  Bytes p = hex(passwordText);
  Bytes swapped = p;
  for (std::size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
  std::vector<std::string> forms;
  for (const Bytes& b : {p, swapped}) {
    for (std::size_t at = 0; at + 4 <= b.size(); ++at) {
      auto from = b.begin() + static_cast<std::ptrdiff_t>(at);
      Bytes window(from, from + 4);
      std::string upper;
      for (std::uint8_t x : window) {
        static const char digits[] = "0123456789ABCDEF";
        upper += digits[x >> 4];
        upper += digits[x & 15];
      }
      std::string lower = upper;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      forms.push_back(upper);
      forms.push_back(lower);
      forms.push_back(std::string(window.begin(), window.end()));
    }
  }
  return forms;
}

void expectNoLeak(const std::string& printed, const std::string& passwordText, const char* what) {
  ASSERT_FALSE(printed.empty()) << what;
  for (const std::string& form : leakForms(passwordText)) {
    EXPECT_EQ(printed.find(form), std::string::npos) << what << ": printed " << toHex(Bytes(form.begin(), form.end()));
  }
}

TEST_F(UnlockTest, ThePasswordIsNeverPrinted) {
  // Distinct bytes, so that no window can occur in the messages by chance.
  const char secret[] = "5CA1AB1E0DDBA11C0FFEE15BADC0DE42";
  setImageText(std::string(":10FFF800") + secret + "00\r\n");
  const std::string longer = std::string(secret) + "7";

  for (int round = 0; round < 4; ++round) {
    // Unlocked, refused, unanswered; the refusal for length last.
    restart();
    CapturedOutput everything;
    if (round == 0) peer.always({{500, hex(kAck)}});
    if (round == 1) peer.always({{500, hex(kNak)}});
    if (round == 3) {
      send_CSM(port, longer.c_str());
    } else {
      send_CSM(port, secret);
      send_CSM(port, "");     // from the image
      send_CSM(port, nullptr);
    }
    expectNoLeak(everything.text(), secret, "send_CSM");
  }

  // The default password, through the export.
  for (const char* text : {static_cast<const char*>(nullptr), "", "short"}) {
    Wire::instance().reset();
    ScriptPeer device;
    device.always({{500, hex(kAck)}});
    Wire::instance().setPeer(&device);
    CapturedOutput everything;
    EXPECT_EQ(send_csm_api("COM3", 10, text), 0);
    expectNoLeak(everything.text(), f28settings::kDefaultPassword, "send_csm_api");
    Wire::instance().setPeer(nullptr);
  }
}

}  // namespace
