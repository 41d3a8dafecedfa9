#include "commands/device_commands.h"
#include "f28tool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_support.h"
#include "platform/console.h"
#include "runs/device_run.h"
#include "diagnosis.h"
#include "platform/platform.h"
#include "f28upgrade.h"
#include "commands/image_commands.h"
#include "image_tools.h"
#include "json.h"
#include "options.h"
#include "runs/password_map.h"
#include "report/report.h"
#include "report/port_lines.h"
#include "commands/signature_commands.h"
#include "checks/version_check.h"
#include "views/library_text.h"
#include "views/event_hub.h"
#include "views/wait_view.h"

namespace cli {
namespace {

// erase_flash_api's selector of the back sectors, the ones the whole upgrade erases;
// 0 to kLastSector select one sector each.
constexpr int kEraseBackSectors = 15;
constexpr int kLastSector = 7;
// The CSM password: eight 16-bit words, written as 32 hexadecimal digits.
constexpr int kPasswordBytes = 16;

// --sector: 0 to 7 (or 15), or the sector's letter (A is selector 0, at 0x338000; H is 7, at
// 0x300000), either case; -1 for anything else.
int sectorSelector(const std::string& text) {
  if (text == "15") return kEraseBackSectors;  // the back sectors' selector, as --back
  if (text.size() != 1) return -1;
  const char c = text[0];
  if (c >= '0' && c <= '0' + kLastSector) return c - '0';
  if (c >= 'A' && c <= 'A' + kLastSector) return c - 'A';
  if (c >= 'a' && c <= 'a' + kLastSector) return c - 'a';
  return -1;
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
    if (!readSecretFrom(file, "CSM password: ", password, reason)) {
      failure = stopRequested() ? interruptedBeforeCall()
                                : toolFailure(kExitFile, "file", "the password file cannot be read: " + reason);
      return false;
    }
    if (password.empty()) {
      failure = toolFailure(kExitUsage, "usage",
                            file == kStandardInput ? "no password on standard input" : "the password file is empty");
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

// --password-map FILE, when given; false with the failure set.
bool passwordMapFrom(const std::string& path, PasswordMap& map, Explanation& failure) {
  if (path.empty()) return true;
  std::string text, reason;
  if (!readSmallFile(path, kMapFileLimit, text, reason)) {
    failure = toolFailure(kExitFile, "file", "the password map cannot be read: " + reason);
    return false;
  }
  std::string problem;
  const bool parsed = map.parse(text, problem);
  f28tool::wipeString(text);
  if (!parsed) {
    failure = toolFailure(kExitUsage, "usage", "the password map " + path + ", " + problem,
                          "one 'PORT PASSWORD' pair a line; '#' starts a comment");
    return false;
  }
  return true;
}

// A map that names no password for some port: those ports fall back to another password,
// and a note before the run says which (unless quiet).
void noteUnmappedPorts(const DeviceRun& run, const PasswordMap& map, const char* fallback) {
  if (map.empty() || run.quiet()) return;
  for (const std::string& p : run.ports()) {
    if (map.find(p) != nullptr) continue;
    emit(Stream::Err, "note: the password map names no password for " + p + ": it is unlocked with " + fallback +
                          "\n");
  }
}

// The password of an image's password line, as the 32 hexadecimal digits send_csm_api
// takes; false with the failure set.
bool passwordOfImage(const GlobalOptions& g, const std::string& path, std::string& password, Explanation& failure) {
  if (!applyKey(g, failure)) return false;
  std::string content;
  if (!readImageFile(path, content, failure)) return false;
  std::string plain = applyImageKey(content);
  std::uint8_t bytes[kPasswordBytes] = {0};
  const bool found = f28tool::findPassword(imageTextOf(plain), bytes);
  f28tool::wipeString(plain);
  if (!found) {
    // Plain Intel HEX is told as such, as every command that reads an image tells it.
    const ImageSummary summary = summarizeImage(content, content.size());
    failure = !summary.usable() && summary.problems.front() == kPlainIntelHex
                  ? imageRefusal(summary, path)
                  : toolFailure(kExitUnlock, "unlock", "the image holds no password line",
                                "check the image and its key with 'f28upgrade image info'");
    return false;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  password.assign(2 * kPasswordBytes, '0');
  for (int k = 0; k < kPasswordBytes; ++k) {
    password[2 * k] = kDigits[bytes[k] >> 4];
    password[2 * k + 1] = kDigits[bytes[k] & 0x0F];
  }
  f28tool::wipeBytes(bytes, sizeof bytes);
  return true;
}

using Clock = std::chrono::steady_clock;

// The restart wait's pace: a try at most every 300 ms (whatever a try takes), so that a
// port that is gone is asked a few times a second, not as fast as the system answers.
constexpr std::chrono::milliseconds kRetryGap{300};
constexpr std::chrono::milliseconds kPauseSlice{50};

// What the restart wait saw at its last try.
struct RestartWait {
  bool read = false;   // the application answered with its version
  int code = F28UP_ERR_VERSION;
  VersionDigits digits{};
  bool gone = false;   // the port was missing or lost at the last try
  bool interrupted = false;
  int tries = 0;
};

// Sleeps until the time given, a slice at a time; false when the user asks to stop.
bool pauseUntil(const PortTask& t, Clock::time_point until) {
  while (Clock::now() < until) {
    if (t.stopRequested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPauseSlice, until - Clock::now()));
  }
  return !t.stopRequested();
}

// Asks the restarted application for its version until it answers or the wait is over.
// The library's messages of a failed try are shown once, not at every try.
RestartWait awaitRestart(const PortTask& t, double waitSeconds) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waitSeconds));
  RepeatsShownOnce once;
  RestartWait w;
  for (;;) {
    if (t.stopRequested()) {
      w.interrupted = true;
      return w;
    }
    const Clock::time_point tried = Clock::now();
    w.code = read_version_api(t.name(), t.baud());
    ++w.tries;
    w.read = w.code >= 0 && lastVersionRead(w.digits);
    if (w.read) return w;
    const CallAftermath after = CallAftermath::read();
    const bool notOpened = w.code == F28UP_ERR_OPEN || w.code == F28UP_ERR_OPEN2;
    w.gone = after.portLost || (notOpened && openCause(after.openError) == OpenCause::Missing);
    if (Clock::now() >= deadline) return w;
    if (!pauseUntil(t, std::min(tried + kRetryGap, deadline))) {
      w.interrupted = true;
      return w;
    }
  }
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The restart wait ended without a version: the port went away, or the application kept
// silent.
int noVersion(PortTask& t, const RestartWait& w, double waitSeconds) {
  JsonObject& json = t.report().json();
  if (w.gone) {
    json.add("version_check", "port-lost");
    t.report().setPortLost();
    return t.report().fail(Explanation{
        kExitPortLost, "port-lost",
        "the update ended, but then the port " + t.port() + " went away (the device restarted off the line, or "
            "was unplugged) and was not back within " + secondsText(waitSeconds) +
            ": the version could not be checked",
        "once the device is back ('f28upgrade ports' lists the ports), read its version ('f28upgrade version'); "
        "or give it longer with --restart-wait"});
  }
  json.add("version_check", "no-answer");
  return t.report().fail(Explanation{
      kExitVersion, "version",
      "the update ended, but the application did not answer within " + secondsText(waitSeconds) +
          " of it: its version could not be read",
      "the new firmware may not start: read its version ('f28upgrade version', or wait longer with "
      "--restart-wait); if its upgrade loader answers instead ('f28upgrade test'), run the upgrade again"});
}

// After an upgrade: waits for the restarted application's version and compares it with
// the one expected. Ends the port's report. note: say what is awaited.
int checkVersion(PortTask& t, const VersionDigits& expected, double waitSeconds, const std::string& done,
                 bool note) {
  JsonObject& json = t.report().json();
  json.add("expected_version", versionText(expected));
  if (note) {
    emit(Stream::Err, "waiting up to " + secondsText(waitSeconds) +
                          " for the restarted application to tell its version (--restart-wait)\n");
  }
  const RestartWait w = awaitRestart(t, waitSeconds);
  json.add("version_tries", w.tries);
  if (w.interrupted) {
    return t.report().fail(Explanation{kExitInterrupted, "interrupted",
                                       "the upgrade is done (the device reported the end of the update), but "
                                       "the check of its version was interrupted",
                                       "read its version ('f28upgrade version')"});
  }
  json.add("sampling", "stopped");
  if (!w.read) return noVersion(t, w, waitSeconds);
  const VersionDigits& digits = w.digits;
  json.add("version", w.code).add("version_text", versionText(digits));
  if (digits != expected) {
    json.add("version_check", "mismatch");
    return t.report().fail(Explanation{kExitVersion, "version",
                                       "the update ended, but the device runs version " + versionText(digits) + ", not " +
                                           versionText(expected) + " as expected (its sampling is left stopped)",
                                       "is the image the firmware of " + versionText(expected) +
                                           "? ('f28upgrade image info' shows what it holds)"});
  }
  json.add("version_check", "match");
  return t.report().finish(Explanation{kExitOk, "ok", "success", ""}, F28UP_OK,
                           done + "; the device runs " + versionText(digits) +
                               " as expected (its sampling is left stopped)");
}

}  // namespace

int runStep(MessageRelay& relay, const GlobalOptions& g, const Step& step, int (*call)(const char*, int),
            const char* note) {
  DeviceRun run(g, relay, step.command);
  Explanation failure;
  if (!run.check(failure)) return run.report().fail(failure);
  run.setPort();
  run.note(note);
  return run.onEveryPort([&](PortTask& t) {
    if (t.stopRequested()) return t.interrupted();
    const int code = call(t.name(), t.baud());
    std::string success = step.success;
    if (step.op == Operation::Version && code >= 0) {
      VersionDigits digits{};
      const std::string text = lastVersionRead(digits) ? versionText(digits) : std::to_string(code);
      t.report().json().add("version", code).add("version_text", text).add("sampling", "stopped");
      t.report().alwaysShow();
      t.report().setSummary("version " + text);
      success = g.quiet ? text : "version " + text + " (reading it has stopped the application's sampling)";
    }
    return t.finish(step.op, code, success);
  });
}

int runErase(MessageRelay& relay, const GlobalOptions& g, const EraseOptions& o) {
  DeviceRun run(g, relay, "erase");
  Report& report = run.report();
  Explanation failure;
  if (!run.check(failure)) return report.fail(failure);
  if (o.back && !o.sector.empty()) {
    return report.fail(toolFailure(kExitUsage, "usage", "give --sector K or --back, not both"));
  }
  const int selector = o.sector.empty() ? kEraseBackSectors : sectorSelector(o.sector);
  if (selector < 0) {
    return report.fail(toolFailure(kExitUsage, "usage",
                                   "--sector takes 0 to 7, the sector's letter A to H, or 15 for the back sectors "
                                   "(as --back)"));
  }
  const bool back = selector == kEraseBackSectors;
  run.setEraseLimit(back ? 20 : 5);
  run.setPort();
  report.json().add("sector", selector);
  run.note(back ? "erasing the back sectors (up to about 20 s)" : "erasing one sector (up to about 5 s)");
  return run.onEveryPort([&](PortTask& t) {
    if (t.stopRequested()) return t.interrupted();
    const int code = erase_flash_api(t.name(), t.baud(), selector);
    return t.finish(Operation::Erase, code,
                    back ? "erase: back sectors erased"
                         : "erase: sector " + std::string(1, static_cast<char>('A' + selector)) + " (" +
                               std::to_string(selector) + ") erased");
  });
}

int runUnlock(MessageRelay& relay, const GlobalOptions& g, const UnlockOptions& o) {
  DeviceRun run(g, relay, "unlock");
  Report& report = run.report();
  Explanation failure;
  if (!run.check(failure)) return report.fail(failure);
  std::string password;
  WipeOnExit wipePassword(password);
  if (!passwordFrom(o.password, o.passwordFile, password, failure)) return report.fail(failure);
  PasswordMap map;
  if (!passwordMapFrom(o.passwordMap, map, failure)) {
    f28tool::wipeString(password);
    return report.fail(failure);
  }
  const char* source = password.empty() ? "default" : "given";
  if (!o.image.empty()) {
    if (!password.empty()) {
      f28tool::wipeString(password);
      return report.fail(toolFailure(kExitUsage, "usage", "give a password or --image, not both"));
    }
    if (!passwordOfImage(g, o.image, password, failure)) return report.fail(failure);
    source = "image";
  }
  run.setPort();
  noteUnmappedPorts(run, map,
                    o.image.empty() ? (password.empty() ? "the library's default password" : "the password given")
                                    : "the image's password line");
  const int status = run.onEveryPort([&](PortTask& t) {
    const std::string* own = map.find(t.port());
    t.setPasswordSource(own != nullptr ? "map" : source);
    if (t.stopRequested()) return t.interrupted();
    const int code = send_csm_api(t.name(), t.baud(), own != nullptr ? own->c_str() : password.c_str());
    if (!run.several()) f28tool::wipeString(password);
    return t.finish(Operation::Unlock, code, "unlock: the flash is unlocked");
  });
  f28tool::wipeString(password);
  return status;
}

namespace {

// What upgrade and flash take from their options before the image or a device is touched.
struct StreamChecks {
  bool expecting = false;  // --expect-version: the version checked after the update
  VersionDigits expected{};
  std::string expectedSha;  // --expect-sha256, as 32 bytes
};

bool readStreamChecks(bool whole, const UpgradeOptions& o, StreamChecks& c, Explanation& failure) {
  c.expecting = whole && !o.expectVersion.empty();
  if (c.expecting && !parseVersion(o.expectVersion, c.expected)) {
    failure = toolFailure(kExitUsage, "usage", "--expect-version takes three numbers 0-255: 2.3.4");
    return false;
  }
  if (!o.signature.empty() && o.requireSignature.empty()) {
    failure = toolFailure(kExitUsage, "usage", "--signature names the signature --require-signature checks: give both");
    return false;
  }
  if (!o.expectSha256.empty() && !parseSha256Text(o.expectSha256, c.expectedSha)) {
    failure = toolFailure(kExitUsage, "usage", "--expect-sha256 takes the image's SHA-256: 64 hexadecimal digits");
    return false;
  }
  return true;
}

// The image is checked before the device is touched, and the library is handed exactly
// the bytes checked, in memory: that it is the image released (its hash, its
// signature), that streaming can use it, and that the flash map allows it. password:
// one given, compared with the image's password words on the same walk.
bool loadCheckedImage(DeviceRun& run, const UpgradeOptions& o, const StreamChecks& c, const std::string& password,
                      ImageSummary& summary, std::string& content, Explanation& failure) {
  std::string reason;
  const bool loaded = loadImage(o.image, content, summary, reason, password);
  // Of a file longer than an image may be only the start is read: it has no hash here.
  const bool readWhole = loaded && content.size() == summary.fileBytes;
  // The summary hashed the bytes read; of a whole file that is the file's hash.
  const std::string sha = readWhole ? summary.fileSha256 : std::string();
  if (!sha.empty()) run.report().json().add("image_sha256", sha);
  if (!loaded) {
    // The default image is named only where it was the one looked for.
    failure = o.imageNamed
                  ? toolFailure(kExitImage, "image", "the image cannot be read: " + reason,
                                "check the image's name and folder; nothing was sent")
                  : toolFailure(kExitImage, "image",
                                "no image was named, and the default image cannot be read: " + reason,
                                "name the image: 'f28upgrade upgrade IMAGE' (without one, the upgrade reads " +
                                    std::string(kDefaultImage) + " of the current folder); nothing was sent");
    return false;
  }
  // That it is the image released: its hash, its signature.
  std::string verifiedBy;
  const bool checked = !c.expectedSha.empty() || !o.requireSignature.empty();
  if (checked && !readWhole) {
    failure = imageRefusal(summary, o.image);
    return false;
  }
  if ((!c.expectedSha.empty() && !checkExpectedSha256(c.expectedSha, sha, o.image, run.report().json(), failure)) ||
      (!o.requireSignature.empty() &&
       !checkImageSignature(content, o.image, signatureFileOf(o.image, o.signature), o.requireSignature,
                            run.report().json(), verifiedBy, failure))) {
    // First, so that a hint that asks a question still ends with its question mark.
    failure.suggestion = failure.suggestion.empty() ? "nothing was sent" : "nothing was sent; " + failure.suggestion;
    return false;
  }
  if (!verifiedBy.empty()) run.note(("the image's signature is good (" + verifiedBy + ")").c_str());
  if (!summary.usable()) {
    failure = imageRefusal(summary, o.image);
    return false;
  }
  return !refuseByMap(summary, o.image, MapPolicy{o.force, o.allowPermanentLock}, false, failure);
}

// Warns of what the image does on its way; false with the failure when the upgrade
// would find no password for some port (none given, none in the map, none in the image).
bool warnAndFindPasswords(const DeviceRun& run, const GlobalOptions& g, bool whole, const ImageSummary& summary,
                          const std::string& password, const PasswordMap& map, Explanation& failure) {
  std::vector<std::string> warnings = summary.mapWarnings;
  if (summary.passwordDiffers) {
    warnings.push_back("the image writes CSM password words other than the password given: the device is "
                       "unlocked with the given one, and holds the image's once it is upgraded");
  }
  warnOf(g, warnings);
  if (!whole || !password.empty() || summary.passwordLine) return true;
  std::string without;  // the ports the map gives no password either
  for (const std::string& p : run.ports()) {
    if (map.find(p) == nullptr) without += (without.empty() ? "" : ", ") + p;
  }
  if (without.empty()) return true;
  failure = toolFailure(kExitUnlock, "unlock",
                        "the image holds no password line and no password was given" +
                            (map.empty() ? std::string() : " for " + without),
                        "give --password (32 hexadecimal characters)");
  return false;
}

// "A", "A and B", "A, B and C".
std::string sectorList(const std::string& letters) {
  std::string text;
  for (std::size_t k = 0; k < letters.size(); ++k) {
    text += std::string(k == 0 ? "" : k + 1 == letters.size() ? " and " : ", ") + letters[k];
  }
  return text;
}

// flash erases nothing: it names the sectors its image writes, and warns of the words of
// those sectors that no record writes, which keep what the flash holds unless the sector
// was erased before. An erase is the only way to clear words: programming a word can only
// clear bits, so 0xFFFF leaves every bit as it was.
void noteFlashSectors(const DeviceRun& run, const GlobalOptions& g, const ImageSummary& s, JsonObject& json) {
  json.add("sectors", s.sectors).add("words_left_out", static_cast<long long>(s.holeWords))
      .add("sectors_with_words_left_out", s.holeSectors);
  if (s.sectors.empty()) return;
  const bool one = s.sectors.size() == 1;
  const std::string erase = one ? "'f28upgrade erase --sector " + s.sectors + "'"
                                : "'f28upgrade erase --sector K' for each, or 'f28upgrade erase' for the back sectors";
  run.note(("flash: the image writes sector" + std::string(one ? " " : "s ") + sectorList(s.sectors) +
            "; flash erases nothing, so " + (one ? "it" : "they") + " must have been erased before (" + erase + ")")
               .c_str());
  if (s.holeWords == 0) return;
  const bool oneHole = s.holeSectors.size() == 1;
  warnOf(g, {"the image leaves " + std::to_string(s.holeWords) + " word(s) of sector" + (oneHole ? " " : "s ") +
             sectorList(s.holeSectors) +
             " unwritten between its records ('image encode' leaves out the records of erased words only): they "
             "keep what the flash holds unless " + (oneHole ? "that sector was" : "those sectors were") +
             " erased first; only an erase clears words (programming 0xFFFF leaves every bit as it was)"});
}

// The success line's word on the lines confirmed only at a resend ("" for none).
std::string resentText(int resent) {
  if (resent <= 0) return std::string();
  return ", " + std::to_string(resent) + (resent == 1 ? " line" : " lines") + " confirmed only at a resend";
}

// A session of the library on one port, for one device: its events reach the tool's
// listeners, its messages go where the library's others do.
class DeviceSession {
 public:
  explicit DeviceSession(const PortTask& t) : m_session(f28up_session_new(t.name(), t.baud())) {
    f28up_session_set_event_handler(m_session, &events::fromSession, nullptr);
  }
  ~DeviceSession() { f28up_session_free(m_session); }
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  f28up_session* get() const { return m_session; }
  f28up_session_info info() const {
    f28up_session_info i{};
    f28up_session_get_info(m_session, &i);
    return i;
  }

 private:
  f28up_session* m_session;
};

// The library's call on one port: the whole upgrade from the image in memory on one open
// port (the library's short probe, the application woken when it runs, and the full test
// and wake when neither answers), or flash alone. resent: the lines the stream sent
// again, from the library's events (-1 when the call does not tell).
int streamCall(PortTask& t, bool whole, const char* password, const std::string& image, int& resent) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
  resent = -1;
  if (!whole) return f28up_send_app_image(t.name(), t.baud(), bytes, image.size());
  DeviceSession session(t);
  if (session.get() == nullptr) return F28UP_ERR_OPEN;
  const int result = f28up_session_upgrade(session.get(), password, bytes, image.size());
  const f28up_session_info info = session.info();
  t.setAftermath(CallAftermath::of(info));
  resent = info.resends;
  return legacyResult(result, info.phase);
}

// Streams the image checked on every port: the whole upgrade, or flash alone.
int streamOnEveryPort(DeviceRun& run, bool whole, const UpgradeOptions& o, const StreamChecks& c,
                      ImageSummary& summary, const PasswordMap& map, std::string& password, const std::string& image) {
  return run.onEveryPort(
      [&](PortTask& t) {
        const std::string* own = map.find(t.port());
        const char* pw = own != nullptr ? own->c_str() : password.c_str();
        t.setPasswordSource(own != nullptr ? "map" : password.empty() ? "image" : "given");
        if (t.stopRequested()) return t.interrupted();
        t.streamBegins();
        int resent = -1;
        const int code = streamCall(t, whole, pw, image, resent);
        ProgressStats s = t.streamEnds();
        if (resent >= 0) s.linesResent = resent;
        // One port's password is needed no more once the library has taken it; with
        // several, the others' calls may still use it.
        if (!run.several()) f28tool::wipeString(password);
        t.report().addProgress(s);
        // The data lines sent, beside the image's lines in all (the library's "hex line =
        // N" counts those: the address and end records too).
        char success[240];
        std::snprintf(success, sizeof success, "%s: done in %.1f s, %d data lines (%llu bytes) of the image's %d lines%s",
                      whole ? "upgrade" : "flash", t.report().seconds(), s.linesDone,
                      static_cast<unsigned long long>(s.bytesDone), summary.lines, resentText(s.linesResent).c_str());
        if (code == F28UP_OK && c.expecting) {
          return checkVersion(t, c.expected, o.restartWait, success, !run.several() && !run.quiet());
        }
        return t.finish(whole ? Operation::Upgrade : Operation::Flash, code, success, &summary.recordAddresses);
      },
      &summary.recordBytes);
}

}  // namespace

int runStream(MessageRelay& relay, const GlobalOptions& g, bool whole, const UpgradeOptions& o) {
  DeviceRun run(g, relay, whole ? "upgrade" : "flash");
  Report& report = run.report();
  Explanation failure;
  StreamChecks checks;
  if (!run.check(failure) || !run.rateCanProgram(failure) || !readStreamChecks(whole, o, checks, failure) ||
      !applyKey(g, failure)) {
    return report.fail(failure);
  }
  // The password is wiped on every way out of here.
  std::string password;
  WipeOnExit wipePassword(password);
  PasswordMap map;
  if (whole && (!passwordFrom(o.password, o.passwordFile, password, failure) ||
                !passwordMapFrom(o.passwordMap, map, failure))) {
    return report.fail(failure);
  }
  run.setPort();
  if (whole) run.setAfterStream(WaitView::limitOf(F28UP_PHASE_START, 0) + WaitView::limitOf(F28UP_PHASE_COMPLETION, 0));
  report.json().add("image", o.image);
  // The key the signature is checked with, and where it came from ("default": none).
  if (!o.requireSignature.empty()) report.json().add("require_signature", o.requireSignature);
  report.json().add("require_signature_source", originName(o.requireSignatureOrigin));
  ImageSummary summary;
  // The bytes read and checked are the bytes the library gets: nothing reads the file again.
  std::string image;
  if (!loadCheckedImage(run, o, checks, password, summary, image, failure) ||
      !warnAndFindPasswords(run, g, whole, summary, password, map, failure)) {
    return report.fail(failure);
  }
  if (whole) noteUnmappedPorts(run, map, password.empty() ? "the image's password line" : "the password given");
  if (!whole) noteFlashSectors(run, g, summary, report.json());
  return streamOnEveryPort(run, whole, o, checks, summary, map, password, image);
}

int runPorts(MessageRelay& relay, const GlobalOptions& g) {
  Report report(g, relay, "ports");
  report.outputMatters();
  const std::vector<PortEntry> ports = listSerialPorts();
  std::size_t width = 0;
  for (const PortEntry& p : ports) width = std::max(width, p.name.size());
  if (!g.json) {
    for (const PortEntry& p : ports) emit(Stream::Out, portLine(p, width) + "\n");
  }
  report.json().addRaw("ports", portsJson(ports));
  if (ports.empty() && !g.json && !g.quiet) emit(Stream::Err, "no serial ports found\n");
  return report.succeed("listed");
}

}  // namespace cli
