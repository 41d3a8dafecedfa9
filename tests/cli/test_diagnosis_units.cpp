// What the tool says of a failed or interrupted call, from what the call went through:
// its events, the loader's last acknowledgement, the system's reason for a port that
// did not open.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "call_trace.h"
#include "diagnosis.h"
#include "f28upgrade.h"
#include "views/progress_view.h"
#include "results.h"
#include "views/wait_view.h"

using namespace cli;

namespace {

// Value initialisation leaves each field not set here at zero, and a result left out counts as
// F28UP_OK, so a test names only the fields its case turns on.
f28up_event event(int phase, int step, int done = 0, int total = 0, int result = 0) {
  f28up_event e{};
  e.port = "COM3";
  e.phase = phase;
  e.step = step;
  e.lines_done = done;
  e.lines_total = total;
  e.result = result;
  return e;
}

// The events of an upgrade that got as far as the phase given (the stream: to 'done' of
// 'total' lines).
CallTrace upTo(int phase, int done = 0, int total = 0) {
  CallTrace t;
  // The list is in the order an upgrade runs, and the break below relies on the phase constants
  // rising in that same order.
  for (int p : {F28UP_PHASE_TEST, F28UP_PHASE_UNLOCK, F28UP_PHASE_ERASE, F28UP_PHASE_STREAM, F28UP_PHASE_START,
                F28UP_PHASE_COMPLETION}) {
    if (p > phase) break;
    t.take(event(p, F28UP_STEP_BEGINS, 0, p == F28UP_PHASE_STREAM ? total : 0));
    if (p == F28UP_PHASE_STREAM) {
      const int last = phase == F28UP_PHASE_STREAM ? done : total;
      for (int k = 1; k <= last; ++k) t.take(event(p, F28UP_STEP_PROGRESS, k, total));
    }
    // The phase asked for is left open, as it is when a call is cut off inside it. A test that
    // needs it ended adds that event itself, with the result it wants.
    if (p < phase) t.take(event(p, F28UP_STEP_ENDS, p == F28UP_PHASE_STREAM ? total : 0, total));
  }
  return t;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CliTrace, EventsGiveTheLastPhaseAndTheLines) {
  // The trace holds the begin and end of test, unlock and erase, then 721 progress events of an
  // open stream.
  CallTrace t = upTo(F28UP_PHASE_STREAM, 721, 4001);
  EXPECT_TRUE(t.began(F28UP_PHASE_ERASE));
  EXPECT_FALSE(t.began(F28UP_PHASE_START));
  EXPECT_EQ(t.lastPhase, F28UP_PHASE_STREAM);
  EXPECT_FALSE(t.lastPhaseEnded);
  EXPECT_EQ(t.linesDone, 721);
  EXPECT_EQ(t.linesTotal, 4001);
  // An end event closes the phase and hands over its own result, here a stop by the user and not
  // an error of the loader.
  t.take(event(F28UP_PHASE_STREAM, F28UP_STEP_ENDS, 721, 4001, F28UP_ERR_STOPPED));
  EXPECT_TRUE(t.lastPhaseEnded);
  EXPECT_EQ(t.lastPhaseResult, F28UP_ERR_STOPPED);
}

// Each phase an upgrade can be stopped in says where the device was left.
TEST(CliDiagnosis, AnInterruptedUpgradeSaysWhereTheDeviceWasLeft) {
  // 'state' and 'next' are parts of the sentences, found by search, so the wording around them can
  // change without touching the table. An empty trace stands for a call stopped before its first
  // phase began.
  struct Case {
    Operation op;
    CallTrace trace;
    const char* state;
    const char* next;
  } cases[] = {
      {Operation::Upgrade, CallTrace{}, "nothing was erased or programmed: the device is as it was",
       "run the same upgrade again"},
      {Operation::Upgrade, upTo(F28UP_PHASE_TEST), "nothing was erased or programmed", "run the same upgrade again"},
      {Operation::Upgrade, upTo(F28UP_PHASE_UNLOCK), "in its upgrade loader; nothing was erased",
       "run the same upgrade again"},
      {Operation::Upgrade, upTo(F28UP_PHASE_ERASE), "its flash may be partly erased", "run the same upgrade again"},
      {Operation::Upgrade, upTo(F28UP_PHASE_STREAM, 721, 4001),
       "the device is in its upgrade loader with 721 of 4001 lines programmed", "run the same upgrade again"},
      {Operation::Flash, upTo(F28UP_PHASE_STREAM, 3, 12), "with 3 of 12 lines programmed", "erase and flash again"},
      {Operation::Upgrade, upTo(F28UP_PHASE_START, 0, 12), "the start of the update was sent, but not confirmed",
       "read its version"},
      {Operation::Upgrade, upTo(F28UP_PHASE_COMPLETION, 0, 12), "the device is already running the update",
       "read its version ('f28upgrade version') before doing anything else"},
      {Operation::Start, upTo(F28UP_PHASE_COMPLETION), "already running the update", "read its version"},
      {Operation::Test, upTo(F28UP_PHASE_TEST), "nothing on the device was changed", "run the same command again"},
  };
  for (const Case& c : cases) {
    CallFacts f;
    f.op = c.op;
    f.code = F28UP_ERR_STOPPED;
    f.trace = c.trace;
    const Explanation e = diagnose(f);
    EXPECT_EQ(e.exitStatus, kExitInterrupted) << c.state;
    EXPECT_STREQ(e.name, "interrupted");
    EXPECT_TRUE(has(e.explanation, c.state)) << e.explanation;
    EXPECT_TRUE(has(e.suggestion, c.next)) << e.suggestion;
  }
}

// A port that did not open: why, in words for people and a word for scripts.
TEST(CliDiagnosis, APortThatDidNotOpenSaysWhy) {
  // An empty holder means the program that has the port is not known, and the text then names
  // none. The group is used by the Denied rows, whose hint is a usermod command and which are
  // therefore not built on Windows.
  struct Case {
    OpenCause cause;
    const char* holder;
    const char* group;
    const char* what;
    const char* hint;
  } cases[] = {
      {OpenCause::Missing, "", "", "there is no port /dev/ttyUSB7", "'f28upgrade ports' lists"},
      {OpenCause::NotSerial, "", "", "/dev/ttyUSB7 is not a serial port", "name a serial port"},
      {OpenCause::Busy, "minicom, pid 4711", "", "/dev/ttyUSB7 is held by another program (minicom, pid 4711)",
       "close it"},
      {OpenCause::Busy, "", "", "/dev/ttyUSB7 is held by another program", "then try again"},
#if !defined(_WIN32)
      {OpenCause::Denied, "", "dialout", "you may not use /dev/ttyUSB7", "sudo usermod -aG dialout $USER"},
      {OpenCause::Denied, "", "uucp", "you may not use /dev/ttyUSB7", "sudo usermod -aG uucp $USER"},
#endif
      {OpenCause::NoName, "", "", "no port name was given", "'f28upgrade ports' lists"},
  };
  for (const Case& c : cases) {
    // Both open errors must lead to the same words, so each row runs once with each code.
    for (int code : {F28UP_ERR_OPEN, F28UP_ERR_OPEN2}) {
      CallFacts f;
      f.op = Operation::Test;
      f.code = code;
      // The port is filled in for every row, the NoName one too: the cause decides what is said,
      // not whether this string is empty.
      f.port = "/dev/ttyUSB7";
      f.openCause = c.cause;
      f.holder = c.holder;
      f.group = c.group;
      const Explanation e = diagnose(f);
      EXPECT_EQ(e.exitStatus, kExitPort);
      EXPECT_TRUE(has(e.explanation, c.what)) << e.explanation;
      EXPECT_TRUE(has(e.suggestion, c.hint)) << e.suggestion;
    }
  }
  // EXPECT_STREQ tells a null pointer from an empty string, so a port that did open must give ""
  // and not null.
  EXPECT_STREQ(openCauseName(OpenCause::Busy), "busy");
  EXPECT_STREQ(openCauseName(OpenCause::Opened), "");
}

// The device's report of the end of the update never came: every line was confirmed and
// the update started, which is worth more than "the loader did not acknowledge a command".
TEST(CliDiagnosis, AnUpdateWhoseReportNeverCameSaysTheLinesWereAllConfirmed) {
  // The stream was given 402 lines, while the events of the later phases carry zero lines done.
  // The expected "402 of 402" holds only if those events leave the stream's counts alone.
  CallTrace completion = upTo(F28UP_PHASE_COMPLETION, 0, 402);
  completion.take(event(F28UP_PHASE_COMPLETION, F28UP_STEP_ENDS, 0, 0, F28UP_ERR_ACK));
  CallTrace start = upTo(F28UP_PHASE_START, 0, 402);
  start.take(event(F28UP_PHASE_START, F28UP_STEP_ENDS, 0, 0, F28UP_ERR_ACK));
  CallAftermath startConfirmed;  // the last acknowledgement: the start's
  startConfirmed.ackSeen = true;
  startConfirmed.ackCommand = kLoaderStart;
  startConfirmed.ackStatus = kLoaderOk;
  // Here the last acknowledgement belongs to the completion command and has a status other than
  // kLoaderOk: the report did come, and it says that the update failed. The advice is then the
  // whole upgrade again, not a look at the version.
  CallAftermath reportFailed;
  reportFailed.ackSeen = true;
  reportFailed.ackCommand = kLoaderCompletion;
  reportFailed.ackStatus = 0xE0;
  struct Case {
    Operation op;
    CallTrace trace;
    CallAftermath after;
    const char* what;
    const char* hint;
  } cases[] = {
      {Operation::Upgrade, completion, startConfirmed,
       "every line was confirmed (402 of 402) and the update was started, but the device's report of its end did "
       "not come within about 2 minutes",
       "read its version ('f28upgrade version')"},
      {Operation::Start, upTo(F28UP_PHASE_COMPLETION), startConfirmed,
       "the update was started, but the device's report of its end did not come", "read its version"},
      {Operation::Upgrade, completion, reportFailed,
       "the update was started, but the loader reported that it failed (status 0xE0)", "run the whole upgrade again"},
      {Operation::Upgrade, start, CallAftermath{},
       "every line was confirmed (402 of 402), but the loader did not acknowledge the start of the update",
       "'f28upgrade start'"},
  };
  for (const Case& c : cases) {
    CallFacts f;
    f.op = c.op;
    // One code covers all four rows. What separates them is the phase the trace reached and the
    // command and status last acknowledged. The Start row had no stream, so its sentence speaks of
    // no lines.
    f.code = F28UP_ERR_ACK;
    f.trace = c.trace;
    f.after = c.after;
    const Explanation e = diagnose(f);
    EXPECT_EQ(e.exitStatus, kExitLoaderNak);
    EXPECT_TRUE(has(e.explanation, c.what)) << e.explanation;
    // The general sentence for this code must give way to the particular one, not stand beside it.
    EXPECT_FALSE(has(e.explanation, "did not acknowledge a command")) << e.explanation;
    EXPECT_TRUE(has(e.suggestion, c.hint)) << e.suggestion;
  }
}

TEST(CliWaits, ASpinnerThePhaseTheTimeAndItsLimit) {
  // The arguments are the phase, the seconds gone, the limit in seconds, the spinner's step and
  // the line's width. The time left is the limit less the time gone: 20 - 7 gives 0:13.
  EXPECT_EQ(WaitView::waitText(F28UP_PHASE_ERASE, 7, 20, 0, 80), "| erase  0:07, at most 0:13 more");
  EXPECT_EQ(WaitView::waitText(F28UP_PHASE_ERASE, 8, 20, 1, 80), "/ erase  0:08, at most 0:12 more");
  EXPECT_EQ(WaitView::waitText(F28UP_PHASE_COMPLETION, 65, 120, 2, 80),
            "- completion  1:05, at most 0:55 more  (the device is updating)");
  // A limit of 0 means that none is known, so the part with "at most" is dropped.
  EXPECT_EQ(WaitView::waitText(F28UP_PHASE_UNLOCK, 3, 0, 3, 80), "\\ unlock  0:03");
  // The full completion text is longer than 40 columns and has to be shortened. The bound is the
  // width less one, which keeps the last column free.
  EXPECT_LE(WaitView::waitText(F28UP_PHASE_COMPLETION, 65, 120, 2, 40).size(), 39u);
  EXPECT_EQ(WaitView::beginLine(F28UP_PHASE_TEST), "phase: test");
  EXPECT_EQ(WaitView::endLine(F28UP_PHASE_ERASE, F28UP_OK, 1.64), "phase: erase done after 1.6 s");
  EXPECT_EQ(WaitView::endLine(F28UP_PHASE_TEST, F28UP_ERR_ACK, 5.02), "phase: test failed after 5.0 s");
  // Ctrl-C stops a phase; it did not fail.
  EXPECT_EQ(WaitView::endLine(F28UP_PHASE_STREAM, F28UP_ERR_STOPPED, 3.21), "phase: stream stopped after 3.2 s");
  // Completion has a limit of its own, 120 seconds, well above the 20 passed in; erase takes the
  // value it is given.
  EXPECT_EQ(WaitView::limitOf(F28UP_PHASE_COMPLETION, 20), 120);
  EXPECT_EQ(WaitView::limitOf(F28UP_PHASE_ERASE, 5), 5);
}

// The stream's time left counts what follows it where the line has room.
TEST(CliWaits, PlainLinesNameAPhaseOnceWhenItBeginsAgainRightAway) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The view lives in a block of its own, so it is gone before the file is read and anything it
    // writes on its way out is in the text.
    WaitView view(ProgressMode::Plain, out, 80, nullptr, 20);
    // The probe's test, the upgrade's test and its retry, then the unlock.
    for (int phase : {F28UP_PHASE_TEST, F28UP_PHASE_TEST, F28UP_PHASE_TEST, F28UP_PHASE_UNLOCK, F28UP_PHASE_TEST}) {
      view.onEvent(event(phase, F28UP_STEP_BEGINS));
      view.onEvent(event(phase, F28UP_STEP_ENDS));
    }
  }
  std::rewind(out);
  std::string text;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text += static_cast<char>(c);
  std::fclose(out);
  // The three tests in a row share one line, while the test after the unlock is named again
  // because another phase came between. The phases end at once, and none gets a "done after" line.
  EXPECT_EQ(text, "phase: test\nphase: unlock\nphase: test\n");
  // A phase that Ctrl-C stopped is told however short it was.
  std::FILE* stopped = std::tmpfile();
  ASSERT_NE(stopped, nullptr);
  {
    WaitView view(ProgressMode::Plain, stopped, 80, nullptr, 20);
    view.onEvent(event(F28UP_PHASE_STREAM, F28UP_STEP_BEGINS));
    view.onEvent(event(F28UP_PHASE_STREAM, F28UP_STEP_ENDS, 0, 0, F28UP_ERR_STOPPED));
  }
  std::rewind(stopped);
  text.clear();
  for (int c = std::fgetc(stopped); c != EOF; c = std::fgetc(stopped)) text += static_cast<char>(c);
  std::fclose(stopped);
  // rfind from position 0 asks whether the text starts with these words. The seconds that follow
  // are measured by the clock and so are not compared.
  EXPECT_EQ(text.rfind("phase: stream\nphase: stream stopped after ", 0), 0u) << text;
}

TEST(CliWaits, TheBarsTimeLeftIncludesThePhasesAfterTheStream) {
  // The 14 is the stream's own time left in seconds, the 140 the width and the 130 the time
  // allowed for what follows the stream, shown as 2:10.
  const std::string wide = ProgressView::barText(104, 402, 3328, 12822, 3200, 14, 140, 130);
  EXPECT_NE(wide.find("0:14 left (+ up to 2:10 to the device's report)"), std::string::npos) << wide;
  EXPECT_NE(wide.find("[#"), std::string::npos) << wide;
  // At 100 columns the words after 2:10 may be cut, but both times must stay, and the line again
  // keeps one column free.
  const std::string narrow = ProgressView::barText(104, 402, 3328, 12822, 3200, 14, 100, 130);
  EXPECT_NE(narrow.find("0:14 left (+ up to 2:10"), std::string::npos) << narrow;
  EXPECT_LE(narrow.size(), 99u);
  // Leaving out the last argument is the same as passing 0.
  EXPECT_EQ(ProgressView::barText(104, 402, 3328, 12822, 3200, 14, 100),
            ProgressView::barText(104, 402, 3328, 12822, 3200, 14, 100, 0));
}

// A call that ended because its port went away is named so, in the phase it ran (its
// event comes after that phase has ended), whatever step's code it returned; a call that
// succeeded before its port went stands.
TEST(CliDiagnosis, ALostPortIsNamedWithItsPhaseAndLine) {
  // The trace is taken by value, so midStream stays without the loss for the "not lost" row and
  // inCompletion can serve two rows.
  auto lost = [](CallTrace t) {
    t.take(event(F28UP_PHASE_PORT_LOST, F28UP_STEP_ENDS, 0, 0, -1));
    return t;
  };
  // With 297 lines confirmed, the line under way when the port went is 298, which is the number
  // the sentence must give.
  CallTrace midStream = upTo(F28UP_PHASE_STREAM, 297, 4001);
  midStream.take(event(F28UP_PHASE_STREAM, F28UP_STEP_ENDS, 297, 4001, F28UP_ERR_LINE));
  CallTrace inCompletion = upTo(F28UP_PHASE_COMPLETION, 4001, 4001);
  inCompletion.take(event(F28UP_PHASE_COMPLETION, F28UP_STEP_ENDS, 0, 0, F28UP_ERR_ACK));
  // This phase has no end event, so the loss is also tried on a phase that is still open.
  CallTrace inTest = upTo(F28UP_PHASE_TEST);
  const struct {
    const char* name;
    Operation op;
    int code;
    CallTrace trace;
    // The first and the last row differ only in the loss event, and that alone moves the exit
    // status from kExitProgram to kExitPortLost. With F28UP_OK the same event changes nothing.
    int exit;
    const char* what;
  } cases[] = {
      {"mid-stream", Operation::Upgrade, F28UP_ERR_LINE, lost(midStream), kExitPortLost,
       "was lost (unplugged or hung up) during the stream, at line 298 of 4001: the flash is only partly programmed "
       "(297 lines)"},
      {"in the completion wait", Operation::Upgrade, F28UP_ERR_ACK, lost(inCompletion), kExitPortLost,
       "during the wait for the device's report of the update's end: every line was confirmed"},
      {"in the test", Operation::Upgrade, F28UP_ERR_ENTER_UPGRADE, lost(inTest), kExitPortLost,
       "during the test of the upgrade loader: nothing was erased or programmed"},
      {"after the call succeeded", Operation::Upgrade, F28UP_OK, lost(inCompletion), kExitOk, "success"},
      {"not lost", Operation::Upgrade, F28UP_ERR_LINE, midStream, kExitProgram, "was not answered by the loader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallFacts f;
    f.op = c.op;
    f.code = c.code;
    f.port = "/dev/ttyUSB0";
    f.trace = c.trace;
    const Explanation e = diagnose(f);
    EXPECT_EQ(e.exitStatus, c.exit) << e.explanation;
    EXPECT_TRUE(has(e.explanation, c.what)) << e.explanation;
    if (c.exit == kExitPortLost) {
      EXPECT_EQ(std::string(e.name), "port-lost");
      EXPECT_TRUE(has(e.explanation, "the port /dev/ttyUSB0 was lost")) << e.explanation;
      // Advice on the bit rate fits a loader that does not answer, not a port that is gone.
      EXPECT_FALSE(has(e.suggestion, "bit rate")) << e.suggestion;
    }
  }
}
