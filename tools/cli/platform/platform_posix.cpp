// Linux: terminals through isatty/ioctl; serial ports from udev (libudev reads sysfs, so
// it works without the udev daemon too), with their USB adapters and by-id names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <signal.h>
#include <limits.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/prctl.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <memory>

#include "platform/console.h"
#include "f28upgrade.h"
#include "platform/platform.h"
#include "f28tool.h"

namespace cli {
namespace {

constexpr char kByIdFolder[] = "/dev/serial/by-id";
// Since Linux 6.5 a UART's tty hangs under two devices of this bus (its port and its
// controller) before the device of the hardware itself.
constexpr char kSerialBase[] = "serial-base";

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return std::string(resolved);
}

// by-id link -> the device it stands for, read from the folder itself: the names in
// udev's database are missing where no udev daemon runs (containers).
std::vector<std::pair<std::string, std::string>> byIdLinks() {
  std::vector<std::pair<std::string, std::string>> links;
  DIR* d = ::opendir(kByIdFolder);
  if (d == nullptr) return links;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = std::string(kByIdFolder) + "/" + e->d_name;
    links.emplace_back(link, realPath(link));
  }
  ::closedir(d);
  std::sort(links.begin(), links.end());
  return links;
}

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// The port of one tty device, or false for a tty that is no serial port.
bool portOf(udev_device* tty, const std::vector<std::pair<std::string, std::string>>& links, PortEntry& e) {
  const char* node = udev_device_get_devnode(tty);
  udev_device* parent = udev_device_get_parent(tty);  // owned by tty
  while (parent != nullptr && text(udev_device_get_subsystem(parent)) == kSerialBase) {
    parent = udev_device_get_parent(parent);
  }
  if (node == nullptr || parent == nullptr) return false;  // a virtual terminal, ptmx, console
  const std::string driver = text(udev_device_get_driver(parent));
  if (driver.empty()) return false;
  // Platform devices are the legacy UART slots the kernel always creates (serial8250),
  // present or not: left out.
  if (text(udev_device_get_subsystem(parent)) == "platform") return false;
  struct stat st{};
  if (::stat(node, &st) != 0) return false;
  e = PortEntry{};
  e.name = node;
  e.detail = driver;
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
    e.vendorId = text(udev_device_get_sysattr_value(usb, "idVendor"));
    e.productId = text(udev_device_get_sysattr_value(usb, "idProduct"));
    e.serial = text(udev_device_get_sysattr_value(usb, "serial"));
    e.manufacturer = text(udev_device_get_sysattr_value(usb, "manufacturer"));
    e.description = text(udev_device_get_sysattr_value(usb, "product"));
  }
  for (udev_list_entry* l = udev_device_get_devlinks_list_entry(tty); l != nullptr; l = udev_list_entry_get_next(l)) {
    const std::string name = text(udev_list_entry_get_name(l));
    if (name.compare(0, std::strlen(kByIdFolder) + 1, std::string(kByIdFolder) + "/") == 0) {
      e.byId = name;
      break;
    }
  }
  for (std::size_t k = 0; e.byId.empty() && k < links.size(); ++k) {
    if (links[k].second == e.name) e.byId = links[k].first;
  }
  return true;
}

// SIGINT, SIGTERM, SIGHUP. The first asks the running calls to stop; a second removes
// the temporary files and ends the process by the signal, as if no handler were there.
void onStopSignal(int signo) {
  if (noteStopRequest() > 1) {
    removeTemporariesNow();
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return;
  }
  f28up_request_stop();
}

}  // namespace

void installStopHandlers() {
  struct sigaction stop{};
  stop.sa_handler = &onStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocking read (a secret from standard input) ends
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &stop, nullptr);
  // A reader of the output that goes away: the writes fail (and are given up), the run
  // goes on. A file that grows past its limit: the write fails, the output is not kept.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void removePathNow(const char* path, bool folder) {
  if (folder) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
}

void openMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below it are open by now.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

}  // namespace

bool readRegularFile(const std::string& path, std::size_t limit, FileRead& read, std::string& reason) {
  read = FileRead{};
  read.limitRead = limit;
  // Not blocking: a FIFO without a writer would hold the open itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    reason = "cannot open '" + path + "': " + std::strerror(error);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "'" + path + "' is " + kindOf(st.st_mode) + ", not a regular file";
    ::close(fd);
    return false;
  }
  read.fileBytes = static_cast<std::uint64_t>(st.st_size);
  const std::size_t want = limit + 1;
  read.content.resize(std::min<std::uint64_t>(want, read.fileBytes + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == read.content.size()) {
      if (got >= want) break;
      read.content.resize(std::min(want, got + 4096));  // the file grew since fstat
    }
    const ssize_t n = ::read(fd, &read.content[got], read.content.size() - got);
    if (n < 0 && errno == EINTR && !stopRequested()) continue;
    if (n < 0) {
      const int error = errno;
      reason = "cannot read '" + path + "': " + std::strerror(error);
      ::close(fd);
      f28tool::wipeString(read.content);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  read.content.resize(got);
  if (got > read.fileBytes) read.fileBytes = got;
  return true;
}

namespace {

bool writeAll(int fd, std::string_view bytes, int& error) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

mode_t creationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

bool writeOutputFile(const std::string& path, std::string_view bytes, bool secret, std::string& reason) {
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A link stays a link: the file it names is replaced.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  int error = 0;
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      reason = "cannot write '" + path + "': it is a folder";
      return false;
    }
    // A device, a FIFO, /dev/stdout: written as it stands, every write checked.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      reason = "cannot open '" + path + "' for writing: " + std::strerror(errno);
      return false;
    }
    const bool written = writeAll(fd, bytes, error);
    if (::close(fd) != 0 && written) error = errno;
    if (!written || error != 0) {
      reason = "cannot write '" + path + "': " + std::strerror(error);
      return false;
    }
    return true;
  }
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = folder + "/." + name + ".f28-XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);  // mode 0600
  if (fd < 0) {
    reason = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  TemporaryPath pending(temporary.c_str(), false);
  bool ok = writeAll(fd, bytes, error);
  if (ok && !secret && ::fchmod(fd, creationMode()) != 0) ok = false, error = errno;
  if (ok && ::fsync(fd) != 0 && errno != EINVAL) ok = false, error = errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temporary.c_str());
    reason = "cannot write '" + path + "': " + std::strerror(error);
    return false;
  }
  pending.release();
  return true;
}

std::string forTextStream(std::string text) { return text; }

bool terminalTakesGbk() {
  // The locale the user set, as setlocale(LC_CTYPE, "") would take it.
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string v;
    for (const char* p = value; *p; ++p) v += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return v.find("gbk") != std::string::npos || v.find("gb18030") != std::string::npos ||
           v.find("gb2312") != std::string::npos || v.find("cp936") != std::string::npos;
  }
  return false;
}

std::string listedPortName(const std::string& port) {
  const std::string resolved = realPath(port);
  return resolved.empty() ? port : resolved;
}

OpenCause openCause(long code) {
  switch (code) {
    case 0: return OpenCause::Opened;
    case -1: return OpenCause::NoName;
    case ENOENT:
    case ENXIO:
    case ENODEV: return OpenCause::Missing;
    case ENOTTY:
    case EINVAL:
    case EISDIR: return OpenCause::NotSerial;
    case EWOULDBLOCK:
    case EBUSY: return OpenCause::Busy;
    case EACCES:
    case EPERM: return OpenCause::Denied;
    default: return OpenCause::Other;
  }
}

std::string portHolder(const std::string& port) {
  // The lock the library takes is an flock(); /proc/locks names its holder's pid by the
  // locked file's device and inode.
  struct stat st{};
  if (::stat(port.c_str(), &st) != 0) return std::string();
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    char kind[16] = {0}, access[16] = {0};
    long pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:3 0 EOF"; waiting locks have "->" after the number.
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, access, &pid, &major, &minor, &inode) !=
        6) {
      continue;
    }
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino || pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return (name.empty() ? std::string("a process") : name) + ", pid " + std::to_string(pid);
  }
  return std::string();
}

std::string portGroup(const std::string& port) {
  struct stat st{};
  if (::stat(port.c_str(), &st) != 0) return std::string();
  const group* g = ::getgrgid(st.st_gid);
  return g != nullptr && g->gr_name != nullptr ? std::string(g->gr_name) : std::string();
}

bool sha256Digest(std::string_view bytes, unsigned char (&digest)[32]) {
  unsigned int length = 0;
  return EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

void guardSecrets() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

bool readSecretLine(const char* prompt, std::string& line, std::string& reason) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool restore = false;
  if (terminal) {
    emitf(Stream::Err, "%s", prompt);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  const bool ok = takeLine(
      [](char& c, std::string& why) {
        for (;;) {
          const ssize_t n = ::read(STDIN_FILENO, &c, 1);
          if (n < 0 && errno == EINTR && !stopRequested()) continue;
          if (n < 0) {
            why = stopRequested() ? "interrupted" : std::string("cannot read standard input: ") + std::strerror(errno);
            return ByteRead::Error;
          }
          return n == 0 ? ByteRead::End : ByteRead::Byte;
        }
      },
      line, reason);
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return ok;
}


bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void stdoutBinary() {}  // a byte is a byte

int terminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void prepareTerminal() {}

std::vector<PortEntry> listSerialPorts() {
  std::vector<PortEntry> ports;
  UdevPtr<udev> u(udev_new());
  if (!u) return ports;
  UdevPtr<udev_enumerate> scan(udev_enumerate_new(u.get()));
  if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(scan.get()) < 0) {
    return ports;
  }
  const auto links = byIdLinks();
  for (udev_list_entry* l = udev_enumerate_get_list_entry(scan.get()); l != nullptr; l = udev_list_entry_get_next(l)) {
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(l)));
    PortEntry e;
    if (tty && portOf(tty.get(), links, e)) ports.push_back(e);
  }
  std::sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
  return ports;
}

}  // namespace cli
