// The pace of a stream's lines against the line's own: when the tool takes a USB serial
// adapter's latency timer for the brake, and what it then tells the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/line_counter.h"
#include "views/line_pace.h"

using namespace cli;

namespace {

constexpr double kMs = 0.001;

TEST(CliPace, AProgramLinesWireTimeIsTheBestTheLibraryCanDo) {
  // A line's wait ends as soon as its acknowledgement is in: its best is its wire time.
  struct Case {
    int dataBytes;
    long bitRate;
    double wireMs;  // frame out and acknowledgement back, 10 bits a byte
  } cases[] = {
      {32, 115200, 46 * 10 / 115.2},  // 40-byte frame + 6-byte answer: 3.99 ms
      {31, 115200, 46 * 10 / 115.2},  // a short line of 31 is as long as a full one
      {2, 115200, 17 * 10 / 115.2},
      {0, 115200, 15 * 10 / 115.2},
      {32, 57600, 46 * 10 / 57.6},    // 7.99 ms
      {32, 9600, 46 * 10 / 9.6},      // 47.9 ms
      {32, 0, 0},                     // no rate: no wire time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dataBytes) + " bytes at " + std::to_string(c.bitRate));
    EXPECT_NEAR(lineWireSeconds(c.dataBytes, c.bitRate), c.wireMs * kMs, 1e-9);
    EXPECT_NEAR(lineBestSeconds(c.dataBytes, c.bitRate), c.wireMs * kMs, 1e-9);
  }
}

struct PaceCase {
  const char* name;
  long bitRate;
  int lines;
  int dataBytes;
  double lineMs;
  int resent;  // of them taking half a second more (an attempt that went unanswered)
  bool judged;
  bool slow;
};

TEST(CliPace, LinesMoreThanTwiceTheirBestAreSlow) {
  const PaceCase cases[] = {
      {"full speed at 115200 (1.05 of the wire time)", 115200, 50, 32, 4.2, 0, true, false},
      {"a 16 ms adapter at 115200", 115200, 50, 32, 16.0, 0, true, true},
      {"just over twice the best", 115200, 50, 32, 8.2, 0, true, true},
      {"just under twice the best", 115200, 50, 32, 7.8, 0, true, false},
      {"a few resent lines are no slow pace", 115200, 60, 32, 4.2, 6, true, false},
      {"short lines at their wire time", 115200, 50, 2, 1.6, 0, true, false},
      {"short lines behind a 16 ms adapter", 115200, 50, 2, 16.0, 0, true, true},
      {"57600 at its best", 57600, 50, 32, 8.4, 0, true, false},
      {"57600 behind a 16 ms adapter", 57600, 50, 32, 24.0, 0, true, true},
      {"9600: the adapter's 16 ms hardly count", 9600, 50, 32, 64.0, 0, true, false},
      {"too few lines to judge", 115200, 49, 32, 16.0, 0, false, false},
      {"no bit rate", 0, 50, 32, 16.0, 0, false, false},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> seconds(static_cast<std::size_t>(c.lines), c.lineMs * kMs);
    for (int k = 0; k < c.resent; ++k) seconds[static_cast<std::size_t>(k * 7)] += 0.5;
    const std::vector<int> bytes(static_cast<std::size_t>(c.lines), c.dataBytes);
    const PaceVerdict v = judgeLinePace(seconds, bytes, c.bitRate);
    EXPECT_EQ(v.judged, c.judged);
    EXPECT_EQ(v.slow, c.slow);
    if (c.judged) {
      EXPECT_NEAR(v.linesPerSecond, 1.0 / (c.lineMs * kMs), 0.01);
      EXPECT_NEAR(v.bestLinesPerSecond, 1.0 / lineBestSeconds(c.dataBytes, c.bitRate), 0.01);
    }
  }
}

TEST(CliPace, LinesAtALowerRatesWireTimeNameThatRate) {
  struct Case {
    const char* name;
    long bitRate;
    double lineMs;  // full lines
    long paced;
  } cases[] = {
      {"a device at 9600, the tool at 115200", 115200, 47.9 * 1.04, 9600},
      {"a device at 19200, the tool at 57600", 57600, 24.0 * 1.05, 19200},
      {"a 16 ms adapter: no rate's wire time", 115200, 16.0 + 4.2, 0},
      {"full speed is not slow: no rate named", 115200, 4.2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PaceVerdict v =
        judgeLinePace(std::vector<double>(60, c.lineMs * kMs), std::vector<int>(60, 32), c.bitRate);
    EXPECT_EQ(v.pacedRate, c.paced);
    if (!v.slow) continue;
    const std::string note = adapterLatencyNote({{"/dev/pts/3", v}}, c.bitRate, false);
    if (c.paced > 0) {
      EXPECT_NE(note.find("give the tool the device's rate (-b " + std::to_string(c.paced) + ")"), std::string::npos)
          << note;
    } else {
      EXPECT_NE(note.find("latency timer is the likely cause"), std::string::npos) << note;
      EXPECT_NE(note.find("or the device runs at a lower bit rate"), std::string::npos) << note;
    }
  }
}

TEST(CliPace, TheLineCounterJudgesOnceAfterEnoughLinesOfTheirOwnSizes) {
  // The first line's time holds the waits before the stream: only the lines after it
  // count. At 19200 bit/s a 2-byte line's best is 10 ms, a full line's 25 ms: 24 ms a
  // line is slow for the one, not for the other.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> records;  // empty: sizes not known
    long bitRate;
    double lineMs;
    bool slow;
  } cases[] = {
      {"2-byte records", std::vector<std::uint16_t>(80, 2), 19200, 24.0, true},
      {"sizes not known: taken as full lines", {}, 19200, 24.0, false},
      {"full lines behind a 16 ms adapter", std::vector<std::uint16_t>(80, 32), 115200, 16.0, true},
      {"full lines at full speed", std::vector<std::uint16_t>(80, 32), 115200, 5.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineCounter counter;
    counter.begin(c.records, c.bitRate);
    int judgedAt = 0;
    for (int done = 1; done <= 80; ++done) {
      const double t = 2.0 + (done - 1) * c.lineMs * kMs;  // 2 s before the first line
      if (counter.line(done, 80, t)) {
        EXPECT_EQ(judgedAt, 0) << "judged twice";
        judgedAt = done;
      }
    }
    EXPECT_EQ(judgedAt, kPaceJudgedAfter + 1);
    EXPECT_TRUE(counter.stats().linePace.judged);
    EXPECT_EQ(counter.stats().linePace.slow, c.slow);
  }
  LineCounter unjudged;
  unjudged.begin({}, 0);
  for (int done = 1; done <= 80; ++done) EXPECT_FALSE(unjudged.line(done, 80, done * 0.016));
  EXPECT_FALSE(unjudged.stats().linePace.judged);
}

TEST(CliPace, ALineConfirmedOnlyAtAResendIsCounted) {
  // Lines 5 ms apart, but line 4 took a lost attempt (0.5 s) and line 9 two of them; the
  // first line comes 3 s after the stream began (the erase), and 16 ms lines behind an
  // adapter are no resends.
  for (double lineMs : {5.0, 16.0}) {
    SCOPED_TRACE(lineMs);
    LineCounter counter;
    counter.begin(std::vector<std::uint16_t>(10, 32), 115200);
    double t = 3.0;
    for (int done = 1; done <= 10; ++done) {
      t += lineMs * kMs + (done == 4 ? 0.5 : done == 9 ? 1.0 : 0.0);
      counter.line(done, 10, t);
    }
    EXPECT_EQ(counter.stats().linesResent, 2);
  }
}

TEST(CliPace, TheNoteNamesThePaceTheCauseAndTheRemedyOfTheSystem) {
  PaceVerdict v;
  v.judged = v.slow = true;
  v.linesPerSecond = 62.6;
  v.bestLinesPerSecond = 200;
  const std::string onLinux = adapterLatencyNote({{"/dev/ttyUSB3", v}}, 115200, false);
  EXPECT_EQ(onLinux.find("note: lines on /dev/ttyUSB3 go at 63 a second, where 115200 bit/s allows about 200"), 0u)
      << onLinux;
  EXPECT_NE(onLinux.find("latency timer"), std::string::npos);
  EXPECT_NE(onLinux.find("/sys/bus/usb-serial/devices/ttyUSB3/latency_timer"), std::string::npos) << onLinux;
  EXPECT_NE(onLinux.find("setserial /dev/ttyUSB3 low_latency"), std::string::npos) << onLinux;
  EXPECT_EQ(onLinux.find("Device Manager"), std::string::npos);
  EXPECT_EQ(onLinux.back(), '\n');
  // A port of another name: the usual first adapter stands in the commands.
  EXPECT_NE(adapterLatencyNote({{"/dev/serial/by-id/usb-x", v}}, 115200, false).find("setserial /dev/ttyUSB0 "),
            std::string::npos);
  const std::string windows = adapterLatencyNote({{"COM5", v}}, 115200, true);
  EXPECT_NE(windows.find("Device Manager"), std::string::npos) << windows;
  EXPECT_NE(windows.find("\"Latency Timer (msec)\""), std::string::npos) << windows;
  EXPECT_EQ(windows.find("setserial"), std::string::npos);
  // Several ports: one note, each port's pace, the remedy once.
  PaceVerdict w = v;
  w.linesPerSecond = 61.2;
  const std::string gang = adapterLatencyNote({{"COM5", v}, {"COM6", w}}, 115200, true);
  EXPECT_NE(gang.find("go at 63 a second on COM5, 61 a second on COM6"), std::string::npos) << gang;
  EXPECT_EQ(gang.find("note:"), gang.rfind("note:"));
  EXPECT_EQ(adapterLatencyNote({}, 115200, false), "");
}

}  // namespace
