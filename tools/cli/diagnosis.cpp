/*
 * Puts the outcome of a device call into words: where the device was left and what to do next. A
 * stopped call is judged by how far its trace shows it got, since the same stop may leave a device
 * untouched, partly erased or already running the update. Other codes go to explain().
 */
#include "diagnosis.h"

#include <cstdio>

#include "f28upgrade.h"

namespace cli {
namespace {

constexpr const char* kInterrupted = "interrupted";

std::string lines(int done, int total) {
  return std::to_string(done) + " of " + std::to_string(total) + " lines";
}

Explanation stopped(std::string state, std::string next) {
  return Explanation{kExitInterrupted, kInterrupted, std::move(state), std::move(next)};
}

}  // namespace

Explanation interruptedBeforeCall() {
  return stopped("interrupted before anything was sent: the device is as it was", "run the same command again");
}

Explanation interruption(Operation op, const CallTrace& t) {
  const bool whole = op == Operation::Upgrade;
  const char* again = whole ? "run the same upgrade again" : "run the same command again";
  // The phases are tested latest first, so the furthest one begun decides the answer. In the other
  // order an upgrade stopped while programming would be reported as stopped in the erase before
  // it.
  if (t.began(F28UP_PHASE_COMPLETION)) {
    return stopped("the device is already running the update (every line was programmed and the update started); "
                   "the tool only stopped watching it",
                   "read its version ('f28upgrade version') before doing anything else");
  }
  if (t.began(F28UP_PHASE_START)) {
    return stopped("every line was programmed and the start of the update was sent, but not confirmed: the device "
                   "may already be running the update",
                   "wait two minutes, then read its version ('f28upgrade version') before doing anything else");
  }
  if (t.began(F28UP_PHASE_STREAM)) {
    // Stopped after 120 of 4000 lines, this reads "120 of 4000 lines programmed". A whole upgrade
    // erases again by itself; flash only programs, so its user must erase first.
    return stopped("the device is in its upgrade loader with " + lines(t.linesDone, t.linesTotal) + " programmed",
                   whole ? std::string(again)
                         : "erase and flash again ('f28upgrade erase', then 'flash'), or run the whole upgrade");
  }
  if (t.began(F28UP_PHASE_ERASE)) {
    return stopped("the device is in its upgrade loader and its flash may be partly erased", again);
  }
  // Neither erasing nor programming began, so what may have changed depends on the operation.
  switch (op) {
    case Operation::Upgrade:
    case Operation::Flash:
      if (t.began(F28UP_PHASE_UNLOCK)) {
        return stopped("the device is in its upgrade loader; nothing was erased or programmed", again);
      }
      if (t.began(F28UP_PHASE_WAKE)) {
        return stopped("nothing was erased or programmed; the device may have switched to its upgrade loader", again);
      }
      return stopped("nothing was erased or programmed: the device is as it was", again);
    case Operation::Enter:
      return stopped("the device may have switched to its upgrade loader ('f28upgrade test' tells)", again);
    case Operation::Stop:
    case Operation::Version:
      return stopped("nothing was changed, but the application may have stopped sampling", again);
    case Operation::Start:
      return stopped("the start of the update may not have reached the device ('f28upgrade test' tells whether "
                     "its loader still runs)",
                     again);
    // Operations with no case of their own, such as Test.
    default:
      return stopped("nothing on the device was changed", again);
  }
}

Explanation diagnose(const CallFacts& f) {
  // explain() gets no trace, so a stop must be taken out before it.
  if (f.code == F28UP_ERR_STOPPED) return interruption(f.op, f.trace);
  return explain(f.op, f.code);
}

}  // namespace cli
