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
  // Lines confirmed only at a resend: more than one attempt's wait (kResentAfterSeconds)
  // after the line before them was confirmed (the first line, which follows the erase,
  // is not judged).
  int linesResent = 0;
};

// The longest a line's confirmation can follow the one before when its first write was
// answered: the library's wait of one attempt (100 polls of 5 ms). A line answered at its
// first write comes sooner (its time on the wire and the loader's programming, 0.4 s at
// most at 1200 bit/s); one that needed a resend comes after that wait and its resend.
constexpr double kResentAfterSeconds = 0.5;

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
