// The device's application flash: 16-bit words at word addresses 0x300000-0x33FFFF
// (256 K words), eight sectors of 32 K words. Programming can only clear bits; only
// an erase sets a sector's words back to 0xFFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware_text.h"

namespace sim {

class Flash {
 public:
  static constexpr std::uint32_t kBase = 0x300000;    // sector H starts here
  static constexpr std::uint32_t kWords = 0x40000;    // 256 K words, up to 0x33FFFF
  static constexpr std::uint32_t kSectorWords = 0x8000;
  static constexpr int kSectors = 8;                  // A (top) to H (bottom)
  static constexpr std::uint16_t kErased = 0xFFFF;
  // The CSM password: eight words at the top of sector A.
  static constexpr std::uint32_t kPasswordAddress = 0x33FFF8;
  static constexpr int kPasswordWords = 8;

  explicit Flash(std::uint16_t fill = kErased);

  static bool contains(std::uint32_t address, std::uint32_t words = 1);
  // Sector k of the erase mask is sector A + k: k = 0 is A at 0x338000, k = 7 is H at
  // 0x300000.
  static std::uint32_t sectorStart(int k) { return kBase + kWords - (static_cast<std::uint32_t>(k) + 1) * kSectorWords; }
  static char sectorLetter(int k) { return static_cast<char>('A' + k); }

  std::uint16_t read(std::uint32_t address) const;  // 0xFFFF outside the flash
  // Programs one word: the cell keeps old AND value. Returns false when the result
  // differs from value (a bit that was 0 cannot become 1 without an erase).
  bool program(std::uint32_t address, std::uint16_t value);
  // Writes a word as it is, bypassing the flash rules (initial contents only).
  void preset(std::uint32_t address, std::uint16_t value);
  void eraseSector(int k);
  void eraseAll();

  // The words that are not erased, in address order.
  std::vector<fwtext::Word> usedWords() const;
  // The whole flash, each word high byte first (the byte order of the image text).
  std::vector<std::uint8_t> binary() const;

 private:
  std::vector<std::uint16_t> m_words;
};

}  // namespace sim
