/*
 * Turns the text of a password map into entries and looks a port's password up by name. parse()
 * starts from an empty map and leaves it empty when it fails, so a caller never sees half a map.
 * The working copies of each line and its fields are wiped on the way, and clear() wipes the
 * stored passwords.
 */
#include "runs/password_map.h"

#include <cctype>

#include "options.h"
#include "runs/lines.h"
#include "runs/port_list.h"
#include "f28tool.h"

namespace cli {
namespace {

constexpr char kComment = '#';

// The blank-separated fields of a line (no stream buffers: the text holds a secret).
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && std::isspace(static_cast<unsigned char>(line[k]))) ++k;
    const std::size_t first = k;
    while (k < line.size() && !std::isspace(static_cast<unsigned char>(line[k]))) ++k;
    if (k > first) fields.push_back(line.substr(first, k - first));
  }
  return fields;
}

void wipeAll(std::vector<std::string>& fields) {
  for (std::string& f : fields) f28tool::wipeString(f);
}

}  // namespace

PasswordMap::~PasswordMap() { clear(); }

// The strings are overwritten first, because emptying the vector frees their memory without
// erasing it.
void PasswordMap::clear() {
  for (Entry& e : m_entries) f28tool::wipeString(e.password);
  m_entries.clear();
}

bool PasswordMap::parse(const std::string& text, std::string& problem) {
  clear();
  int number = 0;
  std::size_t from = 0;
  std::string line;  // wiped once its fields are taken
  while (nextLine(text, from, line)) {
    // Blank and comment lines count too, so the number in a message matches the line of the file.
    ++number;
    const std::size_t comment = line.find(kComment);
    // The cut comes before the split, so a '#' directly after a password also starts a comment.
    if (comment != std::string::npos) line.resize(comment);
    std::vector<std::string> fields = fieldsOf(line);
    f28tool::wipeString(line);
    const std::string where = "line " + std::to_string(number);
    if (fields.empty()) continue;  // blank, or a comment alone
    if (fields.size() != 2 || !isPasswordText(fields[1])) {
      wipeAll(fields);
      problem = where + ": expected PORT PASSWORD, the password 32 hexadecimal characters";
      clear();
      return false;
    }
    for (const Entry& e : m_entries) {
      if (samePort(e.port, fields[0])) {
        problem = where + ": " + fields[0] + " is named again (first on line " + std::to_string(e.line) + ")";
        // Wiped only after the message is built, which still needs the port name in fields[0].
        wipeAll(fields);
        clear();
        return false;
      }
    }
    m_entries.push_back(Entry{fields[0], fields[1], number});
    wipeAll(fields);
  }
  return true;
}

// The pointer leads into the map's own entry and holds only until the next parse() or the map's
// end.
const std::string* PasswordMap::find(const std::string& port) const {
  for (const Entry& e : m_entries) {
    if (samePort(e.port, port)) return &e.password;
  }
  return nullptr;
}

}  // namespace cli
