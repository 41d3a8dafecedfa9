// The options every command shares: where the device is, and how the run reports.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct GlobalOptions {
  std::vector<std::string> port;  // as given: each a port name or a comma list of them
  std::string baud;       // -b: a bit rate; empty when not given
  std::string baudIndex;  // --baud-index: the library's table index; empty when not given
  bool quiet = false;
  bool verbose = false;  // the library's messages, on a terminal too
  std::string log;       // a file for the library's messages
  bool json = false;
  std::string jsonFile;
  std::string key;
  std::string keyFile;
  std::string progress = "auto";
};

}  // namespace cli
