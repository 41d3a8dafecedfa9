/*
 * Overwrites memory with zeros byte by byte, for raw buffers and for strings before they are
 * emptied.
 */
#include "common/wipe.h"

namespace f28 {

void wipeBytes(void* data, std::size_t n) {
  volatile unsigned char* p = static_cast<unsigned char*>(data);
  for (std::size_t k = 0; k < n; ++k) p[k] = 0;
}

void wipeString(std::string& s) {
  wipeBytes(s.empty() ? nullptr : &s[0], s.size());
  s.clear();
}

}  // namespace f28
