// The few things the tool needs of the operating system, one file per platform.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct PortEntry {
  std::string name;    // what to give to --port
  std::string detail;  // driver, by-id name or device target; may be empty
};

// True when standard error is an interactive terminal (the progress bar goes there).
bool stderrIsTerminal();
// Columns of the terminal on standard error, or 80 when unknown.
int terminalColumns();
// The serial ports the system knows, sorted by name.
std::vector<PortEntry> listSerialPorts();
// Turns on the terminal's handling of the control sequences the bar uses, where needed.
void prepareTerminal();

}  // namespace cli
