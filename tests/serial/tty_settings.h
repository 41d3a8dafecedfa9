// What the serial tier needs of a tty's line settings, on systems with termios2 and on
// those without it (qemu-user answers TCGETS2 and TCSETS2 with ENOSYS):
//  - the settings read past the backend's seam (termios2 where the system has it,
//    classic termios otherwise), for checking what the backend left;
//  - the seam itself: the serial tests are linked with the system's ioctl wrapped
//    (-Wl,--wrap=ioctl, tty_settings.cpp), so that a test can have the backend's
//    termios2 calls fail as they fail under qemu, on any machine.
//    F28UP_TEST_REFUSE_TERMIOS2=1 in the environment refuses them from the start (the
//    ctest case serial-no-termios2 runs the whole tier so).
#pragma once
#include <asm/termbits.h>

#include <cstring>

namespace serialtest {

struct TtySettings {
  tcflag_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  cc_t cc[NCCS] = {};
  // bit/s; 0 for a speed classic termios cannot name
  unsigned long outputRate = 0, inputRate = 0;
  bool operator==(const TtySettings& o) const {
    return iflag == o.iflag && oflag == o.oflag && cflag == o.cflag && lflag == o.lflag &&
           outputRate == o.outputRate && inputRate == o.inputRate && std::memcmp(cc, o.cc, sizeof cc) == 0;
  }
};

// Whether the system (not the seam) has termios2.
bool systemHasTermios2();
// The settings of a tty, or false with errno.
bool readTty(int fd, TtySettings* out);

// From now on the backend's termios2 calls fail with this errno (0: they reach the
// system again). The scope restores the refusal that was in force.
void refuseTermios2(int error);
int termios2Refusal();
class Termios2Refused {
 public:
  explicit Termios2Refused(int error) : m_before(termios2Refusal()) { refuseTermios2(error); }
  ~Termios2Refused() { refuseTermios2(m_before); }
  Termios2Refused(const Termios2Refused&) = delete;
  Termios2Refused& operator=(const Termios2Refused&) = delete;

 private:
  int m_before;
};

}  // namespace serialtest
