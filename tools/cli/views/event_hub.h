// The library has one event callback for the process; the tool has several listeners
// (the progress of each port, what each port's call went through). The hub registers
// itself while any listener is there and hands every event to each of them.
#pragma once
#include "f28upgrade.h"

namespace cli {

class EventListener {
 public:
  virtual ~EventListener() = default;
  // Called on the thread of the reporting call, one event at a time.
  virtual void onEvent(const f28up_event& e) = 0;
};

namespace events {
void add(EventListener* listener);
void remove(EventListener* listener);
// A session's event handler: hands each event of a session's call to every listener as
// the library's event callback hands those of the legacy calls, and a stream's progress
// to the progress sink.
void F28UP_CALL fromSession(const f28up_session_event* e, void* user);
// Where a session's stream reports its confirmed lines (the legacy calls report them to
// the library's progress callback); nullptr for nowhere.
void setProgressSink(f28up_progress_fn sink, void* user);
}  // namespace events

// Listens while in scope.
class Listening {
 public:
  explicit Listening(EventListener* listener) : m_listener(listener) { events::add(listener); }
  ~Listening() { events::remove(m_listener); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  EventListener* m_listener;
};

}  // namespace cli
