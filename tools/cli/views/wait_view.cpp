#include "views/wait_view.h"

#include "platform/console.h"
#include "platform/platform.h"
#include "views/gang_view.h"

namespace cli {
namespace {

constexpr double kShowAfterSeconds = 1.0;  // shorter waits are not worth a line
constexpr std::chrono::milliseconds kTick{100};
constexpr char kSpinner[] = {'|', '/', '-', '\\'};

// The library's waits at most, in seconds.
constexpr double kTestLimit = 5;
constexpr double kStartLimit = 10;        // the start frame, sent twice at most
constexpr double kCompletionLimit = 120;  // the update itself

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

WaitView::WaitView(ProgressMode mode, std::FILE* out, int columns, MessageRelay* relay, double eraseLimit)
    : m_mode(mode), m_out(out), m_columns(columns < 40 ? 40 : columns), m_relay(relay), m_eraseLimit(eraseLimit) {
  if (m_mode == ProgressMode::Bar) m_ticker = std::thread([this] { run(); });
}

WaitView::~WaitView() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    clear();
  }
  m_wake.notify_all();
  if (m_ticker.joinable()) m_ticker.join();
}

double WaitView::limitOf(int phase, double eraseLimit) {
  switch (phase) {
    case F28UP_PHASE_TEST: return kTestLimit;
    case F28UP_PHASE_ERASE: return eraseLimit;
    case F28UP_PHASE_START: return kStartLimit;
    case F28UP_PHASE_COMPLETION: return kCompletionLimit;
    default: return 0;
  }
}

std::string WaitView::waitText(int phase, double elapsed, double limit, int frame, int columns) {
  std::string text = std::string(1, kSpinner[frame % 4]) + " " + GangView::phaseName(phase) + "  " +
                     formatDuration(elapsed);
  if (limit > 0) {
    const double left = limit - elapsed;
    text += left > 0 ? ", at most " + formatDuration(left) + " more" : ", past its limit";
  }
  if (phase == F28UP_PHASE_COMPLETION) text += "  (the device is updating)";
  if (static_cast<int>(text.size()) > columns - 1) text.resize(static_cast<std::size_t>(columns - 1));
  return text;
}

std::string WaitView::beginLine(int phase) { return std::string("phase: ") + GangView::phaseName(phase); }

std::string WaitView::endLine(int phase, int result, double elapsed) {
  // A stop the user asked for is no failure of the phase.
  const char* how = result == F28UP_OK ? "done" : result == F28UP_ERR_STOPPED ? "stopped" : "failed";
  char text[96];
  std::snprintf(text, sizeof text, "phase: %s %s after %.1f s", GangView::phaseName(phase), how, elapsed);
  return text;
}

void WaitView::onEvent(const f28up_event& e) {
  if (m_mode == ProgressMode::None || e.step == F28UP_STEP_PROGRESS) return;
  std::lock_guard<std::mutex> hold(m_lock);
  if (e.step == F28UP_STEP_BEGINS) {
    clear();
    m_phase = e.phase == F28UP_PHASE_STREAM ? 0 : e.phase;  // the stream has its bar
    m_began = std::chrono::steady_clock::now();
    // The same phase again right after its line (the probe's test, then the upgrade's
    // own test and its retry) gets no second line.
    if (m_mode == ProgressMode::Plain && e.phase != m_lineOf) {
      if (m_relay != nullptr) m_relay->beforeToolLine(m_out);
      emitTo(m_out, beginLine(e.phase) + "\n");
      m_lineOf = e.phase;
    }
  } else if (e.step == F28UP_STEP_ENDS) {
    const double elapsed = since(m_began);
    clear();
    // A phase that ends once the user asked to stop was stopped, whatever its result
    // says (a stream stopped between lines ends with its last line's); it is told
    // however short it was: the run ends there.
    const int result = e.result == F28UP_ERR_STOPPED || stopRequested() ? F28UP_ERR_STOPPED : e.result;
    if (m_mode == ProgressMode::Plain && (elapsed >= kShowAfterSeconds || result == F28UP_ERR_STOPPED)) {
      if (m_relay != nullptr) m_relay->beforeToolLine(m_out);
      emitTo(m_out, endLine(e.phase, result, elapsed) + "\n");
      m_lineOf = 0;
    }
    m_phase = 0;
  }
}

void WaitView::beforeMessage() {
  std::lock_guard<std::mutex> hold(m_lock);
  clear();
}

void WaitView::run() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stopping) {
    m_wake.wait_for(hold, kTick);
    if (!m_stopping) draw();
  }
}

void WaitView::draw() {
  if (m_phase == 0) return;
  const double elapsed = since(m_began);
  if (elapsed < kShowAfterSeconds) return;
  // Never over a line of the library's that is not finished yet.
  if (!m_drawn && m_relay != nullptr && !m_relay->atLineStart()) return;
  emitTo(m_out, "\r" + waitText(m_phase, elapsed, limitOf(m_phase, m_eraseLimit), m_frame++, m_columns) + "\x1b[K");
  m_drawn = true;
}

void WaitView::clear() {
  if (!m_drawn) return;
  emitTo(m_out, "\r\x1b[K");
  m_drawn = false;
}

}  // namespace cli
