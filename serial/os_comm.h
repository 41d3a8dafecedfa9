// The operating-system seam: the only calls of the library that reach the system.
//
// CRS232 and every protocol wait use these functions and nothing else of the
// platform. Exactly one backend is linked: comm_win32.cpp (kernel32), comm_posix.cpp
// (termios), or the scripted backend of the tests (a virtual clock and a peer).
#pragma once
#include <cstdint>
#include <string>

namespace os {

// A device handle: a Windows HANDLE or a file descriptor, widened.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;  // all bits set, like INVALID_HANDLE_VALUE

// The line format as handed to the driver and reported back by it.
struct LineFormat {
  unsigned long baudRate;  // bit/s
  int byteSize;            // 5 to 8
  int parity;              // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits;            // 0 one, 1 one and a half, 2 two
};

enum class ApplyResult {
  Ok,              // the driver took the settings; *sent holds them
  GetStateFailed,  // the current settings could not be read
  SetStateFailed,  // the driver refused the settings
};

// The device path for a port name as the platform names its devices.
std::string commDevicePath(const char* portName);

// Opens the device for exclusive read/write use; kInvalidHandle on failure. The
// handle never takes a standard stream's place, and no child process inherits it.
Handle commOpen(const char* path);
// Readies an opened device: reads that never wait, writes without a time limit,
// driver queues of 20480 bytes each way where the driver lets them be sized, and
// received bytes handed on at once where the driver holds them back otherwise: on
// Linux the driver's low-latency mode (ASYNC_LOW_LATENCY, which takes a USB serial
// adapter's latency timer from 16 ms to 1 ms), whose previous setting commClose
// restores. A driver that has no such mode or refuses it (a pseudo-terminal) is left
// as it is. Results are not examined, and nothing is printed.
void commPrepare(Handle h);
// Reads the driver's settings, applies 'want' (8N1-style format, no flow control,
// binary) and hands them back to the driver.
ApplyResult commApplyFormat(Handle h, const LineFormat& want, LineFormat* sent);
// What a call on an open device came to. Gone means the device itself is no longer
// there (an adapter pulled out, a line hung up): nothing later on the handle can
// succeed, and the caller gives up at once instead of polling a dead line. Failed is
// any other failure, which a later call may not repeat.
enum class IoStatus { Ok, Failed, Gone };

// Stores the number of bytes waiting to be read (0 unless Ok); a line error that the
// driver holds against further reads is cleared on the way. Bytes that arrived
// before the line hung up are counted (Ok) until they are read; Gone once the device
// is gone and nothing is left to read. Called on every poll of a wait, so it costs a
// few system calls at most.
IoStatus commBytesWaiting(Handle h, unsigned long* waiting);
// Waits until bytes are waiting to be read, the device is gone, or 'ms' milliseconds have
// passed, whichever comes first; reads nothing. Ok when bytes are waiting or the time ran out,
// Gone when the device is gone, Failed when the wait itself failed (the caller then sleeps).
IoStatus commWaitInput(Handle h, unsigned int ms);
// Reads up to n bytes that have already arrived; never waits. *got is 0 unless Ok.
IoStatus commRead(Handle h, void* buffer, unsigned long n, unsigned long* got);
// Returns once the driver has taken all n bytes.
IoStatus commWrite(Handle h, const void* buffer, unsigned long n);
// Gives back what commPrepare changed (the low-latency setting) and closes the device.
void commClose(Handle h);

// The system's error code (errno, GetLastError) of this thread's last failed open or
// line-format call, kept before anything else could change it; 0 when there was none.
long commLastError();
// The system's short text for an error code.
std::string commErrorText(long code);

// A critical section in fixed storage (no allocation).
struct CritSec {
  alignas(16) unsigned char raw[64];
};
void critInit(CritSec* cs);
void critEnter(CritSec* cs);
void critLeave(CritSec* cs);
void critDelete(CritSec* cs);

// Sleeps for the given number of milliseconds.
void sleepMs(unsigned int ms);

// A monotonic clock in microseconds from an arbitrary origin: never set back, not
// moved by changes of the wall clock. Every loader wait's deadline runs on it, so a
// wait lasts its time whether the driver's timed waits hold or return at once.
std::int64_t monotonicMicros();

// Requests precise sleeps for a polling call and releases them (balanced pairs):
// 1 ms timer resolution on Windows, 1 ns timer slack for the calling thread on POSIX.
void timerPrecisionBegin();
void timerPrecisionEnd();

}  // namespace os
