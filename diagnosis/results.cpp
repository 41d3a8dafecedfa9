/*
 * Turns an operation and its numeric result into an exit status, a short name for scripts and two
 * texts for the user, and ranks exit statuses so that a run over several ports can report one.
 * explain() tests for success first, by a rule that depends on the operation, and then maps the
 * failure codes through a switch. The ranking rests on one ordered array, read both by
 * severityOf() and by the help text that prints the order. No state is kept between calls.
 */
#include "results.h"

#include <utility>

#include "f28upgrade.h"

namespace cli {
namespace {

constexpr const char* kPortHint =
    "does the port exist, is it free (no other program holds it) and may you use it? "
    "'f28upgrade ports' lists the serial ports";

// Shared by the two codes that mean the port did not open, so both give the same status and
// advice.
Explanation portFailure() {
  return {kExitPort, "port", "the port could not be opened", kPortHint};
}

}  // namespace

Explanation explain(Operation op, int code) {
  // Success differs by operation: Open has its own success value, and Version returns the version
  // itself, so a result of 5 is a success there but an unexpected result for Erase. An Open that
  // returns 0 is no success either and ends in the default case below.
  const bool ok = (op == Operation::Open) ? code == F28UP_OPEN_UART_OK
                  : (op == Operation::Version) ? code >= 0
                                               : code == F28UP_OK;
  if (ok) return {kExitOk, "ok", "success", ""};

  switch (code) {
    // The same code has two meanings. From Flash it is an image without data, exit status 9; from
    // any other operation it is a failed stop of sampling, exit status 4.
    case -1:
      if (op == Operation::Flash) {
        return {kExitImage, "image",
                "the image holds no data record: nothing was programmed",
                "check the image with 'f28upgrade image info' and the image key"};
      }
      return {kExitNoApp, "application",
              "the device's application did not confirm that it stopped sampling",
              "is the device powered, running its application and on this port at this bit rate?"};
    case -2:
      // The operation changes only the wording here; scripts see status 5 and the name "loader"
      // either way.
      return {kExitNoLoader, "loader",
              op == Operation::Enter
                  ? "the application did not confirm the switch to its upgrade loader"
                  : "the device did not enter its upgrade loader",
              "is it powered and on this port? is the bit rate the device's?"};
    case -3:
      return {kExitUnlock, "unlock",
              "the code-security unlock failed: no password line in the image, the password "
              "was refused, or the loader did not answer",
              "check the password (or the image's password line with 'f28upgrade image info')"};
    case -5:
      return {kExitProgram, "program",
              "a program line was not confirmed by the loader: the flash is only partly programmed",
              "check the cable and the bit rate, then run the whole upgrade again"};
    case -6:
      return {kExitImage, "image",
              "the image is unusable: the file could not be opened or is no regular file, it is "
              "not Intel HEX under this image key, a record holds more than 32 data bytes, it has "
              "no end-of-file record (cut short), or it is longer than 409600 bytes",
              "check the file name and the key with 'f28upgrade image info'"};
    case -8:
      return {kExitInternal, "internal", "internal error: a required argument was missing",
              "please report this with the command line (without the password)"};
    case -9:
    case -19:
      return portFailure();
    case -10:
      // One status, 7, for every operation. The nested choices pick the text by the step that was
      // refused, and Test gets its own advice because it is the probe the other steps are told to
      // try.
      return {kExitLoaderNak, "loader-ack",
              op == Operation::Erase   ? "the upgrade loader did not acknowledge the erase" 
              : op == Operation::Start ? "the upgrade loader did not acknowledge the start of the "
                                         "update, or did not report a successful completion"
              : op == Operation::Test  ? "no upgrade loader answered the test command"
                                       : "the upgrade loader did not acknowledge a command, or "
                                         "reported a failure",
              op == Operation::Test ? "is the device in its upgrade loader? try 'f28upgrade enter' first"
                                    : "is the loader running ('f28upgrade test')? repeat the step"};
    case -11:
      return {kExitNoApp, "application", "no version could be read from the application",
              "is the device running its application on this port at this bit rate?"};
    case -13:
      // Same exit status as the failed unlock of -3; the name "password" instead of "unlock" is
      // what tells the two apart.
      return {kExitUnlock, "password", "the password has a wrong length",
              "give 32 hexadecimal characters, or none to use the image's password line"};
    case -20:
      return {kExitUsage, "baud",
              "the bit rate is too low for a program line to be confirmed: nothing was sent",
              "use a higher bit rate: program lines need 1200 bit/s or more"};
    case F28UP_ERR_STOPPED:
      return {kExitInterrupted, "interrupted", "the call stopped at the user's request",
              "run the same command again"};
    case -16:
      return {kExitImage, "image", "a program line of more than 32 data bytes",
              "the image is not usable; check it with 'f28upgrade image info'"};
    // Also takes positive results that are no success for the operation. The number goes into the
    // text because the exit status, 1, no longer shows it.
    default:
      return {kExitInternal, "unknown", "unexpected result " + std::to_string(code),
              "please report this with the command line (without the password)"};
  }
}

// Written out by hand, not built from the enum or from explain(): a new status, or a code moved to
// another class, has to be changed here as well.
std::string exitStatusTable() {
  return "Exit status:\n"
         "   0  success\n"
         "   1  internal error or unexpected result (-8, others)\n"
         "   2  bad command line; a bit rate too low to program (-20)\n"
         "   3  the port could not be opened (-9, -19)\n"
         "   4  the application did not answer: stop sampling or version (-1, -11)\n"
         "   5  the device did not enter or answer as its upgrade loader (-2)\n"
         "   6  the code-security unlock failed or the password length is wrong (-3, -13)\n"
         "   7  the loader did not acknowledge a command or reported a failure (-10)\n"
         "   8  a program line was not confirmed (-5)\n"
         "   9  the image is unusable: missing, wrong key, malformed, no data (-6, -16; -1 of flash);\n"
         "      or not the one released: another --expect-sha256, no good signature (--require-signature)\n"
         "  10  a file could not be read or written (key file, password file or map, output, report)\n"
         "  11  interrupted (Ctrl-C, SIGTERM): the report says where the device was left (-22)\n"
         "  12  upgrade --expect-version: the device runs another version, or its application did not answer\n"
         "  13  the port was lost during the run (unplugged or hung up): the report says in which phase\n";
}

namespace {

// Worst first. Internal: an unexpected result, the device's state unknown. Port lost: the
// line went away wherever the device was (perhaps mid-stream), nothing more seen of it. Program: the
// flash is partly programmed. Interrupted: the user stopped the run, perhaps in the
// middle of the stream, and every port says where it was left. Loader-ack: an erase or
// the start refused, the flash perhaps erased. Version: the update ended, but the device
// runs another version than expected, or its application does not answer. Unlock,
// loader, application, port: the device was reached less far each time and left as it
// was. Image, file, usage: refused before anything was sent.
constexpr int kWorstFirst[] = {kExitInternal, kExitPortLost, kExitProgram, kExitInterrupted, kExitLoaderNak, kExitVersion,
                               kExitUnlock,   kExitNoLoader, kExitNoApp,      kExitPort,      kExitImage,
                               kExitFile,     kExitUsage};
// Taken from the array, so adding a status to the order adjusts the ranks and the printed list by
// itself.
constexpr int kClasses = static_cast<int>(sizeof kWorstFirst / sizeof kWorstFirst[0]);

}  // namespace

// The rank is the distance from the end of the array: with 13 entries, kExitInternal at index 0
// ranks 13 and kExitUsage at index 12 ranks 1. Success is not in the array and must be caught
// first, or it would fall out of the loop and rank worst.
int severityOf(int exitStatus) {
  if (exitStatus == kExitOk) return 0;
  for (int k = 0; k < kClasses; ++k) {
    if (kWorstFirst[k] == exitStatus) return kClasses - k;
  }
  return kClasses + 1;  // a status outside the table: treated as worse than any
}

// Compares ranks, not numbers: of 9 (image, rank 3) and 8 (program, rank 11) the result is 8.
// Starting from 0 and applying this port by port leaves the worst status.
int worseExit(int a, int b) { return severityOf(b) > severityOf(a) ? b : a; }

std::string exitSeverityText() {
  std::string text = "With several ports: 0 only when every port succeeded, else the worst port's\n"
                     "status, worst first:";
  // The first entry follows the colon after a space, the later ones after " > ", so the list
  // begins 1 > 13 > 8.
  for (int k = 0; k < kClasses; ++k) text += (k ? " > " : " ") + std::to_string(kWorstFirst[k]);
  return text + "\n";
}

// The two texts are moved into the result, but name is kept as a bare pointer, so it must outlive
// the Explanation, as a string literal does.
Explanation toolFailure(int exitStatus, const char* name, std::string explanation, std::string suggestion) {
  return Explanation{exitStatus, name, std::move(explanation), std::move(suggestion)};
}

}  // namespace cli
