// Shared pieces of the fuzz targets: silence the library's messages, and an open
// port on the scripted wire.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/messages.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace fuzz {

inline void quiet() {
  static bool done = false;
  if (!done) {
    f28::setMessageSink([](const char*, std::size_t, void*) {}, nullptr);
    done = true;
  }
}

// Consumes bytes from the front of the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  const std::uint8_t* data() const { return m_data; }
  std::uint8_t byte() {
    if (m_size == 0) return 0;
    --m_size;
    return *m_data++;
  }
  scripted::Bytes take(std::size_t n) {
    if (n > m_size) n = m_size;
    scripted::Bytes out(m_data, m_data + n);
    m_data += n;
    m_size -= n;
    return out;
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
};

}  // namespace fuzz
