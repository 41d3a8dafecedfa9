// The counts of one stream as the loader confirms its lines: lines and bytes done, the
// order they came in, and the pace from the first line on.
#pragma once
#include <cstdint>
#include <vector>

#include "views/line_pace.h"

namespace cli {

struct ProgressStats {
  int calls = 0;           // confirmed lines reported
  int linesDone = 0;       // the last count reported
  int linesTotal = 0;      // the total the library reported
  bool inOrder = true;     // each report had one more line, and the same total
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;  // 0 when the tool could not read the image itself
  double firstLineSeconds = -1;  // since begin(), when the first line was confirmed
  double lastLineSeconds = -1;   // since begin(), when the last one was
  PaceVerdict linePace;          // the lines' pace against the line's, once judged
};

struct Pace {
  double bytesPerSecond = 0;  // 0 when not known
  double linesPerSecond = 0;  // 0 when not known
  double secondsLeft = -1;    // -1 when not known
};

class LineCounter {
 public:
  // recordBytes: the data bytes of each record of the image, in order (may be empty);
  // bitRate: the line's, for the judgement of the lines' pace (0: none).
  void begin(const std::vector<std::uint16_t>& recordBytes, long bitRate = 0);
  // The library confirmed a line: done of total, this many seconds after begin(). True
  // when this line made the judgement of the pace (stats().linePace; once a stream).
  bool line(int done, int total, double seconds);
  const ProgressStats& stats() const { return m_stats; }
  // Counted from the first confirmed line, so that waits before it do not count.
  Pace pace() const;

 private:
  std::vector<std::uint64_t> m_cumulative{0};  // bytes after k lines
  ProgressStats m_stats;
  PaceWatch m_pace;
};

}  // namespace cli
