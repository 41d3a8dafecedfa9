/*
 * Spawns the simulator with its standard output on a pipe and its standard error and frame log in
 * files of the test's folder, then gathers what it leaves behind. A start must succeed before the
 * port is usable; the rest of the output is read only once the child has been reaped, which both
 * ways of ending it go through. The log and error text are read afresh from disk on each request.
 */
#include "sim_process.h"

#include "f28upgrade.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Monotonic, so a change of the wall clock cannot stretch or cut short the deadlines built on it.
double monotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

SimProcess::~SimProcess() {
  if (m_pid > 0) stop();
  if (m_out >= 0) close(m_out);
}

bool SimProcess::start(const std::string& dir, const std::vector<std::string>& args, std::string& error) {
  m_dir = dir;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string errPath = dir + "/sim.err";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> all = {F28SIM_PATH, "--log", dir + "/sim.log"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, which must stay unchanged until the spawn returns.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int rc = posix_spawn(&m_pid, F28SIM_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or reading would never reach end of file
  // after the child exits.
  close(pipeFds[1]);
  m_out = pipeFds[0];
  if (rc != 0) {
    m_pid = -1;
    error = std::string("cannot start f28sim: ") + std::strerror(rc);
    return false;
  }
  // The first line is the slave path.
  double until = monotonicSeconds() + 10.0;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    struct pollfd p {m_out, POLLIN, 0};
    // Recomputed on each pass, so output arriving in pieces shares one limit of ten seconds.
    int left = static_cast<int>((until - monotonicSeconds()) * 1000);
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      // The child may still be running here; m_pid stays set, so the destructor stops it.
      error = "f28sim printed no path: " + errors();
      return false;
    }
    char c[256];
    ssize_t n = read(m_out, c, sizeof c);
    if (n <= 0) {
      error = "f28sim ended early: " + errors();
      return false;
    }
    got.append(c, static_cast<std::size_t>(n));
  }
  std::size_t nl = got.find('\n');
  m_port = got.substr(0, nl);
  // One read may go past the newline: "/dev/pts/3\nready" gives the port "/dev/pts/3" and keeps
  // "ready" as output.
  m_output = got.substr(nl + 1);
  return true;
}

void SimProcess::collect() {
  char c[4096];
  ssize_t n;
  while ((n = read(m_out, c, sizeof c)) > 0) m_output.append(c, static_cast<std::size_t>(n));
}

int SimProcess::reap(bool block) {
  int status = 0;
  pid_t r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
  if (r != m_pid) return -2;  // still running
  // Cleared once reaped, so later calls return the stored status and never signal a reused process
  // id.
  m_pid = -1;
  collect();
  // An exit with 3 gives 3; an end by a signal gives -1.
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m_status;
}

int SimProcess::stop() {
  // This guard also matters for kill, which takes -1 to mean every process it may signal.
  if (m_pid <= 0) return m_status;
  kill(m_pid, SIGTERM);
  return reap(true);
}

int SimProcess::waitExit(double seconds) {
  if (m_pid <= 0) return m_status;
  double until = monotonicSeconds() + seconds;
  while (monotonicSeconds() < until) {
    int r = reap(false);
    if (r != -2) return r;
    struct timespec nap {0, 20000000};
    nanosleep(&nap, nullptr);
  }
  stop();
  return -3;  // did not exit by itself
}

std::string SimProcess::errors() const { return readAll(m_dir + "/sim.err"); }

std::string SimProcess::logText() const { return readAll(m_dir + "/sim.log"); }

std::vector<LoggedFrame> SimProcess::frames() const {
  std::vector<LoggedFrame> out;
  std::istringstream in(logText());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    LoggedFrame fr;
    std::string dir;
    f >> fr.firstUs >> fr.lastUs >> dir >> fr.name >> fr.length;
    fr.in = dir == "in";
    // The rest of the line still starts with the separating space: "120 480 in test 2 A5 5A"
    // leaves " A5 5A", hence the erase.
    std::getline(f, fr.hex);
    if (!fr.hex.empty() && fr.hex[0] == ' ') fr.hex.erase(0, 1);
    out.push_back(fr);
  }
  return out;
}

std::vector<std::string> SimProcess::names(bool in) const {
  std::vector<std::string> out;
  for (const LoggedFrame& f : frames()) {
    if (f.in == in) out.push_back(f.name);
  }
  return out;
}

std::string makeTestFolder(const std::string& stem) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

bool writeImageFiles(const std::string& text, const std::string& plain, const std::string& image) {
  // The temporary stream closes at the end of this condition, so the text is on file before the
  // library opens it.
  if (!(std::ofstream(plain, std::ios::binary) << text)) return false;
  std::vector<char> cipher(409600, 0);
  std::string path = plain;
  if (!file_decode2buf(&path[0], cipher.data(), nullptr)) return false;
  std::ofstream out(image, std::ios::binary);
  out.write(cipher.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}
