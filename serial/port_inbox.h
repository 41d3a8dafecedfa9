// The browser port's receive side, in plain C++: the bytes the page's reader has handed
// over, whether the port was lost, and the wait for arrivals. The page's script only
// delivers bytes and reports the end of the stream; every rule about what a read or a
// wait then sees lives here, so that the unit tier checks it on a virtual clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

namespace webport {

// What a read or a wait on the port comes to (the seam's Ok and Gone).
enum class Status { Ok, Gone };

class Inbox {
 public:
  // A new port: nothing received, not lost.
  void reset();
  // Bytes from the device, in the order they came.
  void deliver(const std::uint8_t* data, std::size_t n);
  // The stream ended or the read failed: the device is gone. Bytes already delivered
  // stay readable.
  void lose() { m_lost = true; }

  // The number of bytes waiting; Gone once the port is lost and nothing is left.
  Status waiting(unsigned long* n) const;
  // Takes up to n of the waiting bytes; never waits. Gone as waiting() says.
  Status read(void* buffer, unsigned long n, unsigned long* got);

  std::size_t size() const { return m_bytes.size(); }
  bool lost() const { return m_lost; }

 private:
  std::deque<std::uint8_t> m_bytes;
  bool m_lost = false;
};

// Waits until bytes wait, the port is lost, or ms milliseconds have passed; reads
// nothing. Ok when bytes wait or the time ran out, Gone when the port was lost with
// nothing left to read. now() gives milliseconds on any clock; sleepUpTo(ms) returns
// once something was delivered or lost, or after ms at most (it may return early).
template <class Now, class SleepUpTo>
Status waitInput(const Inbox& inbox, unsigned int ms, Now now, SleepUpTo sleepUpTo) {
  const double start = now();
  for (;;) {
    if (inbox.size() > 0) return Status::Ok;
    if (inbox.lost()) return Status::Gone;
    const double elapsed = now() - start;
    if (elapsed >= ms) return Status::Ok;
    sleepUpTo(static_cast<unsigned int>(ms - elapsed + 0.999));
  }
}

}  // namespace webport
