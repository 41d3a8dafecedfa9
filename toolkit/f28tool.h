// What the project's own tools (f28upgrade, f28sim, f28sim-image) may use of the
// library beyond its public header f28upgrade.h, and nothing else from inside. It is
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

// ---- The walk over an image text --------------------------------------------------
// The one walk streaming makes over an image text, by the same rules: lines end at
// CR LF (text after the last CR LF is never taken); a line must begin with ':' unless it
// is shorter than 2 characters, which ends the walk; a record of more than 32 data bytes
// ends it too. Fields are cut by position and may run into the following text. Only the
// second type character is tested: '1' end of file (the walk goes on), '4' extended
// linear address (for every later record), anything else is data. Checksums are not read.

// A record line the walk took.
struct ImageRecord {
  std::string_view text;   // the whole image text: fields may run into what follows
  std::size_t start;       // where the line begins (its ':')
  std::string_view line;   // the line without its CR LF
  int lineNumber;          // counted from 1, as streaming counts lines
  int count;               // the count field
  std::uint32_t address;   // the upper address plus the address field
  // Where the record's data (or upper address) begins: after ':', count, address, type.
  std::size_t dataAt() const { return start + 9; }
};

// What a walk sees; a visitor overrides the hooks it needs.
class ImageVisitor {
 public:
  virtual ~ImageVisitor() = default;
  // Every record line past its count check, before its type is looked at.
  virtual void record(const ImageRecord&) {}
  virtual void endOfFile(const ImageRecord&) {}
  virtual void linearAddress(const ImageRecord&, std::uint32_t upper) { (void)upper; }
  // A data record; false stops the walk.
  virtual bool data(const ImageRecord&) { return true; }
};

enum class WalkEnd {
  NoMoreLines,  // no further CR LF
  ShortLine,    // a line of 0 or 1 characters other than ':'
  BadStart,     // a line of 2 or more characters that does not begin with ':'
  Oversized,    // a record of more than 32 data bytes
  Stopped,      // the visitor stopped it
};

struct WalkResult {
  WalkEnd end;
  int lines;         // lines taken, the one that ended the walk included
  int endLine;       // the line that ended the walk (0 for NoMoreLines)
  std::size_t rest;  // where the text after the last line taken begins
};

WalkResult walkImageText(std::string_view text, ImageVisitor& visitor);

// The dry walk: what streaming would do with an image text, without a port.
struct ImageCheck {
  // 0 when streaming would program at least one record and end without a fault;
  // -6 when it would stop at a malformed line; -1 when it would send no data record.
  int result;
  int dataRecords;          // data records streaming sends (those before the walk ends)
  int lines;                // lines taken, counted as streaming counts them
  WalkEnd end;              // never Stopped
  int endLine;              // the line that ended the walk (0 for NoMoreLines)
  std::uint64_t dataBytes;  // sum of the counts of those data records
  // An end-of-file record among the lines taken, or the text's last line would be one
  // were its CR LF there. Without one the text was cut short.
  bool endOfFile;
  std::size_t rest;  // where the text after the last line taken begins
};
ImageCheck checkImageText(std::string_view text);
// The same dry walk, handing every record it takes to visitor as well (its data() result
// is not acted on: the dry walk never stops early), so that one walk both checks a text
// and summarises it.
ImageCheck checkImageText(std::string_view text, ImageVisitor& visitor);

// ---- Messages and secrets ---------------------------------------------------------
// Diverts every message of the library to a sink (nullptr: standard output again).
using MessageSink = void (*)(const char* text, std::size_t length, void* context);
MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext = nullptr);

// Overwrites secrets before their memory is released.
void wipeBytes(void* data, std::size_t n);
void wipeString(std::string& s);

}  // namespace f28tool
