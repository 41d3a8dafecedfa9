// Windows: console through the C runtime and kernel32, COM ports from QueryDosDevice.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace cli {
namespace {

// Checks the prefix one character at a time, so a short name stops at its terminator. At least one
// digit is needed, and nothing but digits may follow.
bool isComName(const char* name) {
  if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
      (name[2] != 'M' && name[2] != 'm') || name[3] == '\0') {
    return false;
  }
  for (const char* p = name + 3; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Relies on isComName having accepted the name; atoi starts after the three letters.
int comNumber(const std::string& name) { return std::atoi(name.c_str() + 3); }

}  // namespace

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Left and Right are both visible columns, so 0 to 79 makes 80. When stderr is redirected the
    // query fails and the fixed width below applies.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void prepareTerminal() {
  // Windows 10 consoles draw "\r" and "\x1b[K" once virtual terminal processing is on.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // The mode is read first so that the flag is added to the ones already set; on a redirected
  // stderr the read fails and nothing changes.
  if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
}

std::vector<PortEntry> listSerialPorts() {
  std::vector<PortEntry> ports;
  // The whole list of DOS device names; grown until it fits.
  std::vector<char> names(64 * 1024);
  DWORD n = 0;
  for (int tries = 0; tries < 6; ++tries) {
    n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (n != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    names.resize(names.size() * 2);
  }
  // Every query failed, so the buffer holds no list to walk.
  if (n == 0) return ports;
  for (const char* p = names.data(); p < names.data() + n && *p; p += std::strlen(p) + 1) {
    if (!isComName(p)) continue;
    char target[512] = {0};
    std::string detail;
    // A name whose target cannot be read is still listed, with an empty detail.
    if (QueryDosDeviceA(p, target, sizeof target) != 0) detail = target;
    ports.push_back(PortEntry{p, detail});
  }
  // Compares numbers, not text: COM2 comes before COM10.
  std::sort(ports.begin(), ports.end(),
            [](const PortEntry& a, const PortEntry& b) { return comNumber(a.name) < comNumber(b.name); });
  return ports;
}

}  // namespace cli
