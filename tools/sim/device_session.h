// One simulated device's life behind its line: its frame log while it runs, then its
// flash dump and the verdict on its flash. f28sim runs one of these, or one per
// device of a --count set, each in a process of its own.
#pragma once
#include <string>

#include "model/device.h"
#include "model/image.h"
#include "sim_options.h"
#include "sim_port.h"

// Exit statuses (also in --help and tools/sim/README.md).
enum SimExit : int {
  kSimOk = 0,           // a normal end; with --verify, only when the flash is verified
  kSimNotVerified = 1,  // the flash does not match the --verify image
  kSimUsage = 2,        // a wrong option
  kSimOpen = 3,         // the line or a file could not be opened
};

// What is one device's own: the name on its messages and its files.
struct DeviceFiles {
  std::string label;  // "f28sim", or "f28sim 2" for device 2 of a set
  std::string log;    // "" for none
  std::string dump;
};

// Device n's (1 to count) files: the names given, each with ".n" after it when there
// are several devices (the dump's format still follows the name as given).
DeviceFiles filesOfDevice(const Options& opt, unsigned n);
// Device n's --link: {n} in the path becomes n + --link-from; "" when none is given.
std::string linkOfDevice(const Options& opt, unsigned n);

// Runs the device on its open line until a stop signal (or the end of an update, with
// --exit-after-update), then writes its dump and verdict; returns its exit status.
int runDevice(const Options& opt, const sim::Config& cfg, const sim::Image& image, SimPort& port,
              const DeviceFiles& files);
