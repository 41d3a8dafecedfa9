// Overwriting secrets (passwords, keys) before their memory is released or reused.
#pragma once
#include <cstddef>
#include <string>

namespace tools {

// Zeroes n bytes through a volatile pointer, so that the stores are not left out.
void wipeBytes(void* data, std::size_t n);
// Zeroes a string's characters, then empties it.
void wipeString(std::string& s);

}  // namespace tools
