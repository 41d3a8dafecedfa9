// What the device commands and the image commands have in common: the image key, the
// image's summary, and the failures the tool itself finds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "global_options.h"
#include "image_tools.h"
#include "results.h"

namespace cli {

// Wipes a text that holds a secret (a password, a key, a deciphered image) when it goes
// out of scope, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : m_text(text) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& m_text;
};

// Takes the image key from --key or --key-file. Never echoes it.
bool applyKey(const GlobalOptions& g, Explanation& failure);

// Reads an image file whole, as it is (a regular file of at most an image's size); false
// with the failure set (exit 9).
bool readImageFile(const std::string& path, std::string& content, Explanation& failure);

// Reads and deciphers an image file and summarises it.
bool loadSummary(const std::string& path, ImageSummary& summary, std::string& reason);
// The same, keeping the bytes read (what the library is handed to stream: every later
// check of the image is made on them). The file is read once, its text deciphered once
// and walked once; password: one given, compared with the image's password words.
bool loadImage(const std::string& path, std::string& content, ImageSummary& summary, std::string& reason,
               const std::string& password = std::string());
// The summary of an image file's content, fileBytes long (its deciphered text is wiped
// after use).
ImageSummary summarizeImage(const std::string& content, std::uint64_t fileBytes,
                            const std::string& password = std::string());
// Of an unusable image whose file (raw: its bytes as read) is plain Intel HEX text, the
// first problem says so (kPlainIntelHex), in place of the text's not being Intel HEX.
void notePlainIntelHex(std::string_view raw, ImageSummary& s);

// The failure for an image that the summary finds unusable. offline: a command on
// files alone (its hint is about the file, not the device).
// noun: what the file is called ("image"; "file" for the toolchain's hex file that encode
// reads).
Explanation imageRefusal(const ImageSummary& s, const std::string& path, bool offline = false,
                         const char* noun = "image");
// Whether the flash map refuses the image under the policy; the failure is set when it
// does (exit 9).
bool refuseByMap(const ImageSummary& s, const std::string& path, const MapPolicy& policy, bool offline,
                 Explanation& failure, const char* noun = "image");

}  // namespace cli
