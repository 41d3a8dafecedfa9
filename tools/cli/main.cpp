// f28upgrade: every step of a firmware upgrade, the whole upgrade with a progress
// bar, and tools for image files, on one command line.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/hex.h"
#include "image_tools.h"
#include "json.h"
#include "options.h"
#include "platform.h"
#include "progress_view.h"
#include "results.h"

namespace {

using namespace cli;

constexpr char kDefaultImage[] = "Radava-Rozar.hex";

struct GlobalOptions {
  std::string port;
  std::string baud = "115200";
  bool quiet = false;
  bool json = false;
  std::string jsonFile;
  std::string key;
  std::string keyFile;
  std::string progress = "auto";
};

struct UpgradeOptions {
  std::string image = kDefaultImage;
  std::string password;
  std::string passwordFile;
};

struct UnlockOptions {
  std::string password;
  std::string passwordFile;
  std::string image;
};

struct EraseOptions {
  int sector = -1;
  bool back = false;
};

struct ImageOptions {
  std::string input;
  std::string output;
  bool force = false;
};

// What one run reports at its end, for people and for --json.
class Report {
 public:
  Report(const GlobalOptions& g, MessageRelay& relay, std::string command)
      : m_g(g), m_relay(relay), m_command(std::move(command)) {
    m_json.add("tool", "f28upgrade").add("command", m_command);
  }
  JsonObject& json() { return m_json; }
  void setPort(const std::string& port, int baudIndex) {
    m_json.add("port", port).add("baud", bitRateOf(baudIndex));
  }
  void addProgress(const ProgressStats& s) {
    m_json.add("lines_done", s.linesDone)
        .add("lines_total", s.linesTotal)
        .add("bytes_done", static_cast<long long>(s.bytesDone))
        .add("bytes_total", static_cast<long long>(s.bytesTotal))
        .add("progress_calls", s.calls)
        .add("progress_in_order", s.inOrder);
    if (s.calls > 0) {
      m_json.add("first_line_seconds", s.firstLineSeconds).add("stream_seconds", s.lastLineSeconds - s.firstLineSeconds);
    }
  }
  // Prints the outcome and returns the exit status. success: the line for people.
  int finish(const Explanation& e, int code, bool haveCode, const std::string& success, double seconds) {
    const bool ok = e.exitStatus == kExitOk;
    m_relay.finishLine();  // the library's last message may have left its line open
    m_json.add("result", ok ? "ok" : "failed");
    if (haveCode) {
      m_json.add("code", code);
    } else {
      m_json.addNull("code");
    }
    m_json.add("exit", e.exitStatus).add("class", e.name).add("explanation", e.explanation);
    if (!e.suggestion.empty()) m_json.add("suggestion", e.suggestion);
    m_json.add("seconds", seconds);
    if (ok) {
      if (!success.empty() && !m_g.json && (!m_g.quiet || m_alwaysShow)) {
        std::printf("%s\n", success.c_str());
      }
    } else {
      if (haveCode) {
        std::fprintf(stderr, "f28upgrade %s: failed (%d): %s\n", m_command.c_str(), code, e.explanation.c_str());
      } else {
        std::fprintf(stderr, "f28upgrade %s: %s\n", m_command.c_str(), e.explanation.c_str());
      }
      if (!e.suggestion.empty()) std::fprintf(stderr, "  hint: %s\n", e.suggestion.c_str());
    }
    std::fflush(stderr);
    emitJson();
    return e.exitStatus;
  }
  // The command's output is its point (a version, a list): shown even when quiet.
  void alwaysShow() { m_alwaysShow = true; }

 private:
  void emitJson() {
    const std::string text = m_json.str();
    if (m_g.json) {
      m_relay.finishLine();
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
    if (!m_g.jsonFile.empty()) {
      std::string reason;
      if (!writeFile(m_g.jsonFile, text + "\n", reason)) std::fprintf(stderr, "f28upgrade: %s\n", reason.c_str());
    }
  }
  const GlobalOptions& m_g;
  MessageRelay& m_relay;
  std::string m_command;
  JsonObject m_json;
  bool m_alwaysShow = false;
};

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

Explanation toolFailure(int exitStatus, const char* name, std::string explanation, std::string suggestion = "") {
  return Explanation{exitStatus, name, std::move(explanation), std::move(suggestion)};
}

ProgressMode progressMode(const GlobalOptions& g) {
  if (g.quiet || g.progress == "none") return ProgressMode::None;
  if (g.progress == "bar") return ProgressMode::Bar;
  if (g.progress == "plain") return ProgressMode::Plain;
  return stderrIsTerminal() ? ProgressMode::Bar : ProgressMode::Plain;
}

// The port and bit rate every device command needs; false with the failure set.
bool devicePort(const GlobalOptions& g, int& baudIndex, Explanation& failure) {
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

// Takes the image key from --key or --key-file. Never echoes it.
bool applyKey(const GlobalOptions& g, Explanation& failure) {
  if (g.key.empty() && g.keyFile.empty()) return true;
  if (!g.key.empty() && !g.keyFile.empty()) {
    failure = toolFailure(kExitUsage, "usage", "give --key or --key-file, not both");
    return false;
  }
  std::string key = g.key;
  if (!g.keyFile.empty()) {
    std::string reason;
    if (!readFirstLine(g.keyFile, key, reason)) {
      failure = toolFailure(kExitFile, "file", "the key file cannot be read: " + reason);
      return false;
    }
  }
  const bool taken = f28up_set_image_key(key.c_str()) == 1;
  wipeString(key);
  if (!taken) {
    failure = toolFailure(kExitUsage, "usage", "the image key was refused: it must be 16 characters, each 0x01-0x7F");
    return false;
  }
  return true;
}

// Reads and deciphers an image file and summarises it.
bool loadSummary(const std::string& path, ImageSummary& summary, std::string& reason) {
  std::string content;
  if (!readFile(path, content, reason)) return false;
  std::string plain = applyImageKey(std::string_view(content).substr(0, std::min(content.size(), std::size_t{409600})));
  summary = summarizeText(imageTextOf(plain), content.size());
  return true;
}

Explanation imageRefusal(const ImageSummary& s, const std::string& path) {
  std::string why = s.problems.empty() ? std::string("unusable") : s.problems.front();
  return toolFailure(kExitImage, "image", "the image '" + path + "' is unusable: " + why,
                     "check it with 'f28upgrade image info' (and the image key); nothing was sent");
}

// --password or --password-file, checked here so that a text of a wrong length is never
// handed on (the library would quietly use its default password for it).
bool passwordFrom(const std::string& text, const std::string& file, std::string& password, Explanation& failure) {
  if (!text.empty() && !file.empty()) {
    failure = toolFailure(kExitUsage, "usage", "give --password or --password-file, not both");
    return false;
  }
  password = text;
  if (!file.empty()) {
    std::string reason;
    if (!readFirstLine(file, password, reason)) {
      failure = toolFailure(kExitFile, "file", "the password file cannot be read: " + reason);
      return false;
    }
    if (password.empty()) {
      failure = toolFailure(kExitUsage, "usage", "the password file is empty");
      return false;
    }
  }
  if (!password.empty() && !isPasswordText(password)) {
    wipeString(password);
    failure = toolFailure(kExitUsage, "usage", "the password must be 32 hexadecimal characters");
    return false;
  }
  return true;
}

// ---- device commands --------------------------------------------------------

struct Step {
  const char* command;
  Operation op;
  const char* success;
};

int runStep(MessageRelay& relay, const GlobalOptions& g, const Step& step, int (*call)(const char*, int), const char* note = nullptr) {
  Report report(g, relay, step.command);
  Stopwatch watch;
  int baud = 10;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  report.setPort(g.port, baud);
  if (note && !g.quiet) std::fprintf(stderr, "%s\n", note);
  const int code = call(g.port.c_str(), baud);
  std::string success = step.success;
  if (step.op == Operation::Version && code >= 0) {
    report.json().add("version", code);
    report.alwaysShow();
    success = g.quiet ? std::to_string(code) : "version " + std::to_string(code);
  }
  return report.finish(explain(step.op, code), code, true, success, watch.seconds());
}

int runErase(MessageRelay& relay, const GlobalOptions& g, const EraseOptions& o) {
  Report report(g, relay, "erase");
  Stopwatch watch;
  int baud = 10;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  if (o.back && o.sector >= 0) {
    return report.finish(toolFailure(kExitUsage, "usage", "give --sector K or --back, not both"), 0, false, "",
                         watch.seconds());
  }
  const int selector = o.sector >= 0 ? o.sector : 15;
  if (!(selector <= 7 || selector == 15)) {
    return report.finish(toolFailure(kExitUsage, "usage", "--sector takes 0 to 7 (--back erases the back sectors)"),
                         0, false, "", watch.seconds());
  }
  report.setPort(g.port, baud);
  report.json().add("sector", selector);
  if (!g.quiet) std::fprintf(stderr, "erasing %s (up to about 20 s)\n", selector == 15 ? "the back sectors" : "one sector");
  const int code = erase_flash_api(g.port.c_str(), baud, selector);
  return report.finish(explain(Operation::Erase, code), code, true,
                       selector == 15 ? "erase: back sectors erased" : "erase: sector " + std::to_string(selector) + " erased",
                       watch.seconds());
}

int runUnlock(MessageRelay& relay, const GlobalOptions& g, const UnlockOptions& o) {
  Report report(g, relay, "unlock");
  Stopwatch watch;
  int baud = 10;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  std::string password;
  if (!passwordFrom(o.password, o.passwordFile, password, failure)) {
    return report.finish(failure, 0, false, "", watch.seconds());
  }
  const char* source = password.empty() ? "default" : "given";
  if (!o.image.empty()) {
    if (!password.empty()) {
      wipeString(password);
      return report.finish(toolFailure(kExitUsage, "usage", "give a password or --image, not both"), 0, false, "",
                           watch.seconds());
    }
    if (!applyKey(g, failure)) return report.finish(failure, 0, false, "", watch.seconds());
    std::string content, reason;
    if (!readFile(o.image, content, reason)) {
      return report.finish(toolFailure(kExitImage, "image", "the image cannot be read: " + reason), 0, false, "",
                           watch.seconds());
    }
    std::string plain = applyImageKey(content);
    std::uint8_t bytes[16] = {0};
    const bool found = getPassWord(bytes, 16, imageTextOf(plain)) == 1;
    wipeString(plain);
    if (!found) {
      return report.finish(toolFailure(kExitUnlock, "unlock", "the image holds no password line",
                                       "check the image and its key with 'f28upgrade image info'"),
                           0, false, "", watch.seconds());
    }
    static const char kDigits[] = "0123456789ABCDEF";
    password.assign(32, '0');
    for (int k = 0; k < 16; ++k) {
      password[2 * k] = kDigits[bytes[k] >> 4];
      password[2 * k + 1] = kDigits[bytes[k] & 0x0F];
    }
    volatile std::uint8_t* p = bytes;
    for (int k = 0; k < 16; ++k) p[k] = 0;
    source = "image";
  }
  report.setPort(g.port, baud);
  report.json().add("password_source", source);
  const int code = send_csm_api(g.port.c_str(), baud, password.c_str());
  wipeString(password);
  return report.finish(explain(Operation::Unlock, code), code, true, "unlock: the flash is unlocked", watch.seconds());
}

// Streams through send_app_api (flash) or runs the whole upgrade, with progress.
int runStream(MessageRelay& relay, const GlobalOptions& g, bool whole, const UpgradeOptions& o) {
  Report report(g, relay, whole ? "upgrade" : "flash");
  Stopwatch watch;
  int baud = 10;
  Explanation failure;
  if (!devicePort(g, baud, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  if (!applyKey(g, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  std::string password;
  if (whole && !passwordFrom(o.password, o.passwordFile, password, failure)) {
    return report.finish(failure, 0, false, "", watch.seconds());
  }
  report.setPort(g.port, baud);
  report.json().add("image", o.image);
  // The image is checked before the device is touched.
  ImageSummary summary;
  std::string reason;
  if (!loadSummary(o.image, summary, reason)) {
    wipeString(password);
    return report.finish(toolFailure(kExitImage, "image", "the image cannot be read: " + reason,
                                     "give the image with --image (default " + std::string(kDefaultImage) + ")"),
                         0, false, "", watch.seconds());
  }
  if (!summary.usable()) {
    wipeString(password);
    return report.finish(imageRefusal(summary, o.image), 0, false, "", watch.seconds());
  }
  if (whole && password.empty() && !summary.passwordLine) {
    return report.finish(toolFailure(kExitUnlock, "unlock", "the image holds no password line and no password was given",
                                     "give --password (32 hexadecimal characters)"),
                         0, false, "", watch.seconds());
  }
  report.json().add("password_source", password.empty() ? "image" : "given");

  ProgressView view(progressMode(g), stderr, terminalColumns());
  view.begin(summary.recordBytes);
  view.attach(&relay);
  int code;
  if (whole) {
    code = o.image == kDefaultImage ? upgraded_online(g.port.c_str(), baud, password.c_str())
                                    : upgraded_online_file(g.port.c_str(), baud, password.c_str(), o.image.c_str());
  } else {
    code = send_app_api(g.port.c_str(), baud, o.image.c_str());
  }
  view.end();
  view.detach();
  wipeString(password);
  report.addProgress(view.stats());
  const ProgressStats& s = view.stats();
  char success[160];
  std::snprintf(success, sizeof success, "%s: done in %.1f s, %d lines (%llu bytes)", whole ? "upgrade" : "flash",
                watch.seconds(), s.linesDone, static_cast<unsigned long long>(s.bytesDone));
  return report.finish(explain(whole ? Operation::Upgrade : Operation::Flash, code), code, true, success,
                       watch.seconds());
}

// ---- image tools -------------------------------------------------------------

int runImageInfo(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image info");
  Stopwatch watch;
  Explanation failure;
  if (!applyKey(g, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  ImageSummary summary;
  std::string reason;
  if (!loadSummary(o.input, summary, reason)) {
    return report.finish(toolFailure(kExitImage, "image", "the image cannot be read: " + reason), 0, false, "",
                         watch.seconds());
  }
  report.json().add("image", o.input).addRaw("summary", describeJson(summary));
  if (!g.json) std::fputs(describe(summary, o.input).c_str(), stdout);
  if (!summary.usable()) return report.finish(imageRefusal(summary, o.input), 0, false, "", watch.seconds());
  return report.finish(Explanation{kExitOk, "ok", "the image is usable", ""}, 0, false, "", watch.seconds());
}

int runImageDecode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image decode");
  Stopwatch watch;
  Explanation failure;
  if (!applyKey(g, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  std::string content, reason;
  if (!readFile(o.input, content, reason)) {
    return report.finish(toolFailure(kExitImage, "image", "the image cannot be read: " + reason), 0, false, "",
                         watch.seconds());
  }
  std::string plain = applyImageKey(content);
  ImageSummary summary = summarizeText(imageTextOf(plain), content.size());
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.finish(imageRefusal(summary, o.input), 0, false, "", watch.seconds());
  if (!writeFile(o.output, plain, reason)) {
    return report.finish(toolFailure(kExitFile, "file", reason), 0, false, "", watch.seconds());
  }
  report.json().add("output", o.output).add("bytes", static_cast<long long>(plain.size()));
  return report.finish(Explanation{kExitOk, "ok", "decoded", ""}, 0, false,
                       "image decode: " + std::to_string(plain.size()) + " bytes of Intel HEX written to " + o.output,
                       watch.seconds());
}

int runImageEncode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image encode");
  Stopwatch watch;
  Explanation failure;
  if (!applyKey(g, failure)) return report.finish(failure, 0, false, "", watch.seconds());
  std::string content, reason, text;
  if (!readFile(o.input, content, reason)) {
    return report.finish(toolFailure(kExitFile, "file", "the hex file cannot be read: " + reason), 0, false, "",
                         watch.seconds());
  }
  if (!normaliseHexText(content, text, reason)) {
    return report.finish(toolFailure(kExitImage, "image", "the hex text cannot be an image: " + reason), 0, false, "",
                         watch.seconds());
  }
  ImageSummary summary = summarizeText(text, text.size());
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.finish(imageRefusal(summary, o.input), 0, false, "", watch.seconds());
  std::string image = applyImageKey(text);
  if (!writeFile(o.output, image, reason)) {
    return report.finish(toolFailure(kExitFile, "file", reason), 0, false, "", watch.seconds());
  }
  report.json().add("output", o.output).add("bytes", static_cast<long long>(image.size()));
  return report.finish(Explanation{kExitOk, "ok", "encoded", ""}, 0, false,
                       "image encode: " + std::to_string(image.size()) + " bytes of image written to " + o.output,
                       watch.seconds());
}

int runPorts(MessageRelay& relay, const GlobalOptions& g) {
  Report report(g, relay, "ports");
  Stopwatch watch;
  std::vector<PortEntry> ports = listSerialPorts();
  std::string list = "[";
  for (std::size_t k = 0; k < ports.size(); ++k) {
    if (k) list += ',';
    JsonObject p;
    p.add("name", ports[k].name).add("detail", ports[k].detail);
    list += p.str();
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
  if (ports.empty() && !g.json && !g.quiet) std::fprintf(stderr, "no serial ports found\n");
  return report.finish(Explanation{kExitOk, "ok", "listed", ""}, 0, false, "", watch.seconds());
}

std::string footer() {
  return "\n" + exitStatusTable() +
         "\nThe library's own messages go to standard output as they are; the tool's errors and\n"
         "the progress (a bar on a terminal, plain lines otherwise) go to standard error. With\n"
         "--json a one-line JSON report is the last line of standard output; --json-file FILE\n"
         "writes it to a file. Passwords and keys are never printed.\n"
         "\nExamples:\n"
         "  f28upgrade -p /dev/ttyUSB0 upgrade --image firmware.hex\n"
         "  f28upgrade -p COM3 -b 57600 version\n"
         "  f28upgrade image info firmware.hex\n";
}

int parseFailureStatus(const std::vector<std::string>& args, const std::string& message) {
  std::fprintf(stderr, "f28upgrade: %s\nRun 'f28upgrade --help' for the commands and options.\n",
               redactSecrets(message, args).c_str());
  for (const std::string& a : args) {
    if (a == "--json") {
      JsonObject o;
      o.add("tool", "f28upgrade").add("result", "failed").addNull("code").add("exit", static_cast<int>(kExitUsage))
          .add("class", "usage").add("explanation", redactSecrets(message, args));
      std::printf("%s\n", o.str().c_str());
      break;
    }
  }
  return kExitUsage;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  GlobalOptions g;
  UpgradeOptions up;
  UnlockOptions unlock;
  EraseOptions erase;
  ImageOptions info, decode, encode;

  CLI::App app{"f28upgrade " + std::string(f28settings::kVersion) +
               ": firmware upgrade of a TMS320F28335 field device over RS-232"};
  app.name("f28upgrade");
  app.footer(footer());
  app.require_subcommand(1);
  app.fallthrough();
  // Paths such as /dev/ttyUSB0 or /tmp/fw.img are never options, on Windows too.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string(f28settings::kVersion));
  app.add_option("-p,--port", g.port, "serial port: COM3 (Windows), /dev/ttyUSB0 (Linux); or $F28UP_PORT")
      ->envname("F28UP_PORT");
  app.add_option("-b,--baud", g.baud, "bit rate 300-115200, or the table index 0-10")->capture_default_str();
  app.add_flag("-q,--quiet", g.quiet, "no progress and no notes; errors still go to standard error");
  app.add_flag("--json", g.json, "a one-line JSON report as the last line of standard output");
  app.add_option("--json-file", g.jsonFile, "write the JSON report to this file");
  app.add_option("--key", g.key, "image key for this run: 16 characters (prefer --key-file)");
  app.add_option("--key-file", g.keyFile, "read the image key from the first line of this file");
  app.add_option("--progress", g.progress, "auto (a bar on a terminal), bar, plain or none")
      ->check(CLI::IsMember({"auto", "bar", "plain", "none"}))
      ->capture_default_str();

  CLI::App* cUpgrade = app.add_subcommand("upgrade", "the whole upgrade: wake the loader, unlock, erase, program, start");
  cUpgrade->add_option("-i,--image", up.image, "image file")->capture_default_str();
  cUpgrade->add_option("--password", up.password, "CSM password, 32 hex characters (default: the image's)");
  cUpgrade->add_option("--password-file", up.passwordFile, "read the CSM password from this file");

  CLI::App* cTest = app.add_subcommand("test", "ask the upgrade loader whether it runs");
  CLI::App* cVersion = app.add_subcommand("version", "stop sampling and read the application's version");
  CLI::App* cStop = app.add_subcommand("stop", "tell the application to stop sampling");
  CLI::App* cEnter = app.add_subcommand("enter", "tell the application to hand over to its upgrade loader");
  CLI::App* cUnlock = app.add_subcommand("unlock", "unlock the code security module (default: the library's default password)");
  cUnlock->add_option("--password", unlock.password, "CSM password, 32 hex characters");
  cUnlock->add_option("--password-file", unlock.passwordFile, "read the CSM password from this file");
  cUnlock->add_option("--image", unlock.image, "take the password from this image's password line");
  CLI::App* cErase = app.add_subcommand("erase", "erase flash: one sector, or the back sectors (the default)");
  cErase->add_option("--sector", erase.sector, "sector 0-7");
  cErase->add_flag("--back", erase.back, "the back sectors (selector 15), as the upgrade does");
  CLI::App* cFlash = app.add_subcommand("flash", "load an image and program every data record");
  cFlash->add_option("image", up.image, "image file")->required();
  CLI::App* cStart = app.add_subcommand("start", "start the update and wait for the loader's report (about 2 min at most)");

  CLI::App* cImage = app.add_subcommand("image", "image files: info, decode, encode");
  cImage->require_subcommand(1);
  CLI::App* cInfo = cImage->add_subcommand("info", "what an image holds, and whether it is usable (exit 9 if not)");
  cInfo->add_option("image", info.input, "image file")->required();
  CLI::App* cDecode = cImage->add_subcommand("decode", "decipher an image into plain Intel HEX");
  cDecode->add_option("image", decode.input, "image file")->required();
  cDecode->add_option("out", decode.output, "plain Intel HEX file to write")->required();
  cDecode->add_flag("--force", decode.force, "write it even when the text is not usable");
  CLI::App* cEncode = cImage->add_subcommand("encode", "encipher plain Intel HEX (CR LF line ends) into an image");
  cEncode->add_option("hex", encode.input, "plain Intel HEX file")->required();
  cEncode->add_option("out", encode.output, "image file to write")->required();
  cEncode->add_flag("--force", encode.force, "write it even when the text is not usable");

  CLI::App* cPorts = app.add_subcommand("ports", "list the serial ports of this system");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return parseFailureStatus(args, e.what());
  }

  if (progressMode(g) == ProgressMode::Bar) prepareTerminal();
  MessageRelay relay;

  if (cUpgrade->parsed()) return runStream(relay, g, true, up);
  if (cFlash->parsed()) return runStream(relay, g, false, up);
  if (cTest->parsed()) return runStep(relay, g, {"test", Operation::Test, "test: the upgrade loader answered"}, &send_test_api);
  if (cVersion->parsed()) return runStep(relay, g, {"version", Operation::Version, ""}, &read_version_api);
  if (cStop->parsed()) return runStep(relay, g, {"stop", Operation::Stop, "stop: the application stopped sampling"}, &stop_sample_api);
  if (cEnter->parsed()) {
    return runStep(relay, g, {"enter", Operation::Enter, "enter: the application handed over to its upgrade loader"},
                   &enter_update_api);
  }
  if (cStart->parsed()) {
    return runStep(relay, g, {"start", Operation::Start, "start: the loader reported a successful update"},
                   &start_update_api, "starting the update; the loader may take up to about 2 minutes to report");
  }
  if (cUnlock->parsed()) return runUnlock(relay, g, unlock);
  if (cErase->parsed()) return runErase(relay, g, erase);
  if (cInfo->parsed()) return runImageInfo(relay, g, info);
  if (cDecode->parsed()) return runImageDecode(relay, g, decode);
  if (cEncode->parsed()) return runImageEncode(relay, g, encode);
  if (cPorts->parsed()) return runPorts(relay, g);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "f28upgrade: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "f28upgrade: internal error\n");
  }
  return kExitInternal;
}
