// Lenient hex text conversions and the search of the image text for the CSM password.
#include "image/hex.h"

#include <cstddef>
#include <cstdint>

#include "common/messages.h"

namespace {

constexpr char kMsgBytesNull[] = "hexStrToBytes null pointer \r\n";
constexpr char kMsgPasswordNull[] = "getPassWord NULL pointer\r\n";

// The password line: count 0x10 at address FFF8, upper-case as the hex tools write it.
constexpr char kPasswordLineHead[] = "10FFF8";  // characters 1 to 6 of the line
constexpr std::size_t kPasswordHeadAt = 1;
constexpr std::size_t kPasswordHeadLength = sizeof kPasswordLineHead - 1;
constexpr std::size_t kPasswordDataAt = 9;       // after ':', count, address and type
constexpr std::size_t kPasswordChars = 32;       // 16 bytes as hex pairs
constexpr int kPasswordBytes = 16;
constexpr int kPasswordCount = 16;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The digit value hexStrToInt gives a character: 1-9 and A-F weigh, everything else
// (0 included) adds nothing but keeps its place.
std::uint32_t intDigit(char c) {
  if (c >= '1' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return 0;
}

}  // namespace

std::uint8_t hexCharToValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - 0x30);
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 0x37);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 0x57);
  return static_cast<std::uint8_t>(c);
}

int hexStrToInt(std::string_view text) {
  // Weights are powers of 16 modulo 2^32: from the ninth digit from the right on they
  // are 0, so a longer text gives the value of its last eight characters. Up to eight
  // characters this is exactly the text's value modulo 2^32.
  const std::size_t n = text.size();
  std::uint32_t sum = 0;
  std::uint32_t weight = 1;
  for (std::size_t k = 0; k < n && k < 8; ++k) {
    sum += intDigit(upper(text[n - 1 - k])) * weight;
    weight <<= 4;
  }
  return static_cast<int>(sum);  // two's complement: modulo 2^32 as a signed value
}

void hexStrToBytes(std::string_view text, std::uint8_t* out, int maxBytes) {
  if (out == nullptr) {
    f28::say(kMsgBytesNull);
    return;
  }
  const std::size_t n = text.size();
  int written = 0;
  for (std::size_t p = 0; p < n && written < maxBytes; p += 2) {
    // The second character of an odd text's last pair is its terminating NUL.
    unsigned high = hexCharToValue(text[p]);
    unsigned low = (p + 1 < n) ? hexCharToValue(text[p + 1]) : 0u;
    out[written++] = static_cast<std::uint8_t>(((high * 16u) | low) & 0xFFu);
  }
}

std::uint8_t getPassWord(std::uint8_t* out, int outLen, std::string_view text) {
  if (out == nullptr || text.data() == nullptr) {
    f28::say(kMsgPasswordNull);
    return 0;
  }
  std::size_t pos = 0;
  for (;;) {
    // Only lines followed by CR LF are taken; the text after the last one is not.
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) return 0;
    std::string_view line = text.substr(pos, end - pos);
    std::size_t start = pos;
    pos = end + 2;

    if (line.size() < kPasswordHeadAt + kPasswordHeadLength) continue;
    if (line.substr(kPasswordHeadAt, kPasswordHeadLength) != kPasswordLineHead) continue;
    if (hexStrToInt(line.substr(1, 2)) != kPasswordCount) continue;

    // The 32 characters after the first 9, whatever the line's length: they may run
    // into the next line. The image text ends them like a terminating NUL.
    std::string_view digits;
    if (start + kPasswordDataAt < text.size()) digits = text.substr(start + kPasswordDataAt, kPasswordChars);
    int limit = outLen < kPasswordBytes ? outLen : kPasswordBytes;
    hexStrToBytes(digits, out, limit);
    return 1;
  }
}
