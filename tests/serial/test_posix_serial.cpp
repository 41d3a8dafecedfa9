// The POSIX backend over real pseudo-terminals: exclusive open, bytes waiting,
// non-blocking reads, and the line settings the tty holds after an open.
#include <asm/termbits.h>
#include <fcntl.h>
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
  ~Pty() {
    if (m_master >= 0) ::close(m_master);
  }
  const std::string& path() const { return m_path; }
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

TEST(PosixSerial, HeldPortCannotBeOpenedAgainFromThisProcess) {
  Pty pty;
  Output out;
  CRS232 first(pty.path().c_str(), 10);
  ASSERT_EQ(first.OpenPort(), 1);
  out.clear();
  CRS232 second(pty.path().c_str(), 10);
  EXPECT_EQ(second.OpenPort(), 0);
  EXPECT_EQ(second.m_bOpen, 0);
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

TEST(PosixSerial, LineSettingsAfterOpenAreRaw8N1AtTheIndexRate) {
  const unsigned long rates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
  Pty pty;
  Output out;
  for (int index = -1; index <= 11; ++index) {
    CRS232 port(pty.path().c_str(), index);
    ASSERT_EQ(port.OpenPort(), 1) << index;
    struct termios2 tio {};
    ASSERT_EQ(ioctl(static_cast<int>(port.m_hCom), TCGETS2, &tio), 0);
    unsigned long expected = (index < 0 || index > 10) ? 115200 : rates[index];
    EXPECT_EQ(tio.c_ospeed, expected) << index;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    port.ClosePort();
  }
}

}  // namespace
