// f28sim's command line: the values its options take, and the device configuration
// they make.
#pragma once
#include <string>
#include <vector>

#include "model/device.h"

namespace CLI {
class App;
}

struct Options {
  std::string tty;
  std::string link;  // with {n}: a pattern, n the device's number plus linkFrom
  unsigned count = 1;     // devices, each on a pseudo-terminal of its own
  unsigned linkFrom = 0;
  std::vector<unsigned> faultsOn;  // the devices the fault options apply to (empty: all)
  unsigned baud = 0;
  unsigned usbLatencyMs = 0;  // a USB serial adapter's latency timer (0: no adapter)
  std::string websocket;      // also serve the line as a WebSocket here ("" none)
  std::vector<std::string> allowOrigins;  // page origins the WebSocket takes beside loopback ones
  std::string version = "1.0.0";
  std::string nextVersion;  // --next-version: "" keeps the version after an update
  std::string password;
  std::string passwordFile;
  std::string fill = "FFFF";
  bool startInLoader = false;
  bool startUnlocked = false;
  double completionDelayMs = 1000;
  double programUs = 0;
  double eraseMs = 0;
  double replyDelayMs = 0;
  double sampleMs = 0;
  double frameTimeoutMs = 50;
  bool verifyWrites = false;
  std::vector<std::string> nak, silent, split, noise;
  std::vector<std::string> late, duplicate, fragment;
  std::string nakStatus = "E0";
  unsigned splitAt = 3;
  double splitGapMs = 10;
  std::string noiseBytes = "00 11 22";
  double noiseLeadMs = 0;
  double duplicateGapMs = 8;
  std::string fragmentBytes = "A5 5A A2";
  bool refuseUnlock = false;
  bool noCompletion = false;
  bool mute = false;
  std::string log;
  std::string dump;
  std::string dumpFormat;
  std::string verify;
  bool plain = false;
  bool exitAfterUpdate = false;
  bool quiet = false;
};

// Declares every option, in its group, with its help text.
void addOptions(CLI::App& app, Options& opt);

// The device the options describe (the --password-file read here); false with the
// reason in error (never a password).
bool deviceConfig(const Options& opt, sim::Config& cfg, std::string& error);

// The options of several devices (--count, --link patterns, --faults-on) agree with
// each other; false with the reason in error.
bool checkDeviceSet(const Options& opt, std::string& error);
// Device n's (1 to count) configuration: the fault options only where --faults-on
// names it (or names no device).
sim::Config configOfDevice(const Options& opt, const sim::Config& cfg, unsigned n);
