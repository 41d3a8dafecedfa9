#include "runs/loader_wake.h"

#include "f28upgrade.h"

namespace cli {

int wakeTheLoader(PortTask& t) {
  const int probe = f28up_probe(t.name(), t.baud(), kProbeWaitMs);
  // A port that did not open for the probe ends the upgrade here, with the probe's
  // reason: opening it again would only say the same a second time.
  if (probe == F28UP_ERR_OPEN || probe == F28UP_ERR_OPEN2) return probe;
  if (probe == F28UP_OK || f28up_last_port_lost() == 1) return F28UP_OK;
  if (t.stopRequested()) return F28UP_ERR_STOPPED;
  const int stopped = stop_sample_api(t.name(), t.baud());
  if (t.stopRequested()) return F28UP_ERR_STOPPED;
  // No application confirmed the stop: a loader too slow for the probe may be there, and
  // the upgrade's own sequence (its full test, then the wake) decides, as it would alone.
  if (stopped != F28UP_OK) return F28UP_OK;
  (void)enter_update_api(t.name(), t.baud());
  return F28UP_OK;
}

}  // namespace cli
