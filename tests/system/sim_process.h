// f28sim as a child process for the system tests: started with its options, its
// pseudo-terminal read from the first line of its output, stopped with SIGTERM (or
// left to exit by itself), its exit status, verdict and frame log collected.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A new folder of the test's own under $TMPDIR (or /tmp), its name beginning with stem;
// empty when it could not be made.
std::string makeTestFolder(const std::string& stem);
// Writes the loader's text to plain and, beside it at image, the image the library
// deciphers into that text (RC4 enciphers as it deciphers); false when either failed.
bool writeImageFiles(const std::string& text, const std::string& plain, const std::string& image);

struct LoggedFrame {
  unsigned long long firstUs = 0;
  unsigned long long lastUs = 0;
  bool in = false;
  std::string name;
  std::size_t length = 0;
  std::string hex;  // the bytes as logged, "A5 5A ..."
};

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts f28sim with these arguments plus --log <dir>/sim.log; waits (at most 10 s)
  // for the slave path.
  bool start(const std::string& dir, const std::vector<std::string>& args, std::string& error);
  const std::string& port() const { return m_port; }

  // SIGTERM, then waits; the exit status (-1 when it did not end normally).
  int stop();
  // Waits for f28sim to exit by itself, at most this long; SIGTERM after that.
  int waitExit(double seconds);

  const std::string& output() const { return m_output; }  // standard output after the path
  std::string errors() const;                              // its standard error
  std::vector<LoggedFrame> frames() const;                 // the log's frame lines
  std::vector<std::string> names(bool in) const;           // frame names of one direction
  std::string logText() const;

 private:
  void collect();
  int reap(bool block);

  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = -1;
  std::string m_dir;
  std::string m_port;
  std::string m_output;
};
