// The reply searches fed arbitrary bytes in arbitrary read splits: the
// acknowledgement wait, the unlock wait, the program-line confirmation and the
// application reply matching. Nothing may be read or written outside their buffers.
#include <cstring>

#include "core_calls.h"
#include "fuzz_common.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/program_line.h"
#include "protocol/unlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet();
  using scripted::Wire;
  fuzz::Input in(data, size);
  std::uint8_t which = in.byte();
  Wire::instance().reset();
  // The rest of the input is reply bytes, in chunks at chosen virtual times.
  double at = 0;
  while (!in.empty()) {
    std::uint8_t header = in.byte();
    at += (header & 0x0F) * 2.5;
    scripted::Bytes chunk = in.take(static_cast<std::size_t>(header >> 4) * 3 + 1);
    Wire::instance().deliverAfterMs(at, chunk);
  }
  CRS232 port("COM3", 10);
  if (port.OpenPort() != 1) __builtin_trap();
  switch (which % 8) {
    case 0: (void)waitAck(&port, {0x0F, 20, "", ""}); break;
    case 1: (void)send_TestCommand(&port); break;
    case 2: (void)send_CSM(&port, "00112233445566778899AABBCCDDEEFF"); break;
    case 3: {
      std::uint8_t line[32];
      std::memset(line, 0x5A, sizeof line);
      (void)send_APP_Line(&port, line, 32, 0x300000);
      break;
    }
    case 4: (void)stopSampling(&port); break;
    case 5: (void)readVersion(&port); break;
    case 6: (void)enterUpgradeMode(&port); break;
    default: (void)send_UpdateCommand(&port); break;
  }
  port.ClosePort();
  return 0;
}
