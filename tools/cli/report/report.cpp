/*
 * Collects a run's outcome and fields, then writes them as lines for people, as JSON, or both.
 * finish(), fail() and succeed() all go through end(), where record() stores the outcome and
 * builds m_result, and emitJson() writes the text and settles the exit status. A report with no
 * relay stops after record(), so ports can end on their own threads in silence; finishPorts()
 * later folds them into the run's report. Fields for m_body must be added before the end, when
 * text() is written out.
 */
#include "report/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/console.h"
#include "platform/platform.h"
#include "options.h"
#include "report/summary_table.h"
#include "f28tool.h"

namespace cli {

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#if defined(_WIN32)
  // gmtime_s takes the result first, gmtime_r the time first. Both fill the caller's own tm, so
  // ports that end at once on several threads share no buffer.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Report::Report(const GlobalOptions& g, MessageRelay& relay, std::string command)
    : m_g(g), m_relay(&relay), m_command(std::move(command)), m_started(utcNow()) {}

// The null relay is what makes this report held: end() returns before it prints. m_body is copied
// as it stands, so fields the run adds later do not reach the port.
Report::Report(const Report& run, const std::string& port)
    : m_g(run.m_g),
      m_relay(nullptr),
      m_command(run.m_command),
      m_port(port),
      m_bitRate(run.m_bitRate),
      m_body(run.m_body),
      m_started(run.m_started),
      m_alwaysShow(run.m_alwaysShow),
      m_outputMatters(run.m_outputMatters) {}

void Report::setPort(const std::string& port, int baudIndex) {
  m_port = port;
  m_bitRate = bitRateOf(baudIndex);
}

void Report::addProgress(const ProgressStats& s) {
  m_haveLines = true;
  m_lines = s;
  m_body.add("lines_done", s.linesDone)
      .add("lines_total", s.linesTotal)
      .add("bytes_done", static_cast<long long>(s.bytesDone))
      .add("bytes_total", static_cast<long long>(s.bytesTotal))
      .add("progress_calls", s.calls)
      .add("progress_in_order", s.inOrder)
      .add("lines_resent", s.linesResent);
  if (s.calls > 0) {
    m_body.add("first_line_seconds", s.firstLineSeconds).add("stream_seconds", s.lastLineSeconds - s.firstLineSeconds);
  }
  // From the first confirmed line to the last; the note's verdict once enough lines came.
  const double span = s.lastLineSeconds - s.firstLineSeconds;
  // n lines span n - 1 intervals: 101 lines with 10 s from first to last give 100 / 10 = 10 lines
  // a second. A single call or a zero span has no rate, and the field is left out.
  if (s.calls > 1 && span > 0) m_body.add("lines_per_second", (s.linesDone - 1) / span);
  m_body.add("adapter_latency_note", s.linePace.slow);
}

std::string Report::text() const {
  JsonObject o;
  o.add("tool", "f28upgrade").add("command", m_command);
  if (m_bitRate != 0) o.add("port", m_port).add("baud", m_bitRate);
  o.addFields(m_body).addFields(m_result);
  o.add("tool_version", f28tool::version()).add("library_version", f28tool::version()).add("started", m_started);
  if (!m_ended.empty()) o.add("ended", m_ended);
  return o.str();
}

int Report::finish(const Explanation& e, int code, const std::string& success) { return end(e, code, true, success); }

int Report::fail(const Explanation& failure) { return end(failure, 0, false, ""); }

int Report::succeed(const std::string& explanation, const std::string& success) {
  return end(Explanation{kExitOk, "ok", explanation, ""}, 0, false, success);
}

// Starts m_result afresh, so that a second call, as in emitJson(), replaces the first outcome
// instead of adding its fields again.
void Report::record(const Explanation& e, int code, bool haveCode) {
  m_seconds = m_watch.seconds();
  m_ended = utcNow();
  m_outcome = e;
  m_code = code;
  m_haveCode = haveCode;
  m_result = JsonObject();
  m_result.add("result", e.exitStatus == kExitOk ? "ok" : "failed");
  if (haveCode) {
    m_result.add("code", code);
  } else {
    m_result.addNull("code");
  }
  m_result.add("exit", e.exitStatus).add("class", e.name).add("port_lost", m_portLost);
  m_result.add("explanation", e.explanation);
  if (!e.suggestion.empty()) m_result.add("suggestion", e.suggestion);
  m_result.add("seconds", m_seconds);
}

void Report::printFailure(const Report& r, bool named) const {
  // r is this report or a port's held one. A port's is named, as in "program COM3", since the
  // lines of several ports follow each other.
  const std::string who = named ? m_command + " " + r.m_port : m_command;
  const Explanation& e = r.m_outcome;
  if (e.exitStatus == kExitInterrupted) {
    // One line: where the device was left, and what to run next.
    emit(Stream::Err, "f28upgrade " + who + ": interrupted: " + e.explanation +
                          (e.suggestion.empty() ? std::string() : "; " + e.suggestion) + "\n");
    return;
  }
  if (r.m_haveCode) {
    emitf(Stream::Err, "f28upgrade %s: failed (%d): %s\n", who.c_str(), r.m_code, e.explanation.c_str());
  } else {
    emit(Stream::Err, "f28upgrade " + who + ": " + e.explanation + "\n");
  }
  if (!e.suggestion.empty()) emit(Stream::Err, "  hint: " + e.suggestion + "\n");
}

int Report::end(const Explanation& e, int code, bool haveCode, const std::string& success) {
  if (m_relay == nullptr) {  // a port's part of a run: the run's report tells
    record(e, code, haveCode);
    return e.exitStatus;
  }
  m_relay->finishLine();  // the library's last message may have left its line open
  record(e, code, haveCode);
  if (e.exitStatus == kExitOk) {
    // The success line gives way to --json, whose object goes to standard output, and to quiet
    // unless alwaysShow() was called. Failures are printed in either case.
    if (!success.empty() && !m_g.json && (!m_g.quiet || m_alwaysShow)) emit(Stream::Out, success + "\n");
  } else {
    printFailure(*this, false);
  }
  return emitJson(e.exitStatus);
}

// The summary table's rows, one a port.
std::vector<SummaryRow> Report::summaryRows(const std::vector<Report>& ports) {
  // Every port streams the same image: a port that failed before its first line shows
  // the others' total.
  int total = 0;
  for (const Report& p : ports) total = std::max(total, p.m_lines.linesTotal);
  std::vector<SummaryRow> rows;
  for (const Report& p : ports) {
    std::string lines = "-";
    // A port that reported no progress keeps "-". With a total of 402 from the others, one that
    // failed before its first line shows "0/402"; resent lines are added as in "402/402 (3
    // resent)".
    if (p.m_haveLines) {
      lines = std::to_string(p.m_lines.linesDone) + "/" +
              std::to_string(p.m_lines.linesTotal > 0 ? p.m_lines.linesTotal : total);
      if (p.m_lines.linesResent > 0) lines += " (" + std::to_string(p.m_lines.linesResent) + " resent)";
    }
    std::string words = p.summary();
    if (!p.ok() && p.m_haveCode) words = "(" + std::to_string(p.m_code) + ") " + words;
    rows.push_back(SummaryRow{p.m_port, p.ok(), lines, p.m_seconds, words});
  }
  return rows;
}

int Report::finishPorts(const std::vector<Report>& ports) {
  if (m_relay != nullptr) m_relay->finishLine();
  const Report* worst = nullptr;
  int failed = 0;
  std::string failures;
  ProgressStats sum;
  bool haveLines = false;
  for (const Report& p : ports) {
    if (p.m_portLost) m_portLost = true;
    // Strictly greater, so among equally severe outcomes the first port in order stays the worst.
    // It gives the run its exit status, name, code and suggestion.
    if (worst == nullptr || severityOf(p.m_outcome.exitStatus) > severityOf(worst->m_outcome.exitStatus)) worst = &p;
    if (!p.ok()) {
      failures += (failed++ ? ", " : "") + p.m_port + " (" + p.m_outcome.name + ")";
    }
    if (p.m_haveLines) {
      haveLines = true;
      sum.linesResent += p.m_lines.linesResent;
      // Lines and bytes add up: 402 of 402 on one port and 100 of 402 on another give 502 of 804.
      // Times and rates stay in the ports' own reports.
      sum.linesDone += p.m_lines.linesDone;
      sum.linesTotal += p.m_lines.linesTotal;
      sum.bytesDone += p.m_lines.bytesDone;
      sum.bytesTotal += p.m_lines.bytesTotal;
    }
  }
  const std::string count = std::to_string(ports.size());
  if (haveLines) {
    m_body.add("lines_done", sum.linesDone)
        .add("lines_total", sum.linesTotal)
        .add("bytes_done", static_cast<long long>(sum.bytesDone))
        .add("bytes_total", static_cast<long long>(sum.bytesTotal))
        .add("lines_resent", sum.linesResent);
  }
  if (failed == 0 || worst == nullptr) {
    record(Explanation{kExitOk, "ok", "success on all " + count + " ports", ""}, 0, true);
  } else {
    const Explanation& w = worst->m_outcome;
    record(Explanation{w.exitStatus, w.name, std::to_string(failed) + " of " + count + " ports failed: " + failures,
                       w.suggestion.empty() ? "" : worst->m_port + ": " + w.suggestion},
           worst->m_code, worst->m_haveCode);
  }
  // Added after record(), which empties m_result. Each text() is a whole JSON object, so the array
  // goes in raw and not as a quoted string.
  std::string list = "[";
  for (std::size_t k = 0; k < ports.size(); ++k) list += (k ? "," : "") + ports[k].text();
  m_result.addRaw("ports", list + "]");

  bool alwaysShow = m_alwaysShow;
  // A port's work can call alwaysShow() on its own report after that was copied from the run's, so
  // each is asked. A failure shows the table even when quiet.
  for (const Report& p : ports) alwaysShow = alwaysShow || p.m_alwaysShow;
  const bool show = !m_g.json && (!m_g.quiet || alwaysShow || failed > 0);
  if (show) {
    emit(Stream::Out, summaryTable(summaryRows(ports), m_outcome.exitStatus));
  }
  for (const Report& p : ports) {
    if (!p.ok()) printFailure(p, true);
  }
  return emitJson(m_outcome.exitStatus);
}

int Report::emitJson(int status) {
  // The file comes first so that a failed write can still change what standard output gets. Here
  // and below only a success is turned into kExitFile: a run that failed keeps its own exit
  // status.
  if (!m_g.jsonFile.empty()) {
    std::string reason;
    if (!writeOutputFile(m_g.jsonFile, text() + "\n", false, reason)) {
      emit(Stream::Err, "f28upgrade: the report was not written: " + reason + "\n");
      if (status == kExitOk) {
        // What goes to standard output says so too.
        status = kExitFile;
        record(Explanation{kExitFile, "file", "the report could not be written: " + reason,
                           "is there room on the disk, and may you write there?"},
               m_code, m_haveCode);
      }
    }
  }
  if (m_g.json) {
    if (m_relay != nullptr) m_relay->finishLine();
    if (!emit(Stream::Out, text() + "\n")) {
      emit(Stream::Err, "f28upgrade: the JSON report could not be written to standard output\n");
      if (status == kExitOk) status = kExitFile;
    }
  }
  if (m_relay != nullptr && m_relay->logFailed() && status == kExitOk) {
    emit(Stream::Err, "f28upgrade: the library's messages could not all be written to the --log file\n");
    status = kExitFile;
  }
  // A failed JSON write above has already changed status, so standard output is not reported
  // twice.
  if (m_outputMatters && failed(Stream::Out) && status == kExitOk) {
    emit(Stream::Err, "f28upgrade: the output could not be written to standard output\n");
    status = kExitFile;
  }
  return status;
}

}  // namespace cli
