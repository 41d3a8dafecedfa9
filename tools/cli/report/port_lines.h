// The ports 'f28upgrade ports' lists, for people and for --json.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/port_entry.h"

namespace cli {

// One line for people: the name padded to nameWidth, then what is known of it.
std::string portLine(const PortEntry& e, std::size_t nameWidth);
// One JSON object; what is not known is null.
std::string portJson(const PortEntry& e);
// The list for --json: an array of those objects.
std::string portsJson(const std::vector<PortEntry>& ports);

}  // namespace cli
