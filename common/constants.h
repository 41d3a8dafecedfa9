// Values the library and its tools share, defined once.
#pragma once
#include <array>

namespace f28 {

// Bit rate of each baud index, 0 = 300 ... 10 = 115200; any other index means 115200.
constexpr std::array<unsigned long, 11> kBitRates = {300, 600, 1200, 2400, 4800, 9600,
                                                     14400, 19200, 38400, 57600, 115200};
constexpr int kMaxBaudIndex = 10;

// The image file of the one-shot upgrade without an image path, in the current folder.
constexpr char kDefaultImageFile[] = "Radava-Rozar.hex";

// A program line on the wire: at most 32 data bytes; a full line's frame is 40 bytes, a
// short line's its data and 9 more (header, command, length, address, checksum); the
// loader's acknowledgement is 6. The library looks for that acknowledgement every 5 ms.
constexpr int kLineMaxData = 32;
constexpr int kLineFullFrame = 40;
constexpr int kLineShortOverhead = 9;
constexpr int kLineAckBytes = 6;
constexpr int kLinePollMs = 5;
// The bytes a line of 'length' data bytes (0..32) puts on the wire: its frame out and the
// loader's acknowledgement back.
constexpr int lineWireBytes(int length) {
  return (length >= kLineMaxData ? kLineFullFrame : (length < 0 ? 0 : length) + kLineShortOverhead) + kLineAckBytes;
}

}  // namespace f28
