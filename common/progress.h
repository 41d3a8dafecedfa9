// What a running call reports: its messages, each confirmed line, the phases it goes
// through, each line it sends again, and whether it has been asked to stop. One
// CallReport belongs to one call and travels with it as a parameter (inside the call
// object, protocol/call.h); nothing of a call is kept per thread or per process here.
//
// A legacy export's call reports to the process-wide registrations (the progress and
// event callbacks, one of each; registering is safe while other threads report, and
// each report calls the registration it finds, outside any lock) and prints where the
// legacy exports print. A session's call reports to the session's own handlers.
#pragma once
#include <atomic>

#include "common/messages.h"
#include "f28upgrade.h"

namespace f28 {
using ProgressCallback = void (*)(int linesDone, int linesTotal, void* user);
void setProgressCallback(ProgressCallback callback, void* user);

enum class Phase {
  Test = F28UP_PHASE_TEST,
  Wake = F28UP_PHASE_WAKE,
  Unlock = F28UP_PHASE_UNLOCK,
  Erase = F28UP_PHASE_ERASE,
  Stream = F28UP_PHASE_STREAM,
  Start = F28UP_PHASE_START,
  Completion = F28UP_PHASE_COMPLETION,
  PortLost = F28UP_PHASE_PORT_LOST,  // ends only: the call found its port gone
  Restream = F28UP_PHASE_RESTREAM,  // begins only: the check before the start streams again
};

using EventCallback = f28up_event_fn;
void setEventCallback(EventCallback callback, void* user);

// Asks every call running in the process to stop at its next safe point. Only moves
// a lock-free counter on: safe from a signal handler.
void requestStop();
// The count of process-wide stop requests so far (a call notes it when it begins).
unsigned stopRequests();

class CallReport {
 public:
  // Where the call's messages and events go.
  struct Sinks {
    f28up_message_fn messages = nullptr;  // nullptr: where the legacy exports print
    void* messageUser = nullptr;
    // A session's events; with legacy set, the process-wide registrations instead.
    f28up_session_event_fn events = nullptr;
    void* eventUser = nullptr;
    bool legacy = false;
    // Counted while a legacy callback runs (the export boundary's count of this thread).
    int* legacyCallbackDepth = nullptr;
  };

  // A call on port (named in its events); stop: a session's flag (nullptr: none). A
  // process-wide stop request made from now on stops the call too.
  CallReport(const char* port, const Sinks& sinks, const std::atomic<bool>* stop = nullptr);

  // One message (printf format).
  void say(const char* format, ...) const
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  // A phase begins; it ends with a result code (0 success); a line of the stream was
  // confirmed.
  void phaseBegins(Phase phase, int linesDone = 0, int linesTotal = 0);
  void phaseEnds(Phase phase, int result, int linesDone = 0, int linesTotal = 0);
  void streamProgress(int linesDone, int linesTotal);
  // The stream is about to send its program line 'line' (1-based); 0 once it is done.
  void lineBegins(int line) { m_line = line; }
  // That line goes out again, at attempt 2 or 3 (a session's event only).
  void lineResent(int attempt);

  // Whether the call has been asked to stop: its session's flag, or a process-wide
  // request since it began.
  bool stopRequested() const;
  // One of the call's handlers runs now.
  bool inHandler() const { return m_inHandler > 0; }

  const char* port() const { return m_port; }
  // What the events showed: the last phase (0 none), the last stream's lines, and the
  // lines it sent again.
  int lastPhase() const { return m_lastPhase; }
  int linesDone() const { return m_linesDone; }
  int linesTotal() const { return m_linesTotal; }
  int resends() const { return m_resends; }

 private:
  void report(Phase phase, int step, int result, int linesDone, int linesTotal, int line = 0, int attempt = 0);
  friend class InHandler;

  const char* m_port;
  Sinks m_sinks;
  const std::atomic<bool>* m_stop;
  unsigned m_stopAt;
  mutable int m_inHandler = 0;
  int m_lastPhase = 0;
  int m_linesDone = 0;
  int m_linesTotal = 0;
  int m_resends = 0;
  int m_line = 0;
  int m_lastResent = 0;
};

}  // namespace f28
