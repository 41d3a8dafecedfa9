// The legacy exports' view of this thread's last call: what f28up_last_open_error,
// f28up_last_ack, f28up_last_version, f28up_last_port_lost and f28up_last_bytes_heard
// read, and whether this thread runs one of the legacy callbacks now. One copy per
// thread, made here at the export boundary from the call object's results; the core
// below keeps nothing of a call anywhere but in its call object.
#pragma once
#include "protocol/call.h"

namespace callstate {

struct LastCall {
  bool ackSeen = false;
  int ackCommand = 0;
  int ackStatus = 0;
  bool versionRead = false;
  int version[3] = {0, 0, 0};
  bool portLost = false;
  unsigned long bytesHeard = 0;
  OpenFailure openFailure{0, {0}};
};

// This thread's copy.
const LastCall& last();

// At the start of every export that names a port: the lost port and the bytes heard
// are forgotten.
void forgetPortLost();
// At the start of a call over a port connection: its acknowledgement and version too.
void beginCall();
// After a port's open was tried: why it failed (code 0: it opened).
void keepOpenFailure(const OpenFailure& failure);
// At the end of a call over a port connection: what it came to.
void keepResults(const CallResults& results);

// The count of legacy callbacks running on this thread (a legacy call's report counts
// in it); an image export called from inside one is refused.
int* callbackDepth();
bool inCallback();

}  // namespace callstate
