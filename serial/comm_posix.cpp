// Linux backend of the operating-system seam: termios, raw 8N1, exclusive open.
// Linux-only: any bit rate through termios2/BOTHER (14400 has no B constant), the
// standard rates through classic termios where termios2 is missing (under qemu-user), the
// calling thread's timer slack through prctl, and the driver's low-latency mode
// through TIOCGSERIAL/TIOCSSERIAL.
//
// Low latency: a USB serial adapter (FTDI and the like) holds received bytes for up to
// its latency timer, 16 ms by default, before it hands them on; every acknowledgement
// would wait that long. commPrepare asks the driver for ASYNC_LOW_LATENCY (the FTDI
// driver then sets the timer to 1 ms), and commClose gives back the setting the port
// had. A driver without the request (a pseudo-terminal) or one that refuses it leaves
// the port as it was; nothing is printed either way.
//
// A gone device: EIO, ENXIO and ENODEV from a read, a write or the waiting count
// mean the device itself is gone, and so does a hang-up (POLLHUP, POLLERR or
// POLLNVAL on the descriptor) once nothing is left to read: bytes that arrived
// before the hang-up are handed out first.
//
// Descriptors: the port never holds descriptor 0, 1 or 2 (a host started with
// stdout closed would otherwise print its messages onto the line), and it is
// closed on exec, so no child process inherits it.
#include <asm/termbits.h>  // struct termios2, BOTHER: any bit rate, 14400 included; struct termios
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>  // struct serial_struct, ASYNC_LOW_LATENCY
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "serial/os_comm.h"

namespace os {
namespace {

constexpr unsigned int kMillion = 1000000u;
// A full output queue drains at line speed: try again after about two bytes' time at
// 115200 bit/s.
constexpr long kQueueFullRetryNs = 200000;

// Every nanosleep ends up to the thread's timer slack late (50 us by default), once
// per 5 ms poll of a program line. While a polling call holds precision the calling
// thread's slack is 1 ns, and its own value comes back when the outermost call ends.
constexpr unsigned long kPreciseSlackNs = 1;
thread_local int t_precisionDepth = 0;
thread_local long t_savedSlackNs = -1;  // -1: nothing to restore

int fdOf(Handle h) { return static_cast<int>(h); }

// The errors by which the system says the device itself is gone.
IoStatus failure(int error) {
  return (error == EIO || error == ENXIO || error == ENODEV) ? IoStatus::Gone : IoStatus::Failed;
}

// Whether the descriptor reports a hang-up. A tty that was hung up (its adapter
// pulled out, the master side of a pty closed) or whose other side closed says so
// here; a live line in CLOCAL mode never does.
bool hungUp(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = 0;  // POLLHUP, POLLERR and POLLNVAL are reported whatever is asked
  p.revents = 0;
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Moves a descriptor to 3 or above, keeping close-on-exec: the standard streams'
// numbers stay free for the host's own use. -1 when that is impossible.
thread_local long t_lastError = 0;

// Keeps errno as the failure's cause and hands back the result.
template <class T>
T failedWith(T result) {
  t_lastError = errno;
  return result;
}

int aboveStandardStreams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

tcflag_t sizeFlag(int byteSize) {
  switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// The descriptors whose low-latency mode commPrepare switched on, for commClose to
// switch off again; a port that had the mode already is not listed and keeps it.
// Fixed storage, one slot per open port; 0 marks a free slot, since a port never
// holds descriptor 0 (aboveStandardStreams). A slot is claimed and freed only by the
// call that opened or closes that descriptor, so no slot is ever shared. Beyond
// kLowLatencySlots ports open at once a port keeps the driver's setting.
constexpr int kLowLatencySlots = 64;
std::atomic<int> g_lowLatencyFds[kLowLatencySlots];

std::atomic<int>* claimLowLatencySlot(int fd) {
  for (std::atomic<int>& slot : g_lowLatencyFds) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd)) return &slot;
  }
  return nullptr;
}

std::atomic<int>* lowLatencySlotOf(int fd) {
  for (std::atomic<int>& slot : g_lowLatencyFds) {
    if (slot.load() == fd) return &slot;
  }
  return nullptr;
}

// Switches the driver's low-latency mode on, remembering to switch it off at close.
// errno is left as it was: the request's outcome is nobody's error.
void lowLatencyOn(int fd) {
  const int saved = errno;
  struct serial_struct serial;
  std::memset(&serial, 0, sizeof serial);
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
    std::atomic<int>* slot = claimLowLatencySlot(fd);
    if (slot != nullptr) {
      serial.flags |= ASYNC_LOW_LATENCY;
      if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) slot->store(0);  // refused: nothing to undo
    }
  }
  errno = saved;
}

// Gives back the setting the port had before lowLatencyOn, if that changed it.
void lowLatencyRestore(int fd) {
  std::atomic<int>* slot = lowLatencySlotOf(fd);
  if (slot == nullptr) return;
  const int saved = errno;
  struct serial_struct serial;
  std::memset(&serial, 0, sizeof serial);
  if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);  // a port gone meanwhile keeps nothing to restore
  }
  slot->store(0);
  errno = saved;
}

int byteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

int parityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return 0;
  return (cflag & PARODD) ? 1 : 2;
}

// ---- Line settings -----------------------------------------------------------
// termios2 (TCGETS2/TCSETS2) sets any bit rate. Where the system does not offer it
// (qemu-user, for one, answers ENOSYS; an old or foreign kernel EINVAL or ENOTTY),
// classic termios (TCGETS/TCSETS, what tcgetattr and tcsetattr do) sets the rates
// that have a speed constant, which are all of the index's but 14400.

// Raw mode: no line editing, no translation, no signals, no software flow control;
// the format asked for, reads that never wait. The speed is left to the caller.
template <class Termios>
void makeRaw(Termios& tio, const LineFormat& want) {
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                         ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
  tio.c_cflag |= sizeFlag(want.byteSize) | CREAD | CLOCAL;
  if (want.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
}

void reportFormat(tcflag_t cflag, unsigned long baudRate, LineFormat* sent) {
  sent->baudRate = baudRate;
  sent->byteSize = byteSizeOf(cflag);
  sent->parity = parityOf(cflag);
  sent->stopBits = (cflag & CSTOPB) ? 2 : 0;
}

// The errors by which TCGETS2 says that the system has no termios2.
bool termios2Missing(int error) { return error == ENOSYS || error == EINVAL || error == ENOTTY; }

struct ClassicSpeed {
  unsigned long rate;
  tcflag_t speed;
};
constexpr ClassicSpeed kClassicSpeeds[] = {
    {300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},   {19200, B19200}, {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The speed constant of a bit rate; B0 when classic termios has none.
tcflag_t classicSpeedOf(unsigned long rate) {
  for (const ClassicSpeed& c : kClassicSpeeds) {
    if (c.rate == rate) return c.speed;
  }
  return B0;
}

// The bit rate of a speed constant; 0 for one not listed.
unsigned long classicRateOf(tcflag_t speed) {
  for (const ClassicSpeed& c : kClassicSpeeds) {
    if (c.speed == speed) return c.rate;
  }
  return 0;
}

// The line settings through classic termios. A rate without a speed constant fails
// with ENOSYS, the system's own answer to the call that would have set it, and
// before anything is changed.
ApplyResult applyClassicFormat(int fd, const LineFormat& want, LineFormat* sent) {
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  if (::ioctl(fd, TCGETS, &tio) != 0) return failedWith(ApplyResult::GetStateFailed);
  const tcflag_t speed = classicSpeedOf(want.baudRate);
  if (speed == B0) {
    t_lastError = ENOSYS;
    return ApplyResult::SetStateFailed;
  }
  makeRaw(tio, want);
  tio.c_cflag |= speed;
#ifdef IBSHIFT
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);  // input speed: the output's
#endif
  if (::ioctl(fd, TCSETS, &tio) != 0) return failedWith(ApplyResult::SetStateFailed);
  struct termios now;
  std::memset(&now, 0, sizeof now);
  if (::ioctl(fd, TCGETS, &now) != 0) now = tio;
  if (sent) {
    const unsigned long rate = classicRateOf(now.c_cflag & CBAUD);
    reportFormat(now.c_cflag, rate ? rate : want.baudRate, sent);
  }
  return ApplyResult::Ok;
}

}  // namespace

std::string commDevicePath(const char* portName) { return portName ? portName : ""; }

Handle commOpen(const char* path) {
  t_lastError = 0;
  if (path == nullptr || path[0] == '\0') {
    t_lastError = ENOENT;
    return kInvalidHandle;
  }
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failedWith(kInvalidHandle);
  // Before the lock, so that the lock is held on the descriptor that is kept.
  fd = aboveStandardStreams(fd);
  if (fd < 0) return failedWith(kInvalidHandle);
  // Exclusive use: an advisory lock that every cooperating program (and every
  // object of this library) honours, root included, plus the tty's own exclusive
  // mode against other programs.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    t_lastError = errno;  // EWOULDBLOCK: another program holds the port
    ::close(fd);
    return kInvalidHandle;
  }
  if (isatty(fd)) {
    int excl = ::ioctl(fd, TIOCEXCL);
    (void)excl;  // a pty master side or a driver without the mode still works
  }
  return static_cast<Handle>(fd);
}

void commPrepare(Handle h) {
  // The kernel's queues are fixed; reads are non-blocking by the open flag, and
  // writes wait in commWrite until every byte is taken. Drop stale input, and have
  // received bytes handed on at once.
  ::ioctl(fdOf(h), TCFLSH, TCIFLUSH);
  lowLatencyOn(fdOf(h));
}

ApplyResult commApplyFormat(Handle h, const LineFormat& want, LineFormat* sent) {
  struct termios2 tio;
  std::memset(&tio, 0, sizeof tio);
  if (::ioctl(fdOf(h), TCGETS2, &tio) != 0) {
    if (termios2Missing(errno)) return applyClassicFormat(fdOf(h), want, sent);
    return failedWith(ApplyResult::GetStateFailed);
  }
  makeRaw(tio, want);
  tio.c_cflag |= BOTHER;
  tio.c_ispeed = want.baudRate;
  tio.c_ospeed = want.baudRate;
#ifdef IBSHIFT
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
#endif
  if (::ioctl(fdOf(h), TCSETS2, &tio) != 0) return failedWith(ApplyResult::SetStateFailed);
  struct termios2 now;
  std::memset(&now, 0, sizeof now);
  if (::ioctl(fdOf(h), TCGETS2, &now) != 0) now = tio;
  if (sent) reportFormat(now.c_cflag, now.c_ospeed ? now.c_ospeed : want.baudRate, sent);
  return ApplyResult::Ok;
}

IoStatus commBytesWaiting(Handle h, unsigned long* waiting) {
  *waiting = 0;
  int n = 0;
  if (::ioctl(fdOf(h), FIONREAD, &n) != 0) return failure(errno);
  if (n > 0) {
    // Whatever arrived is read first, even from a line that has hung up since.
    *waiting = static_cast<unsigned long>(n);
    return IoStatus::Ok;
  }
  return hungUp(fdOf(h)) ? IoStatus::Gone : IoStatus::Ok;
}

IoStatus commWaitInput(Handle h, unsigned int ms) {
  struct pollfd p;
  p.fd = fdOf(h);
  p.events = POLLIN;
  p.revents = 0;
  int r;
  do {
    // Interrupted, the wait begins again: it may last longer, never shorter.
    r = ::poll(&p, 1, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return failure(errno);
  if (r == 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return IoStatus::Ok;
  // A hang-up: Gone once what had arrived has been read.
  unsigned long waiting = 0;
  return commBytesWaiting(h, &waiting);
}

IoStatus commRead(Handle h, void* buffer, unsigned long n, unsigned long* got) {
  *got = 0;
  if (n == 0) return IoStatus::Ok;
  ssize_t r;
  do {
    r = ::read(fdOf(h), buffer, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::Ok : failure(errno);
  // A raw tty with VMIN 0 and VTIME 0 also reads 0 bytes when nothing has arrived;
  // a hung-up tty reads 0 bytes for ever (what had arrived is dropped by the hang-up).
  if (r == 0) return hungUp(fdOf(h)) ? IoStatus::Gone : IoStatus::Ok;
  *got = static_cast<unsigned long>(r);
  return IoStatus::Ok;
}

IoStatus commWrite(Handle h, const void* buffer, unsigned long n) {
  const unsigned char* p = static_cast<const unsigned char*>(buffer);
  unsigned long left = n;
  while (left > 0) {
    ssize_t w = ::write(fdOf(h), p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The driver's queue is full: wait until it can take more.
        struct timespec ts {0, kQueueFullRetryNs};
        nanosleep(&ts, nullptr);
        continue;
      }
      return failure(errno);
    }
    p += w;
    left -= static_cast<unsigned long>(w);
  }
  return IoStatus::Ok;
}

void commClose(Handle h) {
  int fd = fdOf(h);
  if (fd < 0) return;
  lowLatencyRestore(fd);
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

long commLastError() { return t_lastError; }

std::string commErrorText(long code) {
  std::string text = std::strerror(static_cast<int>(code));
  // Only the line settings meet ENOSYS: a system without termios2, asked for a rate
  // that classic termios cannot set.
  if (code == ENOSYS) {
    text += ": this system has no termios2, and classic termios sets only the standard bit rates (not 14400)";
  }
  return text;
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(CritSec::raw), "CritSec too small");

void critInit(CritSec* cs) { pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(cs->raw), nullptr); }
void critEnter(CritSec* cs) { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(cs->raw)); }
void critLeave(CritSec* cs) { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(cs->raw)); }
void critDelete(CritSec* cs) { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(cs->raw)); }

void sleepMs(unsigned int ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>((ms % 1000u) * kMillion);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::int64_t monotonicMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void timerPrecisionBegin() {
  if (t_precisionDepth++ > 0) return;
  t_savedSlackNs = -1;
  long slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack > static_cast<long>(kPreciseSlackNs) &&
      ::prctl(PR_SET_TIMERSLACK, kPreciseSlackNs, 0, 0, 0) == 0) {
    t_savedSlackNs = slack;
  }
}

void timerPrecisionEnd() {
  if (t_precisionDepth == 0) return;  // an end without a begin holds nothing
  if (--t_precisionDepth > 0) return;
  if (t_savedSlackNs > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(t_savedSlackNs), 0, 0, 0);
  t_savedSlackNs = -1;
}

}  // namespace os
