/*
 * Shows the progress of several ports at once, as rows redrawn in place or as plain lines. Events
 * arrive through the hub on the threads of the calls; onEvent() finds the row by port name,
 * updates its state and draws or prints. portEnds() settles a row, and tick() keeps the times
 * moving between events. m_lock guards the rows and the drawing state. The hub holds its own lock
 * while it calls onEvent(), so the order is hub lock first, then m_lock.
 */
#include "views/gang_view.h"

#include <cstring>

#include "platform/console.h"

namespace cli {
namespace {

constexpr double kRedrawSeconds = 0.1;  // at most ten redraws a second, as the bar
constexpr int kPhaseWidth = 10;         // the longest phase name: "completion"
// Every line of a stream this short gets a plain line; longer ones one per percent.
constexpr int kEveryLineUpTo = 100;

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

const char* GangView::phaseName(int phase) {
  switch (phase) {
    case F28UP_PHASE_TEST: return "test";
    case F28UP_PHASE_WAKE: return "wake";
    case F28UP_PHASE_UNLOCK: return "unlock";
    case F28UP_PHASE_ERASE: return "erase";
    case F28UP_PHASE_STREAM: return "stream";
    case F28UP_PHASE_START: return "start";
    case F28UP_PHASE_COMPLETION: return "completion";
    default: return "starting";
  }
}

// A finished port shows its result, whatever phase it stopped in. The line count appears once the
// stream begins and stays afterwards if any line was reported. The rate and the time left show
// only during the stream; otherwise the elapsed time stands there.
std::string GangView::rowText(const RowState& row, std::size_t portWidth, int columns) {
  std::string state;
  if (row.finished) {
    state = row.ok ? "done" : "failed";
  } else if (row.phaseEnded) {
    state = "waiting";  // between two phases: loading the image, or waiting for it
  } else {
    state = phaseName(row.phase);
  }
  std::string text = padded(row.port, portWidth) + "  " + padded(state, kPhaseWidth);
  const ProgressStats& s = row.lines;
  if (s.calls > 0 || (row.phase == F28UP_PHASE_STREAM && !row.finished)) {
    text += "  " + std::to_string(s.linesDone) + "/" + std::to_string(s.linesTotal) + " lines";
  }
  const bool streaming = !row.finished && row.phase == F28UP_PHASE_STREAM && !row.phaseEnded;
  if (streaming) {
    // Bytes per second need the record sizes; without a byte rate the line rate is shown, and "--"
    // until there is either.
    if (row.pace.bytesPerSecond > 0) {
      text += "  " + formatBytes(static_cast<std::uint64_t>(row.pace.bytesPerSecond)) + "/s";
    } else if (row.pace.linesPerSecond > 0) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.0f lines/s", row.pace.linesPerSecond);
      text += std::string("  ") + rate;
    } else {
      text += "  --";
    }
    text += "  " + formatDuration(row.pace.secondsLeft) + " left";
  } else {
    text += "  " + formatDuration(row.seconds);
  }
  if (row.finished && !row.ok && !row.outcome.empty()) text += "  " + row.outcome;
  // The last column stays free so the terminal does not wrap the row: drawRows() moves up one line
  // per row, and a wrapped row would throw that count off.
  if (columns > 1 && static_cast<int>(text.size()) > columns - 1) text.resize(static_cast<std::size_t>(columns - 1));
  return text;
}

std::string GangView::plainText(const RowState& row) {
  // snprintf cuts a longer text to 95 characters, so a long outcome is shortened rather than
  // written past the end.
  char tail[96];
  if (row.finished) {
    if (row.ok) {
      std::snprintf(tail, sizeof tail, "done in %.1f s", row.seconds);
    } else {
      std::snprintf(tail, sizeof tail, "failed (%s) after %.1f s", row.outcome.c_str(), row.seconds);
    }
  } else if (row.phase == F28UP_PHASE_STREAM && row.lines.calls > 0) {
    const ProgressStats& s = row.lines;
    // The cast drops the fraction: 199 of 200 lines is 99.5 and shows as 99%, so 100% appears only
    // when all lines are done. The 100.0 also keeps the product out of int range.
    const int percent = s.linesTotal > 0 ? static_cast<int>(100.0 * s.linesDone / s.linesTotal) : 0;
    std::snprintf(tail, sizeof tail, "stream %d/%d lines, %d%%", s.linesDone, s.linesTotal, percent);
  } else {
    std::snprintf(tail, sizeof tail, "%s", phaseName(row.phase));
  }
  return row.port + ": " + tail;
}

GangView::GangView(ProgressMode mode, std::FILE* out, int columns, const std::vector<std::string>& ports,
                   const std::vector<std::uint16_t>& recordBytes, long bitRate)
    : m_mode(mode), m_out(out), m_columns(columns < 40 ? 40 : columns), m_rows(ports.size()),
      m_start(std::chrono::steady_clock::now()) {
  // The widest name sets the column width for all rows, so the states line up.
  for (std::size_t k = 0; k < ports.size(); ++k) {
    m_rows[k].state.port = ports[k];
    m_rows[k].counter.begin(recordBytes, bitRate);
    if (ports[k].size() > m_portWidth) m_portWidth = ports[k].size();
  }
}

GangView::~GangView() { detach(); }

void GangView::attach() {
  if (m_attached) return;
  // Called before m_lock is taken; taking the hub's lock while holding m_lock could deadlock with
  // an event being delivered.
  events::add(this);
  m_attached = true;
  std::lock_guard<std::mutex> hold(m_lock);
  drawRows(true);
}

void GangView::detach() {
  if (!m_attached) return;
  // Waits for the hub's lock, which is held during delivery, so once it returns no event is still
  // using this object. It must not be called with m_lock held, since the event it waits for may
  // need that lock.
  events::remove(this);
  m_attached = false;
}

double GangView::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

// Events without a port, or for a port not in this run, are ignored. So are events after
// portEnds(), which would otherwise overwrite the result.
void GangView::onEvent(const f28up_event& e) {
  std::lock_guard<std::mutex> hold(m_lock);
  Row* row = nullptr;
  for (Row& r : m_rows) {
    if (e.port != nullptr && r.state.port == e.port) row = &r;
  }
  if (row == nullptr || row->state.finished) return;
  RowState& s = row->state;
  const double t = now();
  s.seconds = t;
  bool changed = false;  // a new phase: drawn at once
  if (e.step == F28UP_STEP_PROGRESS) {
    // A stream may report lines without a begin event, so the first progress event can itself be
    // the change of phase.
    changed = s.phase != F28UP_PHASE_STREAM || s.phaseEnded;
    s.phase = F28UP_PHASE_STREAM;
    s.phaseEnded = false;
    row->counter.line(e.lines_done, e.lines_total, t);
    s.lines = row->counter.stats();
    s.pace = row->counter.pace();
  } else if (e.step == F28UP_STEP_BEGINS) {
    changed = true;
    s.phase = e.phase;
    s.phaseEnded = false;
  } else if (e.step == F28UP_STEP_ENDS) {
    changed = e.result == F28UP_OK;
    s.phase = e.phase;
    // Only a good end shows as "waiting"; after a failed one the row keeps the name of the phase
    // until portEnds() marks it.
    s.phaseEnded = e.result == F28UP_OK;
  }
  if (m_mode == ProgressMode::Plain) {
    if (e.step == F28UP_STEP_BEGINS) {
      plainLine(*row);
    } else if (e.step == F28UP_STEP_PROGRESS) {
      const int percent = e.lines_total > 0 ? static_cast<int>(100.0 * e.lines_done / e.lines_total) : 0;
      if (percent != row->lastPercent || e.lines_total <= kEveryLineUpTo || e.lines_done == e.lines_total) {
        row->lastPercent = percent;
        plainLine(*row);
      }
    }
  } else if (m_mode == ProgressMode::Bar) {
    drawRows(changed);
  }
}

void GangView::portEnds(std::size_t port, bool ok, const std::string& outcome) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (port >= m_rows.size()) return;
  RowState& s = m_rows[port].state;
  s.finished = true;
  s.ok = ok;
  s.outcome = outcome;
  // The time is frozen here: drawRows() updates the seconds of unfinished rows only.
  s.seconds = now();
  if (m_mode == ProgressMode::Plain) plainLine(m_rows[port]);
  if (m_mode == ProgressMode::Bar) drawRows(true);
}

ProgressStats GangView::stats(std::size_t port) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return port < m_rows.size() ? m_rows[port].counter.stats() : ProgressStats{};
}

void GangView::plainLine(const Row& row) { emitTo(m_out, plainText(row.state) + "\n"); }

// Expects m_lock to be held by the caller. Without force, a drawing less than 0.1 s after the last
// is skipped: after one at 5.00 s, a call at 5.04 s does nothing and one at 5.12 s draws. What is
// skipped is not lost, since the next drawing shows the rows' current state.
void GangView::drawRows(bool force) {
  if (m_mode != ProgressMode::Bar) return;
  const double t = now();
  if (!force && m_drawn && t - m_lastDraw < kRedrawSeconds) return;
  m_lastDraw = t;
  std::string text;
  // Back to the first row, then each row over its old text.
  if (m_drawn) text += "\x1b[" + std::to_string(m_rows.size()) + "A";
  for (Row& r : m_rows) {
    if (!r.state.finished) r.state.seconds = t;
    // The closing escape erases the rest of the line, where a longer earlier text would otherwise
    // show through.
    text += "\r" + rowText(r.state, m_portWidth, m_columns) + "\x1b[K\n";
  }
  // All rows go out in one call, still under m_lock, so drawings from two threads cannot mix.
  emitTo(m_out, text);
  m_drawn = true;
}

void GangView::tick() {
  std::lock_guard<std::mutex> hold(m_lock);
  drawRows(false);
}

void GangView::end() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Forced, because the last changes may have fallen within the redraw interval.
  drawRows(true);
}

}  // namespace cli
