// The port connection every export shares: one CRS232 created for the caller's port
// name and baud index, opened, used and closed and destroyed before the call returns.
#pragma once
#include "api/api_messages.h"
#include "api/call_state.h"
#include "common/messages.h"
#include "common/progress.h"
#include "protocol/ack_wait.h"
#include "protocol/application.h"
#include "serial/crs232.h"

class PortConnection {
 public:
  PortConnection(const char* portName, int baudIndex) noexcept : m_port(makePort(portName, baudIndex)) {}
  ~PortConnection() {
    if (m_port == nullptr) return;
    m_port->ClosePort();
    delete m_port;
  }
  PortConnection(const PortConnection&) = delete;
  PortConnection& operator=(const PortConnection&) = delete;

  // false when the port did not open (OpenPort has printed why) or there is no port
  // object to open.
  bool open() { return m_port != nullptr && m_port->OpenPort() == 1; }
  CRS232* port() const { return m_port; }

 private:
  // The object, or nullptr when it cannot be made (no memory for it or its device
  // path): no exception may reach the host, and the export reports a port that did
  // not open.
  static CRS232* makePort(const char* portName, int baudIndex) noexcept {
    try {
      return new CRS232(portName, baudIndex);
    } catch (...) {
      f28::say(apimsg::kPortNotConnected);
      return nullptr;
    }
  }

  CRS232* m_port;
};

// Holds 1 ms timer precision for the duration of an export that polls the device.
class TimerPrecision {
 public:
  TimerPrecision() { os::timerPrecisionBegin(); }
  ~TimerPrecision() { os::timerPrecisionEnd(); }
  TimerPrecision(const TimerPrecision&) = delete;
  TimerPrecision& operator=(const TimerPrecision&) = delete;
};

// Runs one export's operation over a port connection: timer precision for its polls,
// its events named after its port, the port opened (or the export's open-failure code), and everything released on
// every return.
template <typename Operation>
int withOpenPort(const char* portName, int baudIndex, int openFailure, Operation operation) {
  TimerPrecision precision;
  f28::CallScope scope(portName);  // the port that this call's events name
  // What a host may ask after the call is this call's.
  ack::forgetLastAnswer();
  forgetVersionDigits();
  callstate::forgetPortLost();
  PortConnection connection(portName, baudIndex);
  if (!connection.open()) return openFailure;
  int result = operation(connection.port());
  callstate::noteBytesHeard(connection.port()->Heard());
  // A step that a stop request cut short says so; one that succeeded stands.
  if (result < 0 && f28::stopRequested()) result = F28UP_ERR_STOPPED;
  // A call that found its port gone says so once, after its last phase has ended.
  if (connection.port()->Lost()) {
    callstate::notePortLost();
    f28::phaseEnds(f28::Phase::PortLost, result);
  }
  return result;
}
