// What a running call reports to the host: each confirmed line (the progress
// callback) and the phases it goes through (the event callback). Both callbacks are
// process-wide; registering is safe while other threads report, and each report
// calls the registration it finds, outside any lock.
#pragma once
#include <atomic>

#include "common/messages.h"
#include "f28upgrade.h"

namespace f28 {
using ProgressCallback = void (*)(int linesDone, int linesTotal, void* user);
void setProgressCallback(ProgressCallback callback, void* user);
// Called by streaming after each confirmed line; does nothing when no callback is set.
void reportProgress(int linesDone, int linesTotal);

enum class Phase {
  Test = F28UP_PHASE_TEST,
  Wake = F28UP_PHASE_WAKE,
  Unlock = F28UP_PHASE_UNLOCK,
  Erase = F28UP_PHASE_ERASE,
  Stream = F28UP_PHASE_STREAM,
  Start = F28UP_PHASE_START,
  Completion = F28UP_PHASE_COMPLETION,
  PortLost = F28UP_PHASE_PORT_LOST,  // ends only: the call found its port gone
};

using EventCallback = f28up_event_fn;
void setEventCallback(EventCallback callback, void* user);
// A phase of this thread's call begins.
void phaseBegins(Phase phase, int linesDone = 0, int linesTotal = 0);
// It ends with a result code (0 success).
void phaseEnds(Phase phase, int result, int linesDone = 0, int linesTotal = 0);
// A line of the stream was confirmed.
void streamProgress(int linesDone, int linesTotal);

// One export's call on this thread, while in scope: names its port for its events,
// and marks where a stop request finds it.
class CallScope {
 public:
  explicit CallScope(const char* portName);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const char* m_previous;
  unsigned m_previousStop;
  bool m_previousInCall;
};

// Asks every call running in the process to stop at its next safe point. Only moves
// a lock-free counter on: safe from a signal handler.
void requestStop();
// true when a stop was requested since this thread's call began (never outside a call).
bool stopRequested();

// true while this thread runs one of the host's callbacks.
bool inCallback();

// Where a session's call reports, instead of the process-wide registrations: its own
// message and event handlers and its own stop flag, and what the call is found to go
// through (its last phase, its stream's lines and resends).
struct SessionReports {
  f28up_message_fn messages = nullptr;  // nullptr: where the legacy exports print
  void* messageUser = nullptr;
  f28up_session_event_fn events = nullptr;
  void* eventUser = nullptr;
  const char* port = "";
  const std::atomic<bool>* stop = nullptr;  // the session's stop flag
  int inHandler = 0;                        // one of its handlers runs
  // Found during the call.
  int lastPhase = 0;
  int linesDone = 0;
  int linesTotal = 0;
  int resends = 0;
  int line = 0;          // the program line being sent (1-based), 0 outside a stream
  int lastResent = 0;    // the last line counted in resends
};

// A session's call on this thread, while in scope: its reports go to the session's
// handlers, a stop of the session stops it (as f28up_request_stop does).
class SessionScope {
 public:
  explicit SessionScope(SessionReports& reports);
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  SessionReports* m_previous;
  CallScope m_call;
};

// The stream is about to send its program line 'line' (1-based); 0 when it is done.
void lineBegins(int line);
// The line is written again, at attempt 2 or 3 (a session's event; the legacy event
// callback never sees it).
void lineResent(int attempt);
}  // namespace f28
