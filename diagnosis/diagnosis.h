// A failed call explained from what it went through: the library's result code says
// which step failed; the call's events, the loader's last acknowledgement and the
// system's reason for a port that did not open say where the device was left, which
// line failed and why, and what to run next.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "call_trace.h"
#include "results.h"

namespace cli {

// Why a port did not open, told from the system's code of a failed open (the tool's
// platform makes it: openCause in platform/platform.h).
enum class OpenCause { Opened, NoName, Missing, NotSerial, Busy, Denied, Other };

struct CallFacts {
  Operation op = Operation::Upgrade;
  int code = 0;
  std::string port;
  CallTrace trace;
  CallAftermath after;
  // The word address of each data record of the image streamed (may be null).
  const std::vector<std::uint32_t>* recordAddresses = nullptr;
  // A port that did not open: why (from after.openError), who holds it, and the group
  // that may use it, where the system tells.
  OpenCause openCause = OpenCause::Opened;
  std::string holder;
  std::string group;
  // Where the call's password came from: "given", "map", "image", "default" ("" unknown).
  std::string passwordSource;
};

// The word for scripts of why a port did not open ("busy"), or "" when it opened.
const char* openCauseName(OpenCause cause);

// explain(op, code), made specific by the facts. A call that ended because its port went
// away (unplugged, hung up) is named as such: in which phase, at which line, where that
// left the device (exit class port-lost).
Explanation diagnose(const CallFacts& f);

// Where a call the user interrupted left the device, and what to run next.
Explanation interruption(Operation op, const CallTrace& t);

// The user interrupted the run before the tool called the library for this port.
Explanation interruptedBeforeCall();

}  // namespace cli
