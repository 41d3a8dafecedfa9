// Shows the progress of a stream: a bar on a terminal, plain lines otherwise, nothing
// when quiet. Fed by the library's progress callback (one call per confirmed line).
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "views/line_counter.h"
#include "views/progress_mode.h"

namespace cli {

// "3.1 KiB", "512 B"; and "1:05", "1:02:03", "--:--" when not known.
std::string formatBytes(std::uint64_t n);
std::string formatDuration(double seconds);

// A view that holds a line of the terminal (the bar, the spinner of a wait): it makes
// room before a library message is printed.
class MessageRoom {
 public:
  virtual void beforeMessage() = 0;

 protected:
  ~MessageRoom() = default;
};

// Where the library's messages are shown: nowhere, standard output, or standard error
// (with --json, standard output holds the report alone).
enum class MessageTarget { None, Out, Err };

// Carries the library's messages to where they are shown (its GBK texts in UTF-8 where
// the terminal wants it) and to the --log file, and remembers whether the last one ended
// its line (the tool's own lines then start on a new one).
class MessageRelay {
 public:
  MessageRelay();
  ~MessageRelay();
  MessageRelay(const MessageRelay&) = delete;
  MessageRelay& operator=(const MessageRelay&) = delete;

  // Where the messages go from now on; log: a file that gets every message too (or null).
  void route(MessageTarget target, std::FILE* log);
  MessageTarget target() const { return m_target; }
  std::FILE* targetFile() const;
  std::FILE* log() const { return m_log; }
  // Whether a write to the log file failed.
  bool logFailed() const { return m_logFailed; }
  void noteLogFailure() { m_logFailed = true; }

  bool atLineStart() const { return m_atLineStart; }
  // Ends the library's unfinished line, if any.
  void finishLine();
  // A line of the tool's own goes to out: when the library's messages go there too, an
  // unfinished one of them is ended first.
  void beforeToolLine(std::FILE* out);
  void setView(MessageRoom* view) { m_view = view; }
  void setWaitView(MessageRoom* view) { m_waitView = view; }

 private:
  static void sink(const char* text, std::size_t length, void* context);
  bool m_atLineStart = true;
  MessageRoom* m_view = nullptr;
  MessageRoom* m_waitView = nullptr;
  MessageTarget m_target = MessageTarget::Out;
  std::FILE* m_log = nullptr;
  bool m_logFailed = false;
};

class ProgressView : public MessageRoom {
 public:
  // out is where the bar or lines go (stderr); columns the width of a bar line.
  ProgressView(ProgressMode mode, std::FILE* out, int columns);
  ~ProgressView();
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  // recordBytes: the data bytes of each record of the image, in order (may be empty).
  void begin(const std::vector<std::uint16_t>& recordBytes);
  // Judge the pace of the lines against this bit rate (stats().linePace) and, with note,
  // print the note on the adapter's latency timer for this port when they are slow (once
  // a stream); set before begin().
  void judgePace(long bitRate, const std::string& port, bool note);
  void update(int linesDone, int linesTotal);
  // Ends the bar's line; ok tells whether the stream succeeded.
  void end();
  // A library message is about to be printed: the bar makes room for it.
  void beforeMessage() override;

  const ProgressStats& stats() const { return m_counter.stats(); }
  // The bar's text for the given state (exposed for tests).
  // afterStream: what the phases after the stream (the start, the device's report) may
  // take at most; shown after the stream's time left where the line has room.
  static std::string barText(int done, int total, std::uint64_t bytesDone, std::uint64_t bytesTotal,
                             double rate, double secondsLeft, int columns, double afterStream = 0);
  void setAfterStream(double seconds) { m_afterStream = seconds; }

  // Registers this view with the library (and the relay) for the duration of a call.
  void attach(MessageRelay* relay);
  void detach();

 private:
  double now() const;
  void draw(bool force);
  void clearBar();

  ProgressMode m_mode;
  std::FILE* m_out;
  int m_columns;
  LineCounter m_counter;
  std::chrono::steady_clock::time_point m_start;
  double m_lastDraw = -1;
  int m_lastPercent = -1;
  bool m_barVisible = false;
  bool m_attached = false;
  MessageRelay* m_relay = nullptr;
  double m_afterStream = 0;
  long m_paceBitRate = 0;  // 0: the pace is not judged
  std::string m_pacePort;
  bool m_paceNote = false;
};

}  // namespace cli
