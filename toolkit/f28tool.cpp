#include "toolkit/f28tool.h"

#include "common/constants.h"
#include "common/messages.h"
#include "common/wipe.h"
#include "f28_settings.h"
#include "image/hex.h"
#include "image/image.h"

namespace {

constexpr bool sameRates() {
  for (std::size_t k = 0; k < f28tool::kBitRates.size(); ++k) {
    if (f28tool::kBitRates[k] != f28::kBitRates[k]) return false;
  }
  return f28tool::kBitRates.size() == f28::kBitRates.size();
}

}  // namespace

// The tools' own names for the core's numbers must stay the core's numbers.
static_assert(f28tool::kImageBufferSize == ::kImageBufferSize, "one image buffer size");
static_assert(sameRates() && f28tool::kMaxBaudIndex == f28::kMaxBaudIndex, "one bit-rate table");
static_assert(std::string_view(f28tool::kDefaultImageFile) == std::string_view(f28::kDefaultImageFile),
              "one default image file");
static_assert(f28tool::kLinePollMs == f28::kLinePollMs, "one look for a line's acknowledgement");

namespace f28tool {

int wireBytes(int length) { return f28::lineWireBytes(length); }

const char* version() { return f28settings::kVersion; }

void imageCrypt(std::uint8_t* data, int length) { ::imageCrypt(data, length); }

bool findPassword(std::string_view text, std::uint8_t (&out)[16]) {
  return getPassWord(out, static_cast<int>(sizeof out), text) == 1;
}

std::uint8_t hexValue(char c) { return hexCharToValue(c); }

MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext) {
  return f28::setMessageSink(sink, context, previousContext);
}

void wipeBytes(void* data, std::size_t n) { f28::wipeBytes(data, n); }
void wipeString(std::string& s) { f28::wipeString(s); }

}  // namespace f28tool
