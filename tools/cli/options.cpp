#include "options.h"

#include <cctype>
#include <fstream>

namespace cli {

const long kBitRates[11] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};

bool parseBaud(const std::string& text, int& index) {
  if (text.empty() || text.size() > 7) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  long value = std::stol(text);
  if (value >= 0 && value <= 10) {
    index = static_cast<int>(value);
    return true;
  }
  for (int k = 0; k < 11; ++k) {
    if (kBitRates[k] == value) {
      index = k;
      return true;
    }
  }
  return false;
}

long bitRateOf(int index) { return index >= 0 && index <= 10 ? kBitRates[index] : kBitRates[10]; }

bool isPasswordText(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool readFirstLine(const std::string& path, std::string& line, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot open '" + path + "' for reading";
    return false;
  }
  std::getline(in, line);
  if (in.bad()) {
    reason = "cannot read '" + path + "'";
    return false;
  }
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
