/*
 * Takes one simulated device from its open line to its exit status. The log is opened first, the
 * runner drives the device until it returns, then the link is removed, the log closed, and the
 * flash held by the runner's device is dumped and compared with the image; the runner must
 * therefore outlive both steps. A failed dump does not stop the verdict. The naming helpers work
 * out a device's label, files and link from the shared options before any of this starts.
 */
#include "device_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "model/flash.h"
#include "runner.h"

namespace {

constexpr std::size_t kMismatchesShown = 10;
constexpr unsigned kTtyBaud = 115200;  // a real serial device's bit rate when --baud gives none

std::string wordText(std::uint32_t address, std::uint16_t value, std::uint16_t mask) {
  // The CSM password words are never shown.
  if (address >= sim::Flash::kPasswordAddress &&
      address < sim::Flash::kPasswordAddress + sim::Flash::kPasswordWords) {
    return "(password word, not shown)";
  }
  char buf[16];
  // This mask compares the high byte alone, so the low one is printed as xx: 0x12FF becomes
  // 0x12xx.
  if (mask == 0xFF00) {
    std::snprintf(buf, sizeof buf, "0x%02Xxx", value >> 8);
  } else {
    std::snprintf(buf, sizeof buf, "0x%04X", value);
  }
  return buf;
}

// Prints the verdict; true when the flash holds every data record of the image.
bool verifyVerdict(const char* label, const sim::Flash& flash, const sim::Image& image, const std::string& name) {
  for (const std::string& n : image.notes) std::printf("%s: image note: %s\n", label, n.c_str());
  if (!image.ok()) {
    std::printf("%s: image problem: %s\n", label, image.problem.c_str());
    std::printf("%s: VERIFY FAILED: %s is not a well-formed Intel HEX text (wrong key?)\n", label, name.c_str());
    return false;
  }
  sim::VerifyReport rep = sim::verifyFlash(flash, image, kMismatchesShown);
  // With no data record there is nothing to compare, so this counts as a failure before verified()
  // is asked.
  if (rep.records == 0) {
    std::printf("%s: VERIFY FAILED: %s holds no data record\n", label, name.c_str());
    return false;
  }
  if (rep.verified()) {
    std::printf("%s: VERIFIED: the flash holds all %d data records of %s (%ld words)\n", label, rep.records,
                name.c_str(), rep.words);
    return true;
  }
  for (const sim::Mismatch& m : rep.first) {
    char head[64];
    std::snprintf(head, sizeof head, "0x%06X (image line %d)", static_cast<unsigned>(m.address), m.line);
    // Such an address has no flash word to show, so only its place is printed.
    if (!sim::Flash::contains(m.address)) {
      std::printf("%s:   %s: outside the flash\n", label, head);
      continue;
    }
    std::printf("%s:   %s: flash %s, image %s\n", label, head, wordText(m.address, m.flash, m.mask).c_str(),
                wordText(m.address, m.expected, m.mask).c_str());
  }
  std::printf("%s: VERIFY FAILED: %ld of %ld words differ from %s (%d records)\n", label, rep.mismatched, rep.words,
              name.c_str(), rep.records);
  return false;
}

// The match is case-sensitive: with no format given, flash.HEX is dumped as binary.
bool isHexName(const std::string& path) { return path.size() >= 4 && path.compare(path.size() - 4, 4, ".hex") == 0; }

// format: "hex", "bin", or "" to go by the name the user gave (named).
bool writeDump(const sim::Flash& flash, const std::string& path, const std::string& format, const std::string& named) {
  // A given format wins over the name, and a given one other than "hex" means binary.
  bool hex = format == "hex" || (format.empty() && isHexName(named));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (hex) {
    std::string text = fwtext::writeLoaderHex(flash.usedWords());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    std::vector<std::uint8_t> bin = flash.binary();
    out.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
  }
  return static_cast<bool>(out);
}

constexpr char kNumberField[] = "{n}";

}  // namespace

DeviceFiles filesOfDevice(const Options& opt, unsigned n) {
  DeviceFiles f;
  const bool several = opt.count > 1;
  const std::string suffix = several ? "." + std::to_string(n) : std::string();
  f.label = several ? "f28sim " + std::to_string(n) : "f28sim";
  if (!opt.log.empty()) f.log = opt.log + suffix;
  if (!opt.dump.empty()) f.dump = opt.dump + suffix;
  return f;
}

std::string linkOfDevice(const Options& opt, unsigned n) {
  std::string link = opt.link;
  const std::string number = std::to_string(n + opt.linkFrom);
  for (std::size_t at = link.find(kNumberField); at != std::string::npos; at = link.find(kNumberField, at)) {
    link.replace(at, std::strlen(kNumberField), number);
    // The search resumes behind the inserted number, so a {n} is replaced once: /tmp/f28-{n} with
    // n 2 and linkFrom 3 becomes /tmp/f28-5. A link without {n} comes back as it is.
    at += number.size();
  }
  return link;
}

// Blocks until the runner returns. A log that cannot be opened ends the call before the device
// starts, so nothing is dumped or verified then.
int runDevice(const Options& opt, const sim::Config& cfg, const sim::Image& image, SimPort& port,
              const DeviceFiles& files) {
  const char* label = files.label.c_str();
  FILE* log = nullptr;
  if (!files.log.empty()) {
    log = std::fopen(files.log.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "%s: cannot write the log %s: %s\n", label, files.log.c_str(), std::strerror(errno));
      return kSimOpen;
    }
    // Must come before the first write to the stream; line buffering lets the log be followed
    // while the device runs.
    setvbuf(log, nullptr, _IOLBF, 0);
  }

  RunnerSettings settings;
  settings.quiet = opt.quiet;
  settings.exitAfterUpdate = opt.exitAfterUpdate;
  settings.label = files.label;
  // The option counts milliseconds and the runner microseconds: 16 becomes 16000.
  settings.usbLatencyUs = static_cast<sim::Micros>(opt.usbLatencyMs) * 1000;
  Runner runner(settings, cfg, port, log);
  runner.run();
  port.removeLink();
  // The runner was given this pointer, so it is closed only once run() has returned.
  if (log) std::fclose(log);

  int rc = kSimOk;
  if (!files.dump.empty()) {
    // The format follows the name as given: flash.hex.2 is Intel HEX too.
    if (writeDump(runner.device().flash(), files.dump, opt.dumpFormat, opt.dump)) {
      if (!opt.quiet) std::fprintf(stderr, "%s: flash written to %s\n", label, files.dump.c_str());
    } else {
      std::fprintf(stderr, "%s: cannot write the flash dump %s\n", label, files.dump.c_str());
      rc = kSimOpen;
    }
  }
  if (!opt.verify.empty()) {
    // This status replaces that of a failed dump: when both go wrong the result is 1, not 3.
    if (!verifyVerdict(label, runner.device().flash(), image, opt.verify)) rc = kSimNotVerified;
  }
  std::fflush(stdout);
  return rc;
}
