/*
 * Keeps the running figures of one stream. begin() resets the counts, the byte sums and the pace
 * watch together, so it comes before the first line() of each stream. line() then takes each
 * confirmation, looks up its bytes in the sums and feeds the watch, and pace() derives speed and
 * time left from what line() stored, changing nothing.
 */
#include "views/line_counter.h"

namespace cli {

namespace {
constexpr int kFullLine = 32;  // a line of unknown size is taken as a full one
}  // namespace

void LineCounter::begin(const std::vector<std::uint16_t>& recordBytes, long bitRate) {
  // Records of 32, 32 and 10 bytes give 0, 32, 64, 74: entry k is the bytes after k lines, so
  // there is one entry more than records.
  m_cumulative.assign(1, 0);
  for (std::uint16_t b : recordBytes) m_cumulative.push_back(m_cumulative.back() + b);
  m_stats = ProgressStats{};
  m_pace.begin(bitRate);
}

bool LineCounter::line(int done, int total, double seconds) {
  if (m_stats.calls > 0 && (done != m_stats.linesDone + 1 || total != m_stats.linesTotal)) m_stats.inOrder = false;
  if (m_stats.calls == 0 && done != 1) m_stats.inOrder = false;
  ++m_stats.calls;
  m_stats.linesDone = done;
  m_stats.linesTotal = total;
  if (m_stats.firstLineSeconds < 0) m_stats.firstLineSeconds = seconds;
  // Compares with the previous confirmation, so it has to run before lastLineSeconds is
  // overwritten below.
  if (m_stats.calls > 1 && seconds - m_stats.lastLineSeconds > kResentAfterSeconds) ++m_stats.linesResent;
  m_stats.lastLineSeconds = seconds;
  // Bytes are known when the tool's own walk of the image found the same records.
  if (m_cumulative.size() == static_cast<std::size_t>(total) + 1 && done >= 0 && done <= total) {
    m_stats.bytesDone = m_cumulative[static_cast<std::size_t>(done)];
    m_stats.bytesTotal = m_cumulative.back();
  } else {
    // A bytesTotal of 0 makes pace() fall back to counting lines.
    m_stats.bytesDone = 0;
    m_stats.bytesTotal = 0;
  }
  int lineBytes = kFullLine;
  if (m_stats.bytesTotal > 0 && done >= 1) {
    lineBytes = static_cast<int>(m_cumulative[static_cast<std::size_t>(done)] -
                                 m_cumulative[static_cast<std::size_t>(done) - 1]);
  }
  if (!m_pace.line(lineBytes, seconds)) return false;
  m_stats.linePace = m_pace.verdict();
  return true;
}

Pace LineCounter::pace() const {
  const ProgressStats& s = m_stats;
  Pace p;
  const double span = s.lastLineSeconds - s.firstLineSeconds;
  if (s.calls > 1 && span > 0) {
    // The span starts at the first confirmation, so that line is not counted: 11 lines done 2 s
    // after the first make 10 / 2 = 5 lines a second.
    p.linesPerSecond = (s.linesDone - 1) / span;
    if (s.bytesTotal > 0) {
      std::uint64_t first = m_cumulative.size() > 1 ? m_cumulative[1] : 0;
      p.bytesPerSecond = static_cast<double>(s.bytesDone - first) / span;
      if (p.bytesPerSecond > 0) p.secondsLeft = static_cast<double>(s.bytesTotal - s.bytesDone) / p.bytesPerSecond;
    } else if (p.linesPerSecond > 0) {
      p.secondsLeft = (s.linesTotal - s.linesDone) / p.linesPerSecond;
    }
  }
  if (s.calls > 0 && s.linesDone == s.linesTotal) p.secondsLeft = 0;
  return p;
}

}  // namespace cli
