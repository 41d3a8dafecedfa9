// Application-mode commands: 14-byte frames AA AA 00 02, command code, seven
// parameter bytes, 55 55, without checksum; the application answers in the same shape.
#pragma once
#include <cstdint>

class CRS232;
class Call;

namespace app {
constexpr int kFrameLength = 14;
void buildStopSamplingFrame(std::uint8_t (&frame)[kFrameLength]);
void buildReadVersionFrame(std::uint8_t (&frame)[kFrameLength]);
void buildEnterUpgradeFrame(std::uint8_t (&frame)[kFrameLength]);
}  // namespace app

// How an exchange takes the application's reply: read once when the reply's 500 ms
// have passed (the legacy exports), or as soon as it has arrived within them (a
// session); a reply found when the wait ends counts either way.
enum class AppReplies { AfterTheWait, OnArrival };

// On the call's port. true when the application confirmed the stop.
bool stopSampling(Call& call, AppReplies replies = AppReplies::AfterTheWait);
// d0*100 + d1*10 + d2, or -11; the three digits are the call's results.
int readVersion(Call& call, AppReplies replies = AppReplies::AfterTheWait);
// true when the application confirmed the switch.
bool enterUpgradeMode(Call& call, AppReplies replies = AppReplies::AfterTheWait);
