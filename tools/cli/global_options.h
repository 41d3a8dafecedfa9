// The options every command shares: where the device is, and how the run reports.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct GlobalOptions {
  std::vector<std::string> port;  // as given: each a port name or a comma list of them
  std::string baud = "115200";
  bool quiet = false;
  bool json = false;
  std::string jsonFile;
  std::string key;
  std::string keyFile;
  std::string progress = "auto";
};

}  // namespace cli
