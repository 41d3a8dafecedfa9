// The options every command shares: where the device is, and how the run reports.
#pragma once
#include <string>
#include <vector>

namespace cli {

// Where the value of an option that also has an environment variable came from. One
// rule for each of them, in every command: the command line wins over the environment,
// and the environment over the default.
enum class Origin { Default, Environment, CommandLine };
// "command line", "environment", "default": the JSON report's words.
const char* originName(Origin origin);
// The origin of a value: given on the command line, else the variable's (set and not
// empty), else the default.
Origin originOf(bool onCommandLine, const char* variableValue);

struct GlobalOptions {
  std::vector<std::string> port;  // as given: each a port name or a comma list of them
  Origin portOrigin = Origin::Default;  // -p, or $F28UP_PORT (see settleVariables)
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
