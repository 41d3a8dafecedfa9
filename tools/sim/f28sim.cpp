// f28sim: the field device (its application and its upgrade loader) behind a
// pseudo-terminal, in real time. Hosts open the printed slave path as their serial
// port. See tools/sim/README.md.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "toolkit/f28tool.h"
#include "model/device.h"
#include "model/flash.h"
#include "model/intel_hex.h"
#include "sim_port.h"
#include "runner.h"
#include "sim_options.h"

namespace {

// Exit statuses (also in --help and tools/sim/README.md).
enum Exit : int {
  kExitOk = 0,           // a normal end; with --verify, only when the flash is verified
  kExitNotVerified = 1,  // the flash does not match the --verify image
  kExitUsage = 2,        // a wrong option
  kExitOpen = 3,         // the line or a file could not be opened
};

constexpr std::size_t kMismatchesShown = 10;
constexpr unsigned kTtyBaud = 115200;  // a real serial device's bit rate when --baud gives none

std::string wordText(std::uint32_t address, std::uint16_t value, std::uint16_t mask) {
  // The CSM password words are never shown.
  if (address >= sim::Flash::kPasswordAddress &&
      address < sim::Flash::kPasswordAddress + sim::Flash::kPasswordWords) {
    return "(password word, not shown)";
  }
  char buf[16];
  if (mask == 0xFF00) {
    std::snprintf(buf, sizeof buf, "0x%02Xxx", value >> 8);
  } else {
    std::snprintf(buf, sizeof buf, "0x%04X", value);
  }
  return buf;
}

// Prints the verdict; true when the flash holds every data record of the image.
bool verifyVerdict(const sim::Flash& flash, const sim::HexFile& image, const std::string& name) {
  for (const std::string& n : image.notes) std::printf("f28sim: image note: %s\n", n.c_str());
  if (!image.ok()) {
    for (const std::string& p : image.problems) std::printf("f28sim: image problem: %s\n", p.c_str());
    std::printf("f28sim: VERIFY FAILED: %s is not a well-formed Intel HEX text (wrong key?)\n", name.c_str());
    return false;
  }
  sim::VerifyReport rep = sim::verifyFlash(flash, image, kMismatchesShown);
  if (rep.records == 0) {
    std::printf("f28sim: VERIFY FAILED: %s holds no data record\n", name.c_str());
    return false;
  }
  if (rep.verified()) {
    std::printf("f28sim: VERIFIED: the flash holds all %d data records of %s (%ld words)\n", rep.records,
                name.c_str(), rep.words);
    return true;
  }
  for (const sim::Mismatch& m : rep.first) {
    char head[64];
    std::snprintf(head, sizeof head, "0x%06X (image line %d)", static_cast<unsigned>(m.address), m.line);
    if (!sim::Flash::contains(m.address)) {
      std::printf("f28sim:   %s: outside the flash\n", head);
      continue;
    }
    std::printf("f28sim:   %s: flash %s, image %s\n", head, wordText(m.address, m.flash, m.mask).c_str(),
                wordText(m.address, m.expected, m.mask).c_str());
  }
  std::printf("f28sim: VERIFY FAILED: %ld of %ld words differ from %s (%d records)\n", rep.mismatched, rep.words,
              name.c_str(), rep.records);
  return false;
}

bool writeDump(const sim::Flash& flash, const std::string& path, const std::string& format) {
  bool hex = format == "hex" ||
             (format.empty() && path.size() >= 4 && path.compare(path.size() - 4, 4, ".hex") == 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (hex) {
    std::string text = sim::writeWordHex(flash.usedWords());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    std::vector<std::uint8_t> bin = flash.binary();
    out.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{
      "f28sim: the field device (application and upgrade loader) on a serial line.\n"
      "Prints the pseudo-terminal's slave path on its first line of output; open that path\n"
      "(or the --link name) as the host's serial port. Frame kinds for the fault options\n"
      "(SEL): test unlock erase line update completion stop version enter any; SEL is KIND\n"
      "(every one), KIND:N (only the Nth, counted from 1) or KIND:N+ (the Nth and later).",
      "f28sim"};
  app.option_defaults()->always_capture_default();
  app.footer(
      "Exit status: 0 after a normal end (with --verify: only when the flash is verified), "
      "1 the flash does not match the --verify image, 2 a wrong option, 3 the line or a file "
      "could not be opened. SIGINT and SIGTERM end it normally (dump and verdict included).");
  addOptions(app, opt);

  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "f28sim: %s\n", text.c_str());
    return kExitUsage;
  };
  sim::Config cfg;
  std::string error;
  if (!deviceConfig(opt, cfg, error)) return fail(error);

  // The image to verify against is read now, so that a wrong name fails at once.
  sim::HexFile image;
  if (!opt.verify.empty()) {
    std::string bytes, reason;
    if (!tools::readFile(opt.verify, bytes, reason)) return fail("cannot read the --verify image " + opt.verify);
    if (!opt.plain) {
      if (bytes.size() > f28tool::kImageBufferSize) {
        std::fprintf(stderr, "f28sim: note: the library uses only the first %zu bytes of %s\n",
                     f28tool::kImageBufferSize, opt.verify.c_str());
      }
      f28tool::imageCrypt(reinterpret_cast<std::uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    }
    image = sim::parseIntelHex(bytes);
  }

  catchStopSignals();

  SimPort simPort;
  bool opened = opt.tty.empty() ? simPort.openPty(error)
                                : simPort.openTty(opt.tty, opt.baud ? opt.baud : kTtyBaud, error);
  if (!opened) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return kExitOpen;
  }
  if (!opt.link.empty() && !simPort.makeLink(opt.link, error)) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return kExitOpen;
  }
  // The first line of output: the path a host opens.
  std::printf("%s\n", simPort.path().c_str());
  std::fflush(stdout);

  FILE* log = nullptr;
  if (!opt.log.empty()) {
    log = std::fopen(opt.log.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "f28sim: cannot write the log %s: %s\n", opt.log.c_str(), std::strerror(errno));
      return kExitOpen;
    }
    setvbuf(log, nullptr, _IOLBF, 0);
  }

  RunnerSettings settings;
  settings.quiet = opt.quiet;
  settings.exitAfterUpdate = opt.exitAfterUpdate;
  Runner runner(settings, cfg, simPort, log);
  runner.run();
  simPort.removeLink();
  if (log) std::fclose(log);

  int rc = kExitOk;
  if (!opt.dump.empty()) {
    if (writeDump(runner.device().flash(), opt.dump, opt.dumpFormat)) {
      if (!opt.quiet) std::fprintf(stderr, "f28sim: flash written to %s\n", opt.dump.c_str());
    } else {
      std::fprintf(stderr, "f28sim: cannot write the flash dump %s\n", opt.dump.c_str());
      rc = kExitOpen;
    }
  }
  if (!opt.verify.empty()) {
    if (!verifyVerdict(runner.device().flash(), image, opt.verify)) rc = kExitNotVerified;
  }
  std::fflush(stdout);
  return rc;
}
