// Application-mode commands: 14-byte frames AA AA 00 02, command code, seven
// parameter bytes, 55 55, without checksum; the application answers in the same shape.
#pragma once
#include <cstdint>

class CRS232;

namespace app {
constexpr int kFrameLength = 14;
void buildStopSamplingFrame(std::uint8_t (&frame)[kFrameLength]);
void buildReadVersionFrame(std::uint8_t (&frame)[kFrameLength]);
void buildEnterUpgradeFrame(std::uint8_t (&frame)[kFrameLength]);
}  // namespace app

bool stopSampling(CRS232* port);       // true when the application confirmed the stop
// The three digits of the version this thread's last readVersion read; false when it
// read none.
bool lastVersionDigits(int (&digits)[3]);
void forgetVersionDigits();
int readVersion(CRS232* port);         // d0*100 + d1*10 + d2, or -11
bool enterUpgradeMode(CRS232* port);   // true when the application confirmed the switch
