// What one port's library calls went through, from their events, and what the library
// can tell after a call on the same thread: why the port did not open, the loader's last
// acknowledgement. From it the tool says where the device was left and why a call failed.
#pragma once
#include <string>

#include "f28upgrade.h"

namespace cli {

struct CallTrace {
  unsigned phasesBegun = 0;  // bit 1 << phase for each phase that began
  int lastPhase = 0;         // the last phase that began (F28UP_PHASE_*), 0 for none
  bool lastPhaseEnded = false;
  int lastPhaseResult = 0;   // of the last phase, once it ended
  int linesDone = 0;         // the stream's confirmed lines
  int linesTotal = 0;        // its data records (0 before the stream)
  bool portLost = false;     // a call reported its port lost (F28UP_PHASE_PORT_LOST)
  int lostInPhase = 0;       // the phase that was running when it was lost (0: none)

  bool began(int phase) const { return (phasesBegun & (1u << phase)) != 0; }
  // Takes one event of this port's calls.
  void take(const f28up_event& e);
};

// What the library tells after a call, on the thread that made it.
struct CallAftermath {
  bool ackSeen = false;  // the loader acknowledged something
  int ackCommand = 0;
  int ackStatus = 0;
  long openError = 0;    // the system's code of a failed open (0: it opened; -1: no name)
  std::string openText;  // the system's text for it
  bool portLost = false; // the call ended because its port was lost
  long bytesHeard = 0;   // what its port brought, answers or not

  // Reads it from the library (call on the thread of the call).
  static CallAftermath read();
  // What a session's call came to.
  static CallAftermath of(const f28up_session_info& info);
};

// A session's result as the legacy call of the same step gives it, which the tool's
// diagnosis speaks: a lost port is the failure of the phase it was lost in, a port not
// open a failed open, an image without data -1.
int legacyResult(int sessionResult, int phase);

// The loader's success status, and the one it refuses with while the code security module
// is locked.
constexpr int kLoaderOk = 0x0F;
constexpr int kLoaderLocked = 0xE1;
// The loader's commands the tool tells apart in an acknowledgement.
constexpr int kLoaderUnlock = 0x01;
constexpr int kLoaderErase = 0x02;
constexpr int kLoaderFullLine = 0x05;
constexpr int kLoaderShortLine = 0x07;
constexpr int kLoaderStart = 0x09;
constexpr int kLoaderCompletion = 0x0A;

}  // namespace cli
