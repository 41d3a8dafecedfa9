#include "api/call_state.h"

namespace callstate {
namespace {
// The one per-thread copy of the legacy results. Plain data: a thread-local with a
// destructor is not safe at thread exit in every runtime the library is built for.
struct ThreadCopy {
  LastCall last;
  int callbackDepth;
};
thread_local ThreadCopy t_copy{};
}  // namespace

const LastCall& last() { return t_copy.last; }

void forgetPortLost() {
  t_copy.last.portLost = false;
  t_copy.last.bytesHeard = 0;
}

void beginCall() {
  forgetPortLost();
  t_copy.last.ackSeen = false;
  t_copy.last.versionRead = false;
}

void keepOpenFailure(const OpenFailure& failure) { t_copy.last.openFailure = failure; }

void keepResults(const CallResults& results) {
  LastCall& l = t_copy.last;
  l.ackSeen = results.ackSeen;
  l.ackCommand = results.ackCommand;
  l.ackStatus = results.ackStatus;
  l.versionRead = results.versionRead;
  for (int k = 0; k < 3; ++k) l.version[k] = results.version[k];
  l.portLost = results.portLost;
  l.bytesHeard = results.bytesHeard;
}

int* callbackDepth() { return &t_copy.callbackDepth; }
bool inCallback() { return t_copy.callbackDepth > 0; }

}  // namespace callstate
