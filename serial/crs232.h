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

// Why an OpenPort failed: the system's error code and its text (code 0 when the open
// succeeded, or none was made; -1 for a missing port name).
struct OpenFailure {
  long code;
  char text[128];
};

namespace f28 {
class CallReport;
}

class CRS232 {
 public:
  CRS232(const char* portName, int baudIndex);
  virtual ~CRS232();
  CRS232(const CRS232&) = delete;
  CRS232& operator=(const CRS232&) = delete;

  // 1 when open and configured, else 0. Its messages go to report (its call's); without
  // one where the legacy exports print.
  int OpenPort(const f28::CallReport* report = nullptr);
  // Why the last OpenPort failed (code 0 after one that succeeded, or before any).
  const OpenFailure& openFailure() const { return m_openFailure; }
  int ClosePort();  // 1 if an open device was closed, 0 if not open
  // Up to 'wanted' bytes that have already arrived; 0 when none. Never waits.
  unsigned int ReadData(void* buffer, unsigned int wanted);
  // Returns once bytes are waiting to be read, the device is gone (Gone, and Lost()
  // from then on) or 'ms' have passed (Ok), or at once with Failed when the system
  // cannot wait (the caller sleeps instead). Reads nothing, so it takes no read lock:
  // held for a whole wait, the lock would keep a reader of the same port out for that
  // long, and the bytes stay where they are for ReadData, which takes it.
  os::IoStatus WaitInput(unsigned int ms);
  // The time one byte takes on the line at the port's bit rate (10 bits: start, 8
  // data, stop), in microseconds, rounded down.
  long ByteMicros() const;
  // 1 once the driver has taken the whole buffer, 0 on failure.
  int WriteData(const void* buffer, unsigned int length);
  // 1 exactly while the device is open and configured.
  bool IsOpen() const { return m_bOpen != 0; }
  // true once a read or a write found the device gone (unplugged, hung up); every wait
  // then ends at once. Cleared by each open.
  bool Lost() const { return m_bLost != 0; }
  // true the first time it is asked after the device was found gone, false after that
  // and while it is not gone: the loss is reported once.
  bool TakeLossReport();
  // The bytes read from the device since the port was opened, answers or not.
  unsigned long Heard() const { return m_nHeard; }

  os::Handle m_hCom;
  os::CritSec m_csRead;
  std::string m_strComName;
  int m_nBaud;
  int m_nFlow;
  int m_nParity;
  int m_nDataBits;
  int m_nStopBits;

 private:
  int ApplySettings(const f28::CallReport* report);
  void PrintSettings(const os::LineFormat& sent, const f28::CallReport* report);
  void Say(const char* text, const f28::CallReport* report) const;
  void SetOpenFailure(long code, const std::string& text);
  void NoteOpenFailure();
  int m_bOpen;
  int m_bLost;
  int m_bLostTold;
  unsigned long m_nHeard;  // bytes read since the open (see Heard)
  bool m_bNameGiven;
  OpenFailure m_openFailure;
};
