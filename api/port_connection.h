// The port connection every legacy export shares: one CRS232 created for the caller's
// port name and baud index, opened, used and closed and destroyed before the call
// returns, and the call object its operation works on.
#pragma once
#include "api/api_messages.h"
#include "api/call_state.h"
#include "common/progress.h"
#include "protocol/call.h"
#include "serial/crs232.h"

class PortConnection {
 public:
  PortConnection(const char* portName, int baudIndex, const f28::CallReport& report) noexcept
      : m_report(report), m_port(makePort(portName, baudIndex, report)) {}
  ~PortConnection() {
    if (m_port == nullptr) return;
    m_port->ClosePort();
    delete m_port;
  }
  PortConnection(const PortConnection&) = delete;
  PortConnection& operator=(const PortConnection&) = delete;

  // false when the port did not open (OpenPort has printed why) or there is no port
  // object to open. Why it failed is the thread's last open failure from then on.
  bool open() {
    if (m_port == nullptr) return false;
    const bool opened = m_port->OpenPort(&m_report) == 1;
    callstate::keepOpenFailure(m_port->openFailure());
    return opened;
  }
  CRS232* port() const { return m_port; }

 private:
  // The object, or nullptr when it cannot be made (no memory for it or its device
  // path): no exception may reach the host, and the export reports a port that did
  // not open.
  static CRS232* makePort(const char* portName, int baudIndex, const f28::CallReport& report) noexcept {
    try {
      return new CRS232(portName, baudIndex);
    } catch (...) {
      report.say(apimsg::kPortNotConnected);
      return nullptr;
    }
  }

  const f28::CallReport& m_report;
  CRS232* m_port;
};

// Holds 1 ms timer precision for the duration of a call that polls the device.
class TimerPrecision {
 public:
  TimerPrecision() { os::timerPrecisionBegin(); }
  ~TimerPrecision() { os::timerPrecisionEnd(); }
  TimerPrecision(const TimerPrecision&) = delete;
  TimerPrecision& operator=(const TimerPrecision&) = delete;
};

// Where a legacy export's call reports: where the legacy exports print, and the
// process-wide callbacks (this thread's count of them running kept at the boundary).
inline f28::CallReport::Sinks legacySinks() {
  f28::CallReport::Sinks sinks;
  sinks.legacy = true;
  sinks.legacyCallbackDepth = callstate::callbackDepth();
  return sinks;
}

// A call's end on its port: what the port brought, whether it was lost, the result a
// stop request cut short, and the loss reported once, after the last phase has ended.
inline int endCall(Call& call, int result) {
  CRS232* port = call.port();
  CallResults& results = call.results();
  results.bytesHeard = port->Heard();
  results.portLost = port->Lost();
  results.openFailure = port->openFailure();
  return result;
}

// Runs one legacy export's operation over a port connection: timer precision for its
// polls, a call object (its events named after its port, its image), the port opened
// (or the export's open-failure code), and everything released on every return. What
// the call came to is this thread's last call for the f28up_last_* exports.
template <typename Operation>
int withOpenPort(const char* portName, int baudIndex, int openFailure, Operation operation,
                 const ProgramImage* image = nullptr) {
  TimerPrecision precision;
  f28::CallReport report(portName, legacySinks());
  callstate::beginCall();
  PortConnection connection(portName, baudIndex, report);
  if (!connection.open()) return openFailure;
  Call call(connection.port(), report, image);
  int result = endCall(call, operation(call));
  // A step that a stop request cut short says so; one that succeeded stands.
  if (result < 0 && report.stopRequested()) result = F28UP_ERR_STOPPED;
  // A call that found its port gone says so once, after its last phase has ended.
  if (call.results().portLost) report.phaseEnds(f28::Phase::PortLost, result);
  callstate::keepResults(call.results());
  return result;
}
