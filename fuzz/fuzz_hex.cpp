// The lenient hex conversions over arbitrary texts: no read past the text, no
// undefined arithmetic, never more bytes written than asked.
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_common.h"
#include "image/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  int maxBytes = static_cast<int>(in.byte() % 40) - 4;  // negative limits too
  // An exact-size heap copy, so that any read past the text is caught.
  std::unique_ptr<char[]> text(new char[in.size() ? in.size() : 1]);
  std::memcpy(text.get(), in.data(), in.size());
  std::string_view view(text.get(), in.size());

  (void)hexStrToInt(view);
  std::uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  if (maxBytes > 0) {
    hexStrToBytes(view, out + 4, maxBytes < 36 ? maxBytes : 36);
    for (int k = 0; k < 4; ++k) {
      if (out[k] != 0xEE) __builtin_trap();  // wrote before the buffer
    }
    int limit = maxBytes < 36 ? maxBytes : 36;
    for (int k = 4 + limit; k < 40; ++k) {
      if (out[k] != 0xEE) __builtin_trap();  // wrote beyond maxBytes
    }
  }
  for (char c : view) (void)hexCharToValue(c);
  return 0;
}
