// The device model in real time behind the simulator's line: what the host writes goes
// into the model with its time of arrival, the model's answers go out when they are
// due, and every frame goes to the log.
#pragma once
#include <time.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "model/device.h"
#include "sim_port.h"
#include "usb_adapter.h"

struct RunnerSettings {
  std::string label = "f28sim";  // the name on its status lines
  bool quiet = false;            // no status lines on standard error
  bool exitAfterUpdate = false;  // end once an update has ended and the host has read the report
  sim::Micros usbLatencyUs = 0;  // a USB serial adapter's latency timer on the way to the host (0: none)
};

// SIGINT, SIGTERM and SIGHUP end Runner::run() normally; a write to a line that nobody
// reads any more does not end the program.
void catchStopSignals();
// Whether one of those signals has come.
bool stopRequested();

class Runner {
 public:
  // log: where the frame log goes, or null.
  Runner(const RunnerSettings& settings, const sim::Config& cfg, SimPort& port, FILE* log);

  // Until a stop signal (or the end of an update, with exitAfterUpdate).
  void run();
  const sim::Device& device() const { return m_device; }

 private:
  struct Pending {
    sim::Output out;
    std::size_t written = 0;
    sim::Micros firstWriteUs = 0;
  };

  sim::Micros nowUs() const;
  void takeFromModel();
  void writeDue(sim::Micros now, bool& blocked);
  // Writes to the host's end of the line: the count written; 0 with blocked set when the
  // line takes nothing now; -1 when the write failed.
  long toHost(sim::Micros now, const std::uint8_t* data, std::size_t n, bool& blocked);
  // The bytes the adapter has handed on by now go to the host.
  void passReleased(sim::Micros now, bool& blocked);
  sim::Micros nextDue() const;
  bool allOut() const;
  void logEntries(const std::vector<sim::LogEntry>& entries);
  void logLine(const std::string& text);
  void status(const char* fmt, const std::string& a = std::string());

  RunnerSettings m_settings;
  sim::Device m_device;
  SimPort& m_port;
  FILE* m_log;
  struct timespec m_start;
  std::deque<Pending> m_pending;
  sim::UsbAdapter m_adapter;
  sim::Bytes m_toHost;  // handed on by the adapter, not yet written
  sim::Mode m_lastMode;
};
