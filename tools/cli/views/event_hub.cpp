#include "views/event_hub.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace cli {
namespace {

std::mutex& hubLock() {
  static std::mutex lock;
  return lock;
}
std::vector<EventListener*>& listeners() {
  static std::vector<EventListener*> list;
  return list;
}

f28up_progress_fn g_progress = nullptr;
void* g_progressUser = nullptr;

void F28UP_CALL onEvent(const f28up_event* e, void*) {
  if (e == nullptr) return;
  // A stop the user asked for between the tool's last look and the start of this call
  // would not reach it (a request stops only the calls running when it is made): the
  // call's first event passes it on.
  if (stopRequested()) f28up_request_stop();
  // The views follow the phases of a step; a lost port is no step (the library's
  // message tells of it), and must not stand as the phase a call ended in.
  if (e->phase == F28UP_PHASE_PORT_LOST) return;
  std::lock_guard<std::mutex> hold(hubLock());
  for (EventListener* l : listeners()) l->onEvent(*e);
}

}  // namespace

namespace events {

void add(EventListener* listener) {
  std::lock_guard<std::mutex> hold(hubLock());
  std::vector<EventListener*>& list = listeners();
  if (std::find(list.begin(), list.end(), listener) != list.end()) return;
  list.push_back(listener);
  if (list.size() == 1) f28up_set_event_callback(&onEvent, nullptr);
}

void F28UP_CALL fromSession(const f28up_session_event* e, void* user) {
  if (e == nullptr || e->step == F28UP_STEP_RESEND) return;  // the session's info counts the resends
  if (e->step == F28UP_STEP_PROGRESS) {
    f28up_progress_fn progress = nullptr;
    void* progressUser = nullptr;
    {
      std::lock_guard<std::mutex> hold(hubLock());
      progress = g_progress;
      progressUser = g_progressUser;
    }
    if (progress != nullptr) progress(e->lines_done, e->lines_total, progressUser);
  }
  const f28up_event legacy{e->port, e->phase, e->step, e->lines_done, e->lines_total, e->result};
  onEvent(&legacy, user);
}

void setProgressSink(f28up_progress_fn sink, void* user) {
  std::lock_guard<std::mutex> hold(hubLock());
  g_progress = sink;
  g_progressUser = user;
}

void remove(EventListener* listener) {
  std::lock_guard<std::mutex> hold(hubLock());
  std::vector<EventListener*>& list = listeners();
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  if (list.empty()) f28up_set_event_callback(nullptr, nullptr);
}

}  // namespace events
}  // namespace cli
