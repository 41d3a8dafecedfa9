#include "toolkit/f28tool.h"

#include "common/messages.h"
#include "common/wipe.h"
#include "f28_settings.h"
#include "image/hex.h"
#include "image/image.h"

static_assert(f28tool::kImageBufferSize == ::kImageBufferSize, "one image buffer size");

namespace f28tool {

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
