// f28bench-host: the benchmark's host process over libf28upgrade.so. It runs the
// exports a host program would call and measures itself: wall time on the monotonic
// clock and its own CPU time (getrusage), over the whole call and over the streaming
// window (from the first confirmed line to the last, seen through the progress
// callback). The library's messages go to standard output as usual; the measurements
// are written as one JSON object to OUT.
//
//   f28bench-host stream  PORT BAUD-INDEX OUT IMAGE...   unlock (default password),
//                                                        erase 15, then send_app_api
//                                                        for each image in turn
//   f28bench-host upgrade PORT BAUD-INDEX OUT PASSWORD IMAGE   upgraded_online_file
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "f28upgrade.h"

namespace {

struct Sample {
  double wallS = 0;
  double userS = 0;
  double sysS = 0;
  long voluntary = 0;    // context switches the process asked for (sleeps)
  long involuntary = 0;  // preemptions
};

double seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

Sample sample() {
  Sample s;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  s.wallS = static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  getrusage(RUSAGE_SELF, &ru);
  s.userS = seconds(ru.ru_utime);
  s.sysS = seconds(ru.ru_stime);
  s.voluntary = ru.ru_nvcsw;
  s.involuntary = ru.ru_nivcsw;
  return s;
}

// Lines confirmed across every call of the run, and the streaming window.
struct Progress {
  long lines = 0;
  bool started = false;
  Sample first;  // at the first confirmed line
  Sample last;   // at the last line of the latest image streamed whole
};
Progress g_progress;

void F28UP_CALL onLine(int done, int total, void*) {
  if (!g_progress.started) {
    g_progress.started = true;
    g_progress.first = sample();
  }
  if (done == total) g_progress.last = sample();
  ++g_progress.lines;
}

void writeSpan(std::FILE* f, const char* name, const Sample& a, const Sample& b) {
  std::fprintf(f,
               "  \"%s\": {\"wall_s\": %.6f, \"user_s\": %.6f, \"sys_s\": %.6f, "
               "\"voluntary_switches\": %ld, \"involuntary_switches\": %ld},\n",
               name, b.wallS - a.wallS, b.userS - a.userS, b.sysS - a.sysS, b.voluntary - a.voluntary,
               b.involuntary - a.involuntary);
}

int usage() {
  std::fprintf(stderr,
               "usage: f28bench-host stream PORT BAUD-INDEX OUT IMAGE...\n"
               "       f28bench-host upgrade PORT BAUD-INDEX OUT PASSWORD IMAGE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  const std::string mode = argv[1];
  const char* port = argv[2];
  const int baud = std::atoi(argv[3]);
  const char* outPath = argv[4];
  if (mode != "stream" && mode != "upgrade") return usage();
  if (mode == "upgrade" && argc != 7) return usage();

  f28up_set_progress_callback(&onLine, nullptr);

  std::vector<int> results;  // send_app_api per image, or the one upgrade result
  int prepareUnlock = 0;
  int prepareErase = 0;
  Sample begin;
  Sample end;
  bool ok = true;
  if (mode == "stream") {
    // The flash must be unlocked and erased before lines are programmed.
    prepareUnlock = send_csm_api(port, baud, "");
    prepareErase = prepareUnlock == F28UP_OK ? erase_flash_api(port, baud, 15) : 0;
    ok = prepareUnlock == F28UP_OK && prepareErase == F28UP_OK;
    begin = sample();
    for (int k = 5; ok && k < argc; ++k) {
      int r = send_app_api(port, baud, argv[k]);
      results.push_back(r);
      ok = r == F28UP_OK;
    }
    end = sample();
  } else {
    begin = sample();
    int r = upgraded_online_file(port, baud, argv[5], argv[6]);
    end = sample();
    results.push_back(r);
    ok = r == F28UP_OK;
  }
  std::fflush(stdout);

  std::FILE* f = std::fopen(outPath, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "f28bench-host: cannot write %s\n", outPath);
    return 3;
  }
  std::fprintf(f, "{\n  \"mode\": \"%s\",\n  \"baud_index\": %d,\n", mode.c_str(), baud);
  std::fprintf(f, "  \"prepare\": {\"unlock\": %d, \"erase\": %d},\n", prepareUnlock, prepareErase);
  std::fprintf(f, "  \"results\": [");
  for (std::size_t k = 0; k < results.size(); ++k) std::fprintf(f, "%s%d", k ? ", " : "", results[k]);
  std::fprintf(f, "],\n  \"lines_confirmed\": %ld,\n", g_progress.lines);
  writeSpan(f, "call", begin, end);
  if (g_progress.started && g_progress.last.wallS > g_progress.first.wallS) writeSpan(f, "streaming", g_progress.first, g_progress.last);
  std::fprintf(f, "  \"ok\": %s\n}\n", ok ? "true" : "false");
  std::fclose(f);
  return ok ? 0 : 1;
}
