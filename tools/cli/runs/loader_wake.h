// The first steps of a whole upgrade, run by the tool so that a device's state is found
// in well under a second: a short probe for the upgrade loader, and only when none
// answers, the application told to stop sampling and to enter its loader. The upgrade
// call that follows (f28up_upgrade_image) makes the loader's test itself, which a loader
// that answered the probe answers at once; its own fallback (the full test, the wake
// again) covers a loader slower than the probe.
#pragma once
#include "runs/device_run.h"

namespace cli {

// How long the probe waits for the loader's answer: about two polls of the loader's.
constexpr int kProbeWaitMs = 150;

// F28UP_OK when the upgrade call may follow: the loader answered the probe, or the
// application confirmed the stop and was told to enter its loader (that answer is not
// acted on, as in the one-shot upgrade: the upgrade's test decides), or the port did
// not open for the probe (the upgrade call tells why). Otherwise the stop's result
// (F28UP_ERR_STOP_SAMPLING, or why its call failed), with which the upgrade ends.
int wakeTheLoader(PortTask& t);

}  // namespace cli
