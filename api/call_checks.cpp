/*
 * Turns a call's arguments into either F28UP_OK or a refusal code, so that an export can stop
 * before it sends anything. The two loaders differ only in how the text reaches a CallImage; both
 * then hand it to one helper, which reads it into the caller's ProgramImage and judges the result
 * of that same read. File and memory images are therefore refused by the same rules and with the
 * same messages.
 */
#include "api/call_checks.h"

#include "api/api_messages.h"
#include "common/messages.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
#include "image/program_image.h"
#include "common/progress.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "serial/crs232.h"

namespace callcheck {
namespace {
constexpr std::size_t kPasswordTextLength = 32;  // two hex characters per password byte
constexpr std::size_t kLongestImageText = 15;    // this short or shorter: the image's password
// A probe's wait: at least one poll, at most the test command's own wait.
constexpr int kProbeShortestMs = boot::kControlPollMs;
constexpr int kProbeLongestMs = boot::kControlPollMs * boot::kTestPolls;
}  // namespace

// Clamping comes first, so a negative wait gives one poll and a huge one cannot overflow the
// rounding sum. With a poll of 100 ms, for example, a wait of 150 would give (150 + 99) / 100 = 2
// polls.
int probePolls(int waitMs) {
  const int ms = waitMs < kProbeShortestMs ? kProbeShortestMs : waitMs > kProbeLongestMs ? kProbeLongestMs : waitMs;
  return (ms + boot::kControlPollMs - 1) / boot::kControlPollMs;
}

std::size_t boundedLength(const char* text, std::size_t limit) {
  if (text == nullptr) return 0;
  // The limit is tested before the character is read. A result equal to limit therefore means
  // "this long or longer".
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

bool passwordTextFits(const char* password) {
  // Counting one past a whole password tells 32 from longer: a text of 40 characters counts as 33
  // and is refused, where a limit of 32 would let it pass.
  const std::size_t n = boundedLength(password, kPasswordTextLength + 1);
  return n <= kLongestImageText || n == kPasswordTextLength;
}

int refuseLowRate(int baudIndex, const f28::CallReport& report) {
  if (progline::rateConfirmsLines(baudRateOfIndex(baudIndex))) return F28UP_OK;
  report.say(apimsg::kBaudTooLow);
  return F28UP_ERR_BAUD;
}

int refuseImage(const ImageVerdict& verdict, const f28::CallReport& report) {
  switch (verdict.fault) {
    case ImageFault::None:
      return F28UP_OK;
    case ImageFault::NotOpened:
      report.say(apimsg::kImageNotOpened);
      break;
    case ImageFault::NotAFile:
      report.say(apimsg::kImageNotAFile);
      break;
    case ImageFault::TooLong:
      report.say(apimsg::kImageTooLong);
      break;
    case ImageFault::Malformed:
      report.say(apimsg::kImageMalformed, verdict.check.endLine);
      break;
    case ImageFault::NoData:
      report.say(apimsg::kImageNoData);
      break;
    case ImageFault::NoEndRecord:
      report.say(apimsg::kImageNoEndRecord);
      break;
  }
  // The code was settled with the verdict; the switch only picks the message.
  return verdict.result;
}

namespace {
// Reads the text into the program once, and judges it from that one walk.
int readAndJudge(ProgramImage& program, std::string_view text, bool longer, ImageUse use,
                 const f28::CallReport& report) {
  if (!program.read(text)) {
    report.say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  return refuseImage(judgeImage(program.check(), longer, use), report);
}
}  // namespace

int loadForCall(CallImage& image, ProgramImage& program, const char* path, ImageUse use,
                const f28::CallReport& report) {
  if (!image.ready()) {
    report.say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  bool longer = false;
  // Only a failed open ends here; an overlong file goes on with longer set, for the judgement to
  // weigh.
  if (image.load(path, &longer) == ImageLoad::NotOpened) {
    report.say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  return readAndJudge(program, image.text(), longer, use, report);
}

int loadBytesForCall(ProgramImage& program, const unsigned char* bytes, std::size_t size, ImageUse use,
                     const f28::CallReport& report) {
  if (bytes == nullptr) {
    report.say(apimsg::kImageNull);
    return F28UP_ERR_NULL;
  }
  CallImage image;
  if (!image.ready()) {
    report.say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  // Must precede the copy; exactly kImageBufferSize bytes are still accepted.
  if (size > kImageBufferSize) {
    // Its tail would be lost: refused as a file too long is.
    report.say(apimsg::kImageTooLong);
    return F28UP_ERR_IMAGE;
  }
  image.loadBytes(bytes, size);
  return readAndJudge(program, image.text(), false, use, report);
}

}  // namespace callcheck
