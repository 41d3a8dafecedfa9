#include "protocol/unlock.h"

#include "f28upgrade.h"
#include "serial/crs232.h"

// Placeholder until the unlock is built.
int send_CSM(CRS232* port, const char* password) {
  (void)port;
  (void)password;
  return F28UP_ERR_UNLOCK;
}
