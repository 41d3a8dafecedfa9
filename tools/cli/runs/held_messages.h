// The library's messages during a run over several ports. Its calls run on one thread
// a port and print to one standard output, where their lines would interleave; so each
// port's messages are held while the calls run and written after them, port by port,
// each line under its port's name.
#pragma once
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace cli {

class HeldMessages {
 public:
  explicit HeldMessages(std::vector<std::string> ports);
  ~HeldMessages();
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  // Takes the library's messages from now on (the sink there was comes back at release).
  void hold();
  void release();
  // What the calling thread prints from now on is the port's.
  static void bindThisThread(std::size_t port);
  // Every port's messages in port order, then any that came from no port's thread;
  // false when they did not all arrive.
  bool write(std::FILE* out) const;

  // text's lines, each as "PORT: line\n" (line ends dropped, blank lines left out).
  static std::string underPort(const std::string& port, const std::string& text);

 private:
  struct Held {
    std::string text;
    std::size_t dropped = 0;  // bytes past the limit, left out
  };
  static void sink(const char* text, std::size_t length, void* context);
  void take(const char* text, std::size_t length);

  std::vector<std::string> m_ports;
  std::vector<Held> m_held;  // one per port, and the last for no port
  mutable std::mutex m_lock;
  bool m_holding = false;
  void* m_previousContext = nullptr;
  void (*m_previous)(const char*, std::size_t, void*) = nullptr;
};

}  // namespace cli
