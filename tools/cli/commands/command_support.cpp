/*
 * Prepares the image key and the image for the commands, and words the refusals. An image goes
 * from readRegularFile through applyImageKey to summarizeText; imageRefusal and refuseByMap then
 * turn the summary's findings into failures. applyKey has to come before an image is loaded, as
 * deciphering depends on the key it hands to the library. The local copies of the key and of the
 * deciphered text are wiped after use.
 */
#include "commands/command_support.h"
#include "f28tool.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "f28upgrade.h"
#include "diagnosis.h"
#include "platform/platform.h"
#include "options.h"

namespace cli {

WipeOnExit::~WipeOnExit() { f28tool::wipeString(m_text); }

bool applyKey(const GlobalOptions& g, Explanation& failure) {
  if (g.key.empty() && g.keyFile.empty()) return true;
  if (!g.key.empty() && !g.keyFile.empty()) {
    failure = toolFailure(kExitUsage, "usage", "give --key or --key-file, not both");
    return false;
  }
  std::string key = g.key;
  // Bound by reference before the secret is read in, so the wipe covers what key holds at the end,
  // on the failing returns too.
  WipeOnExit wipeKey(key);
  if (!g.keyFile.empty()) {
    std::string reason;
    if (!readSecretFrom(g.keyFile, "image key: ", key, reason)) {
      // A stop request during the read is told as an interruption, not as an unreadable key file.
      failure = stopRequested() ? interruptedBeforeCall()
                                : toolFailure(kExitFile, "file", "the key file cannot be read: " + reason);
      return false;
    }
  }
  const bool taken = f28up_set_image_key(key.c_str()) == 1;
  if (!taken) {
    failure = toolFailure(kExitUsage, "usage", "the image key was refused: it must be 16 characters, each 0x01-0x7F");
    return false;
  }
  return true;
}

namespace {

// A file that is itself Intel HEX text: its first line is a record in the clear (':',
// then hexadecimal digits to its line end). Enciphered, an image's first byte is ':' only
// by chance, and the digits after it would not follow.
bool isPlainIntelHex(std::string_view raw) {
  // The shortest record, ":00000001FF", has 11 characters: the colon and ten digits for length,
  // address, type and checksum.
  if (raw.size() < 11 || raw[0] != ':') return false;
  std::size_t k = 1;
  while (k < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[k])) != 0) ++k;
  // k counts the colon, so 11 means at least ten digits. A line end must follow: a file that stops
  // right after its digits does not pass.
  return k >= 11 && k < raw.size() && (raw[k] == '\r' || raw[k] == '\n');
}

}  // namespace

void notePlainIntelHex(std::string_view raw, ImageSummary& s) {
  if (s.usable() || !isPlainIntelHex(raw)) return;
  // What the deciphered bytes showed is noise: the one problem is the file's kind.
  s.problems.assign(1, kPlainIntelHex);
  s.warnings.clear();
  s.mapWarnings.clear();
}

ImageSummary summarizeImage(const std::string& content, std::uint64_t fileBytes, const std::string& password) {
  // Only the part the library reads is deciphered (the key stream depends on the
  // position alone, so that part comes out as it would from the whole file).
  std::string plain = applyImageKey(std::string_view(content).substr(0, std::min(content.size(), f28tool::kImageBufferSize)));
  // The length passed is fileBytes and not content.size(), since content may be only the start of
  // a longer file.
  ImageSummary summary = summarizeText(imageTextOf(plain), static_cast<std::size_t>(fileBytes), password, &sha256Hex);
  std::string sha;
  // This hash covers the bytes as read, before deciphering; textSha256 below covers the deciphered
  // text.
  if (sha256Hex(content, sha)) summary.fileSha256 = sha;
  if (sha256Hex(imageTextOf(plain), sha)) summary.textSha256 = sha;
  f28tool::wipeString(plain);  // it holds the password record
  notePlainIntelHex(content, summary);
  return summary;
}

bool readImageFile(const std::string& path, std::string& content, Explanation& failure) {
  FileRead read;
  std::string reason;
  if (!readRegularFile(path, f28tool::kImageBufferSize, read, reason)) {
    failure = toolFailure(kExitImage, "image", "the image cannot be read: " + reason);
    return false;
  }
  // loadImage lets a longer file through and passes its length to the summary; no summary is made
  // here, so the size is refused at once.
  if (read.longer()) {
    failure = toolFailure(kExitImage, "image",
                          "the image '" + path + "' has " + std::to_string(read.fileBytes) + " bytes, more than the " +
                              std::to_string(f28tool::kImageBufferSize) + " an image may have");
    return false;
  }
  content.swap(read.content);
  return true;
}

bool loadImage(const std::string& path, std::string& content, ImageSummary& summary, std::string& reason,
               const std::string& password) {
  FileRead read;
  if (!readRegularFile(path, f28tool::kImageBufferSize, read, reason)) return false;
  content.swap(read.content);
  summary = summarizeImage(content, read.fileBytes, password);
  return true;
}

bool loadSummary(const std::string& path, ImageSummary& summary, std::string& reason) {
  std::string content;
  return loadImage(path, content, summary, reason);
}

// Only the first problem is told. Plain Intel HEX gets a hint of its own, since another image key
// would not help there.
Explanation imageRefusal(const ImageSummary& s, const std::string& path, bool offline, const char* noun) {
  std::string why = s.problems.empty() ? std::string("unusable") : s.problems.front();
  const std::string named = std::string("the ") + noun + " '" + path + "'";
  if (why == kPlainIntelHex) {
    return toolFailure(kExitImage, "image", named + " is unusable: " + why,
                       "'f28upgrade image encode " + path + " IMAGE' makes an image of it" +
                           (offline ? "" : "; nothing was sent"));
  }
  return toolFailure(kExitImage, "image", named + " is unusable: " + why,
                     offline ? "check how the file was made, and the image key (--key-file)"
                             : "check it with 'f28upgrade image info' (and the image key); nothing was sent");
}

bool refuseByMap(const ImageSummary& s, const std::string& path, const MapPolicy& policy, bool offline,
                 Explanation& failure, const char* noun) {
  const std::string why = mapRefusal(s, policy);
  // An empty reason from mapRefusal lets the image pass: the result is false and failure stays
  // untouched.
  if (why.empty()) return false;
  const std::string named = std::string("the ") + noun + " '" + path + "': ";
  // This picks only the wording; the image is refused either way. With outsideRecords at 3 and no
  // force, the hint is about addresses; with 0, or with force, it is about the password words.
  if (s.outsideRecords == 0 || policy.force) {  // the password words all zero
    failure = toolFailure(kExitImage, "image", named + why,
                          std::string(offline ? "give the image other password words (--password-file)"
                                              : "make the image with other password words ('f28upgrade image encode "
                                                "--password-file'); nothing was sent"));
    return true;
  }
  failure = toolFailure(kExitImage, "image", named + why,
                        offline ? "check the addresses the toolchain linked the firmware to ('f28upgrade image info' "
                                  "shows the ranges and sectors)"
                                : "nothing was sent; 'f28upgrade image info' shows the ranges and sectors");
  return true;
}

}  // namespace cli
