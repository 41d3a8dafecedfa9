// The ports a device command runs on: every --port (and $F28UP_PORT), each a port name
// or a comma list of them.
#pragma once
#include <string>
#include <vector>

namespace cli {

// The separator of a list of ports in one value: -p COM3,COM4 or F28UP_PORT=COM3,COM4.
constexpr char kPortSeparator = ',';

// Splits the given values into port names, in order, blanks around each name dropped.
// false with the problem set when a list holds an empty name or a port is named twice.
bool portList(const std::vector<std::string>& given, std::vector<std::string>& ports, std::string& problem);

// Whether two names are the same port: Windows port names ignore case (COM3 is com3),
// device paths do not.
bool samePort(const std::string& a, const std::string& b);

}  // namespace cli
