// Per-port CSM passwords from a file (--password-map): one "PORT PASSWORD" pair a line,
// '#' to the end of a line a comment, blank lines ignored. The passwords are wiped when
// the map goes, and never appear in a message.
#pragma once
#include <string>
#include <vector>

namespace cli {

class PasswordMap {
 public:
  PasswordMap() = default;
  ~PasswordMap();
  PasswordMap(const PasswordMap&) = delete;
  PasswordMap& operator=(const PasswordMap&) = delete;

  // Reads the map's text; false with the problem set (naming the line) for a line that
  // is not a port and a password of 32 hexadecimal characters, or a port named again.
  bool parse(const std::string& text, std::string& problem);
  // The password of the port, or null when the map does not name it.
  const std::string* find(const std::string& port) const;
  bool empty() const { return m_entries.empty(); }
  std::size_t size() const { return m_entries.size(); }

 private:
  struct Entry {
    std::string port;
    std::string password;
    int line;
  };
  void clear();
  std::vector<Entry> m_entries;
};

}  // namespace cli
