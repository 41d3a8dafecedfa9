// Several devices of one f28sim (--count N): each on a pseudo-terminal of its own and
// in a process of its own, so that each runs in real time whatever the others do and
// one's end is not the others'. The paths are printed in device order, one a line.
#pragma once
#include "model/device.h"
#include "model/image.h"
#include "sim_options.h"

// Runs opt.count devices until a stop signal (passed on to each) or until each has
// ended; the exit status is 0 only when every device's is, else the highest of them.
int runDeviceSet(const Options& opt, const sim::Config& cfg, const sim::Image& image);
