/*
 * Converts versions between dotted text and three numbers, and copies out the numbers
 * f28up_last_version reports, so that a version read can be compared with one expected.
 */
#include "checks/version_check.h"

#include <cctype>

#include "f28upgrade.h"

namespace cli {

bool parseVersion(const std::string& text, VersionDigits& digits) {
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t from = at;
    int value = 0;
    // At most three digits are taken, so value stays at 999 or below; in "1.2.0034" the 4 is left
    // over and the final length test refuses the text.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - from < 3) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == from || value > 255) return false;
    digits[static_cast<std::size_t>(k)] = value;
  }
  return at == text.size();
}

std::string versionText(const VersionDigits& d) {
  return std::to_string(d[0]) + "." + std::to_string(d[1]) + "." + std::to_string(d[2]);
}

bool lastVersionRead(VersionDigits& digits) {
  int d[3] = {0, 0, 0};
  if (f28up_last_version(d) != 1) return false;
  for (int k = 0; k < 3; ++k) digits[static_cast<std::size_t>(k)] = d[k];
  return true;
}

}  // namespace cli
