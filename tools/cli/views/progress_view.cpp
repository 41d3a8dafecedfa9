/*
 * Draws a stream's progress and keeps it from mixing with the library's messages on the same
 * terminal. attach() registers the view for progress calls and with the relay; update() then
 * passes each confirmation to the line counter, prints the pace note if one is due, and draws.
 * Messages arrive at MessageRelay::sink(), which writes the log, has the views make room and then
 * prints. The flag for an unfinished message line is shared by both paths, so the tool's own lines
 * can end it first.
 */
#include "views/progress_view.h"

#include "views/event_hub.h"
#include "f28tool.h"

#include <cmath>

#include "platform/console.h"
#include "platform/platform.h"
#include "views/library_text.h"
#include "views/line_pace.h"

#include "f28upgrade.h"

namespace cli {
namespace {

constexpr double kRedrawSeconds = 0.1;  // at most ten bar updates a second

// The user pointer is the view that attach() registered, and detach() must withdraw it before the
// view goes away.
void F28UP_CALL onProgress(int done, int total, void* user) {
  static_cast<ProgressView*>(user)->update(done, total);
}

}  // namespace

std::string formatBytes(std::uint64_t n) {
  char text[32];
  if (n < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
  }
  return text;
}

std::string formatDuration(double seconds) {
  // The negated comparison also catches NaN, for which every ordered comparison is false.
  if (!(seconds >= 0) || !std::isfinite(seconds)) return "--:--";
  // Rounds to the nearest second before splitting, so 59.6 becomes 60 and shows as "1:00", not
  // "0:60".
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

ProgressView::ProgressView(ProgressMode mode, std::FILE* out, int columns)
    : m_mode(mode), m_out(out), m_columns(columns < 40 ? 40 : columns), m_start(std::chrono::steady_clock::now()) {}

ProgressView::~ProgressView() { detach(); }

MessageRelay::MessageRelay() { f28tool::setMessageSink(&MessageRelay::sink, this); }

MessageRelay::~MessageRelay() { f28tool::setMessageSink(nullptr, nullptr); }

void MessageRelay::route(MessageTarget target, std::FILE* log) {
  // Runs before m_target changes, so that the newline goes to the stream that holds the unfinished
  // text.
  finishLine();
  m_target = target;
  m_log = log;
}

void MessageRelay::beforeToolLine(std::FILE* out) {
  if (out != nullptr && out == targetFile()) finishLine();
}

std::FILE* MessageRelay::targetFile() const {
  return m_target == MessageTarget::Out ? stdout : m_target == MessageTarget::Err ? stderr : nullptr;
}

void MessageRelay::sink(const char* text, std::size_t length, void* context) {
  MessageRelay* relay = static_cast<MessageRelay*>(context);
  if (!RepeatsShownOnce::pass(std::string_view(text, length))) return;
  const std::string shown = forDisplay(std::string_view(text, length));
  // After one failed write or flush the log gets nothing more, while the messages still go to
  // their target.
  if (relay->m_log != nullptr && !relay->m_logFailed) {
    if (std::fwrite(shown.data(), 1, shown.size(), relay->m_log) != shown.size() || std::fflush(relay->m_log) != 0) {
      relay->m_logFailed = true;
    }
  }
  // The log has had the message by now; with no target the views keep their line, as nothing is
  // printed over it.
  if (relay->m_target == MessageTarget::None) return;
  if (relay->m_view != nullptr) relay->m_view->beforeMessage();
  if (relay->m_waitView != nullptr) relay->m_waitView->beforeMessage();
  emit(relay->m_target == MessageTarget::Out ? Stream::Out : Stream::Err, forTextStream(shown));
  // An empty message leaves the flag as it was, and the length test keeps the index in range.
  if (length > 0) relay->m_atLineStart = text[length - 1] == '\n';
}

void MessageRelay::finishLine() {
  if (m_atLineStart) return;
  if (m_target != MessageTarget::None) emit(m_target == MessageTarget::Out ? Stream::Out : Stream::Err, "\n");
  m_atLineStart = true;
}

void ProgressView::attach(MessageRelay* relay) {
  // A second attach() is ignored until detach(), even with another relay.
  if (m_attached) return;
  f28up_set_progress_callback(&onProgress, this);
  events::setProgressSink(&onProgress, this);
  m_relay = relay;
  if (m_relay != nullptr) m_relay->setView(this);
  m_attached = true;
}

void ProgressView::detach() {
  if (!m_attached) return;
  f28up_set_progress_callback(nullptr, nullptr);
  events::setProgressSink(nullptr, nullptr);
  // The relay is used here, so it must outlive the attachment; the destructor comes this way too.
  if (m_relay != nullptr) m_relay->setView(nullptr);
  m_relay = nullptr;
  m_attached = false;
}

double ProgressView::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void ProgressView::judgePace(long bitRate, const std::string& port, bool note) {
  m_paceBitRate = bitRate;
  m_pacePort = port;
  m_paceNote = note;
}

void ProgressView::begin(const std::vector<std::uint16_t>& recordBytes) {
  m_counter.begin(recordBytes, m_paceBitRate);
  // Times given to the counter are measured from here, not from the construction of the view.
  m_start = std::chrono::steady_clock::now();
  m_lastDraw = -1;
  m_lastPercent = -1;
}

void ProgressView::update(int done, int total) {
  // The counter's call stands first so that it runs for each update, whether or not a note is
  // wanted. It returns true at most once a stream, and so the note is printed at most once.
  if (m_counter.line(done, total, now()) && m_counter.stats().linePace.slow && m_paceNote) {
    clearBar();  // drawn again below the note
    if (m_relay != nullptr) m_relay->beforeToolLine(m_out);
    emitTo(m_out, adapterLatencyNote({SlowPort{m_pacePort, m_counter.stats().linePace}}, m_paceBitRate,
                                     kWindowsAdvice));
  }
  // The last line is drawn regardless of the redraw interval, so the display ends at the full
  // count.
  draw(done == total);
}

namespace {
// The widest a speed is shown ("9.9 KiB/s": the lines at 115200 bit/s carry about
// 7.5 KiB/s of data) and a time left ("m:ss"): the numbers keep their width, and so the
// bar keeps its own.
constexpr std::size_t kSpeedWidth = 9;
constexpr std::size_t kTimeWidth = 4;

std::string padLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}
}  // namespace

std::string ProgressView::barText(int done, int total, std::uint64_t bytesDone, std::uint64_t bytesTotal,
                                  double rate, double secondsLeft, int columns, double afterStream) {
  const double fraction = total > 0 ? static_cast<double>(done) / total : 0.0;
  char tail[200];
  std::string bytes;
  if (bytesTotal > 0) {
    const std::string all = formatBytes(bytesTotal);
    // Padded to the width of the total: with "12.5 KiB" as the total, "512 B" gets three blanks in
    // front and the text after it stays in place.
    bytes = "  " + padLeft(formatBytes(bytesDone), all.size()) + "/" + all;
  }
  const std::string speed =
      "  " + padLeft(rate > 0 ? formatBytes(static_cast<std::uint64_t>(rate)) + "/s" : std::string("--"), kSpeedWidth);
  const int countWidth = static_cast<int>(std::to_string(total).size());
  // The cast cuts the percentage off instead of rounding it: 999 of 1000 lines show 99%, and 100%
  // waits for the last line.
  std::snprintf(tail, sizeof tail, " %3d%%  %*d/%d lines%s%s  %s left", static_cast<int>(fraction * 100.0), countWidth,
                done, total, bytes.c_str(), speed.c_str(),
                padLeft(secondsLeft >= 0 ? formatDuration(secondsLeft) : "-:--", kTimeWidth).c_str());
  std::string text = tail;
  if (afterStream > 0) {
    // The time matters more than the bar: it goes with it, the bar only where room is left.
    // Once every line is in, its room stays (blank), so that the bar keeps its width.
    const std::string after = " (+ up to " + formatDuration(afterStream) + " to the device's report)";
    if (static_cast<int>(text.size() + after.size()) <= columns - 1) {
      text += done < total ? after : std::string(after.size(), ' ');
    }
  }
  // One column at the right stays free and two go to the brackets. With 80 columns and 50
  // characters of text, 80 - 1 - 50 - 2 leaves a bar of 27; below 10 it is dropped and the text
  // stands alone.
  int width = columns - 1 - static_cast<int>(text.size()) - 2;
  if (width > 40) width = 40;
  std::string bar;
  if (width >= 10) {
    int filled = static_cast<int>(fraction * width);
    bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(width - filled), '.') + "]";
  }
  std::string line = bar + text;
  // The line must fit one row, since the carriage return and erase used to redraw it reach only
  // the row the cursor is on.
  if (static_cast<int>(line.size()) > columns - 1) line.resize(static_cast<std::size_t>(columns - 1));
  return line;
}

void ProgressView::draw(bool force) {
  if (m_mode == ProgressMode::None) return;
  const ProgressStats& s = m_counter.stats();
  const int percent = s.linesTotal > 0 ? static_cast<int>(100.0 * s.linesDone / s.linesTotal) : 0;
  if (m_mode == ProgressMode::Plain) {
    // One line per percent step (every line for images of 100 records or fewer).
    if (!force && percent == m_lastPercent && s.linesTotal > 100) return;
    m_lastPercent = percent;
    std::string bytes;
    if (s.bytesTotal > 0) bytes = ", " + std::to_string(s.bytesDone) + "/" + std::to_string(s.bytesTotal) + " bytes";
    if (m_relay != nullptr) m_relay->beforeToolLine(m_out);
    emitTo(m_out, "progress: " + std::to_string(s.linesDone) + "/" + std::to_string(s.linesTotal) + " lines" + bytes +
                      ", " + std::to_string(percent) + "%\n");
    return;
  }
  const double t = now();
  // A bar that was cleared for a message or note is drawn again at the next update, without
  // waiting out the interval.
  if (!force && m_barVisible && m_lastDraw >= 0 && t - m_lastDraw < kRedrawSeconds) return;
  m_lastDraw = t;
  const Pace pace = m_counter.pace();
  const double rate = pace.bytesPerSecond, left = pace.secondsLeft;
  std::string line = barText(s.linesDone, s.linesTotal, s.bytesDone, s.bytesTotal, rate, left, m_columns, m_afterStream);
  // The erase after the text removes what a longer earlier line left to its right.
  emitTo(m_out, "\r" + line + "\x1b[K");
  m_barVisible = true;
}

void ProgressView::clearBar() {
  if (!m_barVisible) return;
  emitTo(m_out, "\r\x1b[K");
  m_barVisible = false;
}

void ProgressView::end() {
  // Only a bar still on screen needs its line ended, so a second call prints nothing.
  if (m_mode == ProgressMode::Bar && m_barVisible) {
    emitTo(m_out, "\n");
    m_barVisible = false;
  }
}

void ProgressView::beforeMessage() {
  // A finished bar stays on its line; one under way gives its line to the message.
  if (m_barVisible && stats().linesDone == stats().linesTotal) {
    end();
  } else {
    // Also reached when no bar is up, where it does nothing.
    clearBar();
  }
}

}  // namespace cli
