#include "protocol/stream.h"

#include <cstring>

#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/program_image.h"
#include "image/walk.h"
#include "protocol/ack_wait.h"
#include "protocol/bootloader.h"
#include "protocol/call.h"
#include "protocol/program_line.h"
#include "protocol/refusal.h"
#include "serial/crs232.h"

namespace {

constexpr int kLineBufferSize = progline::kMaxData;  // one program line holds at most 32 data bytes
static_assert(kLineBufferSize == walk::kMaxRecordBytes, "a record fills at most one program line");

constexpr char kMsgNull[] = "send_APP_File NULL pointer\r\n";
constexpr char kMsgNotOpen[] = "send_APP_File not open crs232\r\n";
constexpr char kMsgStart[] = "send appcode, please wait ... \r\n";
constexpr char kMsgBadStart[] = " open file fail \r\n";
constexpr char kMsgOversized[] = "hex file error\r\n";
constexpr char kMsgEndOfFile[] = "end line of hex \r\n";
constexpr char kMsgLineFail[] = "send data fail\r\n";
constexpr char kMsgLineCount[] = "hex line = %d\r\n";
constexpr char kMsgEraseNull[] = "eraseArray null pointer \r\n";
constexpr char kMsgRestream[] =
    "the loader answered more often than asked: erase again, send every line with a test \r\n";
constexpr char kMsgCheckFail[] = "no answer to the test after the last line \r\n";

static_assert(StreamOptions{}.eraseSelector == boot::kEraseBackSectors, "the one-shot upgrade's erase");

// One pass over the image's program lines, as the walk of streaming takes them: each
// data record as one confirmed program line, each end-of-file record said.
struct Pass {
  Pass(Call& c, int records, progline::Tally& t) : call(c), total(records), tally(t) {}
  Call& call;
  int total;
  progline::Tally& tally;
  int done = 0;
  int result = F28UP_ERR_NO_DATA;  // until a data record is sent
};

int stream(Pass& pass, const ProgramImage* image) {
  f28::CallReport& report = pass.call.report();
  report.say(kMsgStart);
  int lines = image != nullptr ? image->walkedLines() : 0;
  const walk::End end = image != nullptr ? image->end() : walk::End::NoMoreLines;
  bool stopped = false;  // the pass ended at a line: its message is printed, the line's code stands
  if (image != nullptr) {
    std::uint8_t line[kLineBufferSize];
    for (const ProgramLine& record : image->lines()) {
      if (record.endOfFile) {
        report.say(kMsgEndOfFile);
        continue;
      }
      if (report.stopRequested()) {
        // Between two lines: the next one is not sent.
        pass.result = F28UP_ERR_STOPPED;
        lines = record.lineNumber;
        stopped = true;
        break;
      }
      std::memcpy(line, record.data, sizeof line);
      report.lineBegins(pass.done + 1);
      pass.result = progline::sendLine(pass.call, line, record.count, record.address, pass.tally);
      report.lineBegins(0);
      if (pass.result != F28UP_OK) {
        report.say(kMsgLineFail);
        lines = record.lineNumber;
        stopped = true;
        break;
      }
      report.streamProgress(++pass.done, pass.total);
    }
  }
  if (!stopped) {
    switch (end) {
      case walk::End::Oversized:
        // Ends at once: the line count is not printed.
        report.say(kMsgOversized);
        return F28UP_ERR_IMAGE;
      case walk::End::BadStart:
        report.say(kMsgBadStart);
        pass.result = F28UP_ERR_IMAGE;
        break;
      case walk::End::ShortLine:
        pass.result = F28UP_OK;
        break;
      case walk::End::Stopped:      // never from the image's walk
      case walk::End::NoMoreLines:  // the last record's result, or -1 when none was sent
        break;
    }
  }
  report.say(kMsgLineCount, lines);
  return pass.result;
}

}  // namespace

void eraseArray(std::uint8_t* buffer, int length) {
  if (buffer == nullptr) {
    f28::say("%s", kMsgEraseNull);
    return;
  }
  for (int k = 0; k < length; ++k) buffer[k] = 0xFF;
}

namespace {

// One pass over the image, in its Stream phase.
int streamOnce(Call& call, int records, progline::Tally& tally) {
  Pass pass(call, records, tally);
  call.report().phaseBegins(f28::Phase::Stream, 0, pass.total);
  const int result = stream(pass, call.image());
  call.report().phaseEnds(f28::Phase::Stream, result, pass.done, pass.total);
  return result;
}

}  // namespace

int streamImage(Call& call, const StreamOptions& options) {
  if (int refused = protocol::refusal(call, true, kMsgNull, kMsgNotOpen)) return refused;
  f28::CallReport& report = call.report();
  const int records = call.image() != nullptr ? call.image()->check().dataRecords : 0;
  progline::Tally first;
  int result = streamOnce(call, records, first);
  if (result != F28UP_OK || !options.checkBeforeStart) return result;

  // The loader answers in order: once the test's answer is in, every line's is.
  std::uint8_t buffer[128];
  ack::Inbox inbox(buffer, sizeof buffer);
  const int others = boot::barrier(call, inbox);
  if (others < 0) {
    if (!ack::portLost(call) && !report.stopRequested()) report.say(kMsgCheckFail);
    return F28UP_ERR_LINE;
  }
  if (first.extraAnswers + others == 0) return F28UP_OK;

  report.say(kMsgRestream);
  report.phaseBegins(f28::Phase::Restream, records, records);
  result = send_SectorEraseCommand(call, options.eraseSelector);
  if (result != F28UP_OK) return result;
  progline::Tally second;
  second.barrierEveryLine = true;
  result = streamOnce(call, records, second);
  if (result == F28UP_ERR_STOPPED) return result;
  return result == F28UP_OK && !second.barrierFailed ? F28UP_OK : F28UP_ERR_LINE;
}

int send_APP_File(Call& call) { return streamImage(call, StreamOptions{}); }
