// The one-shot upgrade: wake the loader, load, unlock, erase, program, start.
#include "api/port_connection.h"
#include "f28upgrade.h"

namespace {
constexpr char kDefaultImageFile[] = "Radava-Rozar.hex";
}

extern "C" {

// Placeholder until the one-shot upgrade is built.
int F28UP_CALL upgraded_online_file(const char* port, int baud, const char* password,
                                    const char* image_path) {
  (void)password;
  (void)image_path;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN;
  return F28UP_ERR_ACK;
}

int F28UP_CALL upgraded_online(const char* port, int baud, const char* password) {
  return upgraded_online_file(port, baud, password, kDefaultImageFile);
}

}  // extern "C"
