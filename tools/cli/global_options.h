// The options every command shares: where the device is, and how the run reports.
#pragma once
#include <string>

namespace cli {

struct GlobalOptions {
  std::string port;
  std::string baud = "115200";
  bool quiet = false;
  bool json = false;
  std::string jsonFile;
  std::string key;
  std::string keyFile;
  std::string progress = "auto";
};

}  // namespace cli
