// f28bench-gang: the benchmark's host of a bench of devices over libf28upgrade.so. One
// thread a port, each calling upgraded_online_file on its own port at the same moment;
// the process measures the wall time until the last call has returned, each call's own
// wall time, its CPU time (getrusage, all threads) and its peak resident memory
// (ru_maxrss, and VmHWM, which does not start from the figure of its parent). The
// library's messages go to standard output as usual; the measurements are written as
// one JSON object to OUT.
//
//   f28bench-gang OUT PASSWORD IMAGE PORT...
#include <sys/resource.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "f28upgrade.h"

namespace {

constexpr int kBaudIndex115200 = 10;

double monotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

struct Usage {
  double userS = 0;
  double sysS = 0;
  long maxRssKiB = 0;
};

// The peak resident set of this process's own memory (VmHWM); unlike ru_maxrss it does
// not start from the figure of the parent that spawned it.
long peakKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

Usage usage() {
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  getrusage(RUSAGE_SELF, &ru);
  return Usage{seconds(ru.ru_utime), seconds(ru.ru_stime), ru.ru_maxrss};
}

// Holds every thread until all are made, so that the calls start together.
class StartLine {
 public:
  void wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_go.wait(hold, [this] { return m_open; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_open = true;
    }
    m_go.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_go;
  bool m_open = false;
};

struct Call {
  const char* port;
  int result = 0;
  double startS = 0;
  double endS = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: f28bench-gang OUT PASSWORD IMAGE PORT...\n");
    return 2;
  }
  const char* outPath = argv[1];
  const char* password = argv[2];
  const char* image = argv[3];
  std::vector<Call> calls;
  for (int k = 4; k < argc; ++k) calls.push_back(Call{argv[k]});

  StartLine start;
  std::vector<std::thread> threads;
  for (Call& c : calls) {
    threads.emplace_back([&start, &c, password, image] {
      start.wait();
      c.startS = monotonicSeconds();
      c.result = upgraded_online_file(c.port, kBaudIndex115200, password, image);
      c.endS = monotonicSeconds();
    });
  }
  const Usage before = usage();
  const double begin = monotonicSeconds();
  start.open();
  for (std::thread& t : threads) t.join();
  const double end = monotonicSeconds();
  const Usage after = usage();
  std::fflush(stdout);

  bool ok = true;
  for (const Call& c : calls) ok = ok && c.result == F28UP_OK;
  std::FILE* f = std::fopen(outPath, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "f28bench-gang: cannot write %s\n", outPath);
    return 3;
  }
  std::fprintf(f, "{\n  \"devices\": %zu,\n  \"results\": [", calls.size());
  for (std::size_t k = 0; k < calls.size(); ++k) std::fprintf(f, "%s%d", k ? ", " : "", calls[k].result);
  std::fprintf(f, "],\n  \"call_wall_s\": [");
  for (std::size_t k = 0; k < calls.size(); ++k) std::fprintf(f, "%s%.6f", k ? ", " : "", calls[k].endS - calls[k].startS);
  std::fprintf(f,
               "],\n  \"wall_s\": %.6f,\n  \"user_s\": %.6f,\n  \"sys_s\": %.6f,\n  \"max_rss_kib\": %ld,\n"
               "  \"peak_kib\": %ld,\n  \"ok\": %s\n}\n",
               end - begin, after.userS - before.userS, after.sysS - before.sysS, after.maxRssKiB, peakKiB(),
               ok ? "true" : "false");
  std::fclose(f);
  return ok ? 0 : 1;
}
