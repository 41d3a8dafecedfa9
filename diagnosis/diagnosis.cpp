/*
 * Turns the outcome of a library call into an Explanation: an exit status, a short word for the
 * kind of failure, a sentence on the state of the device and a suggestion for the next step.
 * diagnose() first sets a lost port apart, then sends the result code to the helper for the step
 * that failed. The helpers refine the text from the trace of phases, the loader's last
 * acknowledgement and the bytes heard, and several fall back to explain() when these add nothing.
 * interruption() works from the operation and the phases begun. Nothing here talks to the device
 * or keeps state between calls.
 */
#include "diagnosis.h"

#include <cstdio>

#include "f28upgrade.h"

namespace cli {
namespace {

constexpr const char* kInterrupted = "interrupted";
// The erased password words: what opens a device whose upgrade was cut short past the
// erase (on the F28335, erased password words leave the code security module open).
constexpr const char* kErasedPasswordHint =
    "after an upgrade that was cut short past the erase, the password words are erased: give --password "
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
constexpr const char* kAgainAfterErase =
    " (if its unlock is then refused, the password words were erased: give --password "
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF)";

std::string lines(int done, int total) {
  return std::to_string(done) + " of " + std::to_string(total) + " lines";
}

Explanation stopped(std::string state, std::string next) {
  return Explanation{kExitInterrupted, kInterrupted, std::move(state), std::move(next)};
}

}  // namespace

Explanation interruptedBeforeCall() {
  return stopped("interrupted before anything was sent: the device is as it was", "run the same command again");
}

// The phases are tested from the last to the first, since the bits of earlier phases stay set: an
// upgrade that reached the start also has its stream bit, and testing that first would describe a
// started device as partly programmed. The text gives the furthest state the device may have
// reached, so the test of a later phase must not be moved below that of an earlier one.
Explanation interruption(Operation op, const CallTrace& t) {
  const bool whole = op == Operation::Upgrade;
  const char* again = whole ? "run the same upgrade again" : "run the same command again";
  if (t.began(F28UP_PHASE_COMPLETION)) {
    return stopped("the device is already running the update (every line was programmed and the update started); "
                   "the tool only stopped watching it",
                   "read its version ('f28upgrade version') before doing anything else");
  }
  if (t.began(F28UP_PHASE_START)) {
    return stopped("every line was programmed and the start of the update was sent, but not confirmed: the device "
                   "may already be running the update",
                   "wait two minutes, then read its version ('f28upgrade version') before doing anything else");
  }
  if (t.began(F28UP_PHASE_STREAM)) {
    return stopped("the device is in its upgrade loader with " + lines(t.linesDone, t.linesTotal) + " programmed",
                   whole ? std::string(again) + kAgainAfterErase
                         : "erase and flash again ('f28upgrade erase', then 'flash'), or run the whole upgrade");
  }
  if (t.began(F28UP_PHASE_ERASE)) {
    return stopped("the device is in its upgrade loader and its flash may be partly erased",
                   std::string(again) + kAgainAfterErase);
  }
  // Reached when neither the erase nor the stream, start or completion began, so the texts for an
  // upgrade or a flash can say that nothing was erased or programmed.
  switch (op) {
    case Operation::Upgrade:
    case Operation::Flash:
      // A begun unlock means the loader was already being addressed; with a begun wake alone, the
      // switch to it may or may not have happened, and the text leaves that open.
      if (t.began(F28UP_PHASE_UNLOCK)) {
        return stopped("the device is in its upgrade loader; nothing was erased or programmed", again);
      }
      if (t.began(F28UP_PHASE_WAKE)) {
        return stopped("nothing was erased or programmed; the device may have switched to its upgrade loader", again);
      }
      return stopped("nothing was erased or programmed: the device is as it was", again);
    case Operation::Enter:
      return stopped("the device may have switched to its upgrade loader ('f28upgrade test' tells)", again);
    case Operation::Stop:
    case Operation::Version:
      return stopped("nothing was changed, but the application may have stopped sampling", again);
    case Operation::Start:
      return stopped("the start of the update may not have reached the device ('f28upgrade test' tells whether "
                     "its loader still runs)",
                     again);
    default:
      return stopped("nothing on the device was changed", again);
  }
}

const char* openCauseName(OpenCause cause) {
  switch (cause) {
    case OpenCause::Opened: return "";
    case OpenCause::NoName: return "no-name";
    case OpenCause::Missing: return "missing";
    case OpenCause::NotSerial: return "not-serial";
    case OpenCause::Busy: return "busy";
    case OpenCause::Denied: return "denied";
    case OpenCause::Other: return "other";
  }
  // For a value outside the enumerators; leaving default out of the switch lets the compiler warn
  // when a new cause has no name.
  return "other";
}

namespace {

constexpr const char* kListHint = "'f28upgrade ports' lists the serial ports of this system";
// A step that got no answer: a silent line, or bytes that were none.
constexpr const char* kSilentLine = "no answer at all on the line";
constexpr const char* kSilentLineHint = "check the cable, the port and the bit rate";
constexpr const char* kNoAnswerBytes = "bytes arrived but none was an answer";
constexpr const char* kNoAnswerBytesHint = "check the bit rate";

// What came on the line of a step that got no answer, and what to check for it.
struct LineHeard {
  std::string what;
  std::string hint;
};
LineHeard lineHeard(const CallAftermath& a) {
  // Noise counts too: one byte that was no answer is enough to rule out a dead line and point to
  // the bit rate instead of the cable.
  if (a.bytesHeard > 0) return {kNoAnswerBytes, kNoAnswerBytesHint};
  return {kSilentLine, kSilentLineHint};
}

// A step of the application that got no answer: explain()'s words, and what the line
// brought.
Explanation applicationSilent(const CallFacts& f) {
  Explanation e = explain(f.op, f.code);
  const LineHeard heard = lineHeard(f.after);
  // explain()'s sentence is kept and extended after a colon, while the line check goes in front of
  // its suggestion, so that the user looks at the line first.
  e.explanation += ": " + heard.what;
  e.suggestion = (f.after.bytesHeard > 0 ? std::string("check the bit rate (the device's, at this port); ")
                                         : std::string("check the cable, the port and the bit rate; ")) +
                 e.suggestion;
  return e;
}

Explanation portFailure(const CallFacts& f) {
  const std::string& p = f.port;
  const std::string system = f.after.openText.empty() ? std::string() : " (" + f.after.openText + ")";
  auto failure = [](std::string what, std::string hint) {
    return Explanation{kExitPort, "port", std::move(what), std::move(hint)};
  };
  switch (f.openCause) {
    case OpenCause::NoName:
      return failure("no port name was given", kListHint);
    case OpenCause::Missing:
      return failure("there is no port " + p + system, std::string("is the adapter plugged in? ") + kListHint);
    case OpenCause::NotSerial:
      return failure(p + " is not a serial port" + system, std::string("name a serial port: ") + kListHint);
    case OpenCause::Busy:
      return failure(p + " is held by another program" + (f.holder.empty() ? std::string() : " (" + f.holder + ")"),
                     "close it (another f28upgrade, a terminal program such as minicom or screen, ModemManager), "
                     "then try again");
    case OpenCause::Denied:
#if defined(_WIN32)
      // Windows reports a port already in use and a missing right with the same access-denied
      // error, so the text names both.
      return failure(p + " is in use by another program, or you may not use it" + system,
                     "close the program that holds it (a terminal program, another f28upgrade), then try again");
#else
      // An unknown group, or root, gives no group worth joining, so dialout is suggested; a group
      // such as uucp is named in the command itself, as in sudo usermod -aG uucp $USER. The
      // membership takes effect at the next login.
      return failure("you may not use " + p + system,
                     f.group.empty() || f.group == "root"
                         ? std::string("serial ports usually belong to the group dialout: sudo usermod -aG dialout "
                                       "$USER, then log in again")
                         : "join the group " + f.group + " that may use it (serial ports are usually dialout's): "
                               "sudo usermod -aG " + f.group + " $USER, then log in again");
#endif
    case OpenCause::Other:
      return failure(p + " could not be opened" + system, kListHint);
    case OpenCause::Opened:
      break;
  }
  return explain(f.op, f.code);
}

std::string hexByte(int v) {
  // Masked to one byte so that the text has exactly two digits, such as 0xE1 or 0x0F, and fits the
  // buffer.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
  return text;
}

std::string wordAddress(std::uint32_t a) {
  // Padded to six digits, so 0x8000 reads 0x008000; a full 32-bit value takes ten characters and
  // still fits.
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(a));
  return text;
}

// The loader's refusal of the last frame of the given kinds, or -1 when it did not refuse
// one (it confirmed the frame before, or nothing came).
int refusalOf(const CallAftermath& a, int command, int otherCommand = -1) {
  // A success status belongs to a frame that was confirmed earlier; the failed frame itself then
  // went unanswered.
  if (!a.ackSeen || a.ackStatus == kLoaderOk) return -1;
  // The command must match too, or a refusal of another step would be blamed on this one. Callers
  // test for a value of 0 or more, so a status of 0 counts as a refusal.
  return a.ackCommand == command || a.ackCommand == otherCommand ? a.ackStatus : -1;
}

Explanation lineFailure(const CallFacts& f) {
  const CallTrace& t = f.trace;
  const int line = t.linesDone + 1;
  std::string which = "line " + std::to_string(line);
  if (t.linesTotal > 0) which += " of " + std::to_string(t.linesTotal);
  if (f.recordAddresses != nullptr && line >= 1 && static_cast<std::size_t>(line) <= f.recordAddresses->size()) {
    which += " (word address " + wordAddress((*f.recordAddresses)[static_cast<std::size_t>(line - 1)]) + ")";
  }
  const std::string partly = ": the flash is only partly programmed (" + std::to_string(t.linesDone) + " lines)";
  const bool whole = f.op == Operation::Upgrade;
  // A line goes out as a full or a short frame, and the trace does not tell which, so a refusal of
  // either counts.
  const int status = refusalOf(f.after, kLoaderFullLine, kLoaderShortLine);
  if (status < 0) {
    return {kExitProgram, "program", which + " was not answered by the loader" + partly,
            std::string("check the cable and the bit rate, then run the whole upgrade again") + kAgainAfterErase};
  }
  const std::string refused = which + " was refused by the loader (status " + hexByte(status) + ")";
  // Rerunning a whole upgrade unlocks by itself; a separate flash needs its own unlock, and a
  // fresh erase because the flash is already partly programmed.
  if (status == kLoaderLocked) {
    return {kExitProgram, "program", refused + ", which is locked" + partly,
            whole ? "run the whole upgrade again (it unlocks the loader before it erases)"
                  : "unlock the loader first ('f28upgrade unlock'), erase ('f28upgrade erase'), then flash again; or "
                    "run the whole upgrade"};
  }
  return {kExitProgram, "program", refused + partly,
          std::string("run the whole upgrade again (it unlocks and erases first); if the same line is refused again, "
                      "check the image with 'f28upgrade image info'") +
              kAgainAfterErase};
}

// Which password to check, by where it came from.
std::string passwordToCheck(const CallFacts& f) {
  // The source tells which of several places to correct: a password from the map is fixed in the
  // map file, not on the command line. An unset or unknown source gives advice by operation.
  if (f.passwordSource == "map") return "check this port's password in the --password-map file";
  if (f.passwordSource == "image") {
    return "check the image's password line ('f28upgrade image info'), or give the device's with --password";
  }
  if (f.passwordSource == "given") return "check the password given (--password or --password-file)";
  if (f.passwordSource == "default") return "give the device's password (--password or --password-file)";
  return f.op == Operation::Upgrade ? "check the password (--password, or the image's password line: 'f28upgrade image info')"
                                    : "check the password";
}

// The unlock failed: refused (the password is not the device's) or not answered.
Explanation unlockFailure(const CallFacts& f) {
  const int status = refusalOf(f.after, kLoaderUnlock);
  const std::string what =
      status >= 0 ? "the code-security unlock was refused by the loader (status " + hexByte(status) +
                        "): the password is not the device's"
                  : std::string("the code-security unlock was not answered by the loader");
  // The erased password words, where this password came from.
  const std::string erased =
      f.passwordSource == "map"
          ? "after an upgrade that was cut short past the erase, the password words are erased: give this port "
            "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF in the map"
          : std::string(kErasedPasswordHint);
  return {kExitUnlock, "unlock", what + "; nothing was erased", passwordToCheck(f) + "; " + erased};
}

// The erase command failed: refused (locked, or another status) or not answered.
Explanation eraseFailure(const CallFacts& f) {
  const int status = refusalOf(f.after, kLoaderErase);
  if (status == kLoaderLocked) {
    return {kExitLoaderNak, "loader-ack",
            "the loader refused the erase (status " + hexByte(status) + "): it is locked; nothing was erased",
            "unlock it first ('f28upgrade unlock'), then erase again; or run the whole upgrade"};
  }
  if (status >= 0) {
    // Unlike the locked case, this status does not show whether part of the flash was erased, so
    // the text makes no claim about it.
    return {kExitLoaderNak, "loader-ack", "the loader refused the erase (status " + hexByte(status) + ")",
            "unlock it ('f28upgrade unlock') and erase again; or run the whole upgrade"};
  }
  return explain(f.op, f.code);
}

// The start of the update, or the wait for the device's report of it, failed.
Explanation updateFailure(const CallFacts& f) {
  const CallTrace& t = f.trace;
  // This string hides the function lines() inside this function. linesTotal is 0 when no stream
  // was seen, and then the counts are left out.
  const std::string lines =
      t.linesTotal > 0 ? "every line was confirmed (" + std::to_string(t.linesDone) + " of " + std::to_string(t.linesTotal) + ")"
                       : std::string("the lines were confirmed");
  const std::string before = f.op == Operation::Upgrade ? lines + " and " : std::string();
  // The last phase separates two failures: in the completion phase the update was started and its
  // end went wrong or unseen; otherwise the start itself failed.
  if (t.lastPhase == F28UP_PHASE_COMPLETION) {
    const int status = refusalOf(f.after, kLoaderCompletion);
    if (status >= 0) {
      return {kExitLoaderNak, "loader-ack",
              before + "the update was started, but the loader reported that it failed (status " + hexByte(status) + ")",
              "its loader still runs: run the whole upgrade again"};
    }
    // A missing report is not a failed update, so the advice is to read the version first and to
    // upgrade again only if the loader answers.
    return {kExitLoaderNak, "loader-ack",
            before + "the update was started, but the device's report of its end did not come within about 2 minutes",
            "the device may still be finishing it, or already run the new firmware: read its version "
            "('f28upgrade version'); if its upgrade loader still answers instead ('f28upgrade test'), run the whole "
            "upgrade again"};
  }
  const int status = refusalOf(f.after, kLoaderStart);
  // A start on its own may be sent to a device with no loader running; an upgrade has spoken to
  // the loader before, and does not come here.
  if (f.op == Operation::Start && !f.after.ackSeen) {
    // Nothing acknowledged anything in this call: whether a loader runs at all is not known.
    const LineHeard heard = lineHeard(f.after);
    return {kExitLoaderNak, "loader-ack", "nothing answered the start of the update: " + heard.what,
            heard.hint + "; 'f28upgrade test' tells whether the upgrade loader runs"};
  }
  return {kExitLoaderNak, "loader-ack",
          (f.op == Operation::Upgrade ? lines + ", but " : std::string()) +
              (status >= 0 ? "the loader refused the start of the update (status " + hexByte(status) + ")"
                           : std::string("the loader did not acknowledge the start of the update")),
          "the device is still in its upgrade loader: check that it answers ('f28upgrade test'), then start the "
          "update ('f28upgrade start') or run the whole upgrade again"};
}

// The phase a port was lost in, in words for "during the ...".
const char* lostDuring(int phase) {
  switch (phase) {
    case F28UP_PHASE_TEST: return "the test of the upgrade loader";
    case F28UP_PHASE_WAKE: return "the wake of the application";
    case F28UP_PHASE_UNLOCK: return "the unlock";
    case F28UP_PHASE_ERASE: return "the erase";
    case F28UP_PHASE_STREAM: return "the stream";
    case F28UP_PHASE_START: return "the start of the update";
    case F28UP_PHASE_COMPLETION: return "the wait for the device's report of the update's end";
    default: return "the call";
  }
}

// The call ended because its port went away: where it was, and what that left.
Explanation portLostFailure(const CallFacts& f) {
  const CallTrace& t = f.trace;
  // The trace knows the phase at the moment of the loss; if only the aftermath reports it, the
  // last phase seen stands in.
  const int phase = t.portLost ? t.lostInPhase : t.lastPhase;
  std::string what = "the port " + f.port + " was lost (unplugged or hung up) during " + lostDuring(phase);
  const bool whole = f.op == Operation::Upgrade;
  const char* back = "plug the device back in (or check its cable and adapter), then ";
  std::string state, hint;
  // Past the stream every line is confirmed, so the device may already run the new firmware and
  // its version must be read before flashing again.
  if (phase == F28UP_PHASE_COMPLETION || phase == F28UP_PHASE_START) {
    state = phase == F28UP_PHASE_COMPLETION
                ? "every line was confirmed and the update started, but its end was not seen"
                : "every line was confirmed, but the start of the update may not have reached the device";
    hint = std::string(back) + "read its version ('f28upgrade version'); if its upgrade loader answers instead "
           "('f28upgrade test'), run the whole upgrade again";
  } else if (phase == F28UP_PHASE_STREAM) {
    what += ", at line " + std::to_string(t.linesDone + 1) + (t.linesTotal > 0 ? " of " + std::to_string(t.linesTotal) : "");
    state = "the flash is only partly programmed (" + std::to_string(t.linesDone) + " lines)";
    hint = std::string(back) + (whole ? std::string("run the whole upgrade again") + kAgainAfterErase
                                      : std::string("erase and flash again, or run the whole upgrade"));
  } else if (phase == F28UP_PHASE_ERASE) {
    state = "the flash may be partly erased";
    hint = std::string(back) + "run the whole upgrade again" + kAgainAfterErase;
  } else {
    state = "nothing was erased or programmed";
    hint = std::string(back) + (whole ? "run the same upgrade again" : "run the same command again");
  }
  return {kExitPortLost, "port-lost", what + ": " + state, hint};
}

}  // namespace

Explanation diagnose(const CallFacts& f) {
  // A call that succeeded stands, though its port went away after its last answer (a
  // device that restarts off the line once its update has ended).
  const bool failed = explain(f.op, f.code).exitStatus != kExitOk;
  // A requested stop wins over a lost port, and a lost port over the step's own code, which would
  // otherwise blame the loader or the cable for the silence.
  if (failed && f.code != F28UP_ERR_STOPPED && (f.after.portLost || f.trace.portLost)) return portLostFailure(f);
  switch (f.code) {
    case F28UP_ERR_STOPPED:
      return interruption(f.op, f.trace);
    case F28UP_ERR_OPEN:
    case F28UP_ERR_OPEN2:
      return portFailure(f);
    case F28UP_ERR_LINE:
      return lineFailure(f);
    case F28UP_ERR_UNLOCK:
      return unlockFailure(f);
    case F28UP_ERR_ACK:
      // Without any acknowledgement the line itself is in doubt, so the bytes heard choose the
      // advice; if something was acknowledged, the general words serve.
      if (f.op == Operation::Test && !f.after.ackSeen) {
        const LineHeard heard = lineHeard(f.after);
        return {kExitLoaderNak, "loader-ack", "no upgrade loader answered the test command: " + heard.what,
                "if the device runs its application, 'f28upgrade enter' hands it to its loader first; otherwise " +
                    heard.hint};
      }
      if (f.op == Operation::Erase) return eraseFailure(f);
      // F28UP_ERR_ACK is shared by several steps, so the last phase must show that the start was
      // reached; an upgrade that fails in its erase goes to explain().
      if ((f.op == Operation::Upgrade || f.op == Operation::Start) &&
          (f.trace.lastPhase == F28UP_PHASE_START || f.trace.lastPhase == F28UP_PHASE_COMPLETION)) {
        return updateFailure(f);
      }
      return explain(f.op, f.code);
    case F28UP_ERR_STOP_SAMPLING:
    case F28UP_ERR_VERSION:
      // applicationSilent() speaks of an application that gave no answer, so it is passed over for
      // a flash and once a loader has acknowledged something.
      if (f.op == Operation::Flash || f.after.ackSeen) return explain(f.op, f.code);
      return applicationSilent(f);
    default:
      return explain(f.op, f.code);
  }
}

}  // namespace cli
