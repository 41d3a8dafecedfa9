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
  std::string link;
  unsigned baud = 0;
  std::string version = "1.0.0";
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
  std::string nakStatus = "E0";
  unsigned splitAt = 3;
  double splitGapMs = 10;
  std::string noiseBytes = "00 11 22";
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
