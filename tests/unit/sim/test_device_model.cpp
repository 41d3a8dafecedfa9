// The simulator's device model on its own: frames in, answers out, flash and faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/device.h"
#include "model/flash.h"
#include "model/image.h"
#include "scripted_wire.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::toHex;
using sim::Micros;

Bytes loaderFrame(std::uint8_t cmd, const Bytes& payload) {
  Bytes f;
  f.push_back(0xA5);
  f.push_back(0x5A);
  f.push_back(cmd);
  for (std::uint8_t b : payload) f.push_back(b);
  unsigned sum = 0;
  for (std::uint8_t b : f) sum += b;
  f.push_back(static_cast<std::uint8_t>(sum));
  return f;
}

const Bytes kTest = hex("A5 5A 0F 00 00 00 00 00 00 00 00 0E");
const Bytes kEraseAll = hex("A5 5A 02 0F 00 00 00 00 00 00 00 10");
const Bytes kStart = hex("A5 5A 09 01 02 03 04 05 06 07 08 2C");
const Bytes kStop = hex("AA AA 00 02 FE 01 00 00 00 00 00 00 55 55");
const Bytes kVersion = hex("AA AA 00 02 02 00 00 00 00 00 00 00 55 55");
const Bytes kEnter = hex("AA AA 00 02 FE 08 01 02 03 04 05 06 55 55");

// The unlock frame as the host builds it: the password's byte pairs exchanged.
Bytes unlockFrame(const Bytes& password) {
  Bytes p = password;
  for (std::size_t k = 0; k + 1 < p.size(); k += 2) std::swap(p[k], p[k + 1]);
  return loaderFrame(0x01, p);
}

// A program-line frame as the host builds it from image bytes.
Bytes lineFrame(std::uint32_t address, const Bytes& image) {
  Bytes d = image;
  if (d.size() % 2 == 0) {
    for (std::size_t k = 0; k + 1 < d.size(); k += 2) std::swap(d[k], d[k + 1]);
  }
  Bytes addr = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
  Bytes payload;
  if (d.size() == 32) {
    payload = addr;
  } else {
    payload.push_back(static_cast<std::uint8_t>(d.size()));
    payload.insert(payload.end(), addr.begin(), addr.end());
  }
  payload.insert(payload.end(), d.begin(), d.end());
  return loaderFrame(d.size() == 32 ? 0x05 : 0x07, payload);
}

const Bytes kPassword = hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");

sim::Config loaderConfig() {
  sim::Config c;
  c.startInLoader = true;
  for (int k = 0; k < 16; ++k) c.password[k] = kPassword[k];
  return c;
}

// Drives a device by hand and keeps everything it sent.
struct Bench {
  explicit Bench(const sim::Config& c) : dev(c) {}
  // Sends bytes at time t; returns the bytes answered up to t + horizon.
  std::string send(Micros t, const Bytes& b, Micros horizon = 100000) {
    dev.receive(t, b.data(), b.size());
    return until(t + horizon);
  }
  std::string until(Micros t) {
    dev.advance(t);
    Bytes got;
    while (dev.hasOutput() && dev.peekOutput().atUs <= t) {
      sim::Output o = dev.popOutput();
      outputs.push_back(o);
      got.insert(got.end(), o.bytes.begin(), o.bytes.end());
    }
    for (auto& e : dev.takeLog()) log.push_back(e);
    return toHex(got);
  }
  std::vector<std::string> inNames() const {
    std::vector<std::string> n;
    for (const auto& e : log) {
      if (e.dir == sim::LogEntry::Dir::In) n.push_back(e.name);
    }
    return n;
  }
  sim::Device dev;
  std::vector<sim::Output> outputs;
  std::vector<sim::LogEntry> log;
};

TEST(SimModel, LoaderAcknowledgesEachCommandWithSixBytes) {
  Bench b(loaderConfig());
  EXPECT_EQ(b.send(0, kTest), "A5 5A A2 0F 0F BF");
  EXPECT_EQ(b.send(1000000, unlockFrame(kPassword)), "A5 5A A2 01 0F B1");
  EXPECT_TRUE(b.dev.unlocked());
  EXPECT_EQ(b.send(2000000, kEraseAll), "A5 5A A2 02 0F B2");
  EXPECT_EQ(b.send(3000000, lineFrame(0x300000, Bytes(32, 0x11))), "A5 5A A2 05 0F B5");
  EXPECT_EQ(b.send(4000000, lineFrame(0x300010, hex("12 34"))), "A5 5A A2 07 0F B7");
  // Start update: the acknowledgement at once, the completion report a second later.
  EXPECT_EQ(b.send(5000000, kStart, 999999), "A5 5A A2 09 0F B9");
  EXPECT_EQ(b.dev.mode(), sim::Mode::Updating);
  EXPECT_EQ(b.send(5500000, kTest, 0), "");  // busy updating: no answer
  EXPECT_EQ(b.until(6000000), "A5 5A A2 0A 0F BA");
  EXPECT_EQ(b.outputs.back().atUs, 6000000u);
  EXPECT_EQ(b.dev.mode(), sim::Mode::Application);
  EXPECT_FALSE(b.dev.unlocked());
  EXPECT_EQ(b.dev.updatesEnded(), 1u);
}

TEST(SimModel, ApplicationAnswersItsThreeCommandsAndHandsOverToTheLoader) {
  sim::Config c;
  c.version[0] = 2;
  c.version[1] = 10;
  c.version[2] = 5;
  Bench b(c);
  EXPECT_EQ(b.send(0, kTest), "");  // a loader frame means nothing to the application
  EXPECT_TRUE(b.dev.sampling());
  EXPECT_EQ(b.send(1000, kStop), "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55");
  EXPECT_FALSE(b.dev.sampling());
  EXPECT_EQ(b.send(2000, kVersion), "AA AA 00 02 82 02 0A 05 00 00 00 00 55 55");
  EXPECT_EQ(b.send(3000, hex("AA AA 00 02 FE 08 01 02 03 04 05 07 55 55")), "");  // wrong magic
  EXPECT_EQ(b.dev.mode(), sim::Mode::Application);
  // Enter upgrade mode and a test frame in one write: the reply, then the loader answers.
  Bytes both = kEnter;
  both.insert(both.end(), kTest.begin(), kTest.end());
  EXPECT_EQ(b.send(4000, both), "AA AA 00 02 FE 08 01 02 03 04 05 06 55 55 A5 5A A2 0F 0F BF");
  EXPECT_EQ(b.dev.mode(), sim::Mode::Loader);
  EXPECT_FALSE(b.dev.unlocked());
  EXPECT_EQ(b.send(5000, kStop), "");  // application frames are noise to the loader
  std::vector<std::string> want = {"noise(application)", "stop-sampling", "read-version", "app-unknown",
                                   "enter-upgrade", "test", "noise"};
  EXPECT_EQ(b.inNames(), want);
}

TEST(SimModel, BadFramesGetNoAnswerAndTheReceiverResynchronises) {
  struct Case {
    const char* what;
    Bytes in;
    const char* answer;
    unsigned bad;
  } cases[] = {
      {"checksum", hex("A5 5A 0F 00 00 00 00 00 00 00 00 0F"), "", 1},
      {"unknown command", hex("A5 5A 03 00 00 00 00 00 00 00 00 02"), "", 1},
      {"garbage, then a frame", hex("00 A5 13 5A A5 5A 0F 00 00 00 00 00 00 00 00 0E"), "A5 5A A2 0F 0F BF", 0},
      {"bad frame, then a good one in the same write",
       hex("A5 5A 0F 00 00 00 00 00 00 00 00 FF A5 5A 0F 00 00 00 00 00 00 00 00 0E"), "A5 5A A2 0F 0F BF", 1},
      {"short line longer than 31 bytes", hex("A5 5A 07 20 00 00 30 00"), "", 1},
      {"header A5 A5 5A", hex("A5 A5 5A 0F 00 00 00 00 00 00 00 00 0E"), "A5 5A A2 0F 0F BF", 0},
  };
  for (const Case& c : cases) {
    Bench b(loaderConfig());
    EXPECT_EQ(b.send(0, c.in), c.answer) << c.what;
    EXPECT_EQ(b.dev.badFrames(), c.bad) << c.what;
  }
  // A truncated frame is dropped once the line has been quiet for the frame time-out;
  // a frame that follows later is answered.
  sim::Config c = loaderConfig();
  c.frameTimeoutUs = 50000;
  Bench b(c);
  Bytes cut = lineFrame(0x300000, Bytes(32, 0));
  cut.resize(17);
  EXPECT_EQ(b.send(0, cut, 49999), "");
  EXPECT_EQ(b.until(50000), "");
  EXPECT_EQ(b.dev.badFrames(), 1u);
  EXPECT_EQ(b.send(60000, kTest), "A5 5A A2 0F 0F BF");
  // Without the time-out the truncated frame takes in the next one, until 40 bytes fail
  // their checksum; the receiver then finds the frames behind the broken one.
  c.frameTimeoutUs = 0;
  Bench late(c);
  late.send(0, cut);
  EXPECT_EQ(late.send(10000000, kTest), "");
  EXPECT_EQ(late.send(10000001, kTest), "A5 5A A2 0F 0F BF A5 5A A2 0F 0F BF");
  EXPECT_EQ(late.dev.badFrames(), 1u);
}

TEST(SimModel, TheLogNeverShowsThePassword) {
  // The unlock frame, and program lines that reach the password words (the image's
  // password record), are shown no further than their command and address; a broken
  // unlock frame too.
  Bench u(loaderConfig());
  u.send(0, unlockFrame(kPassword));
  u.send(1000, kEraseAll);
  u.send(2000, lineFrame(0x33FFF8, kPassword));
  u.send(3000, lineFrame(0x33FFF0, Bytes(32, 0x42)));
  u.send(4000, lineFrame(0x33FFF0, Bytes(16, 0x42)));  // 0x33FFF0-0x33FFF7: shown
  Bytes broken = unlockFrame(kPassword);
  broken.back() ^= 1;
  u.send(5000, broken);
  std::vector<std::string> in;
  for (const auto& e : u.log) {
    if (e.dir == sim::LogEntry::Dir::In) in.push_back(sim::formatLogEntry(e));
  }
  std::vector<std::string> want = {
      "0 0 in unlock 20 A5 5A 01 (17 bytes not shown)",
      "1000 1000 in erase 12 A5 5A 02 0F 00 00 00 00 00 00 00 10",
      "2000 2000 in short-line 25 A5 5A 07 10 F8 FF 33 00 (17 bytes not shown)",
      "3000 3000 in line 40 A5 5A 05 F0 FF 33 00 (33 bytes not shown)",
      "4000 4000 in short-line 25 A5 5A 07 10 F0 FF 33 00 " + toHex(Bytes(16, 0x42)) + " 58",
      "5000 5000 in bad: checksum 20 A5 5A 01 (17 bytes not shown)",
  };
  EXPECT_EQ(in, want);
}

TEST(SimModel, UnlockComparesTheKeyWithThePasswordWordsInFlash) {
  Bench b(loaderConfig());
  // Locked: erase and program are refused.
  EXPECT_EQ(b.send(0, kEraseAll), "A5 5A A2 02 E1 84");
  EXPECT_EQ(b.send(1000, lineFrame(0x300000, hex("12 34"))), "A5 5A A2 07 E1 89");
  Bytes wrong = kPassword;
  wrong[15] ^= 1;
  EXPECT_EQ(b.send(2000, unlockFrame(wrong)), "A5 5A A2 01 E2 84");
  // The right bytes without the pairwise exchange are the wrong key.
  EXPECT_EQ(b.send(3000, loaderFrame(0x01, kPassword)), "A5 5A A2 01 E2 84");
  EXPECT_FALSE(b.dev.unlocked());
  EXPECT_EQ(b.send(4000, unlockFrame(kPassword)), "A5 5A A2 01 0F B1");
  EXPECT_EQ(b.dev.flash().read(0x33FFF8), 0x0123);
  EXPECT_EQ(b.dev.flash().read(0x33FFFF), 0x3210);
  // --refuse-unlock refuses the right key too.
  sim::Config c = loaderConfig();
  c.refuseUnlock = true;
  Bench r(c);
  EXPECT_EQ(r.send(0, unlockFrame(kPassword)), "A5 5A A2 01 E2 84");
}

TEST(SimModel, EraseSelectorKIsSectorAPlusK) {
  for (int k = 0; k < 8; ++k) {
    sim::Config c = loaderConfig();
    c.fill = 0x1234;
    Bench b(c);
    b.send(0, unlockFrame(kPassword));
    Bytes mask(8, 0);
    mask[static_cast<std::size_t>(k)] = 1;
    EXPECT_EQ(b.send(1000, loaderFrame(0x02, mask)), "A5 5A A2 02 0F B2") << k;
    std::uint32_t first = 0x338000u - 0x8000u * static_cast<std::uint32_t>(k);
    EXPECT_EQ(sim::Flash::sectorStart(k), first);
    const sim::Flash& f = b.dev.flash();
    EXPECT_EQ(f.read(first), 0xFFFF) << k;
    EXPECT_EQ(f.read(first + 0x7FFF), 0xFFFF) << k;
    if (k < 7) {
      EXPECT_EQ(f.read(first - 1), 0x1234) << k;
    }
    if (k > 0) {
      EXPECT_EQ(f.read(first + 0x8000), 0x1234) << k;
    }
  }
  Bench b(loaderConfig());
  b.send(0, unlockFrame(kPassword));
  EXPECT_EQ(b.send(1000, loaderFrame(0x02, Bytes(8, 0))), "A5 5A A2 02 E4 87");          // nothing selected
  EXPECT_EQ(b.send(2000, loaderFrame(0x02, hex("02 00 00 00 00 00 00 00"))), "A5 5A A2 02 E4 87");
  EXPECT_EQ(b.send(3000, kEraseAll), "A5 5A A2 02 0F B2");
  EXPECT_TRUE(b.dev.flash().usedWords().empty());  // the password words went too
}

TEST(SimModel, LinesLandInImageOrderAndProgrammingOnlyClearsBits) {
  Bench b(loaderConfig());
  b.send(0, unlockFrame(kPassword));
  b.send(1000, kEraseAll);
  Bytes image;
  for (int k = 0; k < 32; ++k) image.push_back(static_cast<std::uint8_t>(0xA0 + k));
  b.send(2000, lineFrame(0x300000, image));
  b.send(3000, lineFrame(0x300010, hex("12 34 56 78")));
  b.send(4000, lineFrame(0x300020, hex("12 34 56")));  // odd: sent in the caller's order
  const sim::Flash& f = b.dev.flash();
  EXPECT_EQ(f.read(0x300000), 0xA0A1);
  EXPECT_EQ(f.read(0x30000F), 0xBEBF);
  EXPECT_EQ(f.read(0x300010), 0x1234);
  EXPECT_EQ(f.read(0x300011), 0x5678);
  EXPECT_EQ(f.read(0x300012), 0xFFFF);
  // The odd line's bytes were not exchanged by the host: the words come out swapped.
  EXPECT_EQ(f.read(0x300020), 0x3412);
  EXPECT_EQ(f.read(0x300021), 0xFF56);
  // Lines outside the flash are refused.
  EXPECT_EQ(b.send(5000, lineFrame(0x2FFFFF, hex("00 00"))), "A5 5A A2 07 E3 8B");
  EXPECT_EQ(b.send(6000, lineFrame(0x33FFF0, Bytes(32, 0))), "A5 5A A2 05 0F B5");  // ends at 0x33FFFF
  EXPECT_EQ(b.send(7000, lineFrame(0x33FFF1, Bytes(32, 0))), "A5 5A A2 05 E3 89");
  // Programming over a programmed word clears bits only: 0x1234 & 0x4321 = 0x0220.
  EXPECT_EQ(b.send(8000, lineFrame(0x300010, hex("43 21"))), "A5 5A A2 07 0F B7");
  EXPECT_EQ(f.read(0x300010), 0x0220);

  // With read-back the loader refuses such a line.
  sim::Config c = loaderConfig();
  c.verifyWrites = true;
  c.fill = 0x0000;  // old firmware everywhere, never erased
  Bench v(c);
  v.send(0, unlockFrame(kPassword));
  EXPECT_EQ(v.send(1000, lineFrame(0x300000, hex("12 34"))), "A5 5A A2 07 E5 8D");
  EXPECT_EQ(v.send(2000, lineFrame(0x300000, hex("00 00"))), "A5 5A A2 07 0F B7");
}

TEST(SimModel, SelectorsPickTheNthFrameOfAKind) {
  struct Case {
    const char* text;
    bool ok;
    sim::Kind kind;
    unsigned nth;
    bool onward;
  } cases[] = {
      {"line", true, sim::Kind::Line, 0, false},
      {"line:3", true, sim::Kind::Line, 3, false},
      {"unlock:2+", true, sim::Kind::Unlock, 2, true},
      {"any:1", true, sim::Kind::Any, 1, false},
      {"completion", true, sim::Kind::Completion, 0, false},
      {"line:0", false, sim::Kind::Any, 0, false},
      {"line:", false, sim::Kind::Any, 0, false},
      {"line:+", false, sim::Kind::Any, 0, false},
      {"line:x", false, sim::Kind::Any, 0, false},
      {"lines", false, sim::Kind::Any, 0, false},
      {"", false, sim::Kind::Any, 0, false},
  };
  for (const Case& c : cases) {
    sim::Selector s;
    std::string error;
    ASSERT_EQ(sim::parseSelector(c.text, s, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.nth, c.nth) << c.text;
    EXPECT_EQ(s.onward, c.onward) << c.text;
  }
  sim::Selector once{sim::Kind::Line, 2, false}, onward{sim::Kind::Line, 2, true}, every{};
  EXPECT_FALSE(once.matches(1));
  EXPECT_TRUE(once.matches(2));
  EXPECT_FALSE(once.matches(3));
  EXPECT_FALSE(onward.matches(1));
  EXPECT_TRUE(onward.matches(7));
  EXPECT_TRUE(every.matches(1));

  Bytes bytes;
  EXPECT_TRUE(sim::parseHexBytes("00 11,22:AbcD", bytes));
  EXPECT_EQ(toHex(bytes), "00 11 22 AB CD");
  EXPECT_FALSE(sim::parseHexBytes("0 11", bytes));
  EXPECT_FALSE(sim::parseHexBytes("", bytes));
  EXPECT_FALSE(sim::parseHexBytes("GG", bytes));
}

sim::Config withFaults(std::initializer_list<std::pair<sim::Fault, const char*>> rules) {
  sim::Config c = loaderConfig();
  for (const auto& r : rules) {
    sim::Selector s;
    std::string error;
    EXPECT_TRUE(sim::parseSelector(r.second, s, error)) << r.second;
    c.faults.push_back({r.first, s});
  }
  return c;
}

TEST(SimModel, NakAndSilenceHitTheChosenFramesOnly) {
  // The second line is refused once (its retry succeeds); from the fourth on, lines are lost.
  Bench b(withFaults({{sim::Fault::Nak, "line:2"}, {sim::Fault::Silent, "line:4+"}}));
  b.send(0, unlockFrame(kPassword));
  b.send(1000, kEraseAll);
  std::vector<std::string> got;
  for (int k = 0; k < 5; ++k) got.push_back(b.send(2000 + 1000 * k, lineFrame(0x300000 + 16u * k, Bytes(32, 0))));
  std::vector<std::string> want = {"A5 5A A2 05 0F B5", "A5 5A A2 05 E0 86", "A5 5A A2 05 0F B5", "", ""};
  EXPECT_EQ(got, want);
  // A refused or lost line programs nothing.
  EXPECT_EQ(b.dev.flash().read(0x300000), 0x0000);
  EXPECT_EQ(b.dev.flash().read(0x300010), 0xFFFF);
  EXPECT_EQ(b.dev.flash().read(0x300020), 0x0000);
  EXPECT_EQ(b.dev.flash().read(0x300030), 0xFFFF);
  EXPECT_EQ(b.dev.framesSeen(sim::Kind::Line), 5u);

  // A refused unlock leaves the CSM locked; "any:1" hits the very first frame, whatever it is.
  Bench u(withFaults({{sim::Fault::Nak, "unlock:1"}, {sim::Fault::Silent, "any:1"}}));
  EXPECT_EQ(u.send(0, kTest), "");
  EXPECT_EQ(u.send(1000, unlockFrame(kPassword)), "A5 5A A2 01 E0 82");
  EXPECT_FALSE(u.dev.unlocked());
  EXPECT_EQ(u.send(2000, unlockFrame(kPassword)), "A5 5A A2 01 0F B1");

  // A mute device hears but never answers; a NAK'd application frame gets a refusal.
  sim::Config m;
  m.mute = true;
  Bench mute(m);
  EXPECT_EQ(mute.send(0, kStop), "");
  EXPECT_EQ(mute.send(1000, kEnter), "");
  EXPECT_EQ(mute.dev.mode(), sim::Mode::Application);
  sim::Config a = withFaults({{sim::Fault::Nak, "stop:1"}});
  a.startInLoader = false;
  Bench app(a);
  EXPECT_EQ(app.send(0, kStop), "AA AA 00 02 FF FE 00 00 00 00 00 00 55 55");
  EXPECT_TRUE(app.dev.sampling());
  EXPECT_EQ(app.send(1000, kStop), "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55");
}

TEST(SimModel, SplitAndNoiseShapeTheAnswer) {
  sim::Config c = withFaults({{sim::Fault::Split, "test:1"}, {sim::Fault::Noise, "test:2"}});
  c.splitAt = 4;
  c.splitGapUs = 7000;
  Bench b(c);
  EXPECT_EQ(b.send(1000, kTest, 6999), "A5 5A A2 0F");
  EXPECT_EQ(b.until(8000), "0F BF");
  ASSERT_EQ(b.outputs.size(), 2u);
  EXPECT_EQ(b.outputs[0].atUs, 1000u);
  EXPECT_EQ(b.outputs[1].atUs, 8000u);
  EXPECT_EQ(b.outputs[0].name, "ack-test(1/2)");
  EXPECT_EQ(b.send(10000, kTest), "00 11 22 A5 5A A2 0F 0F BF");
  EXPECT_EQ(b.send(20000, kTest), "A5 5A A2 0F 0F BF");
}

// The faults of a plant's line: answers late, twice, behind noise of their own or a
// header fragment. Whatever the faults, one answer follows another in frame order.
TEST(SimModel, LateDuplicatedNoisyAndFragmentedAnswersStayInOrder) {
  sim::FaultRule late1{sim::Fault::Late, {}}, late2{sim::Fault::Late, {}};
  std::string error;
  ASSERT_TRUE(sim::parseLateRule("line:1=600", late1, error)) << error;
  ASSERT_TRUE(sim::parseLateRule("line:1+=250", late2, error)) << error;
  EXPECT_EQ(late1.delayUs, 600000u);
  EXPECT_TRUE(late2.which.onward);
  sim::Config c = loaderConfig();
  c.faults = {late1, late2};
  Bench b(c);
  b.send(0, unlockFrame(kPassword));
  b.send(1000, kEraseAll);
  // Line 1 is answered 600 ms after it (the longer rule); line 2, sent at 10 ms and due
  // at 260 ms, waits behind it.
  EXPECT_EQ(b.send(2000, lineFrame(0x300000, Bytes(32, 0)), 8000), "");
  EXPECT_EQ(b.send(10000, lineFrame(0x300010, Bytes(32, 1)), 500000), "");
  EXPECT_EQ(b.until(602000), "A5 5A A2 05 0F B5 A5 5A A2 05 0F B5");
  ASSERT_EQ(b.outputs.size(), 4u);
  EXPECT_EQ(b.outputs[2].atUs, 602000u);
  EXPECT_EQ(b.outputs[3].atUs, 602000u);  // the line is not paced: one right behind the other

  // Rejected rules: no delay, a delay that is no number, a bad selector, too long.
  for (const char* bad : {"line:3", "line:3=", "line:3=6x", "lines=600", "line:0=600", "line=600001"}) {
    EXPECT_FALSE(sim::parseLateRule(bad, late1, error)) << bad;
  }

  sim::Config d = withFaults({{sim::Fault::Duplicate, "test:1"},
                              {sim::Fault::Noise, "test:2"},
                              {sim::Fault::Fragment, "test:3"},
                              {sim::Fault::Fragment, "test:4"},
                              {sim::Fault::Split, "test:4"}});
  d.duplicateGapUs = 8000;
  d.noise = hex("01 02 03 04 05 06 07 08 09");
  d.noiseLeadUs = 3000;
  d.splitAt = 2;
  Bench e(d);
  EXPECT_EQ(e.send(1000, kTest, 7999), "A5 5A A2 0F 0F BF");
  EXPECT_EQ(e.until(9000), "A5 5A A2 0F 0F BF");
  EXPECT_EQ(e.outputs.back().name, "ack-test(again)");
  EXPECT_EQ(e.send(20000, kTest, 2999), "01 02 03 04 05 06 07 08 09");
  EXPECT_EQ(e.until(23000), "A5 5A A2 0F 0F BF");
  EXPECT_EQ(e.send(30000, kTest), "A5 5A A2 A5 5A A2 0F 0F BF");
  // A split counts its bytes from the answer itself, behind the fragment.
  EXPECT_EQ(e.send(40000, kTest, 1000), "A5 5A A2 A5 5A");
  EXPECT_EQ(e.until(60000), "A2 0F 0F BF");
}

TEST(SimModel, CompletionReportFaults) {
  // Never sent: the update still ends and the application runs again.
  sim::Config c = loaderConfig();
  c.noCompletion = true;
  c.completionDelayUs = 2000000;
  Bench b(c);
  EXPECT_EQ(b.send(0, kStart, 10000000), "A5 5A A2 09 0F B9");
  EXPECT_EQ(b.dev.mode(), sim::Mode::Application);
  EXPECT_EQ(b.dev.updatesEnded(), 1u);

  // A failed update: the report carries the failure status and the loader stays.
  sim::Config f = withFaults({{sim::Fault::Nak, "completion"}});
  f.completionDelayUs = 2000000;
  Bench fail(f);
  fail.send(0, unlockFrame(kPassword));
  EXPECT_EQ(fail.send(1000, kStart, 10000000), "A5 5A A2 09 0F B9 A5 5A A2 0A E0 8B");
  EXPECT_EQ(fail.outputs.back().atUs, 2001000u);
  EXPECT_EQ(fail.dev.mode(), sim::Mode::Loader);
  EXPECT_TRUE(fail.dev.unlocked());

  // A start frame without its magic bytes is refused and starts nothing.
  Bench magic(loaderConfig());
  EXPECT_EQ(magic.send(0, loaderFrame(0x09, Bytes(8, 0))), "A5 5A A2 09 E4 8E");
  EXPECT_EQ(magic.dev.mode(), sim::Mode::Loader);
}

TEST(SimModel, TheNextVersionRunsOnceAnUpdateEndsIntoTheApplication) {
  // An update that ends well brings the next version; a failed one leaves the loader
  // and the version as they were.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed update" : "update");
    sim::Config c = fails ? withFaults({{sim::Fault::Nak, "completion"}}) : loaderConfig();
    c.version = {{1, 2, 3}};
    c.hasNextVersion = true;
    c.nextVersion = {{1, 2, 4}};
    Bench b(c);
    b.send(0, kStart, 2000000);
    EXPECT_EQ(b.dev.mode(), fails ? sim::Mode::Loader : sim::Mode::Application);
    if (fails) continue;
    b.send(3000000, kStop);
    EXPECT_EQ(b.send(3001000, kVersion), "AA AA 00 02 82 01 02 04 00 00 00 00 55 55");
  }
}

TEST(SimModel, PacingTakesTenBitTimesPerByteBothWays) {
  sim::Config c = loaderConfig();
  c.baud = 9600;  // 1041.7 us a byte, rounded up
  Bench b(c);
  EXPECT_EQ(b.dev.byteTimeUs(), 1042u);
  b.send(0, kTest, 1000000);
  ASSERT_EQ(b.outputs.size(), 1u);
  // The 12th byte of the frame is in at 12 byte times; the first ack byte a byte later.
  EXPECT_EQ(b.outputs[0].atUs, 13u * 1042u);
  EXPECT_EQ(b.outputs[0].byteUs, 1042u);
  EXPECT_EQ(b.outputs[0].lastUs(), 18u * 1042u);
  // Programming time per word delays the acknowledgement of a line.
  sim::Config p = loaderConfig();
  p.programUsPerWord = 100;
  Bench pb(p);
  pb.send(0, unlockFrame(kPassword));
  pb.send(1000, lineFrame(0x300000, Bytes(32, 0)), 10000);
  EXPECT_EQ(pb.outputs.back().atUs, 1000u + 16u * 100u);
}

TEST(SimModel, SamplesFlowWhileTheApplicationSamples) {
  sim::Config c;
  c.samplePeriodUs = 100000;
  Bench b(c);
  EXPECT_EQ(b.until(250000), "AA AA 00 02 01 00 00 00 00 00 00 00 55 55 AA AA 00 02 01 01 00 00 00 00 00 00 55 55");
  EXPECT_EQ(b.send(260000, kStop, 1000000), "AA AA 00 02 FE 01 00 00 00 00 00 00 55 55");
}

TEST(SimImage, ReadsWritesAndComparesWordAddressedImages) {
  const std::string text =
      ":020000040030CA\r\n"
      ":0400000012345678E8\r\n"
      ":03001000ABCDEF86\r\n"
      ":020000040033C7\r\n"
      ":10FFF8000123456789ABCDEFFEDCBA987654321001\r\n"
      ":00000001FF\r\n";
  sim::Image img = sim::readImage(text);
  ASSERT_TRUE(img.ok()) << img.problem;
  EXPECT_TRUE(img.notes.empty());
  EXPECT_EQ(img.lines, 6);
  ASSERT_EQ(img.data().size(), 3u);
  EXPECT_EQ(img.data()[0].address, 0x300000u);
  EXPECT_EQ(img.data()[1].address, 0x300010u);
  EXPECT_EQ(img.data()[2].address, 0x33FFF8u);
  EXPECT_EQ(img.data()[2].line, 5);

  sim::Flash flash;
  flash.program(0x300000, 0x1234);
  flash.program(0x300001, 0x5678);
  flash.program(0x300010, 0xABCD);
  flash.program(0x300011, 0xEF00);  // the odd record's last byte: only the high byte counts
  for (int k = 0; k < 8; ++k) flash.program(0x33FFF8 + k, static_cast<std::uint16_t>((kPassword[2 * k] << 8) | kPassword[2 * k + 1]));
  sim::VerifyReport ok = sim::verifyFlash(flash, img);
  EXPECT_TRUE(ok.verified());
  EXPECT_EQ(ok.records, 3);
  EXPECT_EQ(ok.words, 2 + 2 + 8);
  // Written back, the flash gives the same records (the password record as "10FFF8").
  EXPECT_EQ(fwtext::writeLoaderHex(flash.usedWords()),
            ":020000040030CA\r\n"
            ":0400000012345678E8\r\n"
            ":04001000ABCDEF0085\r\n"
            ":020000040033C7\r\n"
            ":10FFF8000123456789ABCDEFFEDCBA987654321001\r\n"
            ":00000001FF\r\n");

  flash.program(0x300001, 0x5670);
  flash.program(0x300010, 0x0BCD);
  sim::VerifyReport bad = sim::verifyFlash(flash, img);
  EXPECT_FALSE(bad.verified());
  EXPECT_EQ(bad.mismatched, 2);
  ASSERT_EQ(bad.first.size(), 2u);
  EXPECT_EQ(bad.first[0].address, 0x300001u);
  EXPECT_EQ(bad.first[0].flash, 0x5670);
  EXPECT_EQ(bad.first[0].expected, 0x5678);
  EXPECT_EQ(bad.first[1].line, 3);

  // Malformed lines are problems (a wrong key deciphers to such a text); S-records are
  // no image the loader takes; an image with no data record never verifies.
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"020000040030CA\r\n", "line 1: neither an Intel HEX record"},
      {":00000001FF\r\n\x9c\x17:\r\n", "line 2: not an Intel HEX record"},
      {":0400000012345678FF\r\n", "checksum"},
      {":0500000012345678E8\r\n", "count"},
      {":04000000123456G8E8\r\n", "hex digits"},
      {":0400000612345678E2\r\n", "type"},
      {":0400000012345678E8\r\n", "no end-of-file record"},
      {"S107000012345678E4\r\n", "Intel HEX only"},
  };
  for (const Case& c : cases) {
    sim::Image h = sim::readImage(c.text);
    ASSERT_FALSE(h.ok()) << c.text;
    EXPECT_NE(h.problem.find(c.problem), std::string::npos) << c.text << ": " << h.problem;
  }
  EXPECT_FALSE(sim::verifyFlash(flash, sim::readImage(":00000001FF\r\n")).verified());
  // Records the loader passes over or sends as data are told.
  sim::Image told = sim::readImage(":020000021000EC\r\n:0400000300001234B3\r\n:00000001FF\r\n");
  ASSERT_TRUE(told.ok()) << told.problem;
  ASSERT_EQ(told.notes.size(), 2u);
  EXPECT_NE(told.notes[0].find("1 extended segment address record "), std::string::npos) << told.notes[0];
  EXPECT_NE(told.notes[1].find("1 start address record "), std::string::npos) << told.notes[1];
  // Records outside the flash never match.
  sim::VerifyReport out = sim::verifyFlash(flash, sim::readImage(":02000000FFFF00\r\n:00000001FF\r\n"));
  EXPECT_EQ(out.outside, 1);
  EXPECT_FALSE(out.verified());
}

}  // namespace
