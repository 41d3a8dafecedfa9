// Progress of a stream, reported to the host's callback after each confirmed line.
#pragma once

namespace f28 {
using ProgressCallback = void (*)(int linesDone, int linesTotal, void* user);
void setProgressCallback(ProgressCallback callback, void* user);
// Called by streaming after each confirmed line; does nothing when no callback is set.
void reportProgress(int linesDone, int linesTotal);
}  // namespace f28
