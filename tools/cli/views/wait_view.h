// The waits of one port's calls (the test, the erase, the start, the completion report),
// which the stream's bar does not show: on a terminal the phase, a spinner and the time
// so far, redrawn while the wait lasts longer than a second; otherwise a plain line when a
// phase begins, and one when a phase of a second or more ends, or one the user stopped.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "views/event_hub.h"
#include "views/progress_view.h"

namespace cli {

class WaitView : public EventListener, public MessageRoom {
 public:
  // eraseLimit: what the erase of this command may take at most, in seconds.
  WaitView(ProgressMode mode, std::FILE* out, int columns, MessageRelay* relay, double eraseLimit);
  ~WaitView() override;
  WaitView(const WaitView&) = delete;
  WaitView& operator=(const WaitView&) = delete;

  void onEvent(const f28up_event& e) override;
  // A library message is about to be printed: the spinner's line makes room for it.
  void beforeMessage() override;

  // The longest a phase's wait may last (0: not known).
  static double limitOf(int phase, double eraseLimit);
  // The spinner's line: "| erase  0:07, at most 0:13 more".
  static std::string waitText(int phase, double elapsed, double limit, int frame, int columns);
  // The plain lines: "phase: erase", "phase: erase done after 1.6 s" (result: the
  // phase's, F28UP_OK; "stopped" for F28UP_ERR_STOPPED, "failed" for any other).
  static std::string beginLine(int phase);
  static std::string endLine(int phase, int result, double elapsed);

 private:
  void run();
  void draw();
  void clear();

  ProgressMode m_mode;
  std::FILE* m_out;
  int m_columns;
  MessageRelay* m_relay;
  double m_eraseLimit;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  int m_phase = 0;  // the wait under way, 0 for none (or the stream, which its bar shows)
  int m_lineOf = 0;  // the phase of the last plain line, when that line was its begin line
  std::chrono::steady_clock::time_point m_began;
  bool m_drawn = false;
  int m_frame = 0;
  std::thread m_ticker;
};

}  // namespace cli
