/*
 * Opens the serial line the simulator talks through, a new pseudo-terminal or an existing tty, and
 * makes it raw through the termios2 ioctls. m_slave is open only for a pseudo-terminal, and the
 * queue and drain calls use it to tell the two kinds apart. One of the opens must succeed before
 * makeLink, which points the link at m_path. A failed open may leave descriptors set; the
 * destructor closes them.
 */
#include "sim_port.h"

#include <asm/termbits.h>  // struct termios2, BOTHER: any bit rate
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

bool makeRaw(int fd, unsigned baud, std::string& error) {
  struct termios2 tio;
  std::memset(&tio, 0, sizeof tio);
  if (ioctl(fd, TCGETS2, &tio) != 0) {
    error = std::string("cannot read the line settings: ") + std::strerror(errno);
    return false;
  }
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // With both at 0 a read returns at once, giving 0 bytes when nothing has arrived.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (baud > 0) {
    // The rate is a field of several bits, so the old code must be cleared before BOTHER goes in.
    // BOTHER makes the kernel take the rate from c_ispeed and c_ospeed as a plain number.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
#ifdef IBSHIFT
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
#endif
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
  }
  if (ioctl(fd, TCSETS2, &tio) != 0) {
    error = std::string("cannot apply the line settings: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

SimPort::~SimPort() {
  removeLink();
  if (m_slave >= 0) close(m_slave);
  if (m_fd >= 0) close(m_fd);
}

bool SimPort::openPty(std::string& error) {
  m_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0 || grantpt(m_fd) != 0 || unlockpt(m_fd) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(m_fd, name, sizeof name) != 0) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  m_path = name;
  m_slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_slave < 0) {
    error = std::string("cannot open ") + m_path + ": " + std::strerror(errno);
    return false;
  }
  return makeRaw(m_slave, 0, error);
}

bool SimPort::openTty(const std::string& path, unsigned baud, std::string& error) {
  m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  m_path = path;
  return makeRaw(m_fd, baud, error);
}

bool SimPort::makeLink(const std::string& link, std::string& error) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link left by an earlier run is found and
  // replaced too.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link + " exists and is not a symbolic link; not replaced";
      return false;
    }
    unlink(link.c_str());
  }
  if (symlink(m_path.c_str(), link.c_str()) != 0) {
    error = "cannot create the link " + link + ": " + std::strerror(errno);
    return false;
  }
  m_link = link;
  return true;
}

void SimPort::removeLink() {
  if (m_link.empty()) return;
  // Only our own link: another simulator may have taken the name since.
  char target[256];
  // readlink adds no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink(m_link.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (m_path == target) unlink(m_link.c_str());
  }
  m_link.clear();
}

void SimPort::release() {
  if (m_slave >= 0) close(m_slave);
  if (m_fd >= 0) close(m_fd);
  // With these reset and the link name empty, the destructor has nothing left to close or remove.
  m_slave = -1;
  m_fd = -1;
  m_link.clear();
}

long SimPort::unread() const {
  if (m_slave < 0) return -1;
  int n = 0;
  // What the master writes becomes the slave's input, so its input queue holds the bytes the host
  // has yet to read.
  if (ioctl(m_slave, FIONREAD, &n) != 0) return -1;
  return n;
}

void SimPort::discardUnread() {
  if (m_slave >= 0) ioctl(m_slave, TCFLSH, TCIFLUSH);
}

void SimPort::drainOutput() {
  // The argument must not be 0, which would send a break instead of waiting.
  if (m_slave < 0 && m_fd >= 0) ioctl(m_fd, TCSBRK, 1);  // tcdrain
}
