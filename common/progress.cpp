/*
 * Carries what a running call has to tell to its handlers, and notices requests to stop it. Phase,
 * progress and resend reports go through report(), which first updates the counters the call can
 * be asked for and then passes an event on, either to the process-wide registrations or to the
 * session's own handler. Registrations are copied under one lock and called after it is released.
 * Stop requests are a process-wide counter that a call compares with the value it noted at
 * construction.
 */
#include "common/progress.h"

#include <atomic>
#include <mutex>

namespace f28 {
namespace {

template <class Callback>
struct Registration {
  Callback callback = nullptr;
  void* user = nullptr;
};

std::mutex& registrationLock() {
  static std::mutex lock;
  return lock;
}
Registration<ProgressCallback> g_progress;
Registration<EventCallback> g_events;

template <class Callback>
void store(Registration<Callback>& slot, Callback callback, void* user) {
  std::lock_guard<std::mutex> hold(registrationLock());
  slot = Registration<Callback>{callback, user};
}

template <class Callback>
Registration<Callback> load(const Registration<Callback>& slot) {
  // Returning a copy keeps callback and user a matching pair and lets the caller run the callback
  // unlocked, so a callback may itself register another without deadlock.
  std::lock_guard<std::mutex> hold(registrationLock());
  return slot;
}

// Each request moves it on; a call stops when it differs from its value when the call
// began. Lock-free, so that a signal handler may move it.
std::atomic<unsigned> g_stopRequests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "a stop request must be safe in a signal handler");

// Counts a running handler of the call, and a legacy callback at the export boundary.
class Inside {
 public:
  // A count rather than a flag: a handler that calls say() nests, 1 to 2 and back to 1, and
  // inHandler() stays true until the outer one returns.
  Inside(int& handlers, int* legacyDepth) : m_handlers(handlers), m_legacyDepth(legacyDepth) {
    ++m_handlers;
    if (m_legacyDepth != nullptr) ++*m_legacyDepth;
  }
  ~Inside() {
    --m_handlers;
    if (m_legacyDepth != nullptr) --*m_legacyDepth;
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  int& m_handlers;
  int* m_legacyDepth;
};

struct MessageTarget {
  f28up_message_fn fn;
  void* user;
};

// An event's fields that the legacy record and a session's share.
template <class Event>
Event eventOf(const char* port, Phase phase, int step, int result, int linesDone, int linesTotal) {
  Event event{};
  event.port = port;
  event.phase = static_cast<int>(phase);
  event.step = step;
  event.lines_done = linesDone;
  event.lines_total = linesTotal;
  event.result = result;
  return event;
}

void toHandler(const char* text, std::size_t length, void* context) {
  const MessageTarget* t = static_cast<const MessageTarget*>(context);
  t->fn(text, length, t->user);
}

}  // namespace

void setProgressCallback(ProgressCallback callback, void* user) { store(g_progress, callback, user); }
void setEventCallback(EventCallback callback, void* user) { store(g_events, callback, user); }

void requestStop() { g_stopRequests.fetch_add(1); }
unsigned stopRequests() { return g_stopRequests.load(); }

// port and stop are kept as pointers, so both must outlive the report; a null port becomes an
// empty string so that events carry a valid one.
CallReport::CallReport(const char* port, const Sinks& sinks, const std::atomic<bool>* stop)
    : m_port(port != nullptr ? port : ""), m_sinks(sinks), m_stop(stop), m_stopAt(stopRequests()) {}

void CallReport::say(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  if (m_sinks.messages == nullptr) {
    vsay(format, args);
  } else {
    // The target may live on the stack because formatMessage() calls the sink before it returns.
    MessageTarget target{m_sinks.messages, m_sinks.messageUser};
    Inside inside(m_inHandler, m_sinks.legacyCallbackDepth);
    formatMessage(format, args, &toHandler, &target);
  }
  va_end(args);
}

void CallReport::report(Phase phase, int step, int result, int linesDone, int linesTotal, int line, int attempt) {
  // A lost port is not a phase of its own: the phase before it stays readable as the last one.
  if (phase != Phase::PortLost) m_lastPhase = static_cast<int>(phase);
  if (phase == Phase::Stream && step == F28UP_STEP_BEGINS) {
    m_resends = 0;
    m_lastResent = 0;
  }
  if (phase == Phase::Stream) {
    m_linesDone = linesDone;
    m_linesTotal = linesTotal;
  }
  if (m_sinks.legacy) {
    // The legacy callbacks know no resend.
    if (step == F28UP_STEP_RESEND) return;
    if (step == F28UP_STEP_PROGRESS) {
      const Registration<ProgressCallback> p = load(g_progress);
      if (p.callback != nullptr) {
        Inside inside(m_inHandler, m_sinks.legacyCallbackDepth);
        p.callback(linesDone, linesTotal, p.user);
      }
    }
    const Registration<EventCallback> r = load(g_events);
    if (r.callback == nullptr) return;
    const f28up_event event = eventOf<f28up_event>(m_port, phase, step, result, linesDone, linesTotal);
    Inside inside(m_inHandler, m_sinks.legacyCallbackDepth);
    r.callback(&event, r.user);
    return;
  }
  if (m_sinks.events == nullptr) return;
  f28up_session_event event = eventOf<f28up_session_event>(m_port, phase, step, result, linesDone, linesTotal);
  event.line = line;
  event.attempt = attempt;
  Inside inside(m_inHandler, m_sinks.legacyCallbackDepth);
  m_sinks.events(&event, m_sinks.eventUser);
}

void CallReport::phaseBegins(Phase phase, int linesDone, int linesTotal) {
  report(phase, F28UP_STEP_BEGINS, 0, linesDone, linesTotal);
}

void CallReport::phaseEnds(Phase phase, int result, int linesDone, int linesTotal) {
  report(phase, F28UP_STEP_ENDS, result, linesDone, linesTotal);
}

void CallReport::streamProgress(int linesDone, int linesTotal) {
  report(Phase::Stream, F28UP_STEP_PROGRESS, 0, linesDone, linesTotal);
}

void CallReport::lineResent(int attempt) {
  // Attempts 2 and 3 of one line count as one resent line; the reset at the stream's beginning
  // lets the same line number count again in a later stream.
  if (m_line != m_lastResent) {
    ++m_resends;
    m_lastResent = m_line;
  }
  report(Phase::Stream, F28UP_STEP_RESEND, 0, m_line - 1, m_linesTotal, m_line, attempt);
}

bool CallReport::stopRequested() const {
  if (m_stop != nullptr && m_stop->load()) return true;
  // Compared for inequality, so the counter may wrap: a call begun at count 3 ignores those three
  // requests and stops at 4.
  return stopRequests() != m_stopAt;
}

}  // namespace f28
