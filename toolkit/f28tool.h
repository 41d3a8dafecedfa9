// What the project's own tools (f28upgrade, f28sim, f28sim-image) may use of the
// library beyond its public header f28upgrade.h, and nothing else from inside. It is
// not installed and is no interface for host programs: include/ holds that.
//
// The tools link the image half of the core only (f28image) when they need no serial
// port, so everything here works without one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/constants.h"
#include "image/walk.h"  // the walk over an image text, its visitor and the dry walk
#include "protocol/program_line.h"  // frame sizes only: nothing here sends

namespace f28tool {

// The process-wide image buffer's size: the most of an image file the library reads.
constexpr std::size_t kImageBufferSize = 409600;

// The bit rate of each baud index (0 = 300 ... 10 = 115200).
using f28::kBitRates;
using f28::kMaxBaudIndex;
// The one-shot upgrade's image file when it is given none.
using f28::kDefaultImageFile;

// What a program line puts on the wire (its frame and the loader's acknowledgement), and
// how often the library looks for that acknowledgement.
using progline::wireBytes;
constexpr int kLinePollMs = progline::kPollMs;

// The library's version, as its VERSIONINFO and the tools' --version give it.
const char* version();

// The image cipher with the image key in force (RC4; enciphers and deciphers alike).
void imageCrypt(std::uint8_t* data, int length);

// The CSM password of an image text: its password line's 16 bytes, as the one-shot
// upgrade would take them. false (out untouched) when the text holds none.
bool findPassword(std::string_view text, std::uint8_t (&out)[16]);

// The value of one hex character by the library's lenient rules.
std::uint8_t hexValue(char c);

// The dry walk: what streaming would do with an image text.
using ::checkImageText;
using ::ImageCheck;
using ::ImageWalkEnd;

// Diverts every message of the library to a sink (nullptr: standard output again).
using MessageSink = void (*)(const char* text, std::size_t length, void* context);
MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext = nullptr);

// Overwrites secrets before their memory is released.
void wipeBytes(void* data, std::size_t n);
void wipeString(std::string& s);

}  // namespace f28tool
