// What the project's own tools (f28upgrade, f28sim, f28sim-image) may use of the
// library beyond its public header f28upgrade.h and the session API in it, and nothing
// else from inside: the image cipher and password search, the tables a tool shows, and
// the secrets' wiping. (The image summary and the diagnosis of a failure are the
// diagnosis library's, diagnosis/, which reads images by the core's own walk.) It is
// not installed and is no interface for host programs: include/ holds that. It speaks
// in its own terms (f28tool.cpp ties each of them to the core), so that a tool sees no
// header of the core and the core's insides can change without a tool noticing.
//
// The tools link the image half of the core only (f28image) when they need no serial
// port, so everything here works without one.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "f28upgrade.h"

namespace f28tool {

// The process-wide image buffer's size: the most of an image file the library reads.
constexpr std::size_t kImageBufferSize = 409600;

// The bit rate of each baud index (0 = 300 ... 10 = 115200).
constexpr std::array<unsigned long, 11> kBitRates = {300, 600, 1200, 2400, 4800, 9600,
                                                     14400, 19200, 38400, 57600, 115200};
constexpr int kMaxBaudIndex = 10;
// The one-shot upgrade's image file when it is given none.
constexpr char kDefaultImageFile[] = "Radava-Rozar.hex";

// What a program line of 'length' data bytes (0..32) puts on the wire (its frame and the
// loader's acknowledgement), and how often the library looks for that acknowledgement.
int wireBytes(int length);
constexpr int kLinePollMs = 5;

// The library's version, as its VERSIONINFO and the tools' --version give it.
const char* version();

// The image cipher with the image key in force (RC4; enciphers and deciphers alike).
void imageCrypt(std::uint8_t* data, int length);

// The CSM password of an image text: its password line's 16 bytes, as the one-shot
// upgrade would take them. false (out untouched) when the text holds none.
bool findPassword(std::string_view text, std::uint8_t (&out)[16]);

// The value of one hex character by the library's lenient rules.
std::uint8_t hexValue(char c);

// ---- Messages and secrets ---------------------------------------------------------
// Diverts every message of the library to a sink (nullptr: standard output again).
using MessageSink = void (*)(const char* text, std::size_t length, void* context);
MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext = nullptr);

// Overwrites secrets before their memory is released.
void wipeBytes(void* data, std::size_t n);
void wipeString(std::string& s);

}  // namespace f28tool
