// The POSIX backend over real pseudo-terminals: exclusive open, bytes waiting,
// non-blocking reads, the line settings the tty holds after an open, a line that
// hangs up, and the descriptor the port gets.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/messages.h"
#include "f28upgrade.h"
#include "serial/crs232.h"
#include "tty_settings.h"

namespace {

class Output {
 public:
  Output() { f28::setMessageSink(&Output::append, this); }
  ~Output() { f28::setMessageSink(nullptr, nullptr); }
  const std::string& text() const { return m_text; }
  void clear() { m_text.clear(); }

 private:
  static void append(const char* t, std::size_t n, void* self) { static_cast<Output*>(self)->m_text.append(t, n); }
  std::string m_text;
};

const std::string kOpenFail = "com connected fail\xA3\xA1\r\n";

// A pseudo-terminal pair; the test plays the device on the master side.
class Pty {
 public:
  Pty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) {
      const char* name = ptsname(m_master);
      if (name) m_path = name;
    }
  }
  ~Pty() { hangUp(); }
  const std::string& path() const { return m_path; }
  // Closes the master side: the kernel hangs up the slave, as when an adapter is
  // pulled out.
  void hangUp() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
  }
  // Everything the slave side wrote, once every holder of the slave has closed it:
  // the master reads what is left, then fails with EIO.
  std::vector<unsigned char> drainAfterSlaveClosed() {
    std::vector<unsigned char> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      unsigned char buf[256];
      ssize_t r = ::read(m_master, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
      else if (r < 0 && errno == EIO) break;
      else usleep(1000);
    }
    return got;
  }
  void send(const std::vector<unsigned char>& bytes) {
    ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::vector<unsigned char> receive(std::size_t n) {
    std::vector<unsigned char> got;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      unsigned char buf[256];
      ssize_t r = ::read(m_master, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
      else usleep(1000);
    }
    return got;
  }

 private:
  int m_master = -1;
  std::string m_path;
};

// Bytes the port reports waiting (0 when the query fails).
unsigned long bytesWaiting(const CRS232& port) {
  unsigned long n = 0;
  return os::commBytesWaiting(port.m_hCom, &n) == os::IoStatus::Ok ? n : 0;
}

// Waits (briefly, in real time) until the port reports n bytes waiting.
unsigned long waitForBytes(CRS232& port, unsigned long n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  unsigned long w = 0;
  while ((w = bytesWaiting(port)) < n && std::chrono::steady_clock::now() < until) usleep(1000);
  return w;
}

TEST(PosixSerial, OpenCloseReopen) {
  Pty pty;
  ASSERT_FALSE(pty.path().empty());
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  EXPECT_EQ(port.m_strComName, pty.path()) << "device paths are used as given";
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(out.text(), "\nBaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed ");
  EXPECT_EQ(port.ClosePort(), 1);
  EXPECT_EQ(port.ClosePort(), 0);
  EXPECT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(port.ClosePort(), 1);
  EXPECT_EQ(open_uart(pty.path().c_str(), 10), 1);
  EXPECT_EQ(open_uart(pty.path().c_str(), 10), 1);
}

TEST(PosixSerial, MissingDeviceFails) {
  Output out;
  EXPECT_EQ(open_uart("/dev/does-not-exist-f28", 10), -9);
  EXPECT_EQ(send_test_api("/dev/does-not-exist-f28", 10), -19);
  EXPECT_EQ(out.text(), kOpenFail + kOpenFail);
}

// The system's own reason, for the host to tell the causes apart.
TEST(PosixSerial, TheLastOpenErrorIsTheSystemsReason) {
  Output out;
  Pty pty;
  CRS232 holder(pty.path().c_str(), 10);
  ASSERT_EQ(holder.OpenPort(), 1);
  struct Case {
    const char* name;
    std::string port;
    std::vector<int> codes;  // any of these
  } cases[] = {
      {"no such port", "/dev/does-not-exist-f28", {ENOENT}},
      {"held by another", pty.path(), {EWOULDBLOCK, EBUSY}},
      {"not a serial port", "/dev/null", {ENOTTY, EINVAL}},
  };
  for (const Case& c : cases) {
    char text[128] = "";
    EXPECT_EQ(open_uart(c.port.c_str(), 10), -9) << c.name;
    const int code = f28up_last_open_error(text, sizeof text);
    bool known = false;
    for (int k : c.codes) known = known || code == k;
    EXPECT_TRUE(known) << c.name << ": " << code << " " << text;
    EXPECT_GT(std::string(text).size(), 0u) << c.name;
  }
}

TEST(PosixSerial, HeldPortCannotBeOpenedAgainFromThisProcess) {
  Pty pty;
  Output out;
  CRS232 first(pty.path().c_str(), 10);
  ASSERT_EQ(first.OpenPort(), 1);
  out.clear();
  CRS232 second(pty.path().c_str(), 10);
  EXPECT_EQ(second.OpenPort(), 0);
  EXPECT_EQ(second.IsOpen(), false);
  EXPECT_EQ(out.text(), kOpenFail);
  EXPECT_EQ(open_uart(pty.path().c_str(), 10), -9);
  first.ClosePort();
  EXPECT_EQ(open_uart(pty.path().c_str(), 10), 1);
}

TEST(PosixSerial, HeldPortCannotBeOpenedFromAnotherProcess) {
  Pty pty;
  Output out;
  CRS232 holder(pty.path().c_str(), 10);
  ASSERT_EQ(holder.OpenPort(), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string text;
    f28::setMessageSink([](const char* t, std::size_t n, void* s) { static_cast<std::string*>(s)->append(t, n); },
                        &text);
    int r = open_uart(pty.path().c_str(), 10);
    text = std::to_string(r) + "|" + text;
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char buf[256];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(r));
  ::close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(reply, "-9|" + kOpenFail);
}

TEST(PosixSerial, ReadDataTakesWhatIsWaitingWithoutWaiting) {
  Pty pty;
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  ASSERT_EQ(port.OpenPort(), 1);
  unsigned char buf[512];

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.ReadData(buf, 256), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "a read never waits";

  pty.send(std::vector<unsigned char>(14, 0x5A));
  ASSERT_EQ(waitForBytes(port, 14), 14u);
  EXPECT_EQ(port.ReadData(buf, 256), 14u);

  std::vector<unsigned char> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<unsigned char>(i);
  pty.send(many);
  ASSERT_EQ(waitForBytes(port, 300), 300u);
  EXPECT_EQ(port.ReadData(buf, 256), 256u);
  EXPECT_EQ(buf[255], 255);
  EXPECT_EQ(bytesWaiting(port), 44u);
  EXPECT_EQ(port.ReadData(buf, 256), 44u);
  EXPECT_EQ(buf[0], 0);  // 256 wraps to 0
  EXPECT_EQ(port.ReadData(buf, 256), 0u);
}

// The wait for input wakes as bytes arrive, reads nothing, runs its time out on a
// quiet line, and tells a hung-up line (after what had arrived is read).
TEST(PosixSerial, WaitInputWakesOnArrivalAndReadsNothing) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  Pty pty;
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  ASSERT_EQ(port.OpenPort(), 1);

  auto start = steady_clock::now();
  EXPECT_EQ(port.WaitInput(60), os::IoStatus::Ok);
  EXPECT_GE(steady_clock::now() - start, milliseconds(55)) << "a quiet line: the time runs out";
  EXPECT_EQ(bytesWaiting(port), 0u);

  pty.send({0xA5, 0x5A, 0xA2});
  start = steady_clock::now();
  EXPECT_EQ(port.WaitInput(2000), os::IoStatus::Ok);
  EXPECT_LT(steady_clock::now() - start, milliseconds(500)) << "bytes waiting: back at once";
  EXPECT_EQ(waitForBytes(port, 3), 3u) << "nothing was read";

  unsigned char buf[16];
  EXPECT_EQ(port.ReadData(buf, sizeof buf), 3u);
  pty.hangUp();
  EXPECT_EQ(port.WaitInput(2000), os::IoStatus::Gone);
  EXPECT_TRUE(port.Lost());
}

TEST(PosixSerial, WritesReachThePeerWhole) {
  Pty pty;
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  ASSERT_EQ(port.OpenPort(), 1);
  std::vector<unsigned char> frame(40);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(0xA0 + i);
  EXPECT_EQ(port.WriteData(frame.data(), 40), 1);
  EXPECT_EQ(pty.receive(40), frame) << "raw output: no CR/LF translation";
}

// Without termios2 (under qemu-user) 14400 cannot be set; test_line_settings_fallback.cpp
// covers that case.
TEST(PosixSerial, LineSettingsAfterOpenAreRaw8N1AtTheIndexRate) {
  const unsigned long rates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
  const bool termios2 = serialtest::systemHasTermios2() && serialtest::termios2Refusal() == 0;
  Pty pty;
  Output out;
  for (int index = -1; index <= 11; ++index) {
    unsigned long expected = (index < 0 || index > 10) ? 115200 : rates[index];
    if (expected == 14400 && !termios2) continue;
    CRS232 port(pty.path().c_str(), index);
    ASSERT_EQ(port.OpenPort(), 1) << index;
    serialtest::TtySettings tio;
    ASSERT_TRUE(serialtest::readTty(static_cast<int>(port.m_hCom), &tio));
    EXPECT_EQ(tio.outputRate, expected) << index;
    EXPECT_EQ(tio.cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.oflag & OPOST, 0u);
    EXPECT_EQ(tio.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.cc[VMIN], 0);
    EXPECT_EQ(tio.cc[VTIME], 0);
    port.ClosePort();
  }
}

// ---- A line that hangs up -------------------------------------------------

// A healthy line never reads as lost, however often it is polled, read and written.
TEST(PosixSerialLost, HealthyLineIsNeverLost) {
  Pty pty;
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  ASSERT_EQ(port.OpenPort(), 1);
  unsigned long n = 99;
  EXPECT_EQ(os::commBytesWaiting(port.m_hCom, &n), os::IoStatus::Ok) << "a fresh slave does not read as hung up";
  EXPECT_EQ(n, 0u);
  unsigned char buf[64];
  EXPECT_EQ(os::commRead(port.m_hCom, buf, sizeof buf, &n), os::IoStatus::Ok) << "an idle raw tty reads 0 bytes";
  EXPECT_EQ(n, 0u);
  const unsigned char frame[4] = {0xA5, 0x5A, 0x0F, 0x00};
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(port.ReadData(buf, sizeof buf), 0u) << round;
    EXPECT_EQ(port.WriteData(frame, sizeof frame), 1) << round;
    pty.send({0x11, 0x22, 0x33});
    ASSERT_EQ(waitForBytes(port, 3), 3u) << round;
    EXPECT_EQ(port.ReadData(buf, sizeof buf), 3u) << round;
    EXPECT_FALSE(port.Lost()) << round;
  }
  EXPECT_EQ(pty.receive(20).size(), 20u);
}

// Closing the master side hangs the slave up. Whatever of it can still be read comes
// first (Linux drops what the slave had not read); then the first read that finds
// nothing marks the port lost, and so does a write.
TEST(PosixSerialLost, HungUpLineIsLostAtTheFirstReadThatFindsNothing) {
  for (std::size_t waitingBefore : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE("bytes waiting at the hang-up: " + std::to_string(waitingBefore));
    Pty pty;
    Output out;
    CRS232 port(pty.path().c_str(), 10);
    ASSERT_EQ(port.OpenPort(), 1);
    if (waitingBefore > 0) {
      pty.send(std::vector<unsigned char>(waitingBefore, 0x5A));
      ASSERT_EQ(waitForBytes(port, waitingBefore), waitingBefore);
    }
    pty.hangUp();
    unsigned char buf[8];
    std::size_t taken = 0;
    int calls = 0;
    unsigned int got;
    while ((got = port.ReadData(buf, sizeof buf)) > 0 && ++calls < 100) {
      taken += got;
      EXPECT_FALSE(port.Lost()) << "bytes and a lost line in one call";
    }
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(port.Lost()) << "a read that finds nothing on a hung-up line";
    EXPECT_LE(taken, waitingBefore);
    EXPECT_EQ(port.ReadData(buf, sizeof buf), 0u);
    EXPECT_TRUE(port.Lost());
    unsigned long n = 0;
    EXPECT_EQ(os::commRead(port.m_hCom, buf, sizeof buf, &n), os::IoStatus::Gone) << "a hung-up tty reads 0 bytes";
    EXPECT_EQ(port.WriteData(buf, 2), 0);
    port.ClosePort();
    EXPECT_EQ(port.OpenPort(), 0) << "the slave of a closed master does not open";
  }
  {
    Pty pty;
    Output out;
    CRS232 port(pty.path().c_str(), 10);
    ASSERT_EQ(port.OpenPort(), 1);
    pty.hangUp();
    EXPECT_EQ(port.WriteData("\xA5\x5A", 2), 0);
    EXPECT_TRUE(port.Lost()) << "a write to a hung-up line";
  }
}

// The port on the master side of a pty whose slave (the far end) closes with bytes
// unread: the master still holds them and polls as hung up. They are read first; the
// read after them finds the line lost.
TEST(PosixSerialLost, BytesThatArrivedBeforeTheHangUpAreReadFirst) {
  Output out;
  CRS232 port("/dev/ptmx", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  int master = static_cast<int>(port.m_hCom);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* slavePath = ptsname(master);
  ASSERT_NE(slavePath, nullptr);
  int slave = ::open(slavePath, O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios tio {};
  ASSERT_EQ(ioctl(slave, TCGETS, &tio), 0);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ASSERT_EQ(ioctl(slave, TCSETS, &tio), 0);

  const std::vector<unsigned char> sent = {0xA5, 0x5A, 0xA2, 0x0A, 0x0F, 0x00};
  ASSERT_EQ(::write(slave, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_EQ(waitForBytes(port, sent.size()), sent.size());
  ::close(slave);

  unsigned char buf[16];
  ASSERT_EQ(port.ReadData(buf, 4), 4u);
  EXPECT_FALSE(port.Lost());
  ASSERT_EQ(port.ReadData(buf + 4, 12), 2u);
  EXPECT_FALSE(port.Lost());
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 6), sent);
  EXPECT_EQ(port.ReadData(buf, sizeof buf), 0u);
  EXPECT_TRUE(port.Lost()) << "the read after the last byte";
}

// ---- The port's descriptor --------------------------------------------------

bool closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(PosixSerialDescriptor, PortIsClosedOnExec) {
  Pty pty;
  Output out;
  CRS232 port(pty.path().c_str(), 10);
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_TRUE(closeOnExec(static_cast<int>(port.m_hCom)));
}

// A child process started with some standard descriptors closed, as a host run
// with "prog >&-" would be. The body's report comes back through a pipe. Messages go
// to the child's own standard output when that is closed (the point of the test);
// otherwise they are dropped, to keep the log clean.
class ChildWithClosed {
 public:
  template <typename Body>
  ChildWithClosed(const std::vector<int>& closed, Body body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    m_pid = fork();
    if (m_pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (m_pid == 0) {
      ::close(fds[0]);
      bool stdoutOpen = true;
      for (int fd : closed) {
        ::close(fd);
        if (fd == STDOUT_FILENO) stdoutOpen = false;
      }
      if (stdoutOpen) f28::setMessageSink([](const char*, std::size_t, void*) {}, nullptr);
      else f28::setMessageSink(nullptr, nullptr);
      std::string report = body();
      (void)!::write(fds[1], report.data(), report.size());
      _exit(0);
    }
    ::close(fds[1]);
    m_report = fds[0];
  }
  // Waits for the child's end and returns its report.
  std::string finish() {
    if (m_pid < 0 || m_report < 0) return "no child";
    std::string report;
    char buf[256];
    ssize_t r;
    while ((r = ::read(m_report, buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(r));
    ::close(m_report);
    m_report = -1;
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child did not exit cleanly)";
    return report;
  }
  ~ChildWithClosed() {
    if (m_pid > 0) finish();
  }

 private:
  pid_t m_pid = -1;
  int m_report = -1;
};

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string flag(const char* name, bool value) { return std::string(name) + (value ? ":yes " : ":no "); }

// The port gets descriptor 3 or above, keeps close-on-exec and its exclusive use, the
// closed numbers stay closed, and none of the library's messages reaches the line.
TEST(PosixSerialDescriptor, PortNeverTakesAStandardDescriptor) {
  const std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}, {0}, {2}, {1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed in the child: " + name);
    Pty pty;
    const std::string path = pty.path();
    ChildWithClosed child(closed, [&]() {
      CRS232 port(path.c_str(), 10);
      if (port.OpenPort() != 1) return std::string("open failed");
      int fd = static_cast<int>(port.m_hCom);
      bool stayClosed = true;
      for (int low : closed) stayClosed = stayClosed && ::fcntl(low, F_GETFD) < 0;
      CRS232 second(path.c_str(), 10);
      return flag("above-2", fd > 2) + flag("cloexec", closeOnExec(fd)) + flag("low-closed", stayClosed) +
             flag("second-open", second.OpenPort() == 1);
    });
    EXPECT_EQ(child.finish(), "above-2:yes cloexec:yes low-closed:yes second-open:no ");
    EXPECT_EQ(text(pty.drainAfterSlaveClosed()), "") << "the open put something on the line";
  }
}

// A whole exchange through the export in a host without stdout: the line carries the
// test frame and nothing else.
TEST(PosixSerialDescriptor, ExportWithStdoutClosedPutsOnlyTheFrameOnTheLine) {
  const std::vector<unsigned char> testFrame = {0xA5, 0x5A, 0x0F, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};
  Pty pty;
  const std::string path = pty.path();
  ChildWithClosed child({STDOUT_FILENO}, [&]() { return std::to_string(send_test_api(path.c_str(), 10)); });
  std::vector<unsigned char> line = pty.receive(testFrame.size());
  pty.send({0xA5, 0x5A, 0xA2, 0x0F, 0x0F, 0x00});
  EXPECT_EQ(child.finish(), "0") << "the answered test command succeeds";
  std::vector<unsigned char> rest = pty.drainAfterSlaveClosed();
  line.insert(line.end(), rest.begin(), rest.end());
  EXPECT_EQ(line, testFrame) << "on the line: " << text(line);
}

}  // namespace
