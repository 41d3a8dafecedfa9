// The line settings where the system has no termios2: qemu-user answers TCGETS2 and
// TCSETS2 with ENOSYS, an old or foreign kernel with EINVAL or ENOTTY. Classic termios
// then sets the standard rates; 14400, which only termios2 can set, fails at the open
// with a reason that says so, and leaves the line as it was. Here the backend's
// termios2 calls are refused through the tier's seam (tty_settings.h), so the cases
// run the same on any machine, under qemu too.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/messages.h"
#include "f28upgrade.h"
#include "serial/crs232.h"
#include "tty_settings.h"

namespace {

using serialtest::Termios2Refused;
using serialtest::TtySettings;

// A fresh pseudo-terminal in the kernel's cooked defaults. The test keeps a descriptor
// of the device's side (to read its settings) and plays the device on the master.
struct FreshPty {
  int master = -1, device = -1;
  std::string path;
  FreshPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name != nullptr) device = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device >= 0) path = name;
  }
  ~FreshPty() {
    if (device >= 0) ::close(device);
    if (master >= 0) ::close(master);
  }
  // What the port wrote on the line so far (never waits).
  std::string written() const {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
};

class Messages {
 public:
  Messages() { f28::setMessageSink(&Messages::append, this); }
  ~Messages() { f28::setMessageSink(nullptr, nullptr); }
  const std::string& text() const { return m_text; }

 private:
  static void append(const char* t, std::size_t n, void* self) { static_cast<Messages*>(self)->m_text.append(t, n); }
  std::string m_text;
};

TEST(LineSettingsWithoutTermios2, StandardRatesAreSetRaw8N1ByClassicTermios) {
  const unsigned long rates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
  for (int refusal : {ENOSYS, EINVAL, ENOTTY}) {
    Termios2Refused refused(refusal);
    for (int index = -1; index <= 10; ++index) {
      const unsigned long rate = index < 0 ? 115200 : rates[index];
      if (rate == 14400) continue;
      SCOPED_TRACE(std::string(strerror(refusal)) + ", " + std::to_string(rate) + " bit/s");
      FreshPty pty;
      ASSERT_FALSE(pty.path.empty());
      Messages messages;
      CRS232 port(pty.path.c_str(), index);
      ASSERT_EQ(port.OpenPort(), 1) << messages.text();
      EXPECT_EQ(messages.text(), "\nBaudRate = " + std::to_string(rate) +
                                     ", ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed ");
      TtySettings tio;
      ASSERT_TRUE(serialtest::readTty(pty.device, &tio));
      EXPECT_EQ(tio.outputRate, rate);
      EXPECT_EQ(tio.inputRate, rate);
      EXPECT_EQ(tio.cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
      EXPECT_EQ(tio.cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
      EXPECT_EQ(tio.iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
      EXPECT_EQ(tio.oflag & OPOST, 0u);
      EXPECT_EQ(tio.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
      EXPECT_EQ(tio.cc[VMIN], 0);
      EXPECT_EQ(tio.cc[VTIME], 0);
      // Raw output: a CR LF goes as it is.
      const unsigned char bytes[] = {0xA5, '\r', '\n', 0x5A};
      EXPECT_EQ(port.WriteData(bytes, sizeof bytes), 1);
      EXPECT_EQ(pty.written(), std::string("\xA5\r\n\x5A"));
      EXPECT_EQ(port.ClosePort(), 1);
    }
  }
}

// An open that fails at the line settings: its reason, the line untouched and silent.
TEST(LineSettingsWithoutTermios2, TheOpenFailsWithTheReasonAndLeavesTheLineAsItWas) {
  // The library's message for settings the driver refused (GBK): "硬件系统可能不支持数据位和停止位这种配合！"
  const std::string refusedFormat =
      "\xD3\xB2\xBC\xFE\xCF\xB5\xCD\xB3\xBF\xC9\xC4\xDC\xB2\xBB\xD6\xA7\xB3\xD6\xCA\xFD"
      "\xBE\xDD\xCE\xBB\xBA\xCD\xCD\xA3\xD6\xB9\xCE\xBB\xD5\xE2\xD6\xD6\xC5\xE4\xBA\xCF"
      "\xA3\xA1";
  struct Case {
    const char* name;
    int refusal;     // of TCGETS2
    int baudIndex;
    int code;        // f28up_last_open_error
    const char* text;  // in its text
    std::string messages;
  } cases[] = {
      {"14400 without termios2", ENOSYS, 6, ENOSYS, "14400", refusedFormat + "open serial fail "},
      // Any other failure of the query is the line's own: no classic termios then.
      {"the query fails", EIO, 10, EIO, "", "open serial fail "},
      {"the query fails at 14400", EIO, 6, EIO, "", "open serial fail "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Termios2Refused refused(c.refusal);
    FreshPty pty;
    ASSERT_FALSE(pty.path.empty());
    TtySettings before;
    ASSERT_TRUE(serialtest::readTty(pty.device, &before));
    {
      Messages messages;
      CRS232 port(pty.path.c_str(), c.baudIndex);
      EXPECT_EQ(port.OpenPort(), 0);
      EXPECT_EQ(messages.text(), c.messages);
    }
    Messages quiet;
    EXPECT_EQ(open_uart(pty.path.c_str(), c.baudIndex), F28UP_ERR_OPEN);
    char text[256] = "";
    EXPECT_EQ(f28up_last_open_error(text, sizeof text), c.code) << text;
    EXPECT_NE(std::string(text).find(strerror(c.code)), std::string::npos) << text;
    EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
    TtySettings after;
    ASSERT_TRUE(serialtest::readTty(pty.device, &after));
    EXPECT_TRUE(before == after) << "the failed open changed the line";
    EXPECT_EQ(pty.written(), "") << "the failed open put something on the line";
    // The port is not left held: at a standard rate it opens.
    Termios2Refused back(ENOSYS);
    CRS232 port(pty.path.c_str(), 10);
    EXPECT_EQ(port.OpenPort(), 1);
  }
}

}  // namespace
