// Windows backend of the operating-system seam: kernel32 communications calls.
//
// The port is opened without the overlapped flag and with read time-outs that make
// ReadFile return at once with whatever the driver holds, so no read ever waits.
// Writes have no time limit.
//
// The wait for input is a read of one byte with time-outs set for that read alone
// (interval and multiplier MAXDWORD, total constant the wait's time): the driver
// returns it as soon as a byte arrives, or empty once the time has run out. The byte
// is held for the next read (and counted as waiting), so the wait reads nothing as
// far as its callers can tell. Each port's writes complete on one event of its own,
// made at its first write. Under Wine this wakes on the pty's readiness like any
// file read; a WaitCommEvent(EV_RXCHAR) wait would need the port opened for
// overlapped use, every read and write overlapped, and a stale EV_RXCHAR from bytes
// already read wakes it for nothing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "serial/crs232.h"
#include "serial/os_comm.h"

namespace os {
namespace {

constexpr DWORD kQueueBytes = 20480;  // driver input and output queues

// The line-settings record as the driver expects it on 32-bit Windows.
static_assert(sizeof(DCB) == 28, "DCB must be the 28-byte record");

HANDLE handleOf(Handle h) { return reinterpret_cast<HANDLE>(h); }

thread_local long t_lastError = 0;

// The errors by which the system says the device itself is gone: a USB adapter
// pulled out, or a driver that gave the port up. ERROR_NOT_READY is also what Wine
// reports for a line whose tty hung up. ERROR_OPERATION_ABORTED would also follow
// any line error while the driver aborts on errors; commApplyFormat turns that off.
IoStatus failure(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_OPERATION_ABORTED:
      return IoStatus::Gone;
    default:
      return IoStatus::Failed;
  }
}

// The winmm timer-resolution pair, resolved at first use so that the library
// imports nothing but kernel32 and the C runtime. Never run from DllMain.
using TimePeriodFn = UINT(WINAPI*)(UINT);
struct TimerApi {
  TimePeriodFn begin;
  TimePeriodFn end;
};
TimerApi g_timerApi{nullptr, nullptr};
INIT_ONCE g_timerOnce = INIT_ONCE_STATIC_INIT;
// Requests granted and not yet released; a failed request is never released.
volatile LONG g_timerHeld = 0;
constexpr UINT kTimerResolutionMs = 1;
constexpr UINT kTimerNoError = 0;  // TIMERR_NOERROR

BOOL CALLBACK resolveTimerApi(PINIT_ONCE, PVOID, PVOID*) {
  HMODULE winmm = LoadLibraryA("winmm.dll");  // kept loaded for the process's life
  if (winmm != nullptr) {
    auto begin = reinterpret_cast<TimePeriodFn>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
    auto end = reinterpret_cast<TimePeriodFn>(
        reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
    if (begin != nullptr && end != nullptr) g_timerApi = TimerApi{begin, end};
  }
  return TRUE;
}

const TimerApi& timerApi() {
  InitOnceExecuteOnce(&g_timerOnce, resolveTimerApi, nullptr, nullptr);
  return g_timerApi;
}

}  // namespace

// The read time-outs: every read returns at once with what has arrived...
constexpr COMMTIMEOUTS kReadsNeverWait{MAXDWORD, 0, 0, 0, 0};
// ...except the wait's read of one byte, which returns as soon as one has arrived.
COMMTIMEOUTS firstByteWithin(unsigned int ms) { return COMMTIMEOUTS{MAXDWORD, MAXDWORD, ms, 0, 0}; }

// What the backend keeps for an open port: the byte a wait for input has read, held
// for the port's next read, and the event its writes complete on (made at its first
// write: under Wine an event made and closed for every write costs more than the
// write). One slot for each port open at once; a port without a slot waits by
// sleeping (Failed) and makes an event for each write.
struct PortSlot {
  HANDLE port;
  bool held;
  BYTE value;
  HANDLE writeEvent;
};
constexpr int kPortSlots = 64;
PortSlot g_slots[kPortSlots];
SRWLOCK g_slotLock = SRWLOCK_INIT;

// The port's slot, taken when 'claim' and none is its own yet; nullptr when none.
PortSlot* portSlot(HANDLE port, bool claim) {
  PortSlot* free = nullptr;
  for (PortSlot& h : g_slots) {
    if (h.port == port) return &h;
    if (free == nullptr && h.port == nullptr) free = &h;
  }
  if (!claim || free == nullptr) return nullptr;
  *free = PortSlot{port, false, 0, nullptr};
  return free;
}

// Takes the held byte of a port into 'out' (true), if it has one.
bool takeHeld(HANDLE port, BYTE* out) {
  AcquireSRWLockExclusive(&g_slotLock);
  PortSlot* h = portSlot(port, false);
  const bool had = h != nullptr && h->held;
  if (had) {
    *out = h->value;
    h->held = false;
  }
  ReleaseSRWLockExclusive(&g_slotLock);
  return had;
}

bool hasHeld(HANDLE port) {
  AcquireSRWLockShared(&g_slotLock);
  const PortSlot* h = portSlot(port, false);
  const bool had = h != nullptr && h->held;
  ReleaseSRWLockShared(&g_slotLock);
  return had;
}

void releaseSlot(HANDLE port) {
  AcquireSRWLockExclusive(&g_slotLock);
  if (PortSlot* h = portSlot(port, false)) {
    if (h->writeEvent != nullptr) CloseHandle(h->writeEvent);
    *h = PortSlot{nullptr, false, 0, nullptr};
  }
  ReleaseSRWLockExclusive(&g_slotLock);
}

// The port's write event (manual reset), made once; nullptr when there is none and
// none can be kept ('temporary' then tells the caller to make and close its own).
HANDLE writeEventOf(HANDLE port, bool* temporary) {
  AcquireSRWLockExclusive(&g_slotLock);
  PortSlot* h = portSlot(port, true);
  if (h != nullptr && h->writeEvent == nullptr) h->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE event = h != nullptr ? h->writeEvent : nullptr;
  ReleaseSRWLockExclusive(&g_slotLock);
  *temporary = event == nullptr;
  return event != nullptr ? event : CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

std::string commDevicePath(const char* portName) { return windowsDevicePath(portName); }

Handle commOpen(const char* path) {
  t_lastError = 0;
  if (path == nullptr || path[0] == '\0') {
    t_lastError = ERROR_FILE_NOT_FOUND;
    return kInvalidHandle;
  }
  // Share mode 0: exclusive use, a second open of the port fails while this one lasts.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    t_lastError = static_cast<long>(GetLastError());  // ERROR_ACCESS_DENIED: another program has it
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
}

void commPrepare(Handle h) {
  HANDLE com = handleOf(h);
  SetupComm(com, kQueueBytes, kQueueBytes);
  SetCommMask(com, EV_RXCHAR);
  // Interval MAXDWORD with both read totals 0: a read returns at once with what has
  // arrived. Write totals 0: no write time limit.
  COMMTIMEOUTS timeouts = kReadsNeverWait;
  SetCommTimeouts(com, &timeouts);
}

ApplyResult commApplyFormat(Handle h, const LineFormat& want, LineFormat* sent) {
  HANDLE com = handleOf(h);
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(com, &dcb)) {
    t_lastError = static_cast<long>(GetLastError());
    return ApplyResult::GetStateFailed;
  }
  dcb.BaudRate = want.baudRate;
  dcb.ByteSize = static_cast<BYTE>(want.byteSize);
  dcb.Parity = static_cast<BYTE>(want.parity);      // 0 = NOPARITY
  dcb.StopBits = static_cast<BYTE>(want.stopBits);  // 0 = ONESTOPBIT
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  // A line error (a framing error while the device restarts) must not fail the
  // next read or write as aborted: that would read as a device gone.
  dcb.fAbortOnError = FALSE;
  // DTR and RTS control and every other field stay as the driver reported them.
  if (!SetCommState(com, &dcb)) {
    t_lastError = static_cast<long>(GetLastError());
    return ApplyResult::SetStateFailed;
  }
  if (sent != nullptr) {
    sent->baudRate = dcb.BaudRate;
    sent->byteSize = dcb.ByteSize;
    sent->parity = dcb.Parity;
    sent->stopBits = dcb.StopBits;
  }
  return ApplyResult::Ok;
}

IoStatus commBytesWaiting(Handle h, unsigned long* waiting) {
  *waiting = 0;
  DWORD dwError = 0;
  COMSTAT comstat;
  std::memset(&comstat, 0, sizeof comstat);
  // Also clears any line error the driver holds; the error bits are not examined.
  const BOOL ok = ClearCommError(handleOf(h), &dwError, &comstat);
  const unsigned long held = hasHeld(handleOf(h)) ? 1u : 0u;
  if (!ok) {
    if (held == 0) return failure(GetLastError());
    *waiting = held;  // the held byte is read first, as from a line that hung up since
    return IoStatus::Ok;
  }
  *waiting = comstat.cbInQue + held;
  return IoStatus::Ok;
}

IoStatus commRead(Handle h, void* buffer, unsigned long n, unsigned long* got) {
  *got = 0;
  if (n == 0) return IoStatus::Ok;
  auto* out = static_cast<BYTE*>(buffer);
  if (takeHeld(handleOf(h), out)) {
    *got = 1;
    ++out;
    --n;
  }
  DWORD read = 0;
  if (n > 0 && !ReadFile(handleOf(h), out, n, &read, nullptr)) {
    if (*got > 0) return IoStatus::Ok;  // the held byte; the failure shows at the next read
    return failure(GetLastError());
  }
  *got += read;
  return IoStatus::Ok;
}

IoStatus commWaitInput(Handle h, unsigned int ms) {
  HANDLE com = handleOf(h);
  // A byte held already is waiting; bytes in the driver make the read return at once.
  if (hasHeld(com)) return IoStatus::Ok;
  AcquireSRWLockExclusive(&g_slotLock);
  PortSlot* slot = portSlot(com, true);
  ReleaseSRWLockExclusive(&g_slotLock);
  COMMTIMEOUTS wait = firstByteWithin(ms);
  if (slot == nullptr || !SetCommTimeouts(com, &wait)) return IoStatus::Failed;
  BYTE byte = 0;
  DWORD read = 0;
  const BOOL ok = ReadFile(com, &byte, 1, &read, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  COMMTIMEOUTS never = kReadsNeverWait;
  SetCommTimeouts(com, &never);
  if (read == 1) {
    AcquireSRWLockExclusive(&g_slotLock);
    slot->held = true;
    slot->value = byte;
    ReleaseSRWLockExclusive(&g_slotLock);
  }
  if (!ok) return failure(error);
  return IoStatus::Ok;
}

IoStatus commWrite(Handle h, const void* buffer, unsigned long n) {
  bool temporary = false;
  HANDLE event = writeEventOf(handleOf(h), &temporary);  // reset by WriteFile as it begins
  if (event == nullptr) return IoStatus::Failed;
  OVERLAPPED osWrite;
  std::memset(&osWrite, 0, sizeof osWrite);
  osWrite.hEvent = event;
  DWORD dwWritten = 0;
  IoStatus result = IoStatus::Failed;
  if (WriteFile(handleOf(h), buffer, n, &dwWritten, &osWrite)) {
    result = IoStatus::Ok;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    // Only a driver that reports the write as pending gets here: the port is not
    // opened for overlapped use.
    DWORD dwRes = WaitForSingleObject(event, INFINITE);
    if (dwRes == WAIT_OBJECT_0) {
      result = GetOverlappedResult(handleOf(h), &osWrite, &dwWritten, FALSE)
                   ? IoStatus::Ok
                   : failure(GetLastError());
    }
  } else {
    result = failure(GetLastError());
  }
  if (temporary) CloseHandle(event);
  return result;
}

void commClose(Handle h) {
  if (h == kInvalidHandle) return;
  releaseSlot(handleOf(h));
  CloseHandle(handleOf(h));
}

long commLastError() { return t_lastError; }

std::string commErrorText(long code) {
  char text[256] = {0};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(code) : s;
}

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CritSec::raw), "CritSec too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(CritSec), "CritSec misaligned");

void critInit(CritSec* cs) { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs->raw)); }
void critEnter(CritSec* cs) { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs->raw)); }
void critLeave(CritSec* cs) { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs->raw)); }
void critDelete(CritSec* cs) { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(cs->raw)); }

void sleepMs(unsigned int ms) { Sleep(ms); }

std::int64_t monotonicMicros() {
  // The performance counter: monotonic, and finer than the 15.6 ms tick of GetTickCount64.
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const LONGLONG seconds = now.QuadPart / frequency;
  const LONGLONG rest = now.QuadPart % frequency;
  return static_cast<std::int64_t>(seconds) * 1000000 + static_cast<std::int64_t>(rest * 1000000 / frequency);
}

void timerPrecisionBegin() {
  const TimerApi& api = timerApi();
  if (api.begin == nullptr) return;  // no winmm: sleeps keep the default resolution
  if (api.begin(kTimerResolutionMs) == kTimerNoError) InterlockedIncrement(&g_timerHeld);
}

void timerPrecisionEnd() {
  const TimerApi& api = timerApi();
  if (api.end == nullptr) return;
  // Release only what was granted, so that begin/end pairs stay balanced.
  LONG held = g_timerHeld;
  while (held > 0) {
    LONG seen = InterlockedCompareExchange(&g_timerHeld, held - 1, held);
    if (seen == held) {
      api.end(kTimerResolutionMs);
      return;
    }
    held = seen;
  }
}

}  // namespace os
