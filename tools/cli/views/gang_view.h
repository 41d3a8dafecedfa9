// The progress of a run over several ports, fed by the library's events (they name
// their port; the progress callback does not): on a terminal one row per port, redrawn
// in place; otherwise plain lines, each under its port's name; nothing when quiet.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "views/event_hub.h"
#include "f28upgrade.h"
#include "views/line_counter.h"
#include "views/progress_view.h"

namespace cli {

// What a port's row shows.
struct RowState {
  std::string port;
  int phase = 0;            // F28UP_PHASE_*, 0 before the first event
  bool phaseEnded = false;  // the phase ended well and the call goes on
  ProgressStats lines;
  Pace pace;
  double seconds = 0;       // since the run began, or to the port's end
  bool finished = false;
  bool ok = false;
  std::string outcome;      // when finished: the class of its failure
};

class GangView : public EventListener {
 public:
  // recordBytes: the data bytes of each record of the image being streamed (may be
  // empty); columns: the width of a row; bitRate: the lines' pace is judged against it
  // (stats().linePace; 0: not judged).
  GangView(ProgressMode mode, std::FILE* out, int columns, const std::vector<std::string>& ports,
           const std::vector<std::uint16_t>& recordBytes, long bitRate = 0);
  ~GangView() override;
  GangView(const GangView&) = delete;
  GangView& operator=(const GangView&) = delete;

  // Registers with the library's events for the duration of the run.
  void attach();
  void detach();
  // The port's call has ended; outcome: the class of its failure ("" when ok).
  void portEnds(std::size_t port, bool ok, const std::string& outcome);
  // The port's stream so far (its report's counts).
  ProgressStats stats(std::size_t port) const;
  // Redraws the rows when due (their times go on while no port reports anything).
  void tick();
  // The last drawing: the rows stay as they stand, the cursor below them.
  void end();

  // A phase's name for people ("stream"); "starting" for none.
  static const char* phaseName(int phase);
  // A row's text, the port name padded to portWidth, cut to columns - 1.
  static std::string rowText(const RowState& row, std::size_t portWidth, int columns);
  // A plain line's text for the row as it stands (no line end).
  static std::string plainText(const RowState& row);

 private:
  struct Row {
    RowState state;
    LineCounter counter;
    int lastPercent = -1;
  };
  void onEvent(const f28up_event& e) override;
  double now() const;
  void drawRows(bool force);
  void plainLine(const Row& row);

  ProgressMode m_mode;
  std::FILE* m_out;
  int m_columns;
  std::size_t m_portWidth = 0;
  std::vector<Row> m_rows;
  std::chrono::steady_clock::time_point m_start;
  mutable std::mutex m_lock;
  bool m_attached = false;
  bool m_drawn = false;  // the rows stand on the terminal (the cursor below them)
  double m_lastDraw = -1;
};

}  // namespace cli
