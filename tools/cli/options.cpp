/*
 * Turns command-line, environment and file text into settings for the tool, and keeps passwords
 * and keys out of view. The baud functions share one rate table: chooseBaud picks a source, the
 * parsers turn its text into a table index, and bitRateOf maps an index back to a rate. The secret
 * functions agree through isSecretOption on which options carry a secret, in both the "--key
 * VALUE" and "--key=VALUE" forms. hideSecretArguments overwrites argv itself, so arguments needed
 * later must be copied before it runs.
 */
#include "options.h"

#include <algorithm>
#include <cctype>

#include "platform/platform.h"
#include "f28tool.h"

namespace cli {

using f28tool::kBitRates;
using f28tool::kMaxBaudIndex;

namespace {
// Rejects empty text, signs and spaces. The length limit lets callers convert with stoi or stol
// without an out-of-range exception.
bool digitsOnly(const std::string& text, std::size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string rateList() {
  std::string list;
  for (int k = 0; k <= kMaxBaudIndex; ++k) list += (k ? " " : "") + std::to_string(kBitRates[static_cast<std::size_t>(k)]);
  return list;
}
}  // namespace

const char* originName(Origin origin) {
  switch (origin) {
    case Origin::CommandLine: return "command line";
    case Origin::Environment: return "environment";
    case Origin::Default: break;
  }
  return "default";
}

// A variable that is set but empty counts as unset.
Origin originOf(bool onCommandLine, const char* variableValue) {
  if (onCommandLine) return Origin::CommandLine;
  if (variableValue != nullptr && variableValue[0] != '\0') return Origin::Environment;
  return Origin::Default;
}

// Succeeds on an exact table match and leaves index untouched otherwise. Leading zeros pass within
// the seven digits, so "0009600" reads as 9600.
bool parseBitRate(const std::string& text, int& index) {
  if (!digitsOnly(text, 7)) return false;
  const long value = std::stol(text);
  for (int k = 0; k <= kMaxBaudIndex; ++k) {
    if (static_cast<long>(kBitRates[static_cast<std::size_t>(k)]) == value) {
      index = k;
      return true;
    }
  }
  return false;
}

bool parseBaudIndex(const std::string& text, int& index) {
  if (!digitsOnly(text, 2)) return false;
  const int value = std::stoi(text);
  if (value > kMaxBaudIndex) return false;
  index = value;
  return true;
}

// An empty rate or tableIndex means the option was not given. On failure problem is set, while
// hint stays as it was when both options are given; origin is not written in that case either.
bool chooseBaud(const std::string& rate, const std::string& tableIndex, const char* environment, int& index,
                std::string& problem, std::string& hint, Origin* origin) {
  if (!rate.empty() && !tableIndex.empty()) {
    problem = "give -b RATE or --baud-index N, not both";
    return false;
  }
  const Origin from = originOf(!rate.empty() || !tableIndex.empty(), environment);
  if (origin != nullptr) *origin = from;
  if (!tableIndex.empty()) {
    if (parseBaudIndex(tableIndex, index)) return true;
    problem = "--baud-index takes the library's table index 0-10";
    hint = "0 = 300 ... 10 = 115200 bit/s: " + rateList();
    return false;
  }
  const bool fromEnvironment = from == Origin::Environment;
  // The Environment origin implies a non-null, non-empty variable, so building a string from it is
  // valid here.
  const std::string text = !rate.empty() ? rate : fromEnvironment ? std::string(environment) : "115200";
  if (parseBitRate(text, index)) return true;
  const char* where = fromEnvironment ? "$F28UP_BAUD" : "-b";
  problem = std::string(where) + " takes a bit rate (" + rateList() + "), not '" + text + "'";
  int asIndex = 0;
  // Catches an index given where a rate belongs: "-b 10" matches no rate but parses as an index,
  // so the hint offers "--baud-index 10" with its rate.
  hint = parseBaudIndex(text, asIndex)
             ? "for the library's table index give --baud-index " + text + " (" +
                   std::to_string(kBitRates[static_cast<std::size_t>(asIndex)]) + " bit/s)"
             : "the rates: " + rateList();
  return false;
}

// An index outside the table yields the last entry's rate instead of reading out of bounds.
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
  // Without a newline, find returns npos and assign takes the whole text.
  line.assign(text, 0, text.find('\n'));
  // The file may hold a secret, so the buffer is wiped before its memory is released; the caller
  // owns the remaining copy in line.
  f28tool::wipeString(text);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return true;
}

bool readSecretFrom(const std::string& file, const char* prompt, std::string& line, std::string& reason) {
  if (file == kStandardInput) {
    if (readSecretLine(prompt, line, reason)) return true;
    reason = "standard input: " + reason;
    return false;
  }
  return readFirstLine(file, line, reason);
}

namespace {
bool isSecretOption(const std::string& arg) { return arg == "--password" || arg == "--key"; }
// "--password=VALUE": the option's name, or "" when arg is no secret option with a value.
std::string secretWithValue(const std::string& arg) {
  const std::size_t eq = arg.find('=');
  if (eq == std::string::npos) return std::string();
  const std::string name = arg.substr(0, eq);
  return isSecretOption(name) ? name : std::string();
}
}  // namespace

namespace {
// Levenshtein distance kept in a single row: diagonal saves the previous row's left neighbour
// before it is overwritten. Swapped letters cost two edits, so "imgae" to "image" is 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}
}  // namespace

// Walks the words as a path through the commands and returns the full name nearest to the first
// unknown word that has a match, or "". A parent is entered only if it is listed by itself:
// "image" must be an entry before "image x" is considered.
std::string suggestCommand(const std::vector<std::string>& args, const std::vector<std::string>& commands,
                           std::string* typed) {
  std::string parent;  // the command the word follows ("image"), or ""
  for (const std::string& word : args) {
    if (word.empty() || word[0] == '-') continue;
    std::string best;
    // Starting at 3 with a strict comparison accepts at most two edits, and the earlier command
    // wins a tie.
    std::size_t bestDistance = 3;
    int prefixes = 0;
    std::string prefixOf;
    bool known = false;
    for (const std::string& c : commands) {
      const std::size_t space = c.rfind(' ');
      const std::string under = space == std::string::npos ? "" : c.substr(0, space);
      const std::string name = space == std::string::npos ? c : c.substr(space + 1);
      if (under != parent) continue;
      if (name == word) {
        known = true;
        break;
      }
      const std::size_t d = editDistance(word, name);
      if (d < bestDistance) {
        bestDistance = d;
        best = c;
      }
      if (word.size() >= 3 && name.compare(0, word.size(), word) == 0) {
        ++prefixes;
        prefixOf = c;
      }
    }
    if (known) {
      parent = parent.empty() ? word : parent + " " + word;
      continue;
    }
    // A unique prefix beats edit distance, since a short prefix can be many edits away. Words
    // under three letters get no suggestion, as two edits could turn them into almost any short
    // name.
    if (prefixes == 1 || (!best.empty() && word.size() >= 3)) {
      if (typed != nullptr) *typed = word;
      return prefixes == 1 ? prefixOf : best;
    }
  }
  return std::string();
}

// Returns option names, never their values, without duplicates and in order of first use.
std::vector<std::string> secretsOnTheCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> given;
  auto note = [&given](const std::string& name) {
    for (const std::string& g : given) {
      if (g == name) return;
    }
    given.push_back(name);
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--") break;
    if (isSecretOption(args[k]) && k + 1 < args.size()) {
      note(args[k]);
      // Skips the value, so in "--password --key" the second word is not taken for an option.
      ++k;
    } else if (!secretWithValue(args[k]).empty()) {
      note(secretWithValue(args[k]));
    }
  }
  return given;
}

// Stars replace the characters in place, so each argument keeps its length and terminator.
void hideSecretArguments(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--") break;
    char* value = nullptr;
    if (isSecretOption(arg) && k + 1 < argc) {
      value = argv[++k];
    } else if (!secretWithValue(arg).empty()) {
      value = argv[k] + arg.find('=') + 1;
    }
    for (char* p = value; p != nullptr && *p != '\0'; ++p) *p = '*';
  }
}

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
    // The search resumes after the inserted stars; otherwise a secret of "*" would match its own
    // replacement forever.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

// quiet overrides a requested style. Any value other than the three named ones lets the terminal
// check on stderr decide.
ProgressMode progressMode(const GlobalOptions& g) {
  if (g.quiet || g.progress == "none") return ProgressMode::None;
  if (g.progress == "bar") return ProgressMode::Bar;
  if (g.progress == "plain") return ProgressMode::Plain;
  return stderrIsTerminal() ? ProgressMode::Bar : ProgressMode::Plain;
}

}  // namespace cli
