// The Linux backend's low-latency request on real terminals. A pseudo-terminal has no
// such mode: the request is refused, which changes nothing of the line and prints
// nothing. A serial device named by F28UP_TEST_SERIAL_DEVICE (a USB adapter on the
// test machine; the case is skipped without one) is in low-latency mode while the
// port is open and has its own setting back after the close. The system's serial
// console is never a good choice for it: the case opens the device.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serial/os_comm.h"
#include "tty_settings.h"

namespace {

// Everything written to stdout and stderr while it is in scope, at the descriptors.
class DescriptorCapture {
 public:
  DescriptorCapture() {
    char name[] = "/tmp/f28up-lowlat.XXXXXX";
    m_file = mkstemp(name);
    ::unlink(name);
    fflush(stdout);
    fflush(stderr);
    m_out = ::dup(STDOUT_FILENO);
    m_err = ::dup(STDERR_FILENO);
    ::dup2(m_file, STDOUT_FILENO);
    ::dup2(m_file, STDERR_FILENO);
  }
  // Puts the streams back and hands over what was written.
  std::string finish() {
    fflush(stdout);
    fflush(stderr);
    ::dup2(m_out, STDOUT_FILENO);
    ::dup2(m_err, STDERR_FILENO);
    ::close(m_out);
    ::close(m_err);
    std::string text;
    char buffer[256];
    ::lseek(m_file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(m_file, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(m_file);
    return text;
  }

 private:
  int m_file = -1, m_out = -1, m_err = -1;
};

int fdOf(os::Handle h) { return static_cast<int>(h); }

TEST(LowLatencyPty, TheRefusalChangesNothingAndPrintsNothing) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);

  const os::Handle h = os::commOpen(slave.c_str());
  ASSERT_NE(h, os::kInvalidHandle);
  struct serial_struct serial;
  std::memset(&serial, 0, sizeof serial);
  ASSERT_NE(::ioctl(fdOf(h), TIOCGSERIAL, &serial), 0) << "this pseudo-terminal has a low-latency mode";
  serialtest::TtySettings before;
  ASSERT_TRUE(serialtest::readTty(fdOf(h), &before));

  DescriptorCapture capture;
  errno = EDOM;
  os::commPrepare(h);
  const int errnoAfterPrepare = errno;
  serialtest::TtySettings after;
  const bool got = serialtest::readTty(fdOf(h), &after);
  errno = EDOM;
  os::commClose(h);
  const int errnoAfterClose = errno;
  const std::string printed = capture.finish();

  EXPECT_EQ(printed, "");
  EXPECT_EQ(errnoAfterPrepare, EDOM) << "the refused request left its error behind";
  EXPECT_EQ(errnoAfterClose, EDOM);
  ASSERT_TRUE(got);
  EXPECT_TRUE(before == after) << "the refused request changed the line";
  ::close(master);
}

TEST(LowLatencyDevice, OnWhileOpenAndItsOwnSettingBackAfterTheClose) {
  const char* device = getenv("F28UP_TEST_SERIAL_DEVICE");
  if (device == nullptr || device[0] == '\0') GTEST_SKIP() << "F28UP_TEST_SERIAL_DEVICE names no device";
  auto flagsOf = [](int fd, int* flags) {
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof serial);
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
    *flags = serial.flags;
    return true;
  };
  int probe = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0) << device << ": " << std::strerror(errno);
  int before = 0;
  const bool hasMode = flagsOf(probe, &before);
  ::close(probe);
  if (!hasMode) GTEST_SKIP() << device << " has no low-latency mode";

  const os::Handle h = os::commOpen(device);
  ASSERT_NE(h, os::kInvalidHandle);
  os::commPrepare(h);
  int open = 0;
  ASSERT_TRUE(flagsOf(fdOf(h), &open));
  EXPECT_NE(open & ASYNC_LOW_LATENCY, 0) << "not in low-latency mode while open";
  os::commClose(h);

  probe = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  int after = 0;
  ASSERT_TRUE(flagsOf(probe, &after));
  ::close(probe);
  EXPECT_EQ(after & ASYNC_LOW_LATENCY, before & ASYNC_LOW_LATENCY) << "the device's own setting is not back";
}

}  // namespace
