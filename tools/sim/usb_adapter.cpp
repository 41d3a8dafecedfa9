#include "usb_adapter.h"

namespace sim {

UsbAdapter::UsbAdapter(Micros periodUs, std::size_t payload)
    : m_periodUs(periodUs), m_payload(payload == 0 ? 1 : payload) {}

void UsbAdapter::flush() {
  m_ready.insert(m_ready.end(), m_held.begin(), m_held.end());
  m_held.clear();
  m_flushAtUs = kNever;
}

void UsbAdapter::settle(Micros nowUs) {
  if (!m_held.empty() && m_flushAtUs <= nowUs) flush();
}

void UsbAdapter::receive(Micros atUs, const std::uint8_t* data, std::size_t n) {
  if (!holds()) {
    m_ready.insert(m_ready.end(), data, data + n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) {
    // A tick at or before this byte took the bytes held before it.
    settle(atUs);
    // The first byte of a packet waits for the next tick after it.
    if (m_held.empty()) m_flushAtUs = (atUs / m_periodUs + 1) * m_periodUs;
    m_held.push_back(data[k]);
    if (m_held.size() >= m_payload) flush();
  }
}

Bytes UsbAdapter::release(Micros nowUs) {
  settle(nowUs);
  Bytes out;
  out.swap(m_ready);
  return out;
}

}  // namespace sim
