#include "device_set.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "device_session.h"
#include "runner.h"
#include "sim_port.h"

namespace {

// How often the set looks for devices that ended while it waits for a signal.
constexpr long kReapEveryNs = 100 * 1000 * 1000;

void stopAll(const std::vector<pid_t>& devices) {
  for (pid_t pid : devices) {
    if (pid > 0) kill(pid, SIGTERM);
  }
}

// Waits for every device, passing stop signals on; the highest exit status.
int waitForAll(std::vector<pid_t>& devices) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigaddset(&stops, SIGCHLD);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // A signal before the block went to the handler; one after it waits for sigtimedwait.
  if (stopRequested()) stopAll(devices);

  int worst = kSimOk;
  std::size_t running = devices.size();
  while (running > 0) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
      for (pid_t& pid : devices) {
        if (pid != done) continue;
        pid = -1;
        --running;
        // A device that did not end by itself verified nothing.
        const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : kSimNotVerified;
        if (rc > worst) worst = rc;
      }
    }
    if (running == 0) break;
    struct timespec tick {0, kReapEveryNs};
    siginfo_t info;
    const int sig = sigtimedwait(&stops, &info, &tick);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) stopAll(devices);
  }
  return worst;
}

}  // namespace

int runDeviceSet(const Options& opt, const sim::Config& cfg, const sim::Image& image) {
  std::vector<std::unique_ptr<SimPort>> ports;
  for (unsigned n = 1; n <= opt.count; ++n) {
    auto port = std::make_unique<SimPort>();
    std::string error;
    const std::string link = linkOfDevice(opt, n);
    if (!port->openPty(error) || (!link.empty() && !port->makeLink(link, error))) {
      std::fprintf(stderr, "f28sim %u: %s\n", n, error.c_str());
      return kSimOpen;
    }
    ports.push_back(std::move(port));
  }
  for (const auto& p : ports) std::printf("%s\n", p->path().c_str());
  std::fflush(stdout);
  std::fflush(stderr);

  std::vector<pid_t> devices;
  for (unsigned n = 1; n <= opt.count; ++n) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("f28sim: fork");
      stopAll(devices);
      waitForAll(devices);
      return kSimOpen;
    }
    if (pid == 0) {
      // The device's own process: the other devices' lines are theirs. Its verdict lines
      // go out one whole line a write, so that the devices' lines never interleave.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      for (unsigned k = 1; k <= opt.count; ++k) {
        if (k != n) ports[k - 1]->release();
      }
      const int rc = runDevice(opt, configOfDevice(opt, cfg, n), image, *ports[n - 1], filesOfDevice(opt, n));
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(rc);  // the set's objects belong to the set's process
    }
    devices.push_back(pid);
  }
  for (auto& p : ports) p->release();  // each device's process holds its line and link now
  return waitForAll(devices);
}
