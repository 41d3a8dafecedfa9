// What one run reports at its end, for people and for --json: the outcome, the time it
// took, and whatever the command added on its way.
#pragma once
#include <string>

#include "global_options.h"
#include "json.h"
#include "progress_view.h"
#include "results.h"
#include "stopwatch.h"

namespace cli {

class Report {
 public:
  // The stopwatch starts here.
  Report(const GlobalOptions& g, MessageRelay& relay, std::string command);

  JsonObject& json() { return m_json; }
  void setPort(const std::string& port, int baudIndex);
  void addProgress(const ProgressStats& s);
  double seconds() const { return m_watch.seconds(); }
  // The command's output is its point (a version, a list): shown even when quiet.
  void alwaysShow() { m_alwaysShow = true; }

  // Each prints the outcome and returns the exit status.
  // A library call's result; success: the line for people when it succeeded.
  int finish(const Explanation& e, int code, const std::string& success);
  // The tool's own verdict, no library code in it: a failure ...
  int fail(const Explanation& failure);
  // ... or a success, explained for the JSON report (success: the line for people).
  int succeed(const std::string& explanation, const std::string& success = "");

 private:
  int end(const Explanation& e, int code, bool haveCode, const std::string& success);
  void emitJson();

  const GlobalOptions& m_g;
  MessageRelay& m_relay;
  std::string m_command;
  JsonObject m_json;
  Stopwatch m_watch;
  bool m_alwaysShow = false;
};

}  // namespace cli
