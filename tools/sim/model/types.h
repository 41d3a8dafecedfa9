// What the device model counts in: bytes, and microseconds since power-up.
#pragma once
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using Micros = std::uint64_t;
constexpr Micros kNever = ~Micros{0};

}  // namespace sim
