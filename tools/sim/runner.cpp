#include "runner.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr long kUnreadLimit = 2048;         // a host that leaves this much unread is not listening
constexpr sim::Micros kLingerUs = 5000000;  // --exit-after-update: time for the host to read
// Bytes written to a pty master reach the slave a little later, so an empty slave queue
// right after the write does not mean the host has read them: stay at least this long
// (three of the host's 100 ms polls of the completion wait).
constexpr sim::Micros kLingerMinUs = 300000;
constexpr sim::Micros kIdleWakeUs = 1000000;
constexpr sim::Micros kEarlyWakeUs = 2000;  // more than the 1 ms slack of a 1 s poll
constexpr sim::Micros kHangupNapUs = 10000; // no reader on a tty: do not spin

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

}  // namespace

void catchStopSignals() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool stopRequested() { return g_stop != 0; }

Runner::Runner(const RunnerSettings& settings, const sim::Config& cfg, SimPort& port, FILE* log)
    : m_settings(settings),
      m_device(cfg),
      m_port(port),
      m_log(log),
      m_adapter(settings.usbLatencyUs),
      m_lastMode(m_device.mode()) {
  clock_gettime(CLOCK_MONOTONIC, &m_start);
}

sim::Micros Runner::nowUs() const {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  long long us = (t.tv_sec - m_start.tv_sec) * 1000000LL + (t.tv_nsec - m_start.tv_nsec) / 1000;
  return us < 0 ? 0 : static_cast<sim::Micros>(us);
}

void Runner::status(const char* fmt, const std::string& a) {
  if (m_settings.quiet) return;
  // One write a line: with --count the devices' processes share standard error, and a
  // line written in parts would interleave with another device's.
  char text[512];
  std::snprintf(text, sizeof text, fmt, a.c_str());
  const std::string line = m_settings.label + ": " + text + "\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;  // a status line that cannot be written is lost, nothing more
}

void Runner::logLine(const std::string& text) {
  if (m_log == nullptr) return;
  std::fputs(text.c_str(), m_log);
  std::fputc('\n', m_log);
}

void Runner::logEntries(const std::vector<sim::LogEntry>& entries) {
  for (const sim::LogEntry& e : entries) logLine(sim::formatLogEntry(e));
}

void Runner::takeFromModel() {
  while (m_device.hasOutput()) m_pending.push_back(Pending{m_device.popOutput()});
  logEntries(m_device.takeLog());
  if (m_device.mode() != m_lastMode) {
    m_lastMode = m_device.mode();
    status("device now in %s mode", sim::modeName(m_lastMode));
  }
}

sim::Micros Runner::nextDue() const {
  sim::Micros next = m_adapter.nextRelease();
  if (m_pending.empty()) return next;
  const Pending& p = m_pending.front();
  return std::min(next, p.out.atUs + p.out.byteUs * p.written);
}

bool Runner::allOut() const { return m_pending.empty() && m_adapter.empty() && m_toHost.empty(); }

long Runner::toHost(sim::Micros now, const std::uint8_t* data, std::size_t n, bool& blocked) {
  if (m_port.isPty() && m_port.unread() > kUnreadLimit) {
    logLine("# " + std::to_string(now) + " host is not reading: " + std::to_string(m_port.unread()) +
            " unread bytes dropped");
    m_port.discardUnread();
  }
  for (;;) {
    ssize_t w = write(m_port.fd(), data, n);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      blocked = true;
      return 0;
    }
    return -1;
  }
}

void Runner::passReleased(sim::Micros now, bool& blocked) {
  const sim::Bytes released = m_adapter.release(now);
  m_toHost.insert(m_toHost.end(), released.begin(), released.end());
  while (!m_toHost.empty()) {
    const long w = toHost(now, m_toHost.data(), m_toHost.size(), blocked);
    if (blocked) return;
    if (w < 0) {
      logLine("# " + std::to_string(now) + " write failed (" + std::strerror(errno) + "): " +
              std::to_string(m_toHost.size()) + " bytes from the adapter lost");
      m_toHost.clear();
      return;
    }
    m_toHost.erase(m_toHost.begin(), m_toHost.begin() + w);
  }
}

void Runner::writeDue(sim::Micros now, bool& blocked) {
  blocked = false;
  while (!m_pending.empty()) {
    Pending& p = m_pending.front();
    std::size_t size = p.out.bytes.size();
    std::size_t due = size;
    if (p.out.byteUs > 0) {
      // Paced: byte k may go once its time has come.
      due = now < p.out.atUs ? 0 : std::min<std::size_t>(size, (now - p.out.atUs) / p.out.byteUs + 1);
    } else if (now < p.out.atUs) {
      due = 0;
    }
    if (due <= p.written) break;
    std::size_t sent = due - p.written;
    if (m_adapter.holds()) {
      // Byte k reaches the adapter when it is complete on the device's line.
      for (std::size_t k = p.written; k < due; ++k) m_adapter.receive(p.out.atUs + p.out.byteUs * k, &p.out.bytes[k], 1);
    } else {
      const long w = toHost(now, p.out.bytes.data() + p.written, sent, blocked);
      if (blocked) return;
      if (w < 0) {
        // Nobody on the line (a tty without carrier, say): the bytes are lost, as on a wire.
        logLine("# " + std::to_string(now) + " write failed (" + std::strerror(errno) + "): " + p.out.name +
                " lost");
        m_pending.pop_front();
        continue;
      }
      sent = static_cast<std::size_t>(w);
    }
    if (p.written == 0) p.firstWriteUs = now;
    p.written += sent;
    if (p.written < size) continue;
    sim::LogEntry e{sim::LogEntry::Dir::Out, p.firstWriteUs, now, p.out.name, p.out.bytes, size};
    logLine(sim::formatLogEntry(e));
    m_pending.pop_front();
  }
  if (m_adapter.holds()) passReleased(now, blocked);
}

void Runner::run() {
  sigset_t blockSet, waitMask;
  sigemptyset(&blockSet);
  sigaddset(&blockSet, SIGINT);
  sigaddset(&blockSet, SIGTERM);
  sigaddset(&blockSet, SIGHUP);
  sigprocmask(SIG_BLOCK, &blockSet, &waitMask);  // signals arrive only inside ppoll
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGHUP);

  status("device in %s mode", sim::modeName(m_device.mode()));
  bool lingering = false;
  sim::Micros lingerFrom = 0;
  std::uint8_t buf[kReadChunk];
  while (!g_stop) {
    sim::Micros now = nowUs();
    m_device.advance(now);
    takeFromModel();
    bool blocked = false;
    writeDue(now, blocked);

    if (m_settings.exitAfterUpdate && m_device.updatesEnded() > 0 && allOut()) {
      if (!lingering) {
        lingering = true;
        lingerFrom = now;
        m_port.drainOutput();
      }
      long left = m_port.unread();
      if ((left <= 0 && now >= lingerFrom + kLingerMinUs) || now >= lingerFrom + kLingerUs) {
        status("update ended: exiting (--exit-after-update)");
        break;
      }
    }

    sim::Micros next = std::min(m_device.nextDeadline(), nextDue());
    sim::Micros wait = next == sim::kNever ? kIdleWakeUs : (next > now ? next - now : 0);
    if (lingering) wait = std::min<sim::Micros>(wait, 10000);
    if (wait > kIdleWakeUs) wait = kIdleWakeUs;
    // The kernel lets a poll time-out run late by 0.1 % of its length: wake a little
    // early from long waits and finish with a short one, so answers leave on time.
    if (wait > kEarlyWakeUs * 2) wait -= kEarlyWakeUs;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000000);
    ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
    struct pollfd pfd;
    pfd.fd = m_port.fd();
    pfd.events = static_cast<short>(POLLIN | (blocked ? POLLOUT : 0));
    pfd.revents = 0;
    int r = ppoll(&pfd, 1, &ts, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      status("poll failed: %s", std::strerror(errno));
      break;
    }
    if (r == 0) continue;
    if (pfd.revents & POLLIN) {
      for (;;) {
        ssize_t n = read(m_port.fd(), buf, sizeof buf);
        if (n <= 0) break;
        // Once its update has ended a device that leaves the line (--exit-after-update, a
        // USB device that re-enumerates) hears nothing more: the host that asks at once
        // finds it gone, however soon it asks, while the report it has not read stays.
        if (lingering) continue;
        m_device.receive(nowUs(), buf, static_cast<std::size_t>(n));
        takeFromModel();
      }
    } else if (pfd.revents & (POLLHUP | POLLERR)) {
      struct timespec nap {0, static_cast<long>(kHangupNapUs * 1000)};
      nanosleep(&nap, nullptr);
    }
  }
  m_device.advance(nowUs());
  takeFromModel();
}
