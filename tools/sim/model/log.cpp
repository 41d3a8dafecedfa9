/*
 * Renders one log entry as a single line without a newline, which the caller adds. Notes take a
 * short form with one time; frames get both times, direction, name, length and bytes.
 */
#include "model/log.h"

#include <cstdio>

namespace sim {

std::string formatLogEntry(const LogEntry& e) {
  char head[96];
  if (e.dir == LogEntry::Dir::Note) {
    std::snprintf(head, sizeof head, "# %llu ", static_cast<unsigned long long>(e.firstUs));
    return head + e.name;
  }
  std::snprintf(head, sizeof head, "%llu %llu %s %s %zu", static_cast<unsigned long long>(e.firstUs),
                static_cast<unsigned long long>(e.lastUs), e.dir == LogEntry::Dir::In ? "in" : "out",
                e.name.c_str(), e.length);
  std::string line = head;
  char b[4];
  for (std::uint8_t byte : e.bytes) {
    std::snprintf(b, sizeof b, " %02X", byte);
    line += b;
  }
  // With length 40 and 16 bytes kept, the line ends in "(24 bytes not shown)".
  if (e.length > e.bytes.size()) {
    std::snprintf(head, sizeof head, " (%zu bytes not shown)", e.length - e.bytes.size());
    line += head;
  }
  return line;
}

}  // namespace sim
