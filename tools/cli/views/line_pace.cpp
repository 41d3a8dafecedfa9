/*
 * Judges whether a stream's lines run far slower than the bit rate allows, and words the advice
 * for it. PaceWatch collects the gaps between confirmations and, once it has enough of them, hands
 * them to judgeLinePace(), which compares medians of the measured times with the wire times.
 * adapterLatencyNote() turns the verdicts of slow ports into text, and a rate found in the table
 * decides which cause it puts first.
 */
#include "views/line_pace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "f28tool.h"

namespace cli {
namespace {

constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr double kSlowFactor = 2;    // a line this many times its best is slow
constexpr char kDefaultAdapter[] = "ttyUSB0";

// Takes a copy because nth_element reorders it. For an even count the lower middle value is the
// greatest of those before mid: 4, 1, 3, 2 gives 3 and 2, so 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double upper = v[mid];
  if (v.size() % 2 != 0) return upper;
  return (upper + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
}

// "ttyUSB3" for /dev/ttyUSB3 (the adapter's name in sysfs), else the usual first one.
std::string adapterName(const std::string& port) {
  const std::string prefix = "/dev/";
  if (port.compare(0, prefix.size(), prefix) != 0) return kDefaultAdapter;
  const std::string name = port.substr(prefix.size());
  // At least one digit and nothing but digits must follow "ttyUSB". Other names, such as ttyACM0
  // or ttyUSB3x, fall back to the default, so only a name of that form goes into the commands of
  // the note.
  const bool usb = name.compare(0, 6, "ttyUSB") == 0 && name.size() > 6 &&
                   std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  return usb ? name : kDefaultAdapter;
}

std::string wholeNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", v);
  return text;
}

}  // namespace

double lineWireSeconds(int dataBytes, long bitRate) {
  if (bitRate <= 0) return 0;
  return f28tool::wireBytes(dataBytes) * kBitsPerByte / static_cast<double>(bitRate);
}

double lineBestSeconds(int dataBytes, long bitRate) { return lineWireSeconds(dataBytes, bitRate); }

namespace {
// Within this share of a rate's wire time, lines are taken to run at that rate.
constexpr double kRateMatch = 0.10;

// The rate of the table below bitRate whose wire time the typical line takes, 0 for none.
long pacedRateOf(const std::vector<double>& ratesSeen, long bitRate) {
  // Example: the tool sends at 115200 and the lines take twelve times their wire time, so the rate
  // seen is 115200 / 12 = 9600. A table entry of 9600 matches anything from 8640 to 10560, and the
  // first match in table order is returned.
  const double seen = median(ratesSeen);
  for (const unsigned long rate : f28tool::kBitRates) {
    const double r = static_cast<double>(rate);
    if (static_cast<long>(rate) < bitRate && std::fabs(seen - r) <= kRateMatch * r) return static_cast<long>(rate);
  }
  return 0;
}
}  // namespace

PaceVerdict judgeLinePace(const std::vector<double>& lineSeconds, const std::vector<int>& dataBytes,
                          long bitRate) {
  PaceVerdict v;
  const std::size_t n = std::min(lineSeconds.size(), dataBytes.size());
  if (bitRate <= 0 || n < static_cast<std::size_t>(kPaceJudgedAfter)) return v;
  std::vector<double> taken, best, ratio, rates;
  for (std::size_t k = 0; k < n; ++k) {
    const double b = lineBestSeconds(dataBytes[k], bitRate);
    taken.push_back(lineSeconds[k]);
    best.push_back(b);
    ratio.push_back(lineSeconds[k] / b);
    // The bit rate at which this line's wire time is the time it took.
    rates.push_back(lineSeconds[k] > 0 ? static_cast<double>(bitRate) * b / lineSeconds[k] : 0);
  }
  v.judged = true;
  // The test is strict: lines that take exactly twice their best time are not slow. Each line is
  // measured against its own best, so short and full records can be mixed.
  v.slow = median(ratio) > kSlowFactor;
  if (v.slow) v.pacedRate = pacedRateOf(rates, bitRate);
  const double typical = median(taken);
  // The pace is the inverse of the median time, not an average over the stream: a typical 0.02 s a
  // line gives 50 lines a second, whatever a few long gaps add.
  v.linesPerSecond = typical > 0 ? 1.0 / typical : 0;
  v.bestLinesPerSecond = 1.0 / median(best);
  return v;
}

std::string adapterLatencyNote(const std::vector<SlowPort>& ports, long bitRate, bool windows) {
  if (ports.empty()) return std::string();
  std::string where;
  if (ports.size() == 1) {
    where = "on " + ports.front().port + " go at " + wholeNumber(ports.front().pace.linesPerSecond) + " a second";
  } else {
    for (const SlowPort& p : ports) {
      where += (where.empty() ? "go at " : ", ") + wholeNumber(p.pace.linesPerSecond) + " a second on " + p.port;
    }
  }
  const std::string allowed =
      ", where " + std::to_string(bitRate) + " bit/s allows about " + wholeNumber(ports.front().pace.bestLinesPerSecond);
  // With several ports, the first one alone decides which cause the text names first; its allowed
  // pace and adapter name are also the ones used.
  const long paced = ports.front().pace.pacedRate;
  const std::string rate = std::to_string(bitRate);
  std::string text = "note: lines " + where + allowed;
  if (paced > 0) {
    text += ": they take the wire time of " + std::to_string(paced) + " bit/s, so the device (or f28sim) likely runs at " +
            std::to_string(paced) + " while the tool sends at " + rate + ": give the tool the device's rate (-b " +
            std::to_string(paced) + "). Otherwise a USB serial adapter's latency timer may hold each of the "
            "loader's answers (16 ms by default).\n";
  } else {
    text += ": a USB serial adapter's latency timer is the likely cause (the adapter holds each of the loader's "
            "answers until it runs out, 16 ms by default); or the device runs at a lower bit rate than the tool's " +
            rate + " (give the tool the device's rate with -b).\n";
  }
  text += ports.size() == 1 ? "  Lower it to 1 ms: " : "  Lower it to 1 ms on each port's adapter: ";
  if (windows) {
    text += "Device Manager, the port's Properties, Port Settings, Advanced, \"Latency Timer (msec)\".\n";
  } else {
    const std::string name = adapterName(ports.front().port);
    text += "write 1 to /sys/bus/usb-serial/devices/" + name + "/latency_timer, or ask for low latency: "
            "setserial /dev/" + name + " low_latency.\n";
  }
  return text;
}

void PaceWatch::begin(long bitRate) {
  m_bitRate = bitRate;
  m_seconds.clear();
  m_bytes.clear();
  m_last = -1;
  m_verdict = PaceVerdict{};
}

bool PaceWatch::line(int dataBytes, double seconds) {
  // m_last moves on even when the call returns early, so the next gap is measured from this line.
  // The first line after begin() finds -1 here and only sets the mark, which is why 50 gaps take
  // 51 lines.
  const double previous = m_last;
  m_last = seconds;
  if (m_verdict.judged || m_bitRate <= 0 || previous < 0) return false;
  m_seconds.push_back(seconds - previous);
  m_bytes.push_back(dataBytes);
  if (m_seconds.size() < static_cast<std::size_t>(kPaceJudgedAfter)) return false;
  m_verdict = judgeLinePace(m_seconds, m_bytes, m_bitRate);
  // The samples have served once the verdict is in. Later calls stop at the judged test above, so
  // true is returned at most once for each begin().
  m_seconds.clear();
  m_bytes.clear();
  return m_verdict.judged;
}

}  // namespace cli
