#include "event_hub.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "interrupt.h"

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

void remove(EventListener* listener) {
  std::lock_guard<std::mutex> hold(hubLock());
  std::vector<EventListener*>& list = listeners();
  list.erase(std::remove(list.begin(), list.end(), listener), list.end());
  if (list.empty()) f28up_set_event_callback(nullptr, nullptr);
}

}  // namespace events
}  // namespace cli
