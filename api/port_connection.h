// The port connection every export shares: one CRS232 created for the caller's port
// name and baud index, opened, used and closed and destroyed before the call returns.
#pragma once
#include "serial/crs232.h"

class PortConnection {
 public:
  PortConnection(const char* portName, int baudIndex) : m_port(new CRS232(portName, baudIndex)) {}
  ~PortConnection() {
    m_port->ClosePort();
    delete m_port;
  }
  PortConnection(const PortConnection&) = delete;
  PortConnection& operator=(const PortConnection&) = delete;

  bool open() { return m_port->OpenPort() == 1; }
  CRS232* port() const { return m_port; }

 private:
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
