// The pace of a stream's lines against what the serial line allows, and the note when
// lines are so much slower that something brakes them: a USB serial adapter's latency
// timer, which holds the loader's acknowledgement of each line until it runs out (16 ms
// by default), or a line slower than the tool's bit rate (a device, or f28sim, at 9600
// while the tool is given 115200), whose lines then take that rate's wire time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Lines seen (after the first, whose time includes the waits before it) before the pace
// is judged: enough for the figure to settle.
constexpr int kPaceJudgedAfter = 50;

// A line of dataBytes (0..32) at bitRate, 10 bits a byte: its frame out and the
// loader's acknowledgement back.
double lineWireSeconds(int dataBytes, long bitRate);
// The fastest the library can confirm such a line: its wire time, since a line's wait
// ends as soon as its acknowledgement is in (0 for no bit rate).
double lineBestSeconds(int dataBytes, long bitRate);

struct PaceVerdict {
  bool judged = false;          // enough lines at a known bit rate
  bool slow = false;            // the typical line took more than twice its best
  double linesPerSecond = 0;    // the typical line's pace (median line time)
  double bestLinesPerSecond = 0;  // the pace the wire allows
  // A lower rate of the table whose wire time the lines take (within 10 %), 0 for none:
  // the line runs at that rate rather than at the tool's.
  long pacedRate = 0;
};

// The judgement over the time each line took (from the confirmation before it) and its
// data bytes, in the same order; judged from kPaceJudgedAfter lines on. The median keeps
// a few resent lines (half a second each) from counting as a slow line.
PaceVerdict judgeLinePace(const std::vector<double>& lineSeconds, const std::vector<int>& dataBytes,
                          long bitRate);

// The advice for this system's kind (Windows or Linux).
#if defined(_WIN32)
constexpr bool kWindowsAdvice = true;
#else
constexpr bool kWindowsAdvice = false;
#endif

// A port whose lines were judged slow.
struct SlowPort {
  std::string port;
  PaceVerdict pace;
};

// The note for the slow ports of a run (one or more), lines ending in '\n': their pace,
// the likely cause (a lower rate when the first port's lines take its wire time, else the
// adapter's latency timer, naming the other), the same -b as the device's, and how to
// lower the adapter's latency timer on Windows or Linux (a /dev/ttyUSBn port's own name
// goes into the commands). "" for no port.
std::string adapterLatencyNote(const std::vector<SlowPort>& ports, long bitRate, bool windows);

// Watches one stream's lines and judges their pace once, after kPaceJudgedAfter of them.
class PaceWatch {
 public:
  // bitRate 0: not judged.
  void begin(long bitRate);
  // A line of dataBytes was confirmed at seconds; true when this line made the verdict.
  bool line(int dataBytes, double seconds);
  const PaceVerdict& verdict() const { return m_verdict; }

 private:
  long m_bitRate = 0;
  std::vector<double> m_seconds;
  std::vector<int> m_bytes;
  double m_last = -1;
  PaceVerdict m_verdict;
};

}  // namespace cli
