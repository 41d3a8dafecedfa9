/*
 * Counts stop requests and keeps temporary paths in a fixed table of slots, whose atomic states
 * let a signal handler tell a complete path from one still being written.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstring>


namespace cli {
namespace {

std::atomic<int> g_requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers count on a lock-free counter");

// The image copy, its folder, an output being written, and room to spare.
constexpr int kSlots = 6;
constexpr std::size_t kPathRoom = 4096;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
  bool folder = false;
  char path[kPathRoom] = {0};
};
Slot g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the handlers read the slots' states");

}  // namespace

bool stopRequested() { return g_requests.load() > 0; }

// fetch_add gives the count before the addition, so the first request returns 1.
int noteStopRequest() { return g_requests.fetch_add(1) + 1; }

void resetStopRequests() { g_requests.store(0); }

TemporaryPath::TemporaryPath(const char* path, bool folder) : m_slot(-1) {
  // Without a slot (a null path, 4096 characters or more, all six taken) m_slot stays -1: the path
  // is not registered and release() does nothing.
  if (path == nullptr || std::strlen(path) >= kPathRoom) return;
  for (int k = 0; k < kSlots; ++k) {
    int expected = 0;
    if (g_slots[k].state.compare_exchange_strong(expected, 1)) {
      std::strcpy(g_slots[k].path, path);
      g_slots[k].folder = folder;
      // Armed last: a handler that interrupts the copy sees 1 and skips the slot instead of
      // removing half a path.
      g_slots[k].state.store(2);
      m_slot = k;
      return;
    }
  }
}

TemporaryPath::~TemporaryPath() { release(); }

void TemporaryPath::release() {
  if (m_slot < 0) return;
  g_slots[m_slot].state.store(0);
  m_slot = -1;
}

void removeTemporariesNow() {
  // Files first, then the folders that held them.
  for (bool folders : {false, true}) {
    for (Slot& s : g_slots) {
      if (s.state.load() == 2 && s.folder == folders) removePathNow(s.path, s.folder);
    }
  }
}

}  // namespace cli
