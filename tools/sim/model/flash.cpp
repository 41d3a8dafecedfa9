/*
 * Keeps the flash as one array of words indexed by address minus kBase. Single-word reads and
 * writes ask contains first, so an address outside the range reads as erased and is never written.
 * usedWords and binary walk the same array in address order.
 */
#include "model/flash.h"

namespace sim {

Flash::Flash(std::uint16_t fill) : m_words(kWords, fill) {}

bool Flash::contains(std::uint32_t address, std::uint32_t words) {
  if (address < kBase) return false;
  // Summed in 64 bits: in 32 bits, 0xFFFFFFFF plus 1 would wrap to 0 and pass the test below.
  std::uint64_t end = static_cast<std::uint64_t>(address) + words;
  return end <= static_cast<std::uint64_t>(kBase) + kWords;
}

std::uint16_t Flash::read(std::uint32_t address) const {
  return contains(address) ? m_words[address - kBase] : kErased;
}

bool Flash::program(std::uint32_t address, std::uint16_t value) {
  if (!contains(address)) return false;
  std::uint16_t& cell = m_words[address - kBase];
  // The cell changes even when the result is false: 0xFF00 programmed with 0x0FF0 leaves 0x0F00.
  cell = static_cast<std::uint16_t>(cell & value);
  return cell == value;
}

void Flash::preset(std::uint32_t address, std::uint16_t value) {
  if (contains(address)) m_words[address - kBase] = value;
}

void Flash::eraseSector(int k) {
  if (k < 0 || k >= kSectors) return;
  std::uint32_t first = sectorStart(k) - kBase;
  for (std::uint32_t w = 0; w < kSectorWords; ++w) m_words[first + w] = kErased;
}

void Flash::eraseAll() {
  for (auto& w : m_words) w = kErased;
}

std::vector<fwtext::Word> Flash::usedWords() const {
  std::vector<fwtext::Word> out;
  for (std::uint32_t i = 0; i < kWords; ++i) {
    if (m_words[i] != kErased) out.push_back(fwtext::Word{kBase + i, m_words[i]});
  }
  return out;
}

std::vector<std::uint8_t> Flash::binary() const {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(kWords) * 2);
  for (std::uint16_t w : m_words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

}  // namespace sim
