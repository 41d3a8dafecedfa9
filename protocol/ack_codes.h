// The loader's acknowledgement: A5 5A A2, the command code answered, a status byte
// (0x0F success), and further bytes that are never examined. Bootloader frames begin
// with the same two header bytes.
#pragma once
#include <cstdint>

namespace boot {
constexpr std::uint8_t kHeader0 = 0xA5;
constexpr std::uint8_t kHeader1 = 0x5A;
constexpr std::uint8_t kAckMark = 0xA2;
constexpr std::uint8_t kStatusOk = 0x0F;

// Offsets within an acknowledgement.
constexpr int kAckCommandOffset = 3;
constexpr int kAckStatusOffset = 4;
constexpr int kAckLength = 5;       // bytes that must be present to judge one
constexpr int kAckEnoughBytes = 6;  // held from its header, an answer ends a wait early
}  // namespace boot
