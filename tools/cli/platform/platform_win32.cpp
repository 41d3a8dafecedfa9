// Windows: console through the C runtime and kernel32; COM ports from QueryDosDevice,
// with what SetupAPI knows of each (the USB adapter behind it).
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "f28upgrade.h"
#include "platform/platform.h"
#include "f28tool.h"

namespace cli {
namespace {

// The tests run left to right and stop at the first mismatch, so a name shorter than three
// characters fails on its own terminator and nothing past it is read. "COM3" and "com12" pass;
// "COM" and "COM3A" do not.
bool isComName(const char* name) {
  if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
      (name[2] != 'M' && name[2] != 'm') || name[3] == '\0') {
    return false;
  }
  for (const char* p = name + 3; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Valid only for a name that passed isComName: the first three characters are skipped unchecked,
// so "COM12" gives 12.
int comNumber(const std::string& name) { return std::atoi(name.c_str() + 3); }

// Ignores case, so that "com3" from one source and "COM3" from the other end up as one entry in
// addAdapters.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// The device setup class of ports (COM and LPT), {4D36E978-E325-11CE-BFC1-08002BE10318}.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Gives an empty string when the call fails, when the text does not fit, or when the value is not
// a plain string. The buffer starts zeroed and its last byte is held back, so the text is
// terminated even if the registry stored it without a zero.
std::string property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD which) {
  char value[512] = {0};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, &info, which, &type, reinterpret_cast<BYTE*>(value), sizeof value - 1,
                                         nullptr) ||
      type != REG_SZ) {
    return std::string();
  }
  return value;
}

// The COM name the device was given ("PortName" in its hardware key), or "".
std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& info) {
  HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not with a null key.
  if (key == INVALID_HANDLE_VALUE) return std::string();
  char name[64] = {0};
  DWORD size = sizeof name - 1;
  DWORD type = 0;
  const bool read = RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(key);
  return read ? std::string(name) : std::string();
}

// Fills in what SetupAPI knows of the ports of the list, adding the ones it alone knows.
void addAdapters(std::vector<PortEntry>& ports) {
  HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info;
  for (DWORD k = 0;; ++k) {
    // SetupAPI refuses the structure unless its size is filled in first.
    info.cbSize = sizeof info;
    if (!SetupDiEnumDeviceInfo(set, k, &info)) break;
    const std::string name = portNameOf(set, info);
    if (!isComName(name.c_str())) continue;  // LPT ports share the class
    // Looked up afresh for each device: emplace_back below may move the whole vector, which would
    // leave a pointer from an earlier round dangling.
    PortEntry* e = nullptr;
    for (PortEntry& p : ports) {
      if (sameName(p.name, name)) e = &p;
    }
    if (e == nullptr) {
      ports.emplace_back();
      e = &ports.back();
      e->name = name;
    }
    char id[512] = {0};
    if (SetupDiGetDeviceInstanceIdA(set, &info, id, sizeof id - 1, nullptr)) readInstanceId(id, *e);
    e->manufacturer = property(set, info, SPDRP_MFG);
    e->description = property(set, info, SPDRP_FRIENDLYNAME);
    // Not every device has a friendly name; the device description stands in for it.
    if (e->description.empty()) e->description = property(set, info, SPDRP_DEVICEDESC);
  }
  SetupDiDestroyDeviceInfoList(set);
}

// Ctrl-C, Ctrl-Break, a closed console window. The first asks the running calls to stop;
// a second removes the temporary files and leaves the event to the default handler,
// which ends the process.
BOOL WINAPI onConsoleControl(DWORD type) {
  // Windows runs console handlers on a thread of their own, so the main thread is still at work
  // meanwhile. TRUE ends the handling of the event; FALSE passes it on to the next handler, in the
  // end the default one.
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (noteStopRequest() > 1) {
        removeTemporariesNow();
        return FALSE;
      }
      f28up_request_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the calls a moment to stop between two
      // frames, then remove what the tool left.
      noteStopRequest();
      f28up_request_stop();
      Sleep(1500);
      removeTemporariesNow();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void installStopHandlers() { SetConsoleCtrlHandler(&onConsoleControl, TRUE); }

// The results are ignored, as a caller on its way out could do nothing with them. RemoveDirectoryA
// takes only an empty folder, so the files inside have to be removed before it.
void removePathNow(const char* path, bool folder) {
  if (folder) {
    RemoveDirectoryA(path);
  } else {
    DeleteFileA(path);
  }
}

void openMissingStandardStreams() {
  struct Standard {
    DWORD id;
    FILE* stream;
    const char* mode;
  } streams[] = {{STD_INPUT_HANDLE, stdin, "r"}, {STD_OUTPUT_HANDLE, stdout, "w"}, {STD_ERROR_HANDLE, stderr, "w"}};
  for (const Standard& s : streams) {
    const int fd = _fileno(s.stream);
    const HANDLE h = GetStdHandle(s.id);
    // A stream is left alone only if both its C descriptor and its Win32 handle are usable. The
    // sign of fd is tested first because _get_osfhandle must not be given a negative descriptor.
    if (fd >= 0 && _get_osfhandle(fd) != -1 && h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    if (std::freopen("NUL", s.mode, s.stream) != nullptr) {
      // freopen changes the C stream; the Win32 handle is set to match, since readSecretLine and
      // terminalColumns go through GetStdHandle instead.
      SetStdHandle(s.id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(s.stream))));
    }
  }
}

bool readRegularFile(const std::string& path, std::size_t limit, FileRead& read, std::string& reason) {
  read = FileRead{};
  read.limitRead = limit;
  // A folder does not open at all, and a device name (NUL, CON, COM3) opens a device:
  // what the name stands for is asked first.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // Without this test a folder would fail in CreateFileA with access denied and be reported as a
  // matter of permissions.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = "'" + path + "' is a folder, not a regular file";
    return false;
  }
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    reason = "cannot open '" + path + "': " +
             (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::string("No such file or directory")
              : error == ERROR_ACCESS_DENIED ? std::string("Permission denied")
                                              : "system error " + std::to_string(error));
    return false;
  }
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    CloseHandle(h);
    reason = "'" + path + "' is " + (type == FILE_TYPE_CHAR ? "a character device" : type == FILE_TYPE_PIPE ? "a pipe"
                                                                                                        : "no regular file") +
             ", not a regular file";
    return false;
  }
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size)) read.fileBytes = static_cast<std::uint64_t>(size.QuadPart);
  // One byte more than the limit is read, so that a caller can tell a file of exactly the limit
  // from a longer one. With a limit of 100, a file of 5000 bytes yields 101 bytes of content and
  // fileBytes 5000.
  const std::size_t want = limit + 1;
  // The extra byte leaves room for the read that finds the end: a 10-byte file gets an 11-byte
  // buffer, the first read fills 10, and the next returns 0 without any growth.
  read.content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, read.fileBytes + 1)));
  std::size_t got = 0;
  for (;;) {
    // Reached with a full buffer when the limit is passed, or when the file holds more than its
    // size said; then it grows by up to 4096 bytes, never beyond want.
    if (got == read.content.size()) {
      if (got >= want) break;
      read.content.resize(std::min(want, got + 4096));
    }
    DWORD n = 0;
    if (!ReadFile(h, &read.content[got], static_cast<DWORD>(read.content.size() - got), &n, nullptr)) {
      CloseHandle(h);
      // The part already read may be confidential, so it is wiped rather than handed back with the
      // error.
      f28tool::wipeString(read.content);
      reason = "cannot read '" + path + "'";
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  read.content.resize(got);
  // Covers a size that could not be had and a file that grew while being read: fileBytes is never
  // less than the bytes returned.
  if (got > read.fileBytes) read.fileBytes = got;
  return true;
}

namespace {

// WriteFile takes a 32-bit count and may write less than asked, so the data goes out in pieces of
// at most 1 MiB, each continuing where the last one ended. A write of zero bytes counts as
// failure; otherwise the loop could run forever.
bool writeAll(HANDLE h, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
    if (!WriteFile(h, bytes.data() + at, chunk, &wrote, nullptr) || wrote == 0) return false;
    at += wrote;
  }
  return true;
}

}  // namespace

bool writeOutputFile(const std::string& path, std::string_view bytes, bool secret, std::string& reason) {
  (void)secret;  // the user's folders carry the user's rights
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = "cannot write '" + path + "': it is a folder";
    return false;
  }
  // A device (NUL, CON) or a pipe is written as it stands.
  HANDLE existing = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_EXISTING does not truncate, so for a disk file this is only a probe and the old content
  // stays. If the open fails, the code goes on to the temporary file, which also serves a path
  // that does not exist yet.
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      const bool ok = writeAll(existing, bytes);
      if (!CloseHandle(existing) || !ok) {
        reason = "cannot write '" + path + "'";
        return false;
      }
      return true;
    }
    CloseHandle(existing);
  }
  // Process id and counter keep the names of parallel runs and of calls within one run apart:
  // process 1234 writes "out.bin.f28-1234-1" first, then "out.bin.f28-1234-2". The temporary file
  // lies beside the target, so the final move is a rename within one volume.
  static LONG counter = 0;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".f28-%lu-%ld", static_cast<unsigned long>(GetCurrentProcessId()),
                static_cast<long>(InterlockedIncrement(&counter)));
  const std::string temporary = path + suffix;
  TemporaryPath pending(temporary.c_str(), false);
  // CREATE_NEW fails if the name is already taken, so an existing file is not overwritten here.
  HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = "cannot write '" + path + "'";
    return false;
  }
  bool ok = writeAll(h, bytes) && FlushFileBuffers(h);
  // CloseHandle stands first so that it runs even after a failed write. It must also come before
  // the move, because the file was opened without sharing.
  ok = CloseHandle(h) && ok;
  // The target is touched only now, with the new content complete and flushed; a failure in any
  // earlier step leaves the old file as it was.
  ok = ok && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    DeleteFileA(temporary.c_str());
    reason = "cannot write '" + path + "'";
    return false;
  }
  // The temporary name no longer exists after the move, so there is nothing left to clean up.
  pending.release();
  return true;
}

bool terminalTakesGbk() { return GetConsoleOutputCP() != CP_UTF8; }

std::string listedPortName(const std::string& port) { return port; }

// Takes a Win32 error code, plus two values of its own: 0 for a port that opened and -1 for no
// name.
OpenCause openCause(long code) {
  switch (code) {
    case 0: return OpenCause::Opened;
    case -1: return OpenCause::NoName;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST: return OpenCause::Missing;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_NAME: return OpenCause::NotSerial;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY: return OpenCause::Busy;
    case ERROR_ACCESS_DENIED: return OpenCause::Denied;  // also: in use by another program
    default: return OpenCause::Other;
  }
}

std::string portHolder(const std::string&) { return std::string(); }
std::string portGroup(const std::string&) { return std::string(); }

// Hashes in pieces of at most 1 MiB because BCryptHashData takes a 32-bit length. Empty input
// skips the loop and still gives a digest, that of zero bytes. After a failure the remaining steps
// are skipped, but the handles are still released, the hash before its provider.
bool sha256Digest(std::string_view bytes, unsigned char (&digest)[32]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  std::size_t at = 0;
  while (ok && at < bytes.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), chunk, 0) == 0;
    at += chunk;
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

void guardSecrets() {}

bool readSecretLine(const char* prompt, std::string& line, std::string& reason) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console, so input from a pipe or file gets no prompt and no
  // change of mode.
  const bool console = GetConsoleMode(in, &mode) != 0;
  if (console) {
    emitf(Stream::Err, "%s", prompt);
    SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  const bool ok = takeLine(
      [in](char& c, std::string& why) {
        // One byte at a time, so that whatever follows the line stays in the input for a later
        // reader.
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr)) {
          if (GetLastError() == ERROR_BROKEN_PIPE) return ByteRead::End;  // the writer closed the pipe
          why = stopRequested() ? "interrupted" : "cannot read standard input";
          return ByteRead::Error;
        }
        return n == 0 ? ByteRead::End : ByteRead::Byte;
      },
      line, reason);
  if (console) {
    // The old mode is restored whether or not the line was read; otherwise the user's shell could
    // be left without echo. The newline stands in for the Enter that was not echoed.
    SetConsoleMode(in, mode);
    emit(Stream::Err, "\n");
  }
  return ok;
}


bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
bool stdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void stdoutBinary() {
  // Text already buffered has to leave under the old mode, before line ends stop being translated.
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

// A text stream writes "\n" as "\r\n", so "\r\n" passed as it is would come out as "\r\r\n". Only
// a "\r" directly before "\n" is dropped: "a\r\nb" becomes "a\nb", while a lone "\r" stays.
std::string forTextStream(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    out += text[k];
  }
  return out;
}

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Both edges are inclusive, hence the 1: a window from column 0 to 119 is 120 wide. The window
    // is measured, not the buffer, which may be wider than what is visible.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

void prepareTerminal() {
  // Windows 10 consoles draw "\r" and "\x1b[K" once virtual terminal processing is on.
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
}

std::vector<PortEntry> listSerialPorts() {
  std::vector<PortEntry> ports;
  // The whole list of DOS device names; grown until it fits.
  std::vector<char> names(64 * 1024);
  DWORD n = 0;
  // Doubles from 64 KiB, so the sixth and last query offers 2 MiB. Any error other than a short
  // buffer ends the loop with n at 0.
  for (int tries = 0; tries < 6; ++tries) {
    n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
    if (n != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    names.resize(names.size() * 2);
  }
  // The names lie end to end, each with its own zero, and an empty name closes the list. With n at
  // 0 the loop is skipped, and addAdapters can still supply ports.
  for (const char* p = names.data(); n != 0 && p < names.data() + n && *p; p += std::strlen(p) + 1) {
    if (!isComName(p)) continue;
    char target[512] = {0};
    std::string detail;
    if (QueryDosDeviceA(p, target, sizeof target) != 0) detail = target;
    PortEntry e;
    e.name = p;
    e.detail = detail;
    ports.push_back(e);
  }
  addAdapters(ports);
  // Sorted only after addAdapters, which appends at the end, and by number, so that COM10 follows
  // COM9 rather than COM1.
  std::sort(ports.begin(), ports.end(),
            [](const PortEntry& a, const PortEntry& b) { return comNumber(a.name) < comNumber(b.name); });
  return ports;
}

}  // namespace cli
