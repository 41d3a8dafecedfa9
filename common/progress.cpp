#include "common/progress.h"

namespace f28 {
namespace {
struct Registration {
  ProgressCallback callback;
  void* user;
};
Registration g_registration{nullptr, nullptr};
}  // namespace

void setProgressCallback(ProgressCallback callback, void* user) {
  g_registration = Registration{callback, user};
}

void reportProgress(int linesDone, int linesTotal) {
  Registration r = g_registration;
  if (r.callback != nullptr) r.callback(linesDone, linesTotal, r.user);
}
}  // namespace f28
