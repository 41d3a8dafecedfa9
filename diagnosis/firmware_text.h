// Firmware as the toolchain writes it, and in the form the upgrade loader takes.
//
// Reads Intel HEX (any record length; extended segment and extended linear addresses)
// and Motorola S-records (S1/S2/S3 data; S0 header, S5/S6 counts, S7/S8/S9 ends),
// turns their data into the 16-bit flash words of the TMS320F28335, byte-addressed or
// word-addressed, and writes those words as the loader's Intel HEX: word addresses,
// aligned records of 16 words, the CSM password words in a record of their own.
// Pure text work, the same on every platform; no port, no cipher.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fwtext {

// The flash of the TMS320F28335 in words: sectors H (0x300000) up to A (0x338000-
// 0x33FFFF), 32 K words each; the CSM password in the top eight words of sector A.
constexpr std::uint32_t kFlashFirstWord = 0x300000;
constexpr std::uint32_t kFlashEndWord = 0x340000;  // one past the last word
constexpr std::uint32_t kSectorWords = 0x8000;
constexpr std::uint32_t kPasswordFirstWord = 0x33FFF8;
constexpr int kPasswordWords = 8;
constexpr int kRecordWords = 16;  // 32 data bytes: one full program line

// Whether a word is one of the eight CSM password words.
constexpr bool isPasswordWord(std::uint32_t w) {
  return w >= kPasswordFirstWord && w < kPasswordFirstWord + kPasswordWords;
}

// Whether words [first, first + count) all lie in the flash.
bool inFlash(std::uint32_t first, std::uint32_t count = 1);
// The sector letter of a flash word ('A' to 'H'), or 0 outside the flash.
char sectorOf(std::uint32_t word);
// The first word of a sector ('A' to 'H').
std::uint32_t sectorStart(char letter);

// The value of a hex digit (0-9, A-F, a-f), or -1 for any other character: the tools'
// strict reading of the digits in firmware texts, passwords and option values.
int hexDigit(char c);

enum class Format { IntelHex, SRecord };

struct DataRecord {
  std::uint32_t address;  // as the file counts it (bytes or words), bases applied
  std::vector<std::uint8_t> data;
  int line;  // from 1
};

struct Records {
  Format format = Format::IntelHex;
  std::vector<DataRecord> data;  // in the order of the file
  int startRecords = 0;          // start addresses (Intel 03/05, S7/S8/S9): no data, dropped
  int segmentRecords = 0;        // Intel 02: applied to later records
  bool loaderTypesOnly = true;   // only Intel 00, 01 and 04
  std::string error;             // empty: the whole text was read
  int errorLine = 0;
  bool ok() const { return error.empty(); }
};

// Reads an Intel HEX or S-record text (LF or CR LF line ends; blank lines skipped).
// Checks every record: digits, length, checksum, type, S5/S6 counts, no data after an
// end record; Intel HEX must have its end-of-file record (S-records need no S7-S9).
Records readRecords(std::string_view text);

enum class Addressing { Auto, Byte, Word };

struct Word {
  std::uint32_t address;
  std::uint16_t value;
};

struct Words {
  std::vector<Word> words;  // ascending addresses, each once
  Addressing used = Addressing::Word;
  bool detected = false;  // chosen from the records against the flash, not given
  bool ambiguous = false; // Auto could not choose: error says why
  std::string error;      // overlapping records, odd word-addressed records, ambiguity
  int errorLine = 0;
  int halfFilled = 0;       // words of which a byte-addressed file held one byte only
  int outsideLine = 0;      // the first record that lies outside the flash (0: none)
  std::uint32_t outsideWord = 0;  // its first word outside
  bool ok() const { return error.empty(); }
};

// The flash words of the records. Byte-addressed: byte 2W and 2W + 1 make word W,
// the first the high byte (lowByteFirst: the low byte); a word of which only one byte
// is given keeps 0xFF (erased) in the other. Word-addressed: a record at W holds words
// W, W + 1, ..., each high byte first, so its byte count must be even. Auto takes the
// reading under which every record lies in the flash; records that fit one reading
// and records that fit the other make it ambiguous. Any byte or word given twice is
// an error naming both lines.
Words toWords(const Records& records, Addressing addressing, bool lowByteFirst);

// Whether a file's record counts words: the upgrade loader's addressing.
inline bool isWordAddressed(const Words& w) { return w.used == Addressing::Word; }

// The words as the loader's Intel HEX: an extended linear address record (type 04)
// before the first record and wherever the upper address changes; data records that
// never cross a 16-word boundary (full 32-byte records, short ones only where the data
// ends or a gap starts); the password words 0x33FFF8-0x33FFFF in records of their own
// right after the record :020000040033C7 (and no other record that begins ":10FFF8",
// which the password search would take for them); upper-case digits, CR LF, the
// end-of-file record. words must be ascending. erasedLeftOut not null: data records in
// the flash whose every word is 0xFFFF (the flash's erased state) are left out and
// counted there, never the password words' record.
std::string writeLoaderHex(const std::vector<Word>& words, int* erasedLeftOut = nullptr);

// Whether a data record of these n words at word first may be left out of an image: it
// lies in the flash, writes no CSM password word, and every word is 0xFFFF, which the
// erased flash holds already (the upgrade erases the back sectors first).
bool isErasedRecord(std::uint32_t first, const std::uint16_t* values, std::size_t n);

// Overwrite a word list or the records read (they may hold the CSM password) and
// empty them.
void wipeWords(std::vector<Word>& words);
void wipeRecords(Records& records);

}  // namespace fwtext
