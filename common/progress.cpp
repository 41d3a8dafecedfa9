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
  std::lock_guard<std::mutex> hold(registrationLock());
  return slot;
}

thread_local const char* t_port = nullptr;

// Each request moves it on; a call stops when it differs from its value when the call
// began. Lock-free, so that a signal handler may move it.
std::atomic<unsigned> g_stopRequests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "a stop request must be safe in a signal handler");
thread_local unsigned t_stopAt = 0;
thread_local bool t_inCall = false;
thread_local int t_inCallback = 0;
thread_local SessionReports* t_session = nullptr;

// Marks this thread as inside a host callback while in scope.
class InCallback {
 public:
  InCallback() { ++t_inCallback; }
  ~InCallback() { --t_inCallback; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// A session's handler runs: this thread is inside a callback of the library, and of
// the session.
class InSessionHandler {
 public:
  explicit InSessionHandler(SessionReports& r) : m_reports(r) { ++m_reports.inHandler; }
  ~InSessionHandler() { --m_reports.inHandler; }
  InSessionHandler(const InSessionHandler&) = delete;
  InSessionHandler& operator=(const InSessionHandler&) = delete;

 private:
  SessionReports& m_reports;
  InCallback m_inside;
};

void reportToSession(SessionReports& s, Phase phase, int step, int result, int linesDone, int linesTotal,
                     int line = 0, int attempt = 0) {
  if (phase != Phase::PortLost) s.lastPhase = static_cast<int>(phase);
  if (phase == Phase::Stream && step == F28UP_STEP_BEGINS) {
    s.resends = 0;
    s.lastResent = 0;
  }
  if (phase == Phase::Stream) {
    s.linesDone = linesDone;
    s.linesTotal = linesTotal;
  }
  if (s.events == nullptr) return;
  f28up_session_event event{};
  event.port = s.port;
  event.phase = static_cast<int>(phase);
  event.step = step;
  event.lines_done = linesDone;
  event.lines_total = linesTotal;
  event.result = result;
  event.line = line;
  event.attempt = attempt;
  InSessionHandler inside(s);
  s.events(&event, s.eventUser);
}

void report(Phase phase, int step, int result, int linesDone, int linesTotal) {
  if (t_session != nullptr) {
    reportToSession(*t_session, phase, step, result, linesDone, linesTotal);
    return;
  }
  const Registration<EventCallback> r = load(g_events);
  if (r.callback == nullptr) return;
  f28up_event event{};
  event.port = t_port != nullptr ? t_port : "";
  event.phase = static_cast<int>(phase);
  event.step = step;
  event.lines_done = linesDone;
  event.lines_total = linesTotal;
  event.result = result;
  InCallback inside;
  r.callback(&event, r.user);
}

}  // namespace

void setProgressCallback(ProgressCallback callback, void* user) { store(g_progress, callback, user); }

void reportProgress(int linesDone, int linesTotal) {
  if (t_session != nullptr) return;  // a session's progress is its events
  const Registration<ProgressCallback> r = load(g_progress);
  if (r.callback == nullptr) return;
  InCallback inside;
  r.callback(linesDone, linesTotal, r.user);
}

void setEventCallback(EventCallback callback, void* user) { store(g_events, callback, user); }

void phaseBegins(Phase phase, int linesDone, int linesTotal) {
  report(phase, F28UP_STEP_BEGINS, 0, linesDone, linesTotal);
}

void phaseEnds(Phase phase, int result, int linesDone, int linesTotal) {
  report(phase, F28UP_STEP_ENDS, result, linesDone, linesTotal);
}

void streamProgress(int linesDone, int linesTotal) {
  report(Phase::Stream, F28UP_STEP_PROGRESS, 0, linesDone, linesTotal);
}

CallScope::CallScope(const char* portName)
    : m_previous(t_port), m_previousStop(t_stopAt), m_previousInCall(t_inCall) {
  t_port = portName;
  t_stopAt = g_stopRequests.load();
  t_inCall = true;
}

CallScope::~CallScope() {
  t_port = m_previous;
  t_stopAt = m_previousStop;
  t_inCall = m_previousInCall;
}

void requestStop() { g_stopRequests.fetch_add(1); }

bool stopRequested() {
  if (t_session != nullptr && t_session->stop != nullptr && t_session->stop->load()) return true;
  return t_inCall && g_stopRequests.load() != t_stopAt;
}

bool inCallback() { return t_inCallback > 0; }

}  // namespace f28

namespace f28 {

SessionScope::SessionScope(SessionReports& reports) : m_previous(t_session), m_call(reports.port) {
  t_session = &reports;
}

SessionScope::~SessionScope() { t_session = m_previous; }

void lineBegins(int line) {
  if (t_session != nullptr) t_session->line = line;
}

void lineResent(int attempt) {
  SessionReports* s = t_session;
  if (s == nullptr) return;
  if (s->line != s->lastResent) {
    ++s->resends;
    s->lastResent = s->line;
  }
  reportToSession(*s, Phase::Stream, F28UP_STEP_RESEND, 0, s->line - 1, s->linesTotal, s->line, attempt);
}

bool sessionHasMessageHandler() { return t_session != nullptr && t_session->messages != nullptr; }

void sessionMessage(const char* text, std::size_t length) {
  SessionReports* s = t_session;
  if (s == nullptr || s->messages == nullptr) return;
  InSessionHandler inside(*s);
  s->messages(text, length, s->messageUser);
}

}  // namespace f28
