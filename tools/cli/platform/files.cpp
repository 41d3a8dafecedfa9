/*
 * Builds on byte and file readers defined elsewhere: one function makes a bounded file read all or
 * nothing, the other assembles a line from single bytes.
 */
#include "platform/platform.h"

#include "f28tool.h"

namespace cli {

bool readSmallFile(const std::string& path, std::size_t limit, std::string& content, std::string& reason) {
  FileRead r;
  if (!readRegularFile(path, limit, r, reason)) return false;
  // A file of exactly limit bytes passes; the one extra byte that may be read gives a longer one
  // away.
  if (r.longer()) {
    f28tool::wipeString(r.content);
    reason = "'" + path + "' is longer than " + std::to_string(limit) + " bytes";
    return false;
  }
  content.swap(r.content);
  return true;
}

bool takeLine(const std::function<ByteRead(char&, std::string&)>& next, std::string& line, std::string& reason) {
  constexpr std::size_t kMost = 1023;
  line.clear();
  line.reserve(kMost + 1);  // never grown: no copy left behind in released memory
  bool ok = true;
  for (;;) {
    char c = 0;
    const ByteRead got = next(c, reason);
    if (got == ByteRead::Error) {
      ok = false;
      break;
    }
    if (got == ByteRead::End || c == '\n') break;
    // Tested after the LF, so 1023 characters and their LF pass; a 1024th character, even a CR,
    // fails.
    if (line.size() >= kMost) {
      reason = "the line on standard input is longer than " + std::to_string(kMost) + " characters";
      ok = false;
      break;
    }
    line.push_back(c);
  }
  if (!ok) f28tool::wipeString(line);
  while (ok && !line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

}  // namespace cli
