/*
 * Carries out the commands that talk to a device over a serial port, and lists the ports. The
 * device commands share one path: devicePort checks port and rate, the command's own options and
 * files are checked next, and only then is a library call made. Its return code goes through
 * explain() into the Report, which makes the exit code and the output. Anything wrong with the
 * input therefore ends the command before the device is touched. Passwords are passed on as text
 * of 32 hexadecimal digits, or empty when none was given, and are wiped after the call.
 */
#include "device_commands.h"
#include "toolkit/f28tool.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command_support.h"
#include "f28upgrade.h"
#include "file_io.h"
#include "image_tools.h"
#include "json.h"
#include "options.h"
#include "platform.h"
#include "report.h"

namespace cli {
namespace {

// The library's baud index of 115200 bit/s: what a command holds until --baud is read.
constexpr int kBaudIndex115200 = 10;
// erase_flash_api's selector of the back sectors, the ones the whole upgrade erases;
// 0 to kLastSector select one sector each.
constexpr int kEraseBackSectors = 15;
// Must stay below kEraseBackSectors, since both travel in the same selector argument of
// erase_flash_api.
constexpr int kLastSector = 7;
// The CSM password: eight 16-bit words, written as 32 hexadecimal digits.
constexpr int kPasswordBytes = 16;

// The port and bit rate every device command needs; false with the failure set.
bool devicePort(const GlobalOptions& g, int& baudIndex, Explanation& failure) {
  // Sets baudIndex from --baud, as an index and not a rate, because that is what the library calls
  // take.
  if (g.port.empty()) {
    failure = toolFailure(kExitUsage, "usage", "no port given: use --port PORT",
                          "'f28upgrade ports' lists the serial ports");
    return false;
  }
  if (!parseBaud(g.baud, baudIndex)) {
    failure = toolFailure(kExitUsage, "usage", "--baud takes a bit rate (300 to 115200) or an index 0-10",
                          "the rates: 300 600 1200 2400 4800 9600 14400 19200 38400 57600 115200");
    return false;
  }
  return true;
}

// --password or --password-file, checked here so that a text of a wrong length is never
// handed on (the library would quietly use its default password for it).
bool passwordFrom(const std::string& text, const std::string& file, std::string& password, Explanation& failure) {
  if (!text.empty() && !file.empty()) {
    failure = toolFailure(kExitUsage, "usage", "give --password or --password-file, not both");
    return false;
  }
  // With neither option given, password stays empty and the result is still true. What that means
  // is up to the caller: runUnlock reports the default password, runStream turns to the image's
  // password line.
  password = text;
  if (!file.empty()) {
    std::string reason;
    if (!readFirstLine(file, password, reason)) {
      failure = toolFailure(kExitFile, "file", "the password file cannot be read: " + reason);
      return false;
    }
    // An empty first line is refused here because an empty password means "none given" further on,
    // and naming a file must not end up as that.
    if (password.empty()) {
      failure = toolFailure(kExitUsage, "usage", "the password file is empty");
      return false;
    }
  }
  if (!password.empty() && !isPasswordText(password)) {
    f28tool::wipeString(password);
    failure = toolFailure(kExitUsage, "usage", "the password must be 32 hexadecimal characters");
    return false;
  }
  return true;
}

// The password of an image's password line, as the 32 hexadecimal digits send_csm_api
// takes; false with the failure set.
bool passwordOfImage(const GlobalOptions& g, const std::string& path, std::string& password, Explanation& failure) {
  // The key has to be in place before applyImageKey is called on the content below.
  if (!applyKey(g, failure)) return false;
  std::string content, reason;
  if (!tools::readFile(path, content, reason)) {
    failure = toolFailure(kExitImage, "image", "the image cannot be read: " + reason);
    return false;
  }
  // plain holds the password line in the clear, so it is wiped as soon as the search is over,
  // whether or not a password was found.
  std::string plain = applyImageKey(content);
  std::uint8_t bytes[kPasswordBytes] = {0};
  const bool found = f28tool::findPassword(imageTextOf(plain), bytes);
  f28tool::wipeString(plain);
  if (!found) {
    failure = toolFailure(kExitUnlock, "unlock", "the image holds no password line",
                          "check the image and its key with 'f28upgrade image info'");
    return false;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  // The text is sized to 32 characters first because the loop writes by index. Each byte fills two
  // places, high half first: 0xA5 as byte 1 puts A at index 2 and 5 at index 3.
  password.assign(2 * kPasswordBytes, '0');
  for (int k = 0; k < kPasswordBytes; ++k) {
    password[2 * k] = kDigits[bytes[k] >> 4];
    password[2 * k + 1] = kDigits[bytes[k] & 0x0F];
  }
  f28tool::wipeBytes(bytes, sizeof bytes);
  return true;
}

}  // namespace

// The shared body of commands that need nothing but port and rate; the library function comes in
// as call, and step gives the name, the operation and the success text. The note goes to standard
// error, so it never mixes with output meant for another program.
int runStep(MessageRelay& relay, const GlobalOptions& g, const Step& step, int (*call)(const char*, int),
            const char* note) {
  Report report(g, relay, step.command);
  int baud = kBaudIndex115200;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.fail(failure);
  report.setPort(g.port, baud);
  if (note && !g.quiet) std::fprintf(stderr, "%s\n", note);
  const int code = call(g.port.c_str(), baud);
  std::string success = step.success;
  // For this operation a code of 0 or more is the version number itself. With --quiet the text is
  // cut down to the bare number, which a script can read without parsing.
  if (step.op == Operation::Version && code >= 0) {
    report.json().add("version", code);
    report.alwaysShow();
    success = g.quiet ? std::to_string(code) : "version " + std::to_string(code);
  }
  return report.finish(explain(step.op, code), code, success);
}

int runErase(MessageRelay& relay, const GlobalOptions& g, const EraseOptions& o) {
  Report report(g, relay, "erase");
  int baud = kBaudIndex115200;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.fail(failure);
  if (o.back && o.sector >= 0) {
    return report.fail(toolFailure(kExitUsage, "usage", "give --sector K or --back, not both"));
  }
  // A negative sector means that none was given, and the back sectors are then chosen, with or
  // without --back. Sector 3 gives 3, no sector gives 15.
  const int selector = o.sector >= 0 ? o.sector : kEraseBackSectors;
  // Negative values were turned into 15 above, so only the upper end needs a test: 9 is neither a
  // sector nor the back selector and is refused.
  if (!(selector <= kLastSector || selector == kEraseBackSectors)) {
    return report.fail(toolFailure(kExitUsage, "usage", "--sector takes 0 to 7 (--back erases the back sectors)"));
  }
  const bool back = selector == kEraseBackSectors;
  report.setPort(g.port, baud);
  report.json().add("sector", selector);
  if (!g.quiet) std::fprintf(stderr, "erasing %s (up to about 20 s)\n", back ? "the back sectors" : "one sector");
  const int code = erase_flash_api(g.port.c_str(), baud, selector);
  return report.finish(explain(Operation::Erase, code), code,
                       back ? "erase: back sectors erased" : "erase: sector " + std::to_string(selector) + " erased");
}

int runUnlock(MessageRelay& relay, const GlobalOptions& g, const UnlockOptions& o) {
  Report report(g, relay, "unlock");
  int baud = kBaudIndex115200;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.fail(failure);
  std::string password;
  if (!passwordFrom(o.password, o.passwordFile, password, failure)) return report.fail(failure);
  // Points at literals and not into password, so it stays valid after the password is replaced or
  // wiped.
  const char* source = password.empty() ? "default" : "given";
  if (!o.image.empty()) {
    // Two sources are refused rather than ranked, because passwordOfImage would overwrite the
    // password that was given.
    if (!password.empty()) {
      f28tool::wipeString(password);
      return report.fail(toolFailure(kExitUsage, "usage", "give a password or --image, not both"));
    }
    if (!passwordOfImage(g, o.image, password, failure)) return report.fail(failure);
    source = "image";
  }
  report.setPort(g.port, baud);
  report.json().add("password_source", source);
  const int code = send_csm_api(g.port.c_str(), baud, password.c_str());
  f28tool::wipeString(password);
  return report.finish(explain(Operation::Unlock, code), code, "unlock: the flash is unlocked");
}

// Serves both upgrade (whole) and flash. Only upgrade reads the password options; for flash the
// password stays empty and send_app_api takes none.
int runStream(MessageRelay& relay, const GlobalOptions& g, bool whole, const UpgradeOptions& o) {
  Report report(g, relay, whole ? "upgrade" : "flash");
  int baud = kBaudIndex115200;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.fail(failure);
  if (!applyKey(g, failure)) return report.fail(failure);
  std::string password;
  if (whole && !passwordFrom(o.password, o.passwordFile, password, failure)) return report.fail(failure);
  report.setPort(g.port, baud);
  report.json().add("image", o.image);
  // The image is checked before the device is touched.
  ImageSummary summary;
  std::string reason;
  if (!loadSummary(o.image, summary, reason)) {
    f28tool::wipeString(password);
    return report.fail(toolFailure(kExitImage, "image", "the image cannot be read: " + reason,
                                   "give the image with --image (default " + std::string(kDefaultImage) + ")"));
  }
  if (!summary.usable()) {
    f28tool::wipeString(password);
    return report.fail(imageRefusal(summary, o.image));
  }
  // No wipe is needed on this return, as the condition holds only while the password is empty.
  if (whole && password.empty() && !summary.passwordLine) {
    return report.fail(toolFailure(kExitUnlock, "unlock", "the image holds no password line and no password was given",
                                   "give --password (32 hexadecimal characters)"));
  }
  report.json().add("password_source", password.empty() ? "image" : "given");

  ProgressView view(progressMode(g), stderr, terminalColumns());
  // The view learns the total before it is attached, so progress counts against the right size
  // from the first message on.
  view.begin(summary.recordBytes);
  view.attach(&relay);
  int code;
  if (whole) {
    // upgraded_online takes no path and is used only for the default image. The names are compared
    // as text, so the same file written another way, for instance with ./ in front, goes through
    // upgraded_online_file.
    code = o.image == kDefaultImage ? upgraded_online(g.port.c_str(), baud, password.c_str())
                                    : upgraded_online_file(g.port.c_str(), baud, password.c_str(), o.image.c_str());
  } else {
    code = send_app_api(g.port.c_str(), baud, o.image.c_str());
  }
  view.end();
  // The relay was given a pointer to a local object, so the view has to be detached before this
  // function returns. Its statistics are read after that, when no more messages can change them.
  view.detach();
  f28tool::wipeString(password);
  report.addProgress(view.stats());
  const ProgressStats& s = view.stats();
  char success[160];
  // snprintf cuts the text at the size of the buffer, so large numbers cannot overrun it.
  std::snprintf(success, sizeof success, "%s: done in %.1f s, %d lines (%llu bytes)", whole ? "upgrade" : "flash",
                report.seconds(), s.linesDone, static_cast<unsigned long long>(s.bytesDone));
  return report.finish(explain(whole ? Operation::Upgrade : Operation::Flash, code), code, success);
}

int runPorts(MessageRelay& relay, const GlobalOptions& g) {
  Report report(g, relay, "ports");
  std::vector<PortEntry> ports = listSerialPorts();
  std::string list = "[";
  for (std::size_t k = 0; k < ports.size(); ++k) {
    if (k) list += ',';
    JsonObject p;
    p.add("name", ports[k].name).add("detail", ports[k].detail);
    list += p.str();
    // With --json the loop only builds the array. Otherwise each port is a line with the name
    // first, a column the completion scripts cut out at the first space; a name longer than 40
    // characters is not shortened but pushes the detail to the right.
    if (!g.json) {
      if (ports[k].detail.empty()) {
        std::printf("%s\n", ports[k].name.c_str());
      } else {
        std::printf("%-40s %s\n", ports[k].name.c_str(), ports[k].detail.c_str());
      }
    }
  }
  list += "]";
  report.json().addRaw("ports", list);
  // Finding no port is still a success: the report holds an empty array, and the note goes to
  // standard error so that the list on standard output stays empty.
  if (ports.empty() && !g.json && !g.quiet) std::fprintf(stderr, "no serial ports found\n");
  return report.succeed("listed");
}

}  // namespace cli
