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

#include "call_trace.h"
#include "views/event_hub.h"
#include "global_options.h"
#include "views/progress_view.h"
#include "report/report.h"
#include "results.h"

namespace cli {

// A command's work on one port: its name, the bit rate, the port's report, and what its
// calls went through (from their events).
class PortTask : public EventListener {
 public:
  PortTask(const std::string& port, int baud, Report& report) : m_port(port), m_baud(baud), m_report(report) {}
  ~PortTask() override = default;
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

  // The events of this port's calls.
  void onEvent(const f28up_event& e) override;
  const CallTrace& trace() const { return m_trace; }
  // What the port's last call came to, for finish(), when it was a session's (else
  // finish() reads the library's f28up_last_* results of this thread).
  void setAftermath(const CallAftermath& after) {
    m_after = after;
    m_hasAfter = true;
  }
  // Where this port's password comes from ("given", "map", "image", "default"): in the
  // JSON report (password_source) and in the hints of a refused unlock.
  void setPasswordSource(const char* source);
  // Whether the user asked the run to stop: no new call may begin.
  bool stopRequested() const;
  // Ends the report as interrupted before a call (returns the exit status).
  int interrupted();
  // Ends the report with a library call's result, explained by what the call went through
  // (call it on the thread that made the call). recordAddresses: the word address of
  // each data record of the image a streaming command sent.
  int finish(Operation op, int code, const std::string& success,
             const std::vector<std::uint32_t>* recordAddresses = nullptr);

 private:
  const std::string& m_port;
  int m_baud;
  Report& m_report;
  CallTrace m_trace;
  std::string m_passwordSource;
  CallAftermath m_after;
  bool m_hasAfter = false;
};

// Returns the port's exit status (the result of its report's finish or fail).
using PortWork = std::function<int(PortTask&)>;

class DeviceRun {
 public:
  DeviceRun(const GlobalOptions& g, MessageRelay& relay, const char* command);

  Report& report() { return m_report; }
  // The ports (each named once) and the bit rate; false with the failure set.
  bool check(Explanation& failure);
  // After check(), for the commands that program lines: false with the failure set at a
  // bit rate too low for a line to be confirmed (300 and 600 bit/s).
  bool rateCanProgram(Explanation& failure) const;
  const std::vector<std::string>& ports() const { return m_ports; }
  bool several() const { return m_ports.size() > 1; }
  bool quiet() const { return m_g.quiet; }
  // After check(): the port (or the comma list of them) and the bit rate in the report,
  // and each port's USB adapter (its serial number) where the system knows it.
  void setPort();
  // The longest the erase of this command may take, for the display of its wait.
  void setEraseLimit(double seconds) { m_eraseLimit = seconds; }
  // What may follow the stream at most (the whole upgrade: the start and the device's
  // report), for the time left of its bar.
  void setAfterStream(double seconds) { m_afterStream = seconds; }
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
  Origin m_baudOrigin = Origin::Default;
  std::vector<std::string> m_adapters;  // per port: the adapter's serial number, or ""
  double m_eraseLimit = 20;  // the back sectors
  double m_afterStream = 0;
};

}  // namespace cli
