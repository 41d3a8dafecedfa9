#include "image/hex.h"

// Placeholder until the conversions are built.
std::uint8_t hexCharToValue(char c) { return static_cast<std::uint8_t>(c); }
int hexStrToInt(std::string_view text) { (void)text; return 0; }
void hexStrToBytes(std::string_view text, std::uint8_t* out, int maxBytes) {
  (void)text; (void)out; (void)maxBytes;
}
std::uint8_t getPassWord(std::uint8_t* out, int outLen, std::string_view text) {
  (void)out; (void)outLen; (void)text;
  return 0;
}
