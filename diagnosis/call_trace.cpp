/*
 * Condenses what a library call did into plain values for the diagnosis. CallTrace::take() folds
 * events, in the order they arrive, into the phases begun, the last phase and the stream's line
 * counts. CallAftermath is filled either from the library's queries about the last call or from a
 * session's record, and legacyResult() maps session results to legacy codes.
 */
#include "call_trace.h"

namespace cli {

void CallTrace::take(const f28up_event& e) {
  if (e.phase == F28UP_PHASE_PORT_LOST) {
    // Not a phase of the device's: the end of the phase that was running when the line went.
    portLost = true;
    lostInPhase = lastPhase;
    return;
  }
  // The phase is used as a bit number in a 32-bit mask, so values from 32 up would make the shift
  // undefined; 0 stands for no phase.
  if (e.phase <= 0 || e.phase >= 32) return;
  if (e.step == F28UP_STEP_BEGINS) {
    phasesBegun |= 1u << e.phase;
    lastPhase = e.phase;
    lastPhaseEnded = false;
    lastPhaseResult = 0;
  } else if (e.step == F28UP_STEP_ENDS) {
    lastPhase = e.phase;
    lastPhaseEnded = true;
    lastPhaseResult = e.result;
  }
  if (e.phase == F28UP_PHASE_STREAM) {
    phasesBegun |= 1u << e.phase;
    if (e.step == F28UP_STEP_PROGRESS) lastPhase = e.phase;
    linesDone = e.lines_done;
    linesTotal = e.lines_total;
  }
}

CallAftermath CallAftermath::read() {
  CallAftermath a;
  int command = 0, status = 0;
  if (f28up_last_ack(&command, &status) == 1) {
    a.ackSeen = true;
    a.ackCommand = command;
    a.ackStatus = status;
  }
  char text[256] = {0};
  a.openError = f28up_last_open_error(text, static_cast<int>(sizeof text));
  a.openText = text;
  a.portLost = f28up_last_port_lost() == 1;
  a.bytesHeard = f28up_last_bytes_heard();
  return a;
}

CallAftermath CallAftermath::of(const f28up_session_info& info) {
  CallAftermath a;
  a.ackSeen = info.has_ack != 0;
  a.ackCommand = info.ack_command;
  a.ackStatus = info.ack_status;
  a.openError = info.open_error;
  a.openText = info.open_error_text;
  a.portLost = info.port_lost != 0;
  // long has 32 bits on Windows, so a larger count is capped: 3000000000 becomes 2147483647.
  a.bytesHeard = info.bytes_heard > 0x7FFFFFFF ? 0x7FFFFFFFL : static_cast<long>(info.bytes_heard);
  return a;
}

int legacyResult(int sessionResult, int phase) {
  switch (sessionResult) {
    case F28UP_RESULT_NOT_OPEN:
      return F28UP_ERR_OPEN;
    case F28UP_RESULT_NO_DATA:
      return F28UP_ERR_NO_DATA;
    // The phase picks the code: a port lost while streaming gives F28UP_ERR_LINE, one lost in the
    // test or before any phase gives F28UP_ERR_ENTER_UPGRADE.
    case F28UP_RESULT_PORT_LOST:
      switch (phase) {
        case F28UP_PHASE_WAKE: return F28UP_ERR_STOP_SAMPLING;
        case F28UP_PHASE_UNLOCK: return F28UP_ERR_UNLOCK;
        case F28UP_PHASE_STREAM: return F28UP_ERR_LINE;
        case F28UP_PHASE_ERASE:
        case F28UP_PHASE_START:
        case F28UP_PHASE_COMPLETION: return F28UP_ERR_ACK;
        default: return F28UP_ERR_ENTER_UPGRADE;
      }
    default:
      return sessionResult;
  }
}

}  // namespace cli
