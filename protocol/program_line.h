// Program-line transfer: up to 32 data bytes to a 32-bit flash address, confirmed
// by the loader, written up to three times.
#pragma once
#include <cstdint>

class CRS232;

namespace progline {
constexpr int kMaxData = 32;
constexpr int kFrameBufferSize = 40;
// The loader's acknowledgement of a line is looked for every this many ms.
constexpr int kPollMs = 5;
// A short-line frame's bytes besides its data (header, command, length, address,
// checksum), and the loader's acknowledgement.
constexpr int kShortOverhead = 9;
constexpr int kAckWireBytes = 6;
// The bytes a line of 'length' data bytes (0..32) puts on the wire: its frame out and the
// loader's acknowledgement back.
constexpr int wireBytes(int length) {
  return (length >= kMaxData ? kFrameBufferSize : (length < 0 ? 0 : length) + kShortOverhead) + kAckWireBytes;
}
// Builds the frame for 'length' bytes (0..32) already in loader order; returns its length.
int buildFrame(std::uint8_t (&frame)[kFrameBufferSize], const std::uint8_t* data, int length,
               std::uint32_t address);
// Whether a full-line frame and the loader's acknowledgement of it fit on the wire
// within one attempt's wait at this bit rate (10 bits a byte: start, 8 data, stop).
// Below that rate no line can ever be confirmed.
bool rateConfirmsLines(unsigned long bitsPerSecond);
}  // namespace progline

// Exchanges data pairwise in place, builds the full (0x05) or short (0x07) frame and
// sends it. 0, -5, -8, -16, -19.
int send_APP_Line(CRS232* port, std::uint8_t* data, int length, std::uint32_t address);
// Writes the frame and waits for any acknowledgement with status 0x0F. 0, -5, -8, -19.
int sendDataAndConfirm(CRS232* port, const std::uint8_t* frame, int length);
