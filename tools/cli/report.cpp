/*
 * Collects the facts of one run in a JSON object and turns them into an exit status and output.
 * Commands add fields on the way, then finish, fail or succeed passes the outcome to end, which
 * completes the object, prints the line for people and calls emitJson. That outcome call belongs
 * last, since fields added after it miss the output.
 */
#include "report.h"

#include <cstdio>
#include <utility>

#include "file_io.h"
#include "options.h"

namespace cli {

// Both references are kept, so the options and the relay must outlive the report.
Report::Report(const GlobalOptions& g, MessageRelay& relay, std::string command)
    : m_g(g), m_relay(relay), m_command(std::move(command)) {
  m_json.add("tool", "f28upgrade").add("command", m_command);
}

void Report::setPort(const std::string& port, int baudIndex) {
  m_json.add("port", port).add("baud", bitRateOf(baudIndex));
}

void Report::addProgress(const ProgressStats& s) {
  m_json.add("lines_done", s.linesDone)
      .add("lines_total", s.linesTotal)
      .add("bytes_done", static_cast<long long>(s.bytesDone))
      .add("bytes_total", static_cast<long long>(s.bytesTotal))
      .add("progress_calls", s.calls)
      .add("progress_in_order", s.inOrder);
  // Without a progress call there are no times to give. A first line at 1.5 s and a last at 9.5 s
  // make a stream of 8 s.
  if (s.calls > 0) {
    m_json.add("first_line_seconds", s.firstLineSeconds).add("stream_seconds", s.lastLineSeconds - s.firstLineSeconds);
  }
}

int Report::finish(const Explanation& e, int code, const std::string& success) { return end(e, code, true, success); }

// The 0 is only a filler: with haveCode false the JSON gets a null code.
int Report::fail(const Explanation& failure) { return end(failure, 0, false, ""); }

int Report::succeed(const std::string& explanation, const std::string& success) {
  return end(Explanation{kExitOk, "ok", explanation, ""}, 0, false, success);
}

int Report::end(const Explanation& e, int code, bool haveCode, const std::string& success) {
  const double seconds = m_watch.seconds();
  const bool ok = e.exitStatus == kExitOk;
  m_relay.finishLine();  // the library's last message may have left its line open
  m_json.add("result", ok ? "ok" : "failed");
  if (haveCode) {
    m_json.add("code", code);
  } else {
    m_json.addNull("code");
  }
  m_json.add("exit", e.exitStatus).add("class", e.name).add("explanation", e.explanation);
  if (!e.suggestion.empty()) m_json.add("suggestion", e.suggestion);
  m_json.add("seconds", seconds);
  if (ok) {
    // With --json, stdout carries the JSON alone, so even alwaysShow does not bring this line
    // back.
    if (!success.empty() && !m_g.json && (!m_g.quiet || m_alwaysShow)) {
      std::printf("%s\n", success.c_str());
    }
  } else {
    if (haveCode) {
      std::fprintf(stderr, "f28upgrade %s: failed (%d): %s\n", m_command.c_str(), code, e.explanation.c_str());
    } else {
      std::fprintf(stderr, "f28upgrade %s: %s\n", m_command.c_str(), e.explanation.c_str());
    }
    if (!e.suggestion.empty()) std::fprintf(stderr, "  hint: %s\n", e.suggestion.c_str());
  }
  std::fflush(stderr);
  emitJson();
  return e.exitStatus;
}

void Report::emitJson() {
  const std::string text = m_json.str();
  if (m_g.json) {
    m_relay.finishLine();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  if (!m_g.jsonFile.empty()) {
    std::string reason;
    // A failed write is only reported; the exit status stays that of the command.
    if (!tools::writeFile(m_g.jsonFile, text + "\n", reason)) std::fprintf(stderr, "f28upgrade: %s\n", reason.c_str());
  }
}

}  // namespace cli
