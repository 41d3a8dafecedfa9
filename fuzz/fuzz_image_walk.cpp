// Streaming over an arbitrary image buffer, the peer acknowledging every line at once.
// The input is either the head of the image text (a NUL behind it) or, when the first
// byte asks for it, the tail of a buffer filled to its last byte with no NUL at all, so
// that every field and every line search runs up to the end of the 409600 bytes (one
// long record line in front takes the walk there in one step).
#include <algorithm>
#include <cstring>

#include "core_calls.h"
#include "fuzz_common.h"
#include "image/image.h"
#include "image/walk.h"
#include "protocol/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  using scripted::Wire;
  fuzz::Input in(data, size);
  const bool atTheEnd = (in.byte() & 1) != 0;
  std::uint8_t* image = imageBuffer();
  const std::size_t n = std::min(in.size(), kImageBufferSize - 16);
  if (atTheEnd) {
    // ":00000000" then zeros up to the CR LF in front of the input: a data record of
    // count 0, then the input, then nothing: the buffer holds no NUL.
    std::memset(image, '0', kImageBufferSize);
    image[0] = ':';
    const std::size_t at = kImageBufferSize - n;
    image[at - 2] = '\r';
    image[at - 1] = '\n';
    std::memcpy(image + at, in.data(), n);
    for (std::size_t k = at; k < kImageBufferSize; ++k) {
      if (image[k] == 0) image[k] = '\n';
    }
  } else {
    std::memset(image, 0, kImageBufferSize);
    std::memcpy(image, in.data(), n);
  }
  Wire::instance().reset();
  scripted::ScriptPeer peer;
  peer.always({{0.0, scripted::hex("A5 5A A2 05 0F 00")}});
  Wire::instance().setPeer(&peer);
  CRS232 port("COM3", 10);
  if (port.OpenPort() != 1) __builtin_trap();
  const ImageCheck check = checkImageText(imageText());
  int r = send_APP_File(&port);
  if (r != 0 && r != -1 && r != -6) __builtin_trap();  // every line is acknowledged
  // The dry walk that guards the erase says what streaming then does.
  if (check.result == 0 && r != 0) __builtin_trap();
  if (check.result != 0 && check.result != r && !(check.result == -1 && r == 0)) __builtin_trap();
  port.ClosePort();
  Wire::instance().setPeer(nullptr);
  return 0;
}
