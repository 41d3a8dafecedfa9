#include "protocol/application.h"

#include "f28upgrade.h"
#include "serial/crs232.h"

// Placeholder until the application commands are built.
namespace app {
void buildStopSamplingFrame(std::uint8_t (&frame)[kFrameLength]) { (void)frame; }
void buildReadVersionFrame(std::uint8_t (&frame)[kFrameLength]) { (void)frame; }
void buildEnterUpgradeFrame(std::uint8_t (&frame)[kFrameLength]) { (void)frame; }
}  // namespace app

bool stopSampling(CRS232* port) { (void)port; return false; }
int readVersion(CRS232* port) { (void)port; return F28UP_ERR_VERSION; }
bool enterUpgradeMode(CRS232* port) { (void)port; return false; }
