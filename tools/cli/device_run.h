// One device command on every port named. On one port it runs as it always has: the
// library's messages relayed as they come, a bar for a stream, one report. On several
// it runs one thread a port, so that no device waits for another and none's failure
// stops the rest; the messages are held per port, one progress row a port shows what
// each is doing, and one report sums the ports up.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "global_options.h"
#include "progress_view.h"
#include "report.h"
#include "results.h"

namespace cli {

// A command's work on one port: its name, the bit rate, the port's report.
class PortTask {
 public:
  PortTask(const std::string& port, int baud, Report& report) : m_port(port), m_baud(baud), m_report(report) {}
  virtual ~PortTask() = default;
  PortTask(const PortTask&) = delete;
  PortTask& operator=(const PortTask&) = delete;

  const std::string& port() const { return m_port; }
  const char* name() const { return m_port.c_str(); }
  int baud() const { return m_baud; }
  Report& report() { return m_report; }
  // Around the library call that streams: its progress is shown while it runs, and
  // streamEnds() gives the counts of its lines.
  virtual void streamBegins() = 0;
  virtual ProgressStats streamEnds() = 0;

 private:
  const std::string& m_port;
  int m_baud;
  Report& m_report;
};

// Returns the port's exit status (the result of its report's finish or fail).
using PortWork = std::function<int(PortTask&)>;

class DeviceRun {
 public:
  DeviceRun(const GlobalOptions& g, MessageRelay& relay, const char* command);

  Report& report() { return m_report; }
  // The ports (each named once) and the bit rate; false with the failure set.
  bool check(Explanation& failure);
  const std::vector<std::string>& ports() const { return m_ports; }
  bool several() const { return m_ports.size() > 1; }
  // After check(): the port (or the comma list of them) and the bit rate in the report.
  void setPort();
  // A note before the device calls (a step that takes long says so), unless quiet.
  void note(const char* text) const;
  // Runs work on every port and ends the report; recordBytes: the data bytes of each
  // record of the image a streaming command sends (null for other commands).
  int onEveryPort(const PortWork& work, const std::vector<std::uint16_t>* recordBytes = nullptr);

 private:
  int onOnePort(const PortWork& work, const std::vector<std::uint16_t>* recordBytes);
  int onSeveralPorts(const PortWork& work, const std::vector<std::uint16_t>* recordBytes);

  const GlobalOptions& m_g;
  MessageRelay& m_relay;
  Report m_report;
  std::vector<std::string> m_ports;
  int m_baud = 0;
};

}  // namespace cli
