#include "image/stream.h"

#include "f28upgrade.h"

// Placeholder until streaming is built.
void eraseArray(std::uint8_t* buffer, int length) {
  for (int k = 0; buffer && k < length; ++k) buffer[k] = 0xFF;
}
int send_APP_File(CRS232* port) { (void)port; return F28UP_ERR_NO_DATA; }
