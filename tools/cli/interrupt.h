// The user's request to stop (Ctrl-C, SIGTERM; on Windows Ctrl-C, Ctrl-Break, a closed
// console window). The first asks the library's running calls to stop at their next
// safe point and the tool to start nothing new; the run then reports where each device
// was left. A second ends the process at once, after removing the tool's temporary
// files. What the handlers do is safe in a signal handler.
#pragma once

namespace cli {

// Installs the handlers (platform_*.cpp), and ignores SIGPIPE: a reader of the output
// that goes away does not end the run.
void installStopHandlers();

// Whether the user asked the run to stop.
bool stopRequested();

// Called by the handlers: counts the request and returns how many there were (1 for the
// first). Signal-safe.
int noteStopRequest();
// Forgets the requests (for tests).
void resetStopRequests();

// Temporary paths (the image copy and its folder, an output file being written) that a
// second request removes before the process ends. Each lives in a slot of its own.
class TemporaryPath {
 public:
  // folder: removed as an (empty) folder rather than a file.
  TemporaryPath(const char* path, bool folder);
  ~TemporaryPath();
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  // The path exists no more: nothing to remove.
  void release();

 private:
  int m_slot;
};

// Removes every path still registered (signal-safe: unlink and rmdir only).
void removeTemporariesNow();

}  // namespace cli
