#include "options.h"

#include <cctype>

#include "files.h"
#include "toolkit/f28tool.h"

namespace cli {

using f28tool::kBitRates;
using f28tool::kMaxBaudIndex;

bool parseBaud(const std::string& text, int& index) {
  if (text.empty() || text.size() > 7) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  long value = std::stol(text);
  if (value >= 0 && value <= kMaxBaudIndex) {
    index = static_cast<int>(value);
    return true;
  }
  for (int k = 0; k <= kMaxBaudIndex; ++k) {
    if (static_cast<long>(kBitRates[static_cast<std::size_t>(k)]) == value) {
      index = k;
      return true;
    }
  }
  return false;
}

long bitRateOf(int index) {
  const int used = index >= 0 && index <= kMaxBaudIndex ? index : kMaxBaudIndex;
  return static_cast<long>(kBitRates[static_cast<std::size_t>(used)]);
}

bool isPasswordText(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool readFirstLine(const std::string& path, std::string& line, std::string& reason) {
  std::string text;
  if (!readSmallFile(path, kSmallFileLimit, text, reason)) return false;
  line.assign(text, 0, text.find('\n'));
  f28tool::wipeString(text);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return true;
}

namespace {
bool isSecretOption(const std::string& arg) { return arg == "--password" || arg == "--key"; }
}  // namespace

std::string redactSecrets(const std::string& text, const std::vector<std::string>& args) {
  std::vector<std::string> secrets;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (isSecretOption(a) && k + 1 < args.size()) {
      secrets.push_back(args[k + 1]);
    } else {
      std::size_t eq = a.find('=');
      if (eq != std::string::npos && isSecretOption(a.substr(0, eq))) secrets.push_back(a.substr(eq + 1));
    }
  }
  std::string out = text;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

}  // namespace cli
