#include "protocol/program_line.h"

#include "f28upgrade.h"
#include "serial/crs232.h"

// Placeholder until the program-line transfer is built.
namespace line {
int buildFrame(std::uint8_t (&frame)[kFrameBufferSize], const std::uint8_t* data, int length,
               std::uint32_t address) {
  (void)frame; (void)data; (void)length; (void)address;
  return 0;
}
}  // namespace line

int send_APP_Line(CRS232* port, std::uint8_t* data, int length, std::uint32_t address) {
  (void)port; (void)data; (void)length; (void)address;
  return F28UP_ERR_LINE;
}
int sendDataAndConfirm(CRS232* port, const std::uint8_t* frame, int length) {
  (void)port; (void)frame; (void)length;
  return F28UP_ERR_LINE;
}
