#include "api/call_checks.h"

#include "api/api_messages.h"
#include "common/messages.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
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

int probePolls(int waitMs) {
  const int ms = waitMs < kProbeShortestMs ? kProbeShortestMs : waitMs > kProbeLongestMs ? kProbeLongestMs : waitMs;
  return (ms + boot::kControlPollMs - 1) / boot::kControlPollMs;
}

std::size_t boundedLength(const char* text, std::size_t limit) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (n < limit && text[n] != '\0') ++n;
  return n;
}

bool passwordTextFits(const char* password) {
  const std::size_t n = boundedLength(password, kPasswordTextLength + 1);
  return n <= kLongestImageText || n == kPasswordTextLength;
}

int refuseLowRate(int baudIndex) {
  if (progline::rateConfirmsLines(baudRateOfIndex(baudIndex))) return F28UP_OK;
  f28::say(apimsg::kBaudTooLow);
  return F28UP_ERR_BAUD;
}

int refuseImage(const ImageVerdict& verdict) {
  switch (verdict.fault) {
    case ImageFault::None:
      return F28UP_OK;
    case ImageFault::NotOpened:
      f28::say(apimsg::kImageNotOpened);
      break;
    case ImageFault::NotAFile:
      f28::say(apimsg::kImageNotAFile);
      break;
    case ImageFault::TooLong:
      f28::say(apimsg::kImageTooLong);
      break;
    case ImageFault::Malformed:
      f28::say(apimsg::kImageMalformed, verdict.check.endLine);
      break;
    case ImageFault::NoData:
      f28::say(apimsg::kImageNoData);
      break;
    case ImageFault::NoEndRecord:
      f28::say(apimsg::kImageNoEndRecord);
      break;
  }
  return verdict.result;
}

int loadForCall(CallImage& image, const char* path, ImageUse use) {
  if (!image.ready()) {
    f28::say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  bool longer = false;
  if (image.load(path, &longer) == ImageLoad::NotOpened) {
    f28::say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  return refuseImage(checkLoadedImage(longer, use));
}

int loadBytesForCall(CallImage& image, const unsigned char* bytes, std::size_t size, ImageUse use) {
  if (bytes == nullptr) {
    f28::say(apimsg::kImageNull);
    return F28UP_ERR_NULL;
  }
  if (!image.ready()) {
    f28::say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  if (size > kImageBufferSize) {
    // Its tail would be lost: refused as a file too long is.
    f28::say(apimsg::kImageTooLong);
    return F28UP_ERR_IMAGE;
  }
  image.loadBytes(bytes, size);
  return refuseImage(checkLoadedImage(false, use));
}

}  // namespace callcheck
