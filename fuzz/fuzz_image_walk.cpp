// Streaming over an arbitrary image buffer (the whole 409600 bytes when the input
// asks for it, with no NUL byte), the peer acknowledging every line at once.
#include <algorithm>
#include <cstring>

#include "fuzz_common.h"
#include "image/image.h"
#include "image/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  using scripted::Line;
  fuzz::Input in(data, size);
  bool fill = (in.byte() & 1) != 0;
  std::uint8_t* image = imageBuffer();
  std::memset(image, 0, kImageBufferSize);
  std::size_t n = std::min(in.size(), kImageBufferSize);
  std::memcpy(image, in.data(), n);
  if (fill && n > 0) {
    // Repeat the input over the whole buffer and remove every NUL: the image text is
    // then all 409600 bytes, with no terminator after it.
    for (std::size_t k = n; k < kImageBufferSize; ++k) image[k] = image[k % n];
    for (std::size_t k = 0; k < kImageBufferSize; ++k) {
      if (image[k] == 0) image[k] = '\n';
    }
  }
  Line::instance().reset();
  scripted::ScriptPeer peer;
  peer.always({{0.0, scripted::hex("A5 5A A2 05 0F 00")}});
  Line::instance().setPeer(&peer);
  CRS232 port("COM3", 10);
  if (port.OpenPort() != 1) __builtin_trap();
  int r = send_APP_File(&port);
  if (r != 0 && r != -1 && r != -6) __builtin_trap();  // every line is acknowledged
  port.ClosePort();
  Line::instance().setPeer(nullptr);
  return 0;
}
