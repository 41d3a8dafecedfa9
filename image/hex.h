// Lenient hex text conversions and the CSM password line of an image text.
#pragma once
#include <cstdint>
#include <string_view>

// 0-9 -> 0-9, A-Z and a-z -> 10-35, any other character unchanged (low 8 bits).
std::uint8_t hexCharToValue(char c);
// The value of a hex text, modulo 2^32 as a signed int; non-digits weigh nothing.
int hexStrToInt(std::string_view text);
// Pairs of characters to bytes, at most maxBytes; an odd last character is the high half.
void hexStrToBytes(std::string_view text, std::uint8_t* out, int maxBytes);
// Finds the password line (count 16 at FFF8: characters 1-6 "10FFF8") among the
// CR LF-terminated lines of text and converts the 32 characters after its first 9,
// at most outLen (and 16) bytes. 1 when found, 0 otherwise (out untouched). Those
// characters may run into the following lines; the end of text ends them as a NUL
// would, so a password line near the end of the text yields fewer bytes and the rest
// of out is left as it was. A view with a null data pointer counts as a null text.
std::uint8_t getPassWord(std::uint8_t* out, int outLen, std::string_view text);
