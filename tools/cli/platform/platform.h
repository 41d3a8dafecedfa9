// Every call of the tool into the operating system: the terminal, the ports, files,
// cryptography, secrets and the stop request. Declared here once; each platform has one
// file of its own behind it (platform_posix.cpp, platform_win32.cpp, chosen by CMake),
// and what is the same on every platform lives in files.cpp and interrupt.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port_entry.h"

#include "diagnosis.h"

namespace cli {

// Opens whichever of standard input, output and error is closed on the null device, so
// that no file the tool or the library opens later (a port, the image) takes its number
// and receives what is meant for that stream. The first thing main() does.
void openMissingStandardStreams();
// True when standard error is an interactive terminal (the progress bar goes there).
bool stderrIsTerminal();
// True when standard output is an interactive terminal.
bool stdoutIsTerminal();
// Standard output from now on takes bytes as they are (Windows: no LF to CR LF), for a
// file written there ("-").
void stdoutBinary();
// A library message's line ends (CR LF) as the standard streams' text mode takes them:
// on Windows, whose C runtime writes each LF there as CR LF, a CR before a LF is dropped
// (or the line would end in CR CR LF); elsewhere the text as it is.
std::string forTextStream(std::string text);
// Columns of the terminal on standard error, or 80 when unknown.
int terminalColumns();
// The serial ports the system knows, sorted by name, each with its USB adapter where
// the system knows it. Never fails: a system without ports gives an empty list.
std::vector<PortEntry> listSerialPorts();
// Turns on the terminal's handling of the control sequences the bar uses, where needed.
void prepareTerminal();
// Removes a file, or an empty folder. Safe in a signal handler on POSIX systems.
void removePathNow(const char* path, bool folder);

// Whether the text the tool writes is shown as GBK (a zh_CN.GBK locale; a Windows
// console of code page 936 or any but UTF-8): the library's GBK messages then stay as
// they are.
bool terminalTakesGbk();

// The name the system's port list gives the port (Linux: a /dev/serial/by-id link is
// resolved), for finding its adapter.
std::string listedPortName(const std::string& port);

// Why a port did not open, from the system's code (f28up_last_open_error; the causes
// are the diagnosis library's).
OpenCause openCause(long systemCode);
// Who holds a port, where the system tells ("f28upgrade, pid 4711"), else "".
std::string portHolder(const std::string& port);
// The group whose members may use the port (Linux), else "".
std::string portGroup(const std::string& port);

// The SHA-256 of the bytes, by the system's own implementation (libcrypto on Linux,
// BCrypt on Windows); false when it fails.
bool sha256Digest(std::string_view bytes, unsigned char (&digest)[32]);
// The same as 64 lower-case hexadecimal digits (signature.cpp, for every platform).
bool sha256Hex(std::string_view bytes, std::string& hex);

// Keeps the process's memory from others while it holds secrets: no core dump, no
// debugger of the same user, /proc/PID's files its owner's no more (Linux
// prctl(PR_SET_DUMPABLE, 0); nothing on Windows). It stays so to the end of the run.
void guardSecrets();
// Reads one line of standard input (without its line end) into line, at most 1023
// characters, byte by byte so that no buffer keeps a copy. On a terminal the prompt goes
// to standard error and what is typed is not echoed. false with a reason.
bool readSecretLine(const char* prompt, std::string& line, std::string& reason);

// ---- Files ----------------------------------------------------------------------
// The files the tool reads and writes (files.cpp, for every platform). It reads regular
// files only, and no more of one than it can use: a path may name a device that never
// ends (/dev/zero), a FIFO that blocks, a folder, or a sparse file of gigabytes.

// What a read found.
struct FileRead {
  std::string content;         // at most limit + 1 bytes
  std::uint64_t fileBytes = 0;  // the file's size (may exceed what was read)
  bool longer() const { return content.size() > limitRead; }
  std::size_t limitRead = 0;
};

// Reads a regular file: at most limit + 1 bytes (so that a longer file can be told
// apart). false with a reason that names the path and what it is (no such file, a
// folder, a device, a FIFO, no permission) when it is no regular file or cannot be read.
bool readRegularFile(const std::string& path, std::size_t limit, FileRead& read, std::string& reason);

// The same for a small text file that must fit: false when it is longer than limit.
bool readSmallFile(const std::string& path, std::size_t limit, std::string& content, std::string& reason);

// Writes a whole output file. A regular file (or a new one) is written to a temporary file
// beside it, then renamed into place: an interrupted or failed write never leaves half
// a file in place of the old one. What is no regular file (/dev/stdout, a FIFO, a
// device) is written as it stands. secret: the file may be read by this user only (mode
// 0600; on Windows the folder's rights apply). false with a reason when any part of
// it was not written; nothing of the temporary file is left then.
bool writeOutputFile(const std::string& path, std::string_view bytes, bool secret, std::string& reason);

// What one read of standard input gave: a byte, the end of the input, or an error (its
// reason set).
enum class ByteRead { Byte, End, Error };

// Takes one line, a byte at a time from next (so that no buffer keeps a copy of a
// secret): up to LF or the end of the input, at most 1023 characters, the CRs at its end
// dropped. false with the reason set, and the line wiped, on an error or a longer line.
bool takeLine(const std::function<ByteRead(char&, std::string&)>& next, std::string& line, std::string& reason);

// ---- Stopping -------------------------------------------------------------------
// The user's request to stop (Ctrl-C, SIGTERM; on Windows Ctrl-C, Ctrl-Break, a closed
// console window). The first asks the library's running calls to stop at their next
// safe point and the tool to start nothing new; the run then reports where each device
// was left. A second ends the process at once, after removing the tool's temporary
// files. What the handlers do is safe in a signal handler (interrupt.cpp keeps the
// requests and the temporary paths for every platform).

// Installs the handlers (platform_*.cpp), and ignores SIGPIPE: a reader of the output
// that goes away does not end the run.
void installStopHandlers();

// Whether the user asked the run to stop.
bool stopRequested();

// Called by the handlers: counts the request and returns how many there were (1 for the
// first). Signal-safe.
int noteStopRequest();
// Forgets the requests (for tests).
void resetStopRequests();

// Temporary paths (the image copy and its folder, an output file being written) that a
// second request removes before the process ends. Each lives in a slot of its own.
class TemporaryPath {
 public:
  // folder: removed as an (empty) folder rather than a file.
  TemporaryPath(const char* path, bool folder);
  ~TemporaryPath();
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  // The path exists no more: nothing to remove.
  void release();

 private:
  int m_slot;
};

// Removes every path still registered (signal-safe: unlink and rmdir only).
void removeTemporariesNow();

}  // namespace cli
