// Image files for people: what an image holds, and conversion to and from plain
// Intel HEX under the image key.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_text.h"

namespace cli {

// A run of flash words written by consecutive data records (word addresses: the HEX
// address of this device counts 16-bit words, the count bytes).
struct AddressRange {
  std::uint32_t first;  // first word
  std::uint32_t end;    // one past the last word
  std::uint32_t bytes;
  char sector = 0;  // 'A' to 'H' (a range never spans two), 0 outside the flash
  std::vector<std::uint16_t> firstWords;  // its first words (up to 4) as programmed; none of the password's
};

// What the code-start branch tells of the byte order of an image's words.
enum class ByteOrder { Unknown, AsExpected, Swapped };

// The problem of a file that is plain Intel HEX itself (not enciphered).
constexpr const char* kPlainIntelHex =
    "this is a plain Intel HEX file; make an image with 'f28upgrade image encode'";

struct ImageSummary {
  std::size_t fileBytes = 0;   // size of the file
  std::size_t usedBytes = 0;   // the part the library reads (at most 409600)
  std::size_t textBytes = 0;   // the image text: the used part up to its first NUL
  int lines = 0;               // CR LF-terminated lines the walk took
  int dataRecords = 0;         // records sent as program lines
  int erasedRecords = 0;       // of them, in the flash and of erased words (0xFFFF) only, not the password's
  int eofRecords = 0;
  int addressRecords = 0;      // extended linear address records
  int otherTypeRecords = 0;    // data records whose type is not 00 (sent all the same)
  int oddLengthRecords = 0;    // data records of an odd number of bytes (sent unexchanged)
  std::uint64_t dataBytes = 0;
  std::vector<AddressRange> ranges;
  std::vector<std::uint16_t> recordBytes;  // data bytes of each data record, in order
  std::vector<std::uint32_t> recordAddresses;  // the first word of each data record, in order
  bool passwordLine = false;   // whether the CSM password line is present (never its value)
  int checksumErrors = 0;      // records whose Intel HEX checksum or length is wrong
  int firstBadRecordLine = 0;  // line number (from 1) of the first such record
  std::size_t unsentTailBytes = 0;  // text after the last CR LF (never sent)
  // The walk the streaming does: 0 usable, -1 no data record, -6 malformed.
  int walkResult = -1;
  int walkProblemLine = 0;     // the line that ended the walk with -6, or early
  bool walkEndsEarly = false;  // a short line stops the walk before lines that follow
  bool libraryCheckOk = true;  // the library's own dry walk (checkImageText)
  std::vector<std::string> problems;  // why it is unusable (empty: usable)
  std::vector<std::string> warnings;  // worth knowing, but it streams as it is

  // Against the device's flash (words 0x300000-0x33FFFF, sectors H to A).
  int outsideRecords = 0;          // data records that write outside the flash
  int firstOutsideLine = 0;        // the first of them
  std::uint32_t firstOutsideWord = 0;
  std::string sectors;             // the sectors written, "A" to "H" in that order
  // The words of those sectors between their first and last word written that no record
  // writes (image encode leaves out the records of erased words only): a flash over a
  // sector not erased leaves them as they were.
  std::string holeSectors;         // the sectors that have such words, "A" to "H"
  std::uint32_t holeWords = 0;     // how many, in all
  int passwordWordsWritten = 0;    // of the eight CSM password words 0x33FFF8-0x33FFFF
  bool passwordAllZero = false;    // all eight written, all 0x0000: the device locked for good
  bool passwordDiffers = false;    // the words written differ from the password given
  // The first 8 hex digits of the SHA-256 of the 16 password bytes (the 32 digits of
  // --password, the words high byte first; a word not written counts as 0xFFFF); "" when
  // the image writes none of them. Never the words themselves.
  std::string passwordPrint;
  ByteOrder byteOrder = ByteOrder::Unknown;  // from the branch at the flash entry point
  std::uint16_t entryWord = 0xFFFF;          // the word there, as programmed
  bool halfGapped = false;         // every other run of words empty: byte addresses read as words
  std::vector<std::string> mapWarnings;  // the flash map's warnings (also in warnings)
  std::string fileSha256, textSha256;    // set by whoever holds the file ("" unknown)

  bool usable() const { return problems.empty(); }
};

// What the tool lets through of an image that writes where it should not.
struct MapPolicy {
  bool force = false;               // records outside the flash
  bool allowPermanentLock = false;  // CSM password words all 0x0000
};

// Why the image must not be programmed under the policy ("" when it may): a record
// outside the flash, or a password that locks the device for good.
std::string mapRefusal(const ImageSummary& s, const MapPolicy& policy);

// The flash words the library's walk programs from an image text, as the device
// receives them (later records win). They may hold the CSM password: wipe them.
std::vector<fwtext::Word> programmedWords(std::string_view text);

// Whether the words written to the CSM password words differ from a password given as
// 32 hexadecimal digits (false when the image writes none of them).
bool passwordWordsDiffer(std::string_view text, const std::string& password);

// The SHA-256 of bytes as 64 hex digits (the tool's: sha256Hex of its platform); false
// when it cannot be made.
using Digest = bool (*)(std::string_view bytes, std::string& hex);

// Summarises an image text (already deciphered) in one walk, the library's dry walk.
// password: a password given (32 hexadecimal digits), compared with the password words
// the image writes (passwordDiffers); "" for none. digest: makes the password words'
// fingerprint (passwordPrint); none without it.
ImageSummary summarizeText(std::string_view text, std::size_t fileBytes, const std::string& password = std::string(),
                           Digest digest = nullptr);

// Deciphers (or enciphers: RC4 is its own inverse) with the current image key.
std::string applyImageKey(std::string_view data);
// The image text of an image file's content: the library reads only the first
// 409600 bytes and stops at the first NUL.
std::string_view imageTextOf(std::string_view deciphered);

// Plain Intel HEX to the form the library streams: CR LF after every line (lone LF
// or CR become CR LF, a last line gets one). false with a reason when the text holds
// a NUL byte or is longer than an image may be.
bool normaliseHexText(std::string_view in, std::string& out, std::string& reason);

// The summary as text for people, and as a JSON object. The text's "usable" is the
// verdict under the policy: an image the flash map refuses is not usable.
std::string describe(const ImageSummary& s, const std::string& path, const MapPolicy& policy = {});
std::string describeJson(const ImageSummary& s);

}  // namespace cli
