#include "serial/port_inbox.h"

#include <algorithm>

namespace webport {

void Inbox::reset() {
  m_bytes.clear();
  m_lost = false;
}

void Inbox::deliver(const std::uint8_t* data, std::size_t n) { m_bytes.insert(m_bytes.end(), data, data + n); }

Status Inbox::waiting(unsigned long* n) const {
  *n = static_cast<unsigned long>(m_bytes.size());
  return (m_bytes.empty() && m_lost) ? Status::Gone : Status::Ok;
}

Status Inbox::read(void* buffer, unsigned long n, unsigned long* got) {
  *got = 0;
  if (m_bytes.empty()) return m_lost ? Status::Gone : Status::Ok;
  const std::size_t take = std::min<std::size_t>(n, m_bytes.size());
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::copy_n(m_bytes.begin(), take, out);
  m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(take));
  *got = static_cast<unsigned long>(take);
  return Status::Ok;
}

}  // namespace webport
