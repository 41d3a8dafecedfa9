// The first steps of a whole upgrade, run by the tool so that a device's state is found
// in well under a second: a short probe for the upgrade loader, and only when none
// answers, the application told to stop sampling and to enter its loader. The upgrade
// call that follows (f28up_upgrade_image) makes the loader's test itself, which a loader
// that answered the probe answers at once; its own fallback (the full test, the wake
// again) covers a loader slower than the probe. No device the upgrade call would
// upgrade is turned away here: a stop that no application confirms leaves the decision
// to that call.
#pragma once
#include "runs/device_run.h"

namespace cli {

// How long the probe waits for the loader's answer: about two polls of the loader's.
constexpr int kProbeWaitMs = 150;

// F28UP_OK when the upgrade call may follow, which is always but for a port that did not
// open for the probe (its result, F28UP_ERR_OPEN or F28UP_ERR_OPEN2, with which the
// upgrade ends: the call's aftermath tells why) and a stop the user asked for
// (F28UP_ERR_STOPPED): the loader answered the probe; or the application
// confirmed the stop and was told to enter its loader (that answer is not acted on, as
// in the one-shot upgrade: the upgrade's test decides); or the stop was not confirmed
// (a loader slower than the probe, a device that answers nothing: the upgrade's full
// test and wake decide, and end it with the stop's -1 where no loader ever answers).
int wakeTheLoader(PortTask& t);

}  // namespace cli
