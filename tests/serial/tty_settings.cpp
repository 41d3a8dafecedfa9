// The serial tier's view of line settings and its termios2 seam (tty_settings.h).
#include "tty_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

// The system's ioctl, which --wrap=ioctl hands the program's own calls past.
extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace serialtest {
namespace {

// Only the first character counts: unset, empty, "0" and "01" all give 0 (no refusal), while "1"
// or "yes" gives ENOSYS.
int refusalFromEnvironment() {
  const char* value = std::getenv("F28UP_TEST_REFUSE_TERMIOS2");
  return (value != nullptr && value[0] != '\0' && value[0] != '0') ? ENOSYS : 0;
}

// The errno that termios2 requests fail with, 0 to let them through. It is atomic because wrapped
// ioctl calls may come from more than one thread.
std::atomic<int> g_refusal{refusalFromEnvironment()};

bool isTermios2Request(unsigned long request) {
  return request == TCGETS2 || request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2;
}

// The speed constants of the index's rates (14400 has none).
struct Speed {
  tcflag_t constant;
  unsigned long rate;
};
constexpr Speed kSpeeds[] = {{B300, 300},     {B600, 600},     {B1200, 1200},   {B2400, 2400},
                             {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                             {B57600, 57600}, {B115200, 115200}};

// Masks out all but the speed bits first, so character size and parity flags do not disturb the
// match. A speed outside the table gives 0.
unsigned long rateOfConstant(tcflag_t cflag) {
  for (const Speed& s : kSpeeds) {
    if ((cflag & CBAUD) == s.constant) return s.rate;
  }
  return 0;
}

}  // namespace

void refuseTermios2(int error) { g_refusal.store(error); }
int termios2Refusal() { return g_refusal.load(); }

// Asks through the real ioctl, so a refusal in force does not change the answer. It is also false
// when no pseudo-terminal can be opened.
bool systemHasTermios2() {
  struct termios2 tio;
  const int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool has = __real_ioctl(fd, TCGETS2, &tio) == 0;
  ::close(fd);
  return has;
}

bool readTty(int fd, TtySettings* out) {
  struct termios2 t2;
  std::memset(&t2, 0, sizeof t2);
  if (__real_ioctl(fd, TCGETS2, &t2) == 0) {
    out->iflag = t2.c_iflag;
    out->oflag = t2.c_oflag;
    out->cflag = t2.c_cflag;
    out->lflag = t2.c_lflag;
    std::memcpy(out->cc, t2.c_cc, sizeof out->cc);
    out->outputRate = t2.c_ospeed;
    out->inputRate = t2.c_ispeed;
    return true;
  }
  // Reached on any failure of the first request; if this one fails too, errno is the one it left.
  struct termios t;
  std::memset(&t, 0, sizeof t);
  if (__real_ioctl(fd, TCGETS, &t) != 0) return false;
  out->iflag = t.c_iflag;
  out->oflag = t.c_oflag;
  out->cflag = t.c_cflag;
  out->lflag = t.c_lflag;
  std::memcpy(out->cc, t.c_cc, sizeof out->cc);
  out->outputRate = rateOfConstant(t.c_cflag);
#ifdef IBSHIFT
  // The input speed sits in its own bits, IBSHIFT above the output speed. Zero there means "same
  // as output", not a rate of 0, hence the fallback.
  out->inputRate = ((t.c_cflag >> IBSHIFT) & CBAUD) != 0 ? rateOfConstant(t.c_cflag >> IBSHIFT) : out->outputRate;
#else
  out->inputRate = out->outputRate;
#endif
  return true;
}

}  // namespace serialtest

// Every ioctl of the serial tests' program, the backend's included, comes here first.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const int refusal = serialtest::termios2Refusal();
  // Decided before the descriptor is looked at, so a refused request leaves the caller's structure
  // unwritten. Other requests pass even while a refusal is in force.
  if (refusal != 0 && serialtest::isTermios2Request(request)) {
    errno = refusal;
    return -1;
  }
  return __real_ioctl(fd, request, argument);
}
