// One Intel HEX record as text, as every writer of the tools makes it: ':', the count,
// the 16-bit address field, the type, the data and the checksum in upper-case digits,
// then CR LF. Header only, so that the simulator's model needs no library for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fwtext {

inline void appendIntelRecord(std::string& out, std::uint8_t type, std::uint16_t field, const std::uint8_t* data,
                              std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  auto put = [&out](std::uint8_t b) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  };
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(field >> 8),
                                static_cast<std::uint8_t>(field), type};
  out += ':';
  for (std::uint8_t b : head) {
    put(b);
    sum += b;
  }
  for (std::size_t k = 0; k < n; ++k) {
    put(data[k]);
    sum += data[k];
  }
  put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  out += "\r\n";
}

}  // namespace fwtext
