// The serial port object on the scripted wire: path rules, bit rates, open/close flow
// and its messages.
#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "f28upgrade.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

namespace {

using scripted::Wire;

// The text runs from a leading newline to a trailing space and has no line end of its own, so
// whatever is printed next continues on the same line. Comparisons are exact, so the spacing
// counts.
const std::string kSettings115200 =
    "\nBaudRate = 115200, ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed ";

// The wire is one shared instance, so SetUp resets it before each test; otherwise an open port,
// queued bytes or a close count from one test would show up in the next.
class Crs232Test : public ::testing::Test {
 protected:
  void SetUp() override { Wire::instance().reset(); }
  CapturedOutput quiet;  // keeps the messages of tests that do not check them off stdout
};

// The rule goes by length, not by port number: COM9 has four characters and stays plain, COM10 has
// five and gets the prefix, and so does ABCDE, which is no COM name at all. Windows needs the
// device prefix to open COM10 and above.
TEST(WindowsDevicePath, PrefixesNamesOfFiveCharactersOrMore) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM3", "COM3"},
      {"COM9", "COM9"},
      {"COM10", "\\\\.\\COM10"},
      {"COM12", "\\\\.\\COM12"},
      {"ABCD", "ABCD"},
      {"ABCDE", "\\\\.\\ABCDE"},
      {"", ""},
      // Longer than the 11 characters a fixed path buffer would hold: kept whole.
      {"COM123456789", "\\\\.\\COM123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsDevicePath(c.name), c.path) << c.name;
  EXPECT_EQ(windowsDevicePath(nullptr), "");
  std::string longName(1000, 'X');
  EXPECT_EQ(windowsDevicePath(longName.c_str()), "\\\\.\\" + longName);
}

TEST(BitRateTable, IndexesAndOutOfRange) {
  const unsigned long table[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(baudRateOfIndex(i), table[i]) << i;
  // The smallest int is written as a subtraction because 2147483648 does not fit an int; the
  // literal would take a wider type, and the braced list could not be deduced with mixed types.
  for (int i : {11, 1000, -1, -2147483647 - 1, 2147483647}) EXPECT_EQ(baudRateOfIndex(i), 115200u) << i;
}

// An index above the table is lowered to 10 at construction (1000 becomes 10), while a negative
// one is stored as given. baudRateOfIndex is what turns -1 into 115200.
TEST_F(Crs232Test, ConstructionSetsFieldsAndOpensNothing) {
  CRS232 port("COM3", 1000);
  EXPECT_EQ(port.m_hCom, os::kInvalidHandle);
  EXPECT_EQ(port.IsOpen(), false);
  EXPECT_EQ(port.m_strComName, "COM3");
  EXPECT_EQ(port.m_nBaud, 10);
  EXPECT_EQ(Wire::instance().openCount(), 0);
  CRS232 negative("COM3", -1);
  EXPECT_EQ(negative.m_nBaud, -1);
}

TEST_F(Crs232Test, TheLineFormatComesFromTheFormatFields) {
  // As constructed: 8 data bits, no parity, one stop bit.
  {
    // The inner scope matters: this object's destructor frees COM3, which the second object below
    // has to open.
    CRS232 port("COM3", 5);
    ASSERT_EQ(port.OpenPort(), 1);
    const os::LineFormat& f = Wire::instance().lastFormat();
    EXPECT_EQ(f.baudRate, 9600u);
    EXPECT_EQ(f.byteSize, 8);
    EXPECT_EQ(f.parity, 0);
    EXPECT_EQ(f.stopBits, 0);
  }
  // Other selectors reach the driver as the fields say.
  CRS232 port("COM3", 10);
  // The data bits field is a selector, not a count: 2 gives 7 bits. Parity and stop bits reach the
  // driver with the numbers they have here, and a stop bits value of 0 means one stop bit.
  port.m_nDataBits = 2;
  port.m_nParity = 2;
  port.m_nStopBits = 2;
  ASSERT_EQ(port.OpenPort(), 1);
  const os::LineFormat& f = Wire::instance().lastFormat();
  EXPECT_EQ(f.byteSize, 7);
  EXPECT_EQ(f.parity, 2);
  EXPECT_EQ(f.stopBits, 2);
}

TEST_F(Crs232Test, OpenPrintsSettingsThenSucceedAndCloses) {
  CapturedOutput out;
  CRS232 port("COM3", 11);
  EXPECT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(port.IsOpen(), true);
  EXPECT_EQ(out.text(), kSettings115200);
  EXPECT_EQ(Wire::instance().lastBaud(), 115200u);
  EXPECT_TRUE(Wire::instance().isOpen("COM3"));

  out.clear();
  // Opening an object that is already open returns 0, the same value as a failed open, but the
  // port stays open. A caller has to ask IsOpen to tell the two apart.
  EXPECT_EQ(port.OpenPort(), 0);
  EXPECT_EQ(out.text(), "com connected \xA3\xA1\r\n");
  EXPECT_EQ(port.IsOpen(), true);

  EXPECT_EQ(port.ClosePort(), 1);
  // A second close finds nothing to do and returns 0; the close count of 1 below shows that the
  // handle was not closed twice.
  EXPECT_EQ(port.ClosePort(), 0);
  EXPECT_EQ(port.m_hCom, os::kInvalidHandle);
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  EXPECT_EQ(Wire::instance().closeCount(), 1);
}

// Index 0 is a real rate, not a request for the default; the fallback to 115200 is for indexes
// outside 0 to 10.
TEST_F(Crs232Test, BaudIndexZeroOpensAt300) {
  CapturedOutput out;
  CRS232 port("COM3", 0);
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_EQ(Wire::instance().lastBaud(), 300u);
  EXPECT_EQ(out.text(), "\nBaudRate = 300, ByteSize = 8, Parity = 0, StopBits = 0\nopen serial succeed ");
}

TEST_F(Crs232Test, OpenFailuresAndTheirMessages) {
  const std::string openFail = "com connected fail\xA3\xA1\r\n";
  {
    CapturedOutput out;
    CRS232 port("COM7", 10);  // no such port
    EXPECT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(out.text(), openFail);
  }
  {
    CapturedOutput out;
    // A null name fails like a missing port, with the same result and message.
    CRS232 port(nullptr, 10);
    EXPECT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(out.text(), openFail);
  }
  {
    CapturedOutput out;
    // Here the device opens and the failure comes later, while its settings are applied. OpenPort
    // must then close the handle again, or COM3 would stay held, which the isOpen check would
    // catch.
    Wire::instance().failApply(os::ApplyResult::GetStateFailed);
    CRS232 port("COM3", 10);
    EXPECT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(out.text(), "open serial fail ");
    EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  }
  {
    CapturedOutput out;
    Wire::instance().failApply(os::ApplyResult::SetStateFailed);
    CRS232 port("COM3", 10);
    EXPECT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(out.text(),
              "\xD3\xB2\xBC\xFE\xCF\xB5\xCD\xB3\xBF\xC9\xC4\xDC\xB2\xBB\xD6\xA7\xB3\xD6\xCA\xFD"
              "\xBE\xDD\xCE\xBB\xBA\xCD\xCD\xA3\xD6\xB9\xCE\xBB\xD5\xE2\xD6\xD6\xC5\xE4\xBA\xCF"
              "\xA3\xA1open serial fail ");
    EXPECT_EQ(port.IsOpen(), false);
    EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  }
}

TEST_F(Crs232Test, SecondObjectOnAHeldPortFails) {
  CapturedOutput out;
  CRS232 first("COM3", 10);
  ASSERT_EQ(first.OpenPort(), 1);
  out.clear();
  CRS232 second("COM3", 10);
  EXPECT_EQ(second.OpenPort(), 0);
  EXPECT_EQ(out.text(), "com connected fail\xA3\xA1\r\n");
  // open_uart opens the port itself, so it fails for as long as another object holds it.
  EXPECT_EQ(open_uart("COM3", 10), -9);
}

TEST_F(Crs232Test, DestructorClosesAnOpenPortOnce) {
  {
    CRS232 port("COM3", 10);
    ASSERT_EQ(port.OpenPort(), 1);
  }
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  EXPECT_EQ(Wire::instance().closeCount(), 1);
  {
    CRS232 port("COM3", 10);
    ASSERT_EQ(port.OpenPort(), 1);
    port.ClosePort();
  }
  // The count carries on from the first block: one more for the explicit ClosePort and none for
  // the destructor after it. A destructor that closed again would make it 3.
  EXPECT_EQ(Wire::instance().closeCount(), 2);
}

TEST_F(Crs232Test, ReadDataReturnsWhatHasArrivedUpToTheAsk) {
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  unsigned char buf[512];
  EXPECT_EQ(port.ReadData(buf, 256), 0u);
  EXPECT_TRUE(Wire::instance().reads().empty()) << "an empty queue costs no read";
  Wire::instance().deliverAt(0, scripted::Bytes(14, 0x11));
  EXPECT_EQ(port.ReadData(buf, 256), 14u);
  Wire::instance().deliverAt(0, scripted::Bytes(300, 0x22));
  EXPECT_EQ(port.ReadData(buf, 256), 256u);
  // 300 bytes against an ask of 256 take two reads, 256 and then the 44 left over; a short count
  // is not an error.
  EXPECT_EQ(port.ReadData(buf, 256), 44u);
  EXPECT_EQ(port.ReadData(buf, 256), 0u);
}

// What the seam reports on a handle at the present virtual time: the waiting count,
// a read and a write.
struct SeamState {
  os::IoStatus waiting, read, write;
};
// The read and the write ask for zero bytes, so probing the handle takes nothing from the queue
// that the test reads later.
SeamState seamState(os::Handle h) {
  unsigned long n = 0, got = 0;
  unsigned char buf[8];
  SeamState s{};
  s.waiting = os::commBytesWaiting(h, &n);
  s.read = os::commRead(h, buf, 0, &got);
  s.write = os::commWrite(h, buf, 0);
  return s;
}

TEST_F(Crs232Test, PortUnpluggedAtAVirtualTimeIsGoneFromThenOnAndNotBefore) {
  using os::IoStatus;
  CRS232 port("COM3", 10);
  ASSERT_EQ(port.OpenPort(), 1);
  const std::uint64_t unplugUs = 20000;
  Wire::instance().unplugAtUs("COM3", unplugUs);
  Wire::instance().deliverAt(0, scripted::Bytes(4, 0x33));

  // One microsecond short of the unplug, at 19999, everything still works. The single step further
  // down reaches 20000 exactly, which already counts as unplugged.
  Wire::instance().advanceUs(unplugUs - 1);
  SeamState before = seamState(port.m_hCom);
  EXPECT_EQ(before.waiting, IoStatus::Ok);
  EXPECT_EQ(before.read, IoStatus::Ok);
  EXPECT_EQ(before.write, IoStatus::Ok);
  unsigned char buf[16];
  // Two of the four delivered bytes are left in the queue on purpose, so that the read after the
  // unplug has something it must not return.
  EXPECT_EQ(port.ReadData(buf, 2), 2u);
  EXPECT_EQ(port.WriteData(buf, 2), 1);
  EXPECT_FALSE(port.Lost());

  Wire::instance().advanceUs(1);
  for (int later = 0; later < 2; ++later) {
    SeamState after = seamState(port.m_hCom);
    EXPECT_EQ(after.waiting, IoStatus::Gone) << later;
    EXPECT_EQ(after.read, IoStatus::Gone) << later;
    EXPECT_EQ(after.write, IoStatus::Gone) << later;
    Wire::instance().advanceUs(1000000);
  }
  EXPECT_FALSE(port.Lost()) << "only the port object's own calls mark it lost";
  EXPECT_EQ(port.ReadData(buf, 16), 0u) << "what was not read before the unplug stays unread";
  EXPECT_TRUE(port.Lost());

  // Without this close the next check would prove nothing, since OpenPort returns 0 on an open
  // object anyway.
  port.ClosePort();
  EXPECT_EQ(port.OpenPort(), 0) << "an unplugged port does not open";
  Wire::instance().addPort("COM3");
  ASSERT_EQ(port.OpenPort(), 1);
  EXPECT_FALSE(port.Lost()) << "each open starts afresh";
  EXPECT_EQ(seamState(port.m_hCom).write, IoStatus::Ok) << "plugged back in: the old time no longer applies";
}

TEST_F(Crs232Test, EachCallOfThePortObjectMarksItLostOnAnUnpluggedDevice) {
  struct Case {
    const char* call;
    bool (*fails)(CRS232&);  // true when the call reported failure
  } cases[] = {
      {"ReadData", [](CRS232& p) {
         unsigned char b[8];
         return p.ReadData(b, sizeof b) == 0u;
       }},
      {"WriteData", [](CRS232& p) {
         unsigned char b[2] = {0xA5, 0x5A};
         return p.WriteData(b, sizeof b) == 0;
       }},
  };
  for (const Case& c : cases) {
    Wire::instance().reset();
    CRS232 port("COM3", 10);
    ASSERT_EQ(port.OpenPort(), 1) << c.call;
    Wire::instance().unplugAfterMs("COM3", 5);
    os::sleepMs(4);
    c.fails(port);  // a read that finds nothing, or a write that goes out
    // An empty read returns 0 on a healthy port too, so the return value alone cannot show a lost
    // device; Lost is what separates the two cases.
    EXPECT_FALSE(port.Lost()) << c.call << " before the unplug";
    os::sleepMs(1);
    EXPECT_TRUE(c.fails(port)) << c.call;
    EXPECT_TRUE(port.Lost()) << c.call << " at the unplug";
  }
}

TEST_F(Crs232Test, OpenUartOpensAndFreesThePort) {
  CapturedOutput out;
  EXPECT_EQ(open_uart("COM3", 10), 1);
  // A second successful open is possible because the first call closed the port before returning.
  EXPECT_EQ(open_uart("COM3", -1), 1) << "the port was left free";
  EXPECT_EQ(Wire::instance().lastBaud(), 115200u);
  EXPECT_EQ(open_uart("COM8", 10), -9);
  EXPECT_EQ(open_uart(nullptr, 10), -9);
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
}

}  // namespace
