/*
 * Turns port option values into one flat list of names and decides when two names mean the same
 * port. A name is compared with those from all the values before it, so a repeat is found across
 * separate options as well as within one list. After a failure, ports may still hold the names
 * read before the bad one.
 */
#include "runs/port_list.h"

#include <cctype>

namespace cli {
namespace {

// The casts matter: isspace is undefined for a negative char, which a byte above 127 can be.
std::string trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return text.substr(first, last - first);
}

}  // namespace

bool samePort(const std::string& a, const std::string& b) {
#if defined(_WIN32)
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
#else
  return a == b;
#endif
}

bool portList(const std::vector<std::string>& given, std::vector<std::string>& ports, std::string& problem) {
  ports.clear();
  for (const std::string& value : given) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = value.find(kPortSeparator, from);
      const std::string name = trimmed(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (name.empty()) {
        // A lone empty value is no port at all (the command then asks for one).
        if (value.find(kPortSeparator) == std::string::npos && trimmed(value).empty()) break;
        problem = "the port list '" + value + "' holds an empty name";
        return false;
      }
      for (const std::string& earlier : ports) {
        if (samePort(earlier, name)) {
          problem = "the port " + name + " is named twice";
          return false;
        }
      }
      ports.push_back(name);
      if (comma == std::string::npos) break;
      // For "COM3," from becomes 5, the length of the value; substr accepts that and gives an
      // empty name, so a trailing comma is reported.
      from = comma + 1;
    }
  }
  return true;
}

}  // namespace cli
