// The whole-upgrade fixture of tests/data/upgrade (see its README): where it lies, the key
// it is enciphered under, and the CSM password of its password record, which the
// simulated device holds too. Shared by every test that upgrades the device model.
#pragma once
#include <cstdint>
#include <string>

#include "model/device.h"

namespace fixture {

inline const std::string kDir = std::string(F28UP_TEST_DATA_DIR) + "/upgrade/";
inline const std::string kImage = kDir + "upgrade_image.img";  // enciphered
inline const std::string kHex = kDir + "upgrade_image.hex";    // the same text, plain
constexpr char kKey[] = "Fixture-Key-0042";
constexpr std::uint8_t kPassword[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                                        0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};

// A device that holds the fixture's password.
inline void holdPassword(sim::Config& c) {
  for (int k = 0; k < 16; ++k) c.password[k] = kPassword[k];
}

}  // namespace fixture
