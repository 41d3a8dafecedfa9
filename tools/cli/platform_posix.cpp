// Linux: terminals through isatty/ioctl, serial ports from /dev/serial/by-id and sysfs.
#include <dirent.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace cli {
namespace {

std::string readLink(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::string();
  target[n] = '\0';
  return std::string(target);
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return std::string(resolved);
}

std::vector<std::string> entries(const char* dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void prepareTerminal() {}

std::vector<PortEntry> listSerialPorts() {
  std::vector<PortEntry> ports;
  // Stable names first: udev's by-id links to USB adapters.
  std::vector<std::string> byIdTargets;
  for (const std::string& name : entries("/dev/serial/by-id")) {
    std::string link = "/dev/serial/by-id/" + name;
    std::string target = realPath(link);
    ports.push_back(PortEntry{link, target});
    byIdTargets.push_back(target);
  }
  // Then every tty whose device is bound to a driver. Platform devices are the legacy
  // UART slots the kernel always creates (serial8250), present or not: left out.
  for (const std::string& name : entries("/sys/class/tty")) {
    std::string base = "/sys/class/tty/" + name + "/device";
    std::string driver = baseName(readLink(base + "/driver"));
    if (driver.empty()) continue;
    std::string subsystem = baseName(readLink(base + "/subsystem"));
    if (subsystem == "platform") continue;
    std::string dev = "/dev/" + name;
    struct stat st{};
    if (::stat(dev.c_str(), &st) != 0) continue;
    if (std::find(byIdTargets.begin(), byIdTargets.end(), dev) != byIdTargets.end()) continue;
    ports.push_back(PortEntry{dev, driver});
  }
  return ports;
}

}  // namespace cli
