/*
 * Decides from the Origin text alone whether a request may proceed, accepting loopback hosts first
 * and then the listed extras.
 */
#include "ws_origin.h"

#include <cctype>

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// ":PORT" (1 to 65535) or nothing.
bool portOrNothing(const std::string& rest) {
  if (rest.empty()) return true;
  // At most a colon and five digits pass, so port stays at or below 99999 and cannot overflow
  // before the range check.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  long port = 0;
  for (std::size_t k = 1; k < rest.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(rest[k]))) return false;
    port = port * 10 + (rest[k] - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

bool isLoopbackOrigin(const std::string& origin) {
  const std::string o = lower(origin);
  std::string rest;
  if (startsWith(o, "http://")) {
    rest = o.substr(7);
  } else if (startsWith(o, "https://")) {
    rest = o.substr(8);
  } else {
    return false;
  }
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (startsWith(rest, host)) return portOrNothing(rest.substr(std::char_traits<char>::length(host)));
  }
  return false;
}

bool originAllowed(bool originGiven, const std::string& origin, const std::vector<std::string>& extra) {
  if (!originGiven) return true;
  if (isLoopbackOrigin(origin)) return true;
  const std::string o = lower(origin);
  // Entries match as whole strings, scheme and port included; one given without a port does not
  // cover the same host with one.
  for (const std::string& e : extra) {
    if (lower(e) == o) return true;
  }
  return false;
}
