// Overwriting secrets (passwords, keys, deciphered password records) before their
// memory is released or reused.
#pragma once
#include <cstddef>
#include <string>

namespace f28 {

// Zeroes n bytes through a volatile pointer, so that the stores are not left out.
void wipeBytes(void* data, std::size_t n);
// Zeroes a string's characters, then empties it.
void wipeString(std::string& s);

}  // namespace f28
