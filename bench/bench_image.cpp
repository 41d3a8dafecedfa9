// f28bench-image: how long the library takes to get an image ready to stream: load
// the file into the image buffer and decipher it (loadImageFile, as every streaming
// export does), then walk the whole text without a port (checkImageText, the dry
// walk the one-shot upgrade makes before it erases). Each part is timed on the
// monotonic clock, REPEAT times; the JSON summary goes to standard output.
//
//   f28bench-image IMAGE REPEAT
//
// The library's messages are formatted as always but not written out, so terminal
// speed does not enter the figures.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "image/image.h"
#include "image/walk.h"

namespace {

double nowUs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + t.tv_nsec / 1e3;
}

void discard(const char*, std::size_t, void*) {}

struct Stats {
  double minUs, medianUs, maxUs;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stats{v.front(), v[v.size() / 2], v.back()};
}

void print(const char* name, const Stats& s, bool last) {
  std::printf("  \"%s\": {\"min_us\": %.1f, \"median_us\": %.1f, \"max_us\": %.1f}%s\n", name, s.minUs,
              s.medianUs, s.maxUs, last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: f28bench-image IMAGE REPEAT\n");
    return 2;
  }
  const char* path = argv[1];
  const int repeat = std::max(1, std::atoi(argv[2]));
  f28::setMessageSink(&discard, nullptr);

  std::vector<double> load, decipher, walk, total;
  ImageCheck check{};
  std::size_t textLength = 0;
  static std::uint8_t scratch[kImageBufferSize];
  for (int k = 0; k < repeat; ++k) {
    double t0 = nowUs();
    if (loadImageFile(path) != ImageLoad::Opened) {
      std::fprintf(stderr, "f28bench-image: cannot open %s\n", path);
      return 1;
    }
    double t1 = nowUs();
    const std::string_view text = imageText();
    check = checkImageText(text);
    double t2 = nowUs();
    textLength = text.size();
    load.push_back(t1 - t0);
    walk.push_back(t2 - t1);
    total.push_back(t2 - t0);

    // The decipher alone, over a whole buffer's worth (part of the load above).
    std::memcpy(scratch, imageBuffer(), sizeof scratch);
    double t3 = nowUs();
    imageCrypt(scratch, static_cast<int>(sizeof scratch));
    decipher.push_back(nowUs() - t3);
  }

  std::printf("{\n  \"repeat\": %d,\n  \"text_bytes\": %zu,\n  \"data_records\": %d,\n  \"lines\": %d,\n"
              "  \"walk_result\": %d,\n",
              repeat, textLength, check.dataRecords, check.lines, check.result);
  print("load_and_decipher", stats(load), false);
  print("decipher_only", stats(decipher), false);
  print("dry_walk", stats(walk), false);
  print("total", stats(total), true);
  std::printf("}\n");
  return check.result == 0 ? 0 : 1;
}
