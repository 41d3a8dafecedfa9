// f28sim: the field device (its application and its upgrade loader) behind a
// pseudo-terminal, in real time. Hosts open the printed slave path as their serial
// port. See tools/sim/README.md.
#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "image/image.h"
#include "model/device.h"
#include "model/flash.h"
#include "model/intel_hex.h"
#include "pty_line.h"

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr long kUnreadLimit = 2048;         // a host that leaves this much unread is not listening
constexpr sim::Micros kLingerUs = 5000000;  // --exit-after-update: time for the host to read
// Bytes written to a pty master reach the slave a little later, so an empty slave queue
// right after the write does not mean the host has read them: stay at least this long
// (three of the host's 100 ms polls of the completion wait).
constexpr sim::Micros kLingerMinUs = 300000;
constexpr sim::Micros kIdleWakeUs = 1000000;
constexpr sim::Micros kEarlyWakeUs = 2000;  // more than the 1 ms slack of a 1 s poll
constexpr sim::Micros kHangupNapUs = 10000; // no reader on a tty: do not spin
constexpr std::size_t kMismatchesShown = 10;

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
  std::string tty;
  std::string link;
  unsigned baud = 0;
  std::string version = "1.0.0";
  std::string password;
  std::string passwordFile;
  std::string fill = "FFFF";
  bool startInLoader = false;
  double completionDelayMs = 1000;
  double programUs = 0;
  double eraseMs = 0;
  double replyDelayMs = 0;
  double sampleMs = 0;
  double frameTimeoutMs = 50;
  bool verifyWrites = false;
  std::vector<std::string> nak, silent, split, noise;
  std::string nakStatus = "E0";
  unsigned splitAt = 3;
  double splitGapMs = 10;
  std::string noiseBytes = "00 11 22";
  bool refuseUnlock = false;
  bool noCompletion = false;
  bool mute = false;
  std::string log;
  std::string dump;
  std::string dumpFormat;
  std::string verify;
  bool plain = false;
  bool exitAfterUpdate = false;
  bool quiet = false;
};

sim::Micros nowUs(const struct timespec& start) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  long long us = (t.tv_sec - start.tv_sec) * 1000000LL + (t.tv_nsec - start.tv_nsec) / 1000;
  return us < 0 ? 0 : static_cast<sim::Micros>(us);
}

sim::Micros msToUs(double ms) { return ms <= 0 ? 0 : static_cast<sim::Micros>(ms * 1000.0 + 0.5); }

bool parseVersion(const std::string& text, std::array<std::uint8_t, 3>& digits) {
  unsigned v[3];
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &v[0], &v[1], &v[2], &tail) != 3) return false;
  for (int k = 0; k < 3; ++k) {
    if (v[k] > 255) return false;
    digits[k] = static_cast<std::uint8_t>(v[k]);
  }
  return true;
}

// 32 hex digits (blanks allowed between them). The value is never shown in messages.
bool parsePassword(std::string text, std::uint8_t (&out)[16]) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  sim::Bytes b;
  if (!sim::parseHexBytes(text, b) || b.size() != 16) return false;
  for (int k = 0; k < 16; ++k) out[k] = b[k];
  return true;
}

class Runner {
 public:
  Runner(const Options& opt, const sim::Config& cfg, SimLine& line, FILE* log)
      : m_opt(opt), m_device(cfg), m_line(line), m_log(log), m_lastMode(m_device.mode()) {
    clock_gettime(CLOCK_MONOTONIC, &m_start);
  }

  void run();
  const sim::Device& device() const { return m_device; }

 private:
  struct Pending {
    sim::Output out;
    std::size_t written = 0;
    sim::Micros firstWriteUs = 0;
  };

  void takeFromModel();
  void writeDue(sim::Micros now, bool& blocked);
  sim::Micros nextDue() const;
  void logEntries(const std::vector<sim::LogEntry>& entries);
  void logLine(const std::string& text);
  void status(const char* fmt, const std::string& a = std::string());

  const Options& m_opt;
  sim::Device m_device;
  SimLine& m_line;
  FILE* m_log;
  struct timespec m_start;
  std::deque<Pending> m_pending;
  sim::Mode m_lastMode;
};

void Runner::status(const char* fmt, const std::string& a) {
  if (m_opt.quiet) return;
  std::fprintf(stderr, "f28sim: ");
  std::fprintf(stderr, fmt, a.c_str());
  std::fprintf(stderr, "\n");
}

void Runner::logLine(const std::string& text) {
  if (m_log == nullptr) return;
  std::fputs(text.c_str(), m_log);
  std::fputc('\n', m_log);
}

void Runner::logEntries(const std::vector<sim::LogEntry>& entries) {
  for (const sim::LogEntry& e : entries) logLine(sim::formatLogEntry(e));
}

void Runner::takeFromModel() {
  while (m_device.hasOutput()) m_pending.push_back(Pending{m_device.popOutput()});
  logEntries(m_device.takeLog());
  if (m_device.mode() != m_lastMode) {
    m_lastMode = m_device.mode();
    status("device now in %s mode", sim::modeName(m_lastMode));
  }
}

sim::Micros Runner::nextDue() const {
  if (m_pending.empty()) return sim::kNever;
  const Pending& p = m_pending.front();
  return p.out.atUs + p.out.byteUs * p.written;
}

void Runner::writeDue(sim::Micros now, bool& blocked) {
  blocked = false;
  while (!m_pending.empty()) {
    Pending& p = m_pending.front();
    std::size_t size = p.out.bytes.size();
    std::size_t due = size;
    if (p.out.byteUs > 0) {
      // Paced: byte k may go once its time has come.
      due = now < p.out.atUs ? 0 : std::min<std::size_t>(size, (now - p.out.atUs) / p.out.byteUs + 1);
    } else if (now < p.out.atUs) {
      due = 0;
    }
    if (due <= p.written) return;
    if (m_line.isPty() && m_line.unread() > kUnreadLimit) {
      logLine("# " + std::to_string(now) + " host is not reading: " + std::to_string(m_line.unread()) +
              " unread bytes dropped");
      m_line.discardUnread();
    }
    ssize_t w = write(m_line.fd(), p.out.bytes.data() + p.written, due - p.written);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked = true;
        return;
      }
      // Nobody on the line (a tty without carrier, say): the bytes are lost, as on a wire.
      logLine("# " + std::to_string(now) + " write failed (" + std::strerror(errno) + "): " + p.out.name +
              " lost");
      m_pending.pop_front();
      continue;
    }
    if (p.written == 0) p.firstWriteUs = now;
    p.written += static_cast<std::size_t>(w);
    if (p.written < size) continue;
    sim::LogEntry e{sim::LogEntry::Dir::Out, p.firstWriteUs, now, p.out.name, p.out.bytes, size};
    logLine(sim::formatLogEntry(e));
    m_pending.pop_front();
  }
}

void Runner::run() {
  sigset_t blockSet, waitMask;
  sigemptyset(&blockSet);
  sigaddset(&blockSet, SIGINT);
  sigaddset(&blockSet, SIGTERM);
  sigaddset(&blockSet, SIGHUP);
  sigprocmask(SIG_BLOCK, &blockSet, &waitMask);  // signals arrive only inside ppoll
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGHUP);

  status("device in %s mode", sim::modeName(m_device.mode()));
  bool lingering = false;
  sim::Micros lingerFrom = 0;
  std::uint8_t buf[kReadChunk];
  while (!g_stop) {
    sim::Micros now = nowUs(m_start);
    m_device.advance(now);
    takeFromModel();
    bool blocked = false;
    writeDue(now, blocked);

    if (m_opt.exitAfterUpdate && m_device.updatesEnded() > 0 && m_pending.empty()) {
      if (!lingering) {
        lingering = true;
        lingerFrom = now;
        m_line.drainOutput();
      }
      long left = m_line.unread();
      if ((left <= 0 && now >= lingerFrom + kLingerMinUs) || now >= lingerFrom + kLingerUs) {
        status("update ended: exiting (--exit-after-update)");
        break;
      }
    }

    sim::Micros next = std::min(m_device.nextDeadline(), nextDue());
    sim::Micros wait = next == sim::kNever ? kIdleWakeUs : (next > now ? next - now : 0);
    if (lingering) wait = std::min<sim::Micros>(wait, 10000);
    if (wait > kIdleWakeUs) wait = kIdleWakeUs;
    // The kernel lets a poll time-out run late by 0.1 % of its length: wake a little
    // early from long waits and finish with a short one, so answers leave on time.
    if (wait > kEarlyWakeUs * 2) wait -= kEarlyWakeUs;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000000);
    ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
    struct pollfd pfd;
    pfd.fd = m_line.fd();
    pfd.events = static_cast<short>(POLLIN | (blocked ? POLLOUT : 0));
    pfd.revents = 0;
    int r = ppoll(&pfd, 1, &ts, &waitMask);
    if (r < 0) {
      if (errno == EINTR) continue;
      status("poll failed: %s", std::strerror(errno));
      break;
    }
    if (r == 0) continue;
    if (pfd.revents & POLLIN) {
      for (;;) {
        ssize_t n = read(m_line.fd(), buf, sizeof buf);
        if (n <= 0) break;
        m_device.receive(nowUs(m_start), buf, static_cast<std::size_t>(n));
        takeFromModel();
      }
    } else if (pfd.revents & (POLLHUP | POLLERR)) {
      struct timespec nap {0, static_cast<long>(kHangupNapUs * 1000)};
      nanosleep(&nap, nullptr);
    }
  }
  m_device.advance(nowUs(m_start));
  takeFromModel();
}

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

  auto* line = app.add_option_group("Line");
  line->add_option("--tty", opt.tty, "Use this serial device instead of a new pseudo-terminal")->type_name("PATH");
  line->add_option("--link", opt.link,
                   "Create a symbolic link PATH to the pseudo-terminal (for example "
                   "$WINEPREFIX/dosdevices/com5); removed at exit")
      ->type_name("PATH");
  line->add_option("--baud", opt.baud,
                   "Pace the line at this bit rate, 10 bits a byte, both ways (0: as fast as the "
                   "line goes). With --tty also the line's bit rate (else 115200)")
      ->type_name("BITS/S");

  auto* dev = app.add_option_group("Device");
  dev->add_option("--version", opt.version, "Application version digits D0.D1.D2 (each 0-255)")->type_name("D0.D1.D2");
  dev->add_option("--password", opt.password,
                  "CSM password: 32 hex digits in the order of the image's password record, held "
                  "in flash words 0x33FFF8-0x33FFFF (default all F: erased, like the library's "
                  "default setting)")
      ->type_name("HEX32");
  dev->add_option("--password-file", opt.passwordFile, "Read the CSM password from this file instead")->type_name("PATH");
  dev->add_option("--fill", opt.fill, "Initial contents (hex word) of every other flash word")->type_name("HEX4");
  dev->add_flag("--start-in-loader", opt.startInLoader, "Power up in the upgrade loader (CSM locked)");
  dev->add_option("--completion-delay", opt.completionDelayMs,
                  "Milliseconds from the start-update acknowledgement to the completion report")
      ->type_name("MS");
  dev->add_option("--program-us", opt.programUs, "Programming time per flash word, microseconds")->type_name("US");
  dev->add_option("--erase-ms", opt.eraseMs, "Erase time per sector, milliseconds")->type_name("MS");
  dev->add_option("--reply-delay", opt.replyDelayMs, "Milliseconds before every answer")->type_name("MS");
  dev->add_option("--sample-ms", opt.sampleMs,
                  "While sampling, the application sends a 14-byte sample frame this often (0: never)")
      ->type_name("MS");
  dev->add_option("--frame-timeout", opt.frameTimeoutMs,
                  "Milliseconds without a byte after which a partial frame is dropped (0: never)")
      ->type_name("MS");
  dev->add_flag("--verify-writes", opt.verifyWrites,
                "The loader reads every line back and refuses (NAK E5) one whose words were not erased");

  auto* faults = app.add_option_group("Faults");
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
  faults->add_option("--nak-status", opt.nakStatus, "Status byte (hex) of the --nak answers")->type_name("HEX2");
  faults->add_option("--split-at", opt.splitAt, "Bytes in the first write of a split answer")->type_name("N");
  faults->add_option("--split-gap", opt.splitGapMs, "Milliseconds between the two writes of a split answer")->type_name("MS");
  faults->add_option("--noise-bytes", opt.noiseBytes, "The bytes of --noise, in hex")->type_name("HEX");
  faults->add_flag("--refuse-unlock", opt.refuseUnlock, "Refuse every unlock, the right password included");
  faults->add_flag("--no-completion", opt.noCompletion,
                   "The update ends but the completion report is never sent");
  faults->add_flag("--mute", opt.mute, "A silent device: it hears everything and answers nothing");

  auto* out = app.add_option_group("Output");
  out->add_option("--log", opt.log,
                  "Log every frame: '<first_us> <last_us> in|out <name> <length> <hex>', notes as "
                  "'# <us> <text>'; microseconds since start, the unlock frame's password not shown")
      ->type_name("PATH");
  out->add_option("--dump", opt.dump, "At exit write the flash to PATH (word-addressed Intel HEX when it ends in .hex, else 512 KiB binary, high byte first)")->type_name("PATH");
  out->add_option("--dump-format", opt.dumpFormat, "hex or bin, whatever the --dump name")
      ->check(CLI::IsMember({"hex", "bin"}))
      ->type_name("hex|bin");
  out->add_option("--verify", opt.verify,
                  "At exit compare the flash with the data records of this enciphered image file "
                  "and print the verdict (exit status 0 only when verified)")
      ->type_name("IMAGE");
  out->add_flag("--plain", opt.plain, "The --verify image is plain Intel HEX, not enciphered");
  out->add_flag("--exit-after-update", opt.exitAfterUpdate,
                "Exit once an update has ended and the host has read the completion report");
  out->add_flag("-q,--quiet", opt.quiet, "No status lines on standard error");

  CLI11_PARSE(app, argc, argv);

  sim::Config cfg;
  std::string error;
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "f28sim: %s\n", text.c_str());
    return 2;
  };
  if (!parseVersion(opt.version, cfg.version)) return fail("--version wants D0.D1.D2, each 0-255");
  if (opt.sampleMs != 0 && opt.sampleMs < 1) return fail("--sample-ms wants 1 ms or more (or 0: no samples)");
  for (double v : {opt.completionDelayMs, opt.programUs, opt.eraseMs, opt.replyDelayMs, opt.sampleMs,
                   opt.frameTimeoutMs, opt.splitGapMs}) {
    if (v < 0) return fail("times cannot be negative");
  }
  if (!opt.passwordFile.empty()) {
    std::string text, reason;
    if (!tools::readFile(opt.passwordFile, text, reason)) return fail("cannot read --password-file " + opt.passwordFile);
    opt.password = text;
  }
  if (!opt.password.empty() && !parsePassword(opt.password, cfg.password)) {
    return fail("the CSM password must be 32 hex digits");  // the value itself is not repeated
  }
  {
    sim::Bytes b;
    if (!sim::parseHexBytes(opt.fill, b) || b.size() != 2) return fail("--fill wants one hex word, such as FFFF");
    cfg.fill = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (!sim::parseHexBytes(opt.nakStatus, b) || b.size() != 1) return fail("--nak-status wants one hex byte");
    cfg.nakStatus = b[0];
    if (!sim::parseHexBytes(opt.noiseBytes, b)) return fail("--noise-bytes wants hex bytes");
    cfg.noise = b;
  }
  struct {
    std::vector<std::string>* list;
    sim::Fault fault;
    const char* option;
  } ruleSets[] = {{&opt.nak, sim::Fault::Nak, "--nak"},
                  {&opt.silent, sim::Fault::Silent, "--silent"},
                  {&opt.split, sim::Fault::Split, "--split"},
                  {&opt.noise, sim::Fault::Noise, "--noise"}};
  for (auto& rs : ruleSets) {
    for (const std::string& text : *rs.list) {
      sim::Selector s;
      if (!sim::parseSelector(text, s, error)) return fail(std::string(rs.option) + " " + text + ": " + error);
      cfg.faults.push_back(sim::FaultRule{rs.fault, s});
    }
  }
  cfg.startInLoader = opt.startInLoader;
  cfg.mute = opt.mute;
  cfg.refuseUnlock = opt.refuseUnlock;
  cfg.noCompletion = opt.noCompletion;
  cfg.verifyWrites = opt.verifyWrites;
  cfg.baud = opt.baud;
  cfg.completionDelayUs = msToUs(opt.completionDelayMs);
  cfg.programUsPerWord = opt.programUs <= 0 ? 0 : static_cast<sim::Micros>(opt.programUs + 0.5);
  cfg.eraseUsPerSector = msToUs(opt.eraseMs);
  cfg.replyDelayUs = msToUs(opt.replyDelayMs);
  cfg.samplePeriodUs = msToUs(opt.sampleMs);
  cfg.frameTimeoutUs = msToUs(opt.frameTimeoutMs);
  cfg.splitAt = opt.splitAt;
  cfg.splitGapUs = msToUs(opt.splitGapMs);

  // The image to verify against is read now, so that a wrong name fails at once.
  sim::HexFile image;
  if (!opt.verify.empty()) {
    std::string bytes, reason;
    if (!tools::readFile(opt.verify, bytes, reason)) return fail("cannot read the --verify image " + opt.verify);
    if (!opt.plain) {
      if (bytes.size() > kImageBufferSize) {
        std::fprintf(stderr, "f28sim: note: the library uses only the first %zu bytes of %s\n",
                     kImageBufferSize, opt.verify.c_str());
      }
      imageCrypt(reinterpret_cast<std::uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    }
    image = sim::parseIntelHex(bytes);
  }

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  SimLine simLine;
  bool opened = opt.tty.empty() ? simLine.openPty(error)
                                : simLine.openTty(opt.tty, opt.baud ? opt.baud : 115200, error);
  if (!opened) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return 3;
  }
  if (!opt.link.empty() && !simLine.makeLink(opt.link, error)) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return 3;
  }
  // The first line of output: the path a host opens.
  std::printf("%s\n", simLine.path().c_str());
  std::fflush(stdout);

  FILE* log = nullptr;
  if (!opt.log.empty()) {
    log = std::fopen(opt.log.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "f28sim: cannot write the log %s: %s\n", opt.log.c_str(), std::strerror(errno));
      return 3;
    }
    setvbuf(log, nullptr, _IOLBF, 0);
  }

  Runner runner(opt, cfg, simLine, log);
  runner.run();
  simLine.removeLink();
  if (log) std::fclose(log);

  int rc = 0;
  if (!opt.dump.empty()) {
    if (writeDump(runner.device().flash(), opt.dump, opt.dumpFormat)) {
      if (!opt.quiet) std::fprintf(stderr, "f28sim: flash written to %s\n", opt.dump.c_str());
    } else {
      std::fprintf(stderr, "f28sim: cannot write the flash dump %s\n", opt.dump.c_str());
      rc = 3;
    }
  }
  if (!opt.verify.empty()) {
    if (!verifyVerdict(runner.device().flash(), image, opt.verify)) rc = 1;
  }
  std::fflush(stdout);
  return rc;
}
