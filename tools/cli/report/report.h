// What one run reports at its end, for people and for --json: the outcome, the time it
// took, and whatever the command added on its way. A run over several ports has one
// report of its own and one per port; the ports' reports are held (they print nothing)
// and the run's report sums them up.
#pragma once
#include <string>
#include <vector>

#include "global_options.h"
#include "json.h"
#include "views/progress_view.h"
#include "results.h"
#include "report/stopwatch.h"
#include "report/summary_table.h"

namespace cli {

// The time now, UTC, ISO 8601: "2024-05-17T09:41:07Z".
std::string utcNow();

class Report {
 public:
  // The run's report; the stopwatch starts here.
  Report(const GlobalOptions& g, MessageRelay& relay, std::string command);
  // One port's part of a run over several ports: the run's command, bit rate and fields
  // so far, under this port's name. Its stopwatch starts here; its end prints nothing.
  Report(const Report& run, const std::string& port);

  JsonObject& json() { return m_body; }
  void setPort(const std::string& port, int baudIndex);
  void addProgress(const ProgressStats& s);
  double seconds() const { return m_watch.seconds(); }
  // The command's output is its point (a version, a list): shown even when quiet.
  void alwaysShow() { m_alwaysShow = m_outputMatters = true; }
  // What the command writes to standard output is its point (a list, a summary): when it
  // does not all arrive, the run fails (exit 10).
  void outputMatters() { m_outputMatters = true; }
  // The words for this port in the summary of a run over several ports (default: the
  // outcome's explanation).
  void setSummary(std::string text) { m_summary = std::move(text); }
  // The run's port went away (unplugged, hung up): "port_lost" in the JSON report.
  void setPortLost() { m_portLost = true; }
  bool portLost() const { return m_portLost; }

  // Each prints the outcome (unless held) and returns the exit status.
  // A library call's result; success: the line for people when it succeeded.
  int finish(const Explanation& e, int code, const std::string& success);
  // The tool's own verdict, no library code in it: a failure ...
  int fail(const Explanation& failure);
  // ... or a success, explained for the JSON report (success: the line for people).
  int succeed(const std::string& explanation, const std::string& success = "");
  // The end of a run over several ports, from its ports' ended reports in port order:
  // the worst port's outcome for the run, the summary table, every port in the JSON.
  int finishPorts(const std::vector<Report>& ports);

  // What an ended report holds.
  const std::string& port() const { return m_port; }
  const Explanation& outcome() const { return m_outcome; }
  bool ok() const { return m_outcome.exitStatus == kExitOk; }
  std::string text() const;  // the JSON object
  std::string summary() const { return m_summary.empty() ? m_outcome.explanation : m_summary; }

 private:
  static std::vector<SummaryRow> summaryRows(const std::vector<Report>& ports);
  int end(const Explanation& e, int code, bool haveCode, const std::string& success);
  void record(const Explanation& e, int code, bool haveCode);
  void printFailure(const Report& r, bool named) const;
  // Writes the JSON report (to the file first); returns the exit status, made 10 (file)
  // when a run that succeeded could not write its report or its output.
  int emitJson(int status);

  const GlobalOptions& m_g;
  MessageRelay* m_relay;  // null for a port's held report
  std::string m_command;
  std::string m_port;
  long m_bitRate = 0;  // 0 until setPort
  JsonObject m_body;
  JsonObject m_result;
  Stopwatch m_watch;
  std::string m_started;  // UTC, ISO 8601
  std::string m_ended;
  bool m_alwaysShow = false;
  bool m_outputMatters = false;
  bool m_portLost = false;
  Explanation m_outcome{kExitInternal, "internal", "no outcome", ""};
  bool m_haveCode = false;
  int m_code = 0;
  bool m_haveLines = false;
  ProgressStats m_lines;
  double m_seconds = 0;
  std::string m_summary;
};

}  // namespace cli
