// The application's version as three digits, each 0-255 ("2.3.4"; the library's single
// number, d0*100 + d1*10 + d2, is ambiguous once a digit exceeds 9), and the check after an
// upgrade that the device runs the version expected.
#pragma once
#include <array>
#include <string>

namespace cli {

using VersionDigits = std::array<int, 3>;

// "2.3.4": three numbers 0-255, nothing else. false for anything else.
bool parseVersion(const std::string& text, VersionDigits& digits);
std::string versionText(const VersionDigits& digits);
// The digits of the last read_version_api on this thread; false when it read none.
bool lastVersionRead(VersionDigits& digits);

// How the check after the upgrade ended.
enum class VersionCheck { Match, Mismatch, NoAnswer };

}  // namespace cli
