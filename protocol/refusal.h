// The refusal every protocol operation makes before it sends anything: a missing
// pointer argument, or a port that is not open. Each operation keeps its own
// messages.
#pragma once
#include "f28upgrade.h"
#include "protocol/call.h"

namespace protocol {

// 0 when the operation may go on; otherwise prints the operation's message and
// returns -8 (a pointer is missing) or -19 (the port is not open).
inline int refusal(const Call& call, bool othersGiven, const char* nullText, const char* notOpenText) {
  const CRS232* port = call.port();
  if (port == nullptr || !othersGiven) {
    call.report().say("%s", nullText);
    return F28UP_ERR_NULL;
  }
  if (!port->IsOpen()) {
    call.report().say("%s", notOpenText);
    return F28UP_ERR_OPEN2;
  }
  return F28UP_OK;
}

}  // namespace protocol
