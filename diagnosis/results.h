// What each result code of the library means to a person at the bench, and the exit
// status a script sees for it.
#pragma once
#include <string>

namespace cli {

// Exit statuses, one per class of failure (also in --help and docs/cli.md).
enum Exit : int {
  kExitOk = 0,
  kExitInternal = 1,   // an unexpected result or an internal error
  kExitUsage = 2,      // bad command line
  kExitPort = 3,       // the port could not be opened
  kExitNoApp = 4,      // the application did not answer (stop sampling, version)
  kExitNoLoader = 5,   // the device did not enter / answer as its upgrade loader
  kExitUnlock = 6,     // the code-security unlock failed, or a wrong password length
  kExitLoaderNak = 7,  // the loader did not acknowledge a command, or reported a failure
  kExitProgram = 8,    // a program line was not confirmed
  kExitImage = 9,      // the image is unusable (missing, wrong key, malformed, no data)
  kExitFile = 10,      // a file could not be read or written (key file, output file)
  kExitInterrupted = 11,  // the user stopped the run (Ctrl-C, SIGTERM)
  kExitVersion = 12,      // after the upgrade the device runs another version, or none answered
  kExitPortLost = 13,     // the port went away during the run (unplugged, hung up)
};

// The operation a result came from: a few codes mean different things per operation.
enum class Operation {
  Open, Test, Erase, Start, Stop, Version, Enter, Unlock, Flash, Upgrade, Image,
};

struct Explanation {
  int exitStatus;
  const char* name;         // a short word for scripts ("port", "unlock", ...)
  std::string explanation;  // one line: what happened
  std::string suggestion;   // one line: what to try
};

// The explanation of a library result for the operation. Success values (0, and 1 for
// Open, a version of 0 or more for Version) give kExitOk.
// A failure the tool finds before (or instead of) calling the library.
Explanation toolFailure(int exitStatus, const char* name, std::string explanation, std::string suggestion = "");
Explanation explain(Operation op, int code);

// The table for --help and the documentation: "  0  success" lines.
std::string exitStatusTable();

// The exit status of a run over several ports is that of its worst port. Worst is the
// failure that leaves a device furthest from where it started (an unexpected result,
// whose state nobody knows, above all; a partly programmed flash next), down to the
// failures that sent nothing. severityOf ranks a status (0 for success, higher is
// worse); worseExit returns the worse of two (the first when they rank the same).
int severityOf(int exitStatus);
int worseExit(int a, int b);
// The order for --help and the documentation, worst first.
std::string exitSeverityText();

}  // namespace cli
