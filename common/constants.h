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

}  // namespace f28
