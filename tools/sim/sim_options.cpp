/*
 * Turns the command line into what a simulator run needs. addOptions ties each option to a field
 * of Options, so parsing the CLI::App fills that struct. After the parse, deviceConfig checks the
 * texts and times and converts them into a sim::Config, and checkDeviceSet tests the options for
 * several devices against each other. configOfDevice then derives one device's configuration from
 * the common one. Both checks stop at the first fault they find, put a one-line reason in error
 * and return false; none of the three changes the Options.
 */
#include "sim_options.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cstdio>

#include "file_io.h"

namespace {

sim::Micros msToUs(double ms) { return ms <= 0 ? 0 : static_cast<sim::Micros>(ms * 1000.0 + 0.5); }

// The %c after the third number catches trailing text: "1.2.3" converts three items and passes,
// "1.2.3x" converts four and "1.2" two, and both are refused. The digits are stored one by one, so
// a refused "1.300.2" has already set digits[0] to 1.
bool parseVersion(const std::string& text, std::array<std::uint8_t, 3>& digits) {
  unsigned v[3];
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &v[0], &v[1], &v[2], &tail) != 3) return false;
  for (int k = 0; k < 3; ++k) {
    // Tested before the narrowing cast, which would turn 256 into 0.
    if (v[k] > 255) return false;
    digits[k] = static_cast<std::uint8_t>(v[k]);
  }
  return true;
}

// 32 hex digits (blanks allowed between them). The value is never shown in messages.
bool parsePassword(std::string text, std::uint8_t (&out)[16]) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Parsed into a buffer of its own, and copied to out only when it holds exactly 16 bytes, so a
  // refused text leaves the caller's password untouched. The line end that a password file usually
  // has was cut off above.
  sim::Bytes b;
  if (!sim::parseHexBytes(text, b) || b.size() != 16) return false;
  for (int k = 0; k < 16; ++k) out[k] = b[k];
  return true;
}

// An option that takes a value, named in the help by what it is (PATH, N, HEX32).
template <class T>
CLI::Option* valueOption(CLI::App* group, const std::string& name, T& value, const std::string& description,
                         const std::string& typeName) {
  // The type of value decides how CLI11 converts the argument, so a word given for an unsigned or
  // double field is already a parse error. type_name changes only the placeholder in the help.
  return group->add_option(name, value, description)->type_name(typeName);
}

}  // namespace

void addOptions(CLI::App& app, Options& opt) {
  auto* line = app.add_option_group("Line");
  valueOption(line, "--tty", opt.tty, "Use this serial device instead of a new pseudo-terminal", "PATH");
  valueOption(line, "--link", opt.link,
              "Create a symbolic link PATH to the pseudo-terminal (for example "
              "$WINEPREFIX/dosdevices/com5); removed at exit. {n} in PATH stands for the device's "
              "number (see --count, --link-from)",
              "PATH");
  valueOption(line, "--count", opt.count,
              "Run N devices, each on a pseudo-terminal of its own, printing their paths one a line "
              "in device order; --log, --dump and the verdict are per device (NAME.1, NAME.2, ...)",
              "N");
  valueOption(line, "--link-from", opt.linkFrom,
              "With a --link pattern: {n} stands for the device's number plus K (--link "
              "'$WINEPREFIX/dosdevices/com{n}' --link-from 4: devices 1-3 as com5-com7)",
              "K");
  valueOption(line, "--baud", opt.baud,
              "Pace the line at this bit rate, 10 bits a byte, both ways (0: as fast as the "
              "line goes). With --tty also the line's bit rate (else 115200)",
              "BITS/S");
  // Range is tested during the parse, so 256 ends as a usage error from CLI11 and never reaches
  // deviceConfig, which has no check of its own for this field.
  line->add_option("--usb-latency", opt.usbLatencyMs,
                   "Put a USB serial adapter with this latency timer between the device and the host: "
                   "the bytes the device sends reach the host only at the adapter's flush every MS ms "
                   "(or at once when 62 of them fill a USB packet); what the host sends is not held "
                   "(0: no adapter; FTDI adapters default to 16)")
      ->check(CLI::Range(0u, 255u))
      ->type_name("MS");
  line->add_option("--websocket", opt.websocket,
                   "Also serve the line as a WebSocket for the browser page (web/, ?serial=ws://HOST:PORT): "
                   "PORT or HOST:PORT, loopback unless HOST says otherwise; 0 picks a free port; the URL is "
                   "printed on the second line of output. The socket has no authentication; it takes "
                   "pages from this machine only (see --allow-origin) and one page at a time")
      ->type_name("[HOST:]PORT");
  line->add_option("--allow-origin", opt.allowOrigins,
                   "With --websocket: also take pages of this origin (as the browser names it, e.g. "
                   "http://192.0.2.7:8000), beside the page's own loopback ones (http://127.0.0.1:PORT, "
                   "http://localhost:PORT, http://[::1]:PORT); repeat it for several")
      ->type_name("ORIGIN");

  auto* dev = app.add_option_group("Device");
  valueOption(dev, "--version", opt.version, "Application version digits D0.D1.D2 (each 0-255)", "D0.D1.D2");
  // Left empty unless given, and deviceConfig reads the empty text as "no other version".
  dev->add_option("--next-version", opt.nextVersion,
                  "The version the application reports after an update has ended (default: --version still)")
      ->type_name("D0.D1.D2");
  valueOption(dev, "--password", opt.password,
              "CSM password: 32 hex digits in the order of the image's password record, held "
              "in flash words 0x33FFF8-0x33FFFF (default all F: erased, like the library's "
              "default setting)",
              "HEX32");
  valueOption(dev, "--password-file", opt.passwordFile, "Read the CSM password from this file instead", "PATH");
  valueOption(dev, "--fill", opt.fill, "Initial contents (hex word) of every other flash word", "HEX4");
  dev->add_flag("--start-in-loader", opt.startInLoader, "Power up in the upgrade loader (CSM locked)");
  dev->add_flag("--start-unlocked", opt.startUnlocked,
                "With --start-in-loader: the CSM is unlocked at power-up, so erase and program need no "
                "unlock first (it locks again at the next restart)");
  valueOption(dev, "--completion-delay", opt.completionDelayMs,
              "Milliseconds from the start-update acknowledgement to the completion report", "MS");
  valueOption(dev, "--program-us", opt.programUs, "Programming time per flash word, microseconds", "US");
  valueOption(dev, "--erase-ms", opt.eraseMs, "Erase time per sector, milliseconds", "MS");
  valueOption(dev, "--reply-delay", opt.replyDelayMs, "Milliseconds before every answer", "MS");
  valueOption(dev, "--sample-ms", opt.sampleMs,
              "While sampling, the application sends a 14-byte sample frame this often (0: never)", "MS");
  valueOption(dev, "--frame-timeout", opt.frameTimeoutMs,
              "Milliseconds without a byte after which a partial frame is dropped (0: never)", "MS");
  dev->add_flag("--verify-writes", opt.verifyWrites,
                "The loader reads every line back and refuses (NAK E5) one whose words were not erased");

  auto* faults = app.add_option_group("Faults");
  // The option fills a vector, so it can be given repeatedly, each selector adding a rule.
  // default_str sets only the text the help shows as the default; the vector itself starts empty,
  // which means no such fault.
  faults->add_option("--nak", opt.nak, "SEL: answer with a failure status (--nak-status); no effect")
      ->type_name("SEL")
      ->default_str("");
  faults->add_option("--silent", opt.silent, "SEL: the frame is lost: no answer, no effect")
      ->type_name("SEL")
      ->default_str("");
  faults->add_option("--split", opt.split, "SEL: the answer goes out in two writes (--split-at, --split-gap)")
      ->type_name("SEL")
      ->default_str("");
  faults->add_option("--noise", opt.noise, "SEL: unrelated bytes (--noise-bytes) in front of the answer")
      ->type_name("SEL")
      ->default_str("");
  // Kept apart from the plain selectors because its text also carries a time; deviceConfig hands
  // it to parseLateRule instead of parseSelector.
  faults->add_option("--late", opt.late,
                     "SEL=MS: the answer goes out MS ms after the frame; the answers behind it wait "
                     "for it, so they stay in order (line:3=600)")
      ->type_name("SEL=MS")
      ->default_str("");
  faults->add_option("--duplicate", opt.duplicate, "SEL: the answer goes out twice (--duplicate-gap)")
      ->type_name("SEL")
      ->default_str("");
  faults->add_option("--fragment", opt.fragment,
                     "SEL: a header fragment (--fragment-bytes) in front of the answer, in the same write")
      ->type_name("SEL")
      ->default_str("");
  valueOption(faults, "--nak-status", opt.nakStatus, "Status byte (hex) of the --nak answers", "HEX2");
  valueOption(faults, "--split-at", opt.splitAt, "Bytes in the first write of a split answer", "N");
  valueOption(faults, "--split-gap", opt.splitGapMs, "Milliseconds between the two writes of a split answer", "MS");
  valueOption(faults, "--noise-bytes", opt.noiseBytes, "The bytes of --noise, in hex", "HEX");
  valueOption(faults, "--noise-lead", opt.noiseLeadMs,
              "Milliseconds from the --noise bytes, a write of their own, to the answer (0: the same write)", "MS");
  valueOption(faults, "--duplicate-gap", opt.duplicateGapMs,
              "Milliseconds from an answer's last byte to its --duplicate copy", "MS");
  valueOption(faults, "--fragment-bytes", opt.fragmentBytes, "The bytes of --fragment, in hex", "HEX");
  faults->add_flag("--refuse-unlock", opt.refuseUnlock, "Refuse every unlock, the right password included");
  faults->add_flag("--no-completion", opt.noCompletion, "The update ends but the completion report is never sent");
  faults->add_flag("--mute", opt.mute, "A silent device: it hears everything and answers nothing");
  // The delimiter splits "1,3" into the two numbers 1 and 3. Their range cannot be tested here, as
  // --count may come later on the command line; checkDeviceSet does it after the parse.
  faults
      ->add_option("--faults-on", opt.faultsOn,
                   "With --count: the fault options apply to these devices only (numbers from 1, "
                   "comma-separated; default all)")
      ->delimiter(',')
      ->type_name("N[,N...]")
      ->default_str("");

  auto* out = app.add_option_group("Output");
  valueOption(out, "--log", opt.log,
              "Log every frame: '<first_us> <last_us> in|out <name> <length> <hex>', notes as "
              "'# <us> <text>'; microseconds since start, the unlock frame's password not shown",
              "PATH");
  valueOption(out, "--dump", opt.dump,
              "At exit write the flash to PATH (word-addressed Intel HEX when it ends in .hex, else 512 KiB binary, "
              "high byte first)",
              "PATH");
  // IsMember compares exactly, so "HEX" is refused. The field stays empty when the option is
  // absent, which leaves the choice to the --dump name.
  out->add_option("--dump-format", opt.dumpFormat, "hex or bin, whatever the --dump name")
      ->check(CLI::IsMember({"hex", "bin"}))
      ->type_name("hex|bin");
  valueOption(out, "--verify", opt.verify,
              "At exit compare the flash with the data records of this enciphered image file "
              "and print the verdict (exit status 0 only when verified)",
              "IMAGE");
  out->add_flag("--plain", opt.plain, "The --verify image is plain Intel HEX, not enciphered");
  out->add_flag("--exit-after-update", opt.exitAfterUpdate,
                "Once an update has ended, hear nothing more (a device that leaves the line) and exit "
                "when the host has read the completion report");
  out->add_flag("-q,--quiet", opt.quiet, "No status lines on standard error");
}

// Writes into cfg while it checks, so after a false return cfg is partly filled and must not be
// used. Fault rules are appended to cfg.faults without clearing it first: pass a fresh Config, or
// a second call doubles the rules.
bool deviceConfig(const Options& opt, sim::Config& cfg, std::string& error) {
  auto fail = [&error](const std::string& text) {
    error = text;
    return false;
  };
  if (!parseVersion(opt.version, cfg.version)) return fail("--version wants D0.D1.D2, each 0-255");
  cfg.hasNextVersion = !opt.nextVersion.empty();
  if (cfg.hasNextVersion && !parseVersion(opt.nextVersion, cfg.nextVersion)) {
    return fail("--next-version wants D0.D1.D2, each 0-255");
  }
  // Zero is let through because it turns sampling off. A period of 0.5 ms is refused here, and so
  // is a negative one, before the loop below sees it.
  if (opt.sampleMs != 0 && opt.sampleMs < 1) return fail("--sample-ms wants 1 ms or more (or 0: no samples)");
  // msToUs would quietly turn a negative time into 0, so -5 has to be refused before the
  // conversions further down. A new time option belongs in this list too.
  for (double v : {opt.completionDelayMs, opt.programUs, opt.eraseMs, opt.replyDelayMs, opt.sampleMs,
                   opt.frameTimeoutMs, opt.splitGapMs, opt.noiseLeadMs, opt.duplicateGapMs}) {
    if (v < 0) return fail("times cannot be negative");
  }
  if (opt.startUnlocked && !opt.startInLoader) return fail("--start-unlocked needs --start-in-loader");
  // A copy, so that a password read from the file does not alter opt. Both sources then pass the
  // same check below.
  std::string password = opt.password;
  if (!opt.passwordFile.empty()) {
    std::string reason;
    if (!tools::readFile(opt.passwordFile, password, reason)) {
      return fail("cannot read --password-file " + opt.passwordFile);
    }
  }
  // Empty text means no password was given, and cfg.password keeps the value it came with. A file
  // holding just a newline is not empty at this point; parsePassword trims it to nothing and
  // refuses it.
  if (!password.empty() && !parsePassword(password, cfg.password)) {
    return fail("the CSM password must be 32 hex digits");  // the value itself is not repeated
  }
  {
    // One buffer serves the four parses in turn, so each result has to be copied into cfg before
    // the next parse reuses it.
    sim::Bytes b;
    if (!sim::parseHexBytes(opt.fill, b) || b.size() != 2) return fail("--fill wants one hex word, such as FFFF");
    // The first byte typed is the high one: "12AB" gives 0x12 << 8 | 0xAB = 0x12AB.
    cfg.fill = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (!sim::parseHexBytes(opt.nakStatus, b) || b.size() != 1) return fail("--nak-status wants one hex byte");
    cfg.nakStatus = b[0];
    if (!sim::parseHexBytes(opt.noiseBytes, b)) return fail("--noise-bytes wants hex bytes");
    cfg.noise = b;
    if (!sim::parseHexBytes(opt.fragmentBytes, b)) return fail("--fragment-bytes wants hex bytes");
    cfg.fragment = b;
  }
  // Pairs each list of selectors with its fault and with the option name for messages; a new fault
  // that takes a plain selector needs a row here. Rules enter cfg.faults in the order of this
  // table, not of the command line: "--split A --nak B" stores the Nak rule first.
  struct {
    const std::vector<std::string>* list;
    sim::Fault fault;
    const char* option;
  } ruleSets[] = {{&opt.nak, sim::Fault::Nak, "--nak"},
                  {&opt.silent, sim::Fault::Silent, "--silent"},
                  {&opt.split, sim::Fault::Split, "--split"},
                  {&opt.noise, sim::Fault::Noise, "--noise"},
                  {&opt.duplicate, sim::Fault::Duplicate, "--duplicate"},
                  {&opt.fragment, sim::Fault::Fragment, "--fragment"}};
  for (const auto& rs : ruleSets) {
    for (const std::string& text : *rs.list) {
      sim::Selector s;
      std::string why;
      if (!sim::parseSelector(text, s, why)) return fail(std::string(rs.option) + " " + text + ": " + why);
      cfg.faults.push_back(sim::FaultRule{rs.fault, s});
    }
  }
  // Late rules come after all the others in cfg.faults, again whatever their place on the command
  // line.
  for (const std::string& text : opt.late) {
    sim::FaultRule rule{sim::Fault::Late, sim::Selector{}};
    std::string why;
    if (!sim::parseLateRule(text, rule, why)) return fail("--late " + text + ": " + why);
    cfg.faults.push_back(rule);
  }
  cfg.startInLoader = opt.startInLoader;
  cfg.startUnlocked = opt.startUnlocked;
  cfg.mute = opt.mute;
  cfg.refuseUnlock = opt.refuseUnlock;
  cfg.noCompletion = opt.noCompletion;
  cfg.verifyWrites = opt.verifyWrites;
  cfg.baud = opt.baud;
  cfg.completionDelayUs = msToUs(opt.completionDelayMs);
  // Already in microseconds, so it is rounded like msToUs but without the factor 1000: 12.5
  // becomes 13 and 0.4 becomes 0.
  cfg.programUsPerWord = opt.programUs <= 0 ? 0 : static_cast<sim::Micros>(opt.programUs + 0.5);
  cfg.eraseUsPerSector = msToUs(opt.eraseMs);
  cfg.replyDelayUs = msToUs(opt.replyDelayMs);
  cfg.samplePeriodUs = msToUs(opt.sampleMs);
  cfg.frameTimeoutUs = msToUs(opt.frameTimeoutMs);
  cfg.splitAt = opt.splitAt;
  cfg.splitGapUs = msToUs(opt.splitGapMs);
  cfg.noiseLeadUs = msToUs(opt.noiseLeadMs);
  cfg.duplicateGapUs = msToUs(opt.duplicateGapMs);
  return true;
}

namespace {
// Each device is a process and a pseudo-terminal of its own; a bench holds a few dozen.
constexpr unsigned kMaxDevices = 64;
constexpr char kNumberField[] = "{n}";
}  // namespace

// Needs the finished parse, as it compares options with each other. A single device may use --tty,
// or a --link without {n}.
bool checkDeviceSet(const Options& opt, std::string& error) {
  // Comes first because the --faults-on test below uses count as its upper bound.
  if (opt.count < 1 || opt.count > kMaxDevices) {
    error = "--count takes 1 to " + std::to_string(kMaxDevices) + " devices";
    return false;
  }
  if (opt.count > 1 && !opt.tty.empty()) {
    error = "--count runs devices on pseudo-terminals of their own; it cannot take --tty";
    return false;
  }
  // Without the field every device would get the same link path, and SimPort::makeLink replaces an
  // existing symbolic link, so only the last one made would remain.
  if (opt.count > 1 && !opt.link.empty() && opt.link.find(kNumberField) == std::string::npos) {
    error = "with --count, --link needs {n} in its path (one link per device)";
    return false;
  }
  // With --count 3, "--faults-on 1,4" fails at 4. A number given twice passes and has no further
  // effect.
  for (unsigned n : opt.faultsOn) {
    if (n < 1 || n > opt.count) {
      error = "--faults-on names device " + std::to_string(n) + "; the devices are 1 to " + std::to_string(opt.count);
      return false;
    }
  }
  return true;
}

// Works on a copy, so the common cfg can serve every device in turn.
sim::Config configOfDevice(const Options& opt, const sim::Config& cfg, unsigned n) {
  sim::Config c = cfg;
  // An empty list starts as true, and the loop can only add to that, never take it back.
  bool faulty = opt.faultsOn.empty();
  for (unsigned k : opt.faultsOn) faulty = faulty || k == n;
  if (!faulty) {
    // Undoes what the fault options switched on. Details such as splitAt or nakStatus may stay,
    // since no rule is left to call for them. A new fault switch in Config must be reset here as
    // well, or it would reach devices that --faults-on leaves out.
    c.faults.clear();
    c.mute = false;
    c.refuseUnlock = false;
    c.noCompletion = false;
  }
  return c;
}
