// The password-line search over arbitrary texts, as an exact-size buffer.
#include <cstring>
#include <memory>
#include <string_view>

#include "fuzz_common.h"
#include "image/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  fuzz::Input in(data, size);
  int outLen = in.byte() % 20;
  std::unique_ptr<char[]> text(new char[in.size() ? in.size() : 1]);
  std::memcpy(text.get(), in.data(), in.size());
  std::uint8_t out[32];
  std::memset(out, 0xEE, sizeof out);
  std::uint8_t found = getPassWord(out, outLen, std::string_view(text.get(), in.size()));
  int limit = outLen < 16 ? outLen : 16;
  for (int k = limit; k < 32; ++k) {
    if (out[k] != 0xEE) __builtin_trap();  // more than outLen (or 16) bytes written
  }
  if (!found) {
    for (int k = 0; k < 32; ++k) {
      if (out[k] != 0xEE) __builtin_trap();  // not found, yet written
    }
  }
  return 0;
}
