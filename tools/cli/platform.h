// The few things the tool needs of the operating system, one file per platform.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "port_entry.h"

namespace cli {

// Opens whichever of standard input, output and error is closed on the null device, so
// that no file the tool or the library opens later (a port, the image) takes its number
// and receives what is meant for that stream. The first thing main() does.
void openMissingStandardStreams();
// True when standard error is an interactive terminal (the progress bar goes there).
bool stderrIsTerminal();
// True when standard output is an interactive terminal.
bool stdoutIsTerminal();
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

// Why a port did not open, from the system's code (f28up_last_open_error).
enum class OpenCause { Opened, NoName, Missing, NotSerial, Busy, Denied, Other };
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

// What separates a folder from the name of a file in it.
extern const char kPathSeparator;
// A new folder only this user may enter, in the user's temporary folder ($TMPDIR or /tmp,
// mode 0700; Windows: GetTempPath); false with a reason.
bool makePrivateFolder(std::string& folder, std::string& reason);
// A new file only this user may read (mode 0600), holding the bytes; false with a
// reason (the file may be left: remove it).
bool writePrivateFile(const std::string& path, std::string_view bytes, std::string& reason);

}  // namespace cli
