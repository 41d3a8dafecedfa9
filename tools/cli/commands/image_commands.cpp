#include "commands/image_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "commands/command_support.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "f28tool.h"
#include "firmware_text.h"
#include "image_tools.h"
#include "json.h"
#include "options.h"
#include "report/report.h"

namespace cli {

void warnOf(const GlobalOptions& g, const std::vector<std::string>& warnings) {
  if (g.quiet) return;
  for (const std::string& w : warnings) emit(Stream::Err, "f28upgrade: warning: " + w + "\n");
}

namespace {

std::string jsonList(const std::vector<std::string>& items) {
  std::string a = "[";
  for (std::size_t k = 0; k < items.size(); ++k) a += (k ? "," : "") + jsonString(items[k]);
  return a + "]";
}

// The hint of every refusal of a file: about the file, never about a device.
constexpr const char* kFileHint = "check the file and how the toolchain made it ('f28upgrade image encode --help')";

bool allZero(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

}  // namespace

int runImageInfo(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image info");
  report.outputMatters();
  Explanation failure;
  if (!applyKey(g, failure)) return report.fail(failure);
  ImageSummary summary;
  std::string content, reason;
  if (!loadImage(o.input, content, summary, reason)) {
    return report.fail(toolFailure(kExitImage, "image", "the image cannot be read: " + reason, kFileHint));
  }
  report.json().add("image", o.input);
  if (!summary.fileSha256.empty()) report.json().add("image_sha256", summary.fileSha256);
  if (!summary.textSha256.empty()) report.json().add("text_sha256", summary.textSha256);
  report.json().addRaw("summary", describeJson(summary));
  const MapPolicy policy{o.force, o.allowPermanentLock};
  if (!g.json) emit(Stream::Out, describe(summary, o.input, policy));
  if (!summary.usable()) return report.fail(imageRefusal(summary, o.input, true));
  if (refuseByMap(summary, o.input, policy, true, failure)) {
    return report.fail(failure);
  }
  return report.succeed("the image is usable");
}

namespace {

// "-" for an output file: standard output.
constexpr const char* kStandardOutput = "-";

// With --json standard output holds the report alone: a file written there is refused.
bool outputFree(const GlobalOptions& g, const std::string& output, Explanation& failure) {
  if (output != kStandardOutput || !g.json) return true;
  failure = toolFailure(kExitUsage, "usage", "standard output holds the --json report: write the file elsewhere",
                        "name an output file, or give --json-file FILE for the report");
  return false;
}

// Writes the output file, or standard output for "-" (the bytes as they are).
bool writeOutput(const std::string& path, std::string_view bytes, bool secret, std::string& reason) {
  if (path != kStandardOutput) return writeOutputFile(path, bytes, secret, reason);
  stdoutBinary();
  if (emit(Stream::Out, bytes)) return true;
  reason = "standard output could not be written";
  return false;
}

// The success of a command that wrote its output: its line on standard output, or on
// standard error when the output went there (unless quiet).
int writtenTo(Report& report, const GlobalOptions& g, const std::string& output, const char* explanation,
              const std::string& line) {
  if (output != kStandardOutput) return report.succeed(explanation, line);
  if (!g.quiet) emit(Stream::Err, line + "\n");
  return report.succeed(explanation);
}

}  // namespace

int runImageDecode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image decode");
  Explanation failure;
  if (!applyKey(g, failure) || !outputFree(g, o.output, failure)) return report.fail(failure);
  FileRead read;
  std::string reason;
  if (!readRegularFile(o.input, f28tool::kImageBufferSize, read, reason)) {
    return report.fail(toolFailure(kExitImage, "image", "the image cannot be read: " + reason, kFileHint));
  }
  // Of a longer file (written with --force only) the part the library would read.
  std::string plain = applyImageKey(std::string_view(read.content).substr(0, f28tool::kImageBufferSize));
  // The plaintext holds the password record: this user's alone, and wiped after use.
  WipeOnExit wipePlain(plain);
  ImageSummary summary = summarizeText(imageTextOf(plain), static_cast<std::size_t>(read.fileBytes), std::string(),
                                       &sha256Hex);
  notePlainIntelHex(read.content, summary);
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.fail(imageRefusal(summary, o.input, true));
  const bool written = writeOutput(o.output, plain, true, reason);
  const std::size_t bytes = plain.size();
  if (!written) return report.fail(toolFailure(kExitFile, "file", reason));
  report.json().add("output", o.output).add("bytes", static_cast<long long>(bytes));
  return writtenTo(report, g, o.output, "decoded",
                   "image decode: " + std::to_string(bytes) + " bytes of Intel HEX written to " +
                       (o.output == kStandardOutput ? std::string("standard output") : o.output));
}

namespace {

// --password-file of encode: the CSM password words the image sets, as 32 digits.
bool encodePassword(const ImageOptions& o, std::string& password, Explanation& failure) {
  if (o.passwordFile.empty()) return true;
  std::string reason;
  if (!readSecretFrom(o.passwordFile, "CSM password: ", password, reason)) {
    failure = toolFailure(kExitFile, "file", "the password file cannot be read: " + reason);
    return false;
  }
  if (!isPasswordText(password)) {
    f28tool::wipeString(password);
    failure = toolFailure(kExitUsage, "usage", "the password must be 32 hexadecimal characters");
    return false;
  }
  if (allZero(password) && !o.allowPermanentLock) {
    f28tool::wipeString(password);
    failure = toolFailure(kExitImage, "image",
                          "the password is all zeros: the code security module takes that as secure for good, "
                          "and the device could never again be unlocked or reprogrammed through its loader",
                          "give another password; --allow-permanent-lock lets it through when that is meant");
    return false;
  }
  return true;
}

// Puts the password's eight words in place of whatever the file wrote there.
void setPasswordWords(std::vector<fwtext::Word>& words, const std::string& password) {
  std::vector<fwtext::Word> out;
  out.reserve(words.size() + fwtext::kPasswordWords);
  bool placed = false;
  auto place = [&] {
    for (int k = 0; k < fwtext::kPasswordWords; ++k) {
      std::uint16_t v = 0;
      for (int d = 0; d < 4; ++d) v = static_cast<std::uint16_t>((v << 4) | f28tool::hexValue(password[4 * k + d]));
      out.push_back(fwtext::Word{fwtext::kPasswordFirstWord + static_cast<std::uint32_t>(k), v});
    }
    placed = true;
  };
  for (const fwtext::Word& w : words) {
    if (fwtext::isPasswordWord(w.address)) continue;
    if (!placed && w.address > fwtext::kPasswordFirstWord) place();
    out.push_back(w);
  }
  if (!placed) place();
  fwtext::wipeWords(words);
  words.swap(out);
}

// Whether a text is already what the loader takes: Intel HEX of word addresses that
// the library's walk programs exactly as the words read, its password (if any) in the
// record the one-shot upgrade finds.
bool inLoaderForm(const fwtext::Records& records, const fwtext::Words& words, const std::string& normalised) {
  if (records.format != fwtext::Format::IntelHex || !fwtext::isWordAddressed(words) || !records.loaderTypesOnly) {
    return false;
  }
  std::vector<fwtext::Word> walked = programmedWords(normalised);
  bool same = walked.size() == words.words.size();
  for (std::size_t k = 0; same && k < walked.size(); ++k) {
    same = walked[k].address == words.words[k].address && walked[k].value == words.words[k].value;
  }
  fwtext::wipeWords(walked);
  if (!same) return false;
  const bool anyPassword = std::any_of(words.words.begin(), words.words.end(),
                                       [](const fwtext::Word& w) { return fwtext::isPasswordWord(w.address); });
  // The record the one-shot upgrade takes the password from must be the password
  // words' own, and there must be none without them.
  std::uint8_t found[16] = {0};
  const bool findable = f28tool::findPassword(normalised, found);
  bool matches = findable == anyPassword;
  for (const fwtext::Word& w : words.words) {
    if (!matches || !findable) break;
    if (!fwtext::isPasswordWord(w.address)) continue;
    const std::size_t k = 2 * (w.address - fwtext::kPasswordFirstWord);
    matches = w.value == ((found[k] << 8) | found[k + 1]);
  }
  f28tool::wipeBytes(found, sizeof found);
  return matches;
}

}  // namespace

namespace {

// The refusal of a hex file that makes no image.
Explanation hexRefusal(const ImageOptions& o, const std::string& why, const std::string& hint) {
  return toolFailure(kExitImage, "image", "the hex file '" + o.input + "': " + why, hint);
}

// Reads the hex file whole; false with the failure when it cannot be read or is longer
// than an image may be.
bool readHexFile(const ImageOptions& o, FileRead& read, Explanation& failure) {
  std::string reason;
  if (!readRegularFile(o.input, f28tool::kImageBufferSize, read, reason)) {
    failure = toolFailure(kExitFile, "file", "the hex file cannot be read: " + reason);
    return false;
  }
  if (read.longer()) {
    failure = toolFailure(kExitImage, "image",
                          "the hex file has " + std::to_string(read.fileBytes) + " bytes: an image holds at most " +
                              std::to_string(f28tool::kImageBufferSize),
                          kFileHint);
    return false;
  }
  return true;
}

// The image text of words converted from the file: the file's own text where it is in
// the loader's form already and no password is set, else the loader's form written anew.
bool convertedText(Report& report, const ImageOptions& o, const fwtext::Records& records, fwtext::Words& words,
                   std::string& normalised, bool plainText, const std::string& password, std::string& text,
                   std::vector<std::string>& warnings, int& erased, Explanation& failure) {
  if (words.outsideLine != 0 && !o.force) {
    char where[96];
    std::snprintf(where, sizeof where, "line %d writes word 0x%06X", words.outsideLine,
                  static_cast<unsigned>(words.outsideWord));
    failure = hexRefusal(o,
                         std::string(where) + ", outside the flash (words 0x300000-0x33FFFF) read as " +
                             (fwtext::isWordAddressed(words) ? "word" : "byte") + " addresses",
                         "check the addresses the firmware was linked to, or --addressing; --force encodes it all the same");
    return false;
  }
  if (words.halfFilled > 0) {
    warnings.push_back(std::to_string(words.halfFilled) +
                       " word(s) of which the file holds one byte only: the other byte stays 0xFF");
  }
  bool asGiven = password.empty() && plainText && inLoaderForm(records, words, normalised);
  if (!password.empty()) setPasswordWords(words.words, password);
  // Records of erased words only are left out (unless --keep-erased): a file in the
  // loader's form that holds some is written anew without them.
  if (!asGiven || !o.keepErased) {
    std::string written = fwtext::writeLoaderHex(words.words, o.keepErased ? nullptr : &erased);
    if (!asGiven || erased > 0) {
      text.swap(written);
      asGiven = false;
    }
    f28tool::wipeString(written);
  }
  if (asGiven) text.swap(normalised);
  report.json()
      .add("format", records.format == fwtext::Format::IntelHex ? "intel-hex" : "s-record")
      .add("addressing", fwtext::isWordAddressed(words) ? "word" : "byte")
      .add("addressing_detected", words.detected)
      .add("converted", !asGiven)
      .add("erased_records_left_out", erased);
  if (text.size() > f28tool::kImageBufferSize) {
    failure = hexRefusal(o,
                         "it makes an image text of " + std::to_string(text.size()) + " bytes; an image holds at most " +
                             std::to_string(f28tool::kImageBufferSize),
                         "split the firmware, or leave out what the device does not need");
    return false;
  }
  return true;
}

// The image text the hex file makes (see convertedText); with --force a faulty Intel HEX
// text that cannot be converted is kept as it stands (test images with faults).
bool encodeText(Report& report, const ImageOptions& o, const std::string& content, const std::string& password,
                std::string& text, std::vector<std::string>& warnings, int& erased, Explanation& failure) {
  const fwtext::Addressing addressing = o.addressing == "byte"   ? fwtext::Addressing::Byte
                                        : o.addressing == "word" ? fwtext::Addressing::Word
                                                                 : fwtext::Addressing::Auto;
  fwtext::Records records = fwtext::readRecords(content);
  struct WipeRecords {
    fwtext::Records& r;
    ~WipeRecords() { fwtext::wipeRecords(r); }
  } wipeRecords{records};
  std::string normalised, reason;
  WipeOnExit wipeNormalised(normalised);
  const bool plainText = normaliseHexText(content, normalised, reason);
  fwtext::Words words;
  struct WipeWords {
    std::vector<fwtext::Word>& w;
    ~WipeWords() { fwtext::wipeWords(w); }
  } wipeWords{words.words};
  std::string cannot, hint = kFileHint;  // why it cannot be converted
  if (!records.ok()) {
    cannot = "it cannot be read: " + records.error;
  } else {
    words = fwtext::toWords(records, addressing, o.lowByteFirst);
    if (!words.ok()) {
      cannot = words.error;
      if (words.ambiguous) hint = "give --addressing byte or --addressing word";
    }
  }
  if (cannot.empty()) {
    return convertedText(report, o, records, words, normalised, plainText, password, text, warnings, erased,
                         failure);
  }
  // (Not with --password-file: the password record could not be set.)
  if (!o.force || records.format != fwtext::Format::IntelHex || !plainText || !password.empty()) {
    failure = hexRefusal(o, cannot, hint);
    return false;
  }
  warnings.push_back("written as it stands: " + cannot);
  text.swap(normalised);
  report.json().add("converted", false);
  return true;
}

// The summary of the image made, with its hashes; adds what it warns of.
ImageSummary encodedSummary(const std::string& text, const std::string& image, std::vector<std::string>& warnings) {
  ImageSummary summary = summarizeText(text, text.size(), std::string(), &sha256Hex);
  if (!summary.passwordLine) {
    warnings.push_back("the image has no password record: the one-shot upgrade cannot take the password from it "
                       "(give --password-file here, or --password to the upgrade)");
  }
  for (const std::string& w : summary.mapWarnings) {
    if (w.find("password") == std::string::npos || summary.passwordLine) warnings.push_back(w);
  }
  std::string sha;
  if (sha256Hex(image, sha)) summary.fileSha256 = sha;
  if (sha256Hex(text, sha)) summary.textSha256 = sha;
  return summary;
}

}  // namespace

int runImageEncode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o) {
  Report report(g, relay, "image encode");
  Explanation failure;
  if (!applyKey(g, failure) || !outputFree(g, o.output, failure)) return report.fail(failure);
  FileRead read;
  std::string reason, text, password;
  WipeOnExit wipePassword(password);
  if (!readHexFile(o, read, failure)) return report.fail(failure);
  std::string& content = read.content;
  WipeOnExit wipeContent(content);  // plain firmware: the password record
  WipeOnExit wipeText(text);
  if (!encodePassword(o, password, failure)) return report.fail(failure);
  std::vector<std::string> warnings;
  int erased = 0;  // records of erased words only, left out
  if (!encodeText(report, o, content, password, text, warnings, erased, failure)) return report.fail(failure);
  std::string image = applyImageKey(text);
  ImageSummary summary = encodedSummary(text, image, warnings);
  report.json().addRaw("summary", describeJson(summary));
  if (!summary.usable() && !o.force) return report.fail(imageRefusal(summary, o.input, true, "file"));
  if (refuseByMap(summary, o.input, MapPolicy{o.force, o.allowPermanentLock}, true, failure, "file")) {
    return report.fail(failure);
  }
  report.json().addRaw("warnings", jsonList(warnings));
  warnOf(g, warnings);
  if (!writeOutput(o.output, image, false, reason)) return report.fail(toolFailure(kExitFile, "file", reason));
  if (erased > 0 && !g.quiet) {
    emit(Stream::Err, "image encode: left out " + std::to_string(erased) +
                          " data record(s) of erased words only (0xFFFF, which the erased flash holds already: "
                          "the upgrade erases it first); --keep-erased keeps them\n");
  }
  report.json().add("output", o.output).add("bytes", static_cast<long long>(image.size()));
  return writtenTo(report, g, o.output, "encoded",
                   "image encode: " + std::to_string(image.size()) + " bytes of image written to " +
                       (o.output == kStandardOutput ? std::string("standard output") : o.output));
}

}  // namespace cli
