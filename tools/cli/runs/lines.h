// Taking a text apart line by line: '\n' ends a line, and the last one may have none.
#pragma once
#include <cstddef>
#include <string>

namespace cli {

// The line of text that begins at from (without its '\n'), with from moved past it;
// false when the text holds no more.
inline bool nextLine(const std::string& text, std::size_t& from, std::string& line) {
  if (from >= text.size()) return false;
  std::size_t end = text.find('\n', from);
  if (end == std::string::npos) end = text.size();
  line = text.substr(from, end - from);
  from = end + 1;
  return true;
}

}  // namespace cli
