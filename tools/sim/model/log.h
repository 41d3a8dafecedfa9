// The device's frame log: what came in, what went out, and notes on what it did.
#pragma once
#include <cstddef>
#include <string>

#include "model/types.h"

namespace sim {

struct LogEntry {
  enum class Dir { In, Out, Note };
  Dir dir;
  Micros firstUs;  // first byte
  Micros lastUs;   // last byte
  std::string name;
  Bytes bytes;           // the bytes shown
  std::size_t length;    // the frame's length; more than bytes.size() when some are hidden
};
// "<first_us> <last_us> <dir> <name> <length> <hex bytes>"; notes as "# <first_us> <text>".
std::string formatLogEntry(const LogEntry& entry);

}  // namespace sim
