// CRS232: one serial port, opened for exclusive use at a bit rate chosen by a baud
// index, 8 data bits, no parity, one stop bit, no flow control. Reads never wait.
#pragma once
#include <string>

#include "serial/os_comm.h"

// Bit rate of a baud index: 0 = 300 ... 10 = 115200; any other index gives 115200.
unsigned long baudRateOfIndex(int index);

// The Windows device path of a port name: names of fewer than 5 characters (COM1 to
// COM9) unchanged, longer ones behind the "\\.\" prefix. The path is sized to fit.
std::string windowsDevicePath(const char* portName);

// This thread's last failed OpenPort: the system's error code and its text (code 0
// when the last open succeeded, or none was made). Plain data: a thread-local with a
// destructor is not safe at thread exit in every runtime the library is built for.
struct OpenFailure {
  long code;
  char text[128];
};
const OpenFailure& lastOpenFailure();

class CRS232 {
 public:
  CRS232(const char* portName, int baudIndex);
  virtual ~CRS232();
  CRS232(const CRS232&) = delete;
  CRS232& operator=(const CRS232&) = delete;

  int OpenPort();   // 1 when open and configured, else 0
  int ClosePort();  // 1 if an open device was closed, 0 if not open
  // Up to 'wanted' bytes that have already arrived; 0 when none. Never waits.
  unsigned int ReadData(void* buffer, unsigned int wanted);
  // 1 once the driver has taken the whole buffer, 0 on failure.
  int WriteData(const void* buffer, unsigned int length);
  // true once a read or a write found the device gone (see m_bLost).
  bool Lost() const { return m_bLost != 0; }
  // The bytes read from the device since the port was opened, answers or not.
  unsigned long Heard() const { return m_nHeard; }

  os::Handle m_hCom;
  int m_bOpen;
  os::CritSec m_csRead;
  std::string m_strComName;
  int m_nBaud;
  int m_nFlow;
  int m_nParity;
  int m_nDataBits;
  int m_nStopBits;
  // Set when the system reports the device itself gone (unplugged, hung up); every
  // wait then ends at once. Cleared by each open.
  int m_bLost;
  int m_bLostTold;  // the loss has been reported once
  unsigned long m_nHeard;  // bytes read since the open (see Heard)

 private:
  int ApplySettings();
  void PrintSettings(const os::LineFormat& sent);
  bool m_bNameGiven;
};
