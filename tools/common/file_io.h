// Whole files in and out, binary, for the tools.
#pragma once
#include <string>
#include <string_view>

namespace tools {

// Reads a whole file; false with a reason (never the content) when it cannot.
bool readFile(const std::string& path, std::string& content, std::string& reason);
// Writes a whole file, replacing it; false with a reason when it cannot open, write or
// close it.
bool writeFile(const std::string& path, std::string_view content, std::string& reason);

}  // namespace tools
