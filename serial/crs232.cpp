/*
 * Drives one serial port on top of the os:: communications calls, which the platform backends
 * implement. OpenPort opens the device, prepares it and applies the line settings, and only when
 * all of that succeeds is the port marked open; ReadData, WaitInput and WriteData then work on the
 * handle it stored. Any of those three that sees the device gone sets a shared loss flag, which
 * TakeLossReport hands out once and the next successful device open clears. The reason for a
 * failed open is kept as a code and text, while progress messages go to the caller's report or the
 * general output.
 */
#include "serial/crs232.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/constants.h"
#include "common/messages.h"
#include "common/progress.h"

namespace {

using f28::kBitRates;
using f28::kMaxBaudIndex;

// Format selectors fixed at construction: 8 data bits, no parity, 1 stop bit, no flow.
// A data-bits selector counts from 5 bits; parity (0 none, 1 odd, 2 even, 3 mark,
// 4 space) and stop bits (0 one, 1 one and a half, 2 two) go to the driver as they are.
constexpr int kDataBitsBase = 5;
// A selector, not a bit count: kDataBitsBase + 3 gives the 8 data bits sent to the driver.
constexpr int kDataBits8 = 3;
constexpr int kParityNone = 0;
constexpr int kStopBits1 = 0;
constexpr int kFlowNone = 0;

// Names shorter than this are used as they stand (COM1 to COM9).
constexpr std::size_t kPrefixFromLength = 5;

// Messages. GBK (code page 936) bytes, with the readable text beside them.
// "com connected ！\r\n"
constexpr char kMsgAlreadyOpen[] = "com connected \xA3\xA1\r\n";
// "com connected fail！\r\n"
constexpr char kMsgOpenFail[] = "com connected fail\xA3\xA1\r\n";
// "硬件系统可能不支持数据位和停止位这种配合！"
constexpr char kMsgFormatRefused[] =
    "\xD3\xB2\xBC\xFE\xCF\xB5\xCD\xB3\xBF\xC9\xC4\xDC\xB2\xBB\xD6\xA7\xB3\xD6\xCA\xFD"
    "\xBE\xDD\xCE\xBB\xBA\xCD\xCD\xA3\xD6\xB9\xCE\xBB\xD5\xE2\xD6\xD6\xC5\xE4\xBA\xCF"
    "\xA3\xA1";
constexpr char kMsgSettings[] = "\nBaudRate = %d, ByteSize = %d, Parity = %d, StopBits = %d\n";
constexpr char kMsgOpenSucceed[] = "open serial succeed ";
constexpr char kMsgOpenSerialFail[] = "open serial fail ";

}  // namespace

// An index outside the table, negative ones included, yields the table's last rate, so the lookup
// never reads out of bounds.
unsigned long baudRateOfIndex(int index) {
  if (index < 0 || index > kMaxBaudIndex) return kBitRates[kMaxBaudIndex];
  return kBitRates[static_cast<std::size_t>(index)];
}

// "COM9" has 4 characters and is returned unchanged; "COM10" has 5 and becomes \\.\COM10, the form
// Windows needs for ports above COM9. A null name gives an empty string.
std::string windowsDevicePath(const char* portName) {
  if (portName == nullptr) return std::string();
  std::string name(portName);
  if (name.size() < kPrefixFromLength) return name;
  return "\\\\.\\" + name;
}

void CRS232::SetOpenFailure(long code, const std::string& text) {
  m_openFailure.code = code;
  // Longer text is cut so that the terminating zero always fits.
  const std::size_t n = std::min(text.size(), sizeof m_openFailure.text - 1);
  std::memcpy(m_openFailure.text, text.data(), n);
  m_openFailure.text[n] = '\0';
}

void CRS232::NoteOpenFailure() {
  const long code = os::commLastError();
  SetOpenFailure(code, code != 0 ? os::commErrorText(code) : std::string("the port could not be opened"));
}

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void CRS232::Say(const char* text, const f28::CallReport* report) const {
  if (report != nullptr) {
    report->say("%s", text);
  } else {
    f28::say("%s", text);
  }
}

// Opens nothing. A null name is remembered in m_bNameGiven, so that OpenPort fails without asking
// the system; a negative baud index is kept, and baudRateOfIndex resolves it later.
CRS232::CRS232(const char* portName, int baudIndex)
    : m_hCom(os::kInvalidHandle),
      m_csRead(),
      m_strComName(portName ? os::commDevicePath(portName) : std::string()),
      m_nBaud(baudIndex > kMaxBaudIndex ? kMaxBaudIndex : baudIndex),
      m_nFlow(kFlowNone),
      m_nParity(kParityNone),
      m_nDataBits(kDataBits8),
      m_nStopBits(kStopBits1),
      m_bOpen(0),
      m_bLost(0),
      m_bLostTold(0),
      m_nHeard(0),
      m_bNameGiven(portName != nullptr),
      m_openFailure{0, {0}} {
  os::critInit(&m_csRead);
}

CRS232::~CRS232() {
  if (m_bOpen) ClosePort();
  os::critDelete(&m_csRead);
}

// Returns 1 only for a fresh open. A port already open also gives 0, but stays open and keeps its
// state.
int CRS232::OpenPort(const f28::CallReport* report) {
  if (m_bOpen) {
    Say(kMsgAlreadyOpen, report);
    return 0;
  }
  m_hCom = m_bNameGiven ? os::commOpen(m_strComName.c_str()) : os::kInvalidHandle;
  if (m_hCom == os::kInvalidHandle) {
    if (m_bNameGiven) {
      NoteOpenFailure();
    } else {
      SetOpenFailure(-1, "no port name");
    }
    Say(kMsgOpenFail, report);
    return 0;
  }
  // Loss state and the received-byte count belong to one connection, so they start afresh here.
  m_bLost = 0;
  m_bLostTold = 0;
  m_nHeard = 0;
  os::commPrepare(m_hCom);
  if (ApplySettings(report) == 1) {
    SetOpenFailure(0, std::string());
    Say(kMsgOpenSucceed, report);
    m_bOpen = 1;
    return 1;
  }
  NoteOpenFailure();
  Say(kMsgOpenSerialFail, report);
  os::commClose(m_hCom);
  m_hCom = os::kInvalidHandle;
  return 0;
}

int CRS232::ApplySettings(const f28::CallReport* report) {
  const os::LineFormat want{baudRateOfIndex(m_nBaud), kDataBitsBase + m_nDataBits, m_nParity, m_nStopBits};
  os::LineFormat sent{};
  switch (os::commApplyFormat(m_hCom, want, &sent)) {
    case os::ApplyResult::Ok:
      PrintSettings(sent, report);
      return 1;
    case os::ApplyResult::SetStateFailed:
      Say(kMsgFormatRefused, report);
      return 0;
    case os::ApplyResult::GetStateFailed:
    default:
      return 0;
  }
}

void CRS232::PrintSettings(const os::LineFormat& sent, const f28::CallReport* report) {
  // Four ints need at most 11 characters each, 44 in all, so 64 spare bytes suffice.
  char text[sizeof kMsgSettings + 64];
  std::snprintf(text, sizeof text, kMsgSettings, static_cast<int>(sent.baudRate), sent.byteSize, sent.parity,
                sent.stopBits);
  Say(text, report);
}

int CRS232::ClosePort() {
  if (!m_bOpen) return 0;
  m_bOpen = 0;
  os::commClose(m_hCom);
  m_hCom = os::kInvalidHandle;
  return 1;
}

// Asks only for bytes already waiting: wanted 64 with 10 waiting reads 10. A result of 0 can mean
// no input, a failure or a lost device; only the last sets m_bLost.
unsigned int CRS232::ReadData(void* buffer, unsigned int wanted) {
  unsigned long waiting = 0;
  os::IoStatus status = os::commBytesWaiting(m_hCom, &waiting);
  if (status == os::IoStatus::Gone) m_bLost = 1;
  if (status != os::IoStatus::Ok || waiting == 0) return 0;
  unsigned long n = wanted < waiting ? wanted : waiting;
  unsigned long got = 0;
  os::critEnter(&m_csRead);
  status = os::commRead(m_hCom, buffer, n, &got);
  os::critLeave(&m_csRead);
  if (status == os::IoStatus::Gone) m_bLost = 1;
  if (status != os::IoStatus::Ok) return 0u;
  m_nHeard += got;
  return static_cast<unsigned int>(got);
}

// Ok does not promise input, since it is also returned when the time runs out; ReadData shows
// whether anything came.
os::IoStatus CRS232::WaitInput(unsigned int ms) {
  const os::IoStatus status = os::commWaitInput(m_hCom, ms);
  if (status == os::IoStatus::Gone) m_bLost = 1;
  return status;
}

// Ten bits per byte: start, 8 data, stop. At 9600 baud this is 10000000 / 9600 = 1041
// microseconds, rounded down.
long CRS232::ByteMicros() const {
  constexpr unsigned long kBitsPerByte = 10;
  constexpr unsigned long kMicrosPerSecond = 1000000ul;
  return static_cast<long>(kBitsPerByte * kMicrosPerSecond / baudRateOfIndex(m_nBaud));
}

// True once per loss, so that repeated polling reports it a single time.
bool CRS232::TakeLossReport() {
  if (!m_bLost || m_bLostTold) return false;
  m_bLostTold = 1;
  return true;
}

int CRS232::WriteData(const void* buffer, unsigned int length) {
  os::IoStatus status = os::commWrite(m_hCom, buffer, length);
  if (status == os::IoStatus::Gone) m_bLost = 1;
  return status == os::IoStatus::Ok ? 1 : 0;
}
