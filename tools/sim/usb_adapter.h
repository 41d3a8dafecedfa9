// A USB serial adapter between the device's serial line and the host, as the host sees
// one of the FTDI kind: the bytes the device sends wait in the adapter's buffer until
// its latency timer runs out, and go to the host together at the next tick of its own
// clock (every periodUs, counted from the adapter's time 0); a buffer that fills up (a
// USB packet's payload) goes at once. What the host sends passes without delay.
//
// Plain logic on a clock it is told, so that it can be driven on a virtual one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "model/types.h"

namespace sim {

class UsbAdapter {
 public:
  // The payload of one full-speed USB packet of such an adapter (64 bytes, two of them
  // its status).
  static constexpr std::size_t kPacketPayload = 62;

  // periodUs 0: no adapter, every byte goes on the moment it is complete.
  explicit UsbAdapter(Micros periodUs, std::size_t payload = kPacketPayload);

  bool holds() const { return m_periodUs > 0; }
  // Bytes from the device, each complete at the adapter at atUs (never going backwards).
  void receive(Micros atUs, const std::uint8_t* data, std::size_t n);
  // The clock has reached nowUs: the bytes handed to the host by then, in order, each once.
  Bytes release(Micros nowUs);
  // When the bytes held now go to the host (kNever when none are held).
  Micros nextRelease() const { return m_flushAtUs; }
  // Bytes held, and bytes handed on but not yet taken by release().
  std::size_t held() const { return m_held.size(); }
  bool empty() const { return m_held.empty() && m_ready.empty(); }

 private:
  void settle(Micros nowUs);
  void flush();

  Micros m_periodUs;
  std::size_t m_payload;
  Bytes m_held;
  Bytes m_ready;
  Micros m_flushAtUs = kNever;
};

}  // namespace sim
