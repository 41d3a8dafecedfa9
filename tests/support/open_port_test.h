// A test fixture with a port open on the scripted wire and a literal script answering
// its writes; restart() begins again at time 0 with nothing recorded.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "scripted_wire.h"
#include "serial/crs232.h"

class OpenPortTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    delete port;
    port = nullptr;
  }

  void restart() {
    delete port;
    scripted::Wire::instance().reset();
    peer = scripted::ScriptPeer();
    scripted::Wire::instance().setPeer(&peer);
    port = new CRS232("COM3", 10);
    ASSERT_EQ(port->OpenPort(), 1);
    out.clear();
  }
  // Every frame written so far, as hex text.
  static std::vector<std::string> written() {
    std::vector<std::string> w;
    for (const auto& r : scripted::Wire::instance().writes()) w.push_back(scripted::toHex(r.bytes));
    return w;
  }
  // The program-line frames (A5 5A 05, A5 5A 07) written so far: the test frames that
  // follow a resent line left out.
  static std::size_t lineWrites() {
    std::size_t n = 0;
    for (const auto& r : scripted::Wire::instance().writes()) {
      if (r.bytes.size() > 2 && (r.bytes[2] == 0x05 || r.bytes[2] == 0x07)) ++n;
    }
    return n;
  }
  // The virtual time of every write, in milliseconds.
  static std::vector<double> writeTimesMs() {
    std::vector<double> t;
    for (const auto& r : scripted::Wire::instance().writes()) t.push_back(r.atUs / 1000.0);
    return t;
  }

  CapturedOutput out;
  scripted::ScriptPeer peer;
  CRS232* port = nullptr;
};

// The unlock frame a loader expects for a text of 32 hex digits: the 16 bytes with each
// pair exchanged, behind A5 5A 01, and the additive checksum. Written independently of
// the library's frame builder, as the tests' oracle.
inline std::string expectedUnlockFrame(const std::string& text) {
  scripted::Bytes p = scripted::hex(text);
  scripted::Bytes f = {0xA5, 0x5A, 0x01};
  for (std::size_t k = 0; k + 1 < p.size(); k += 2) {
    f.push_back(p[k + 1]);
    f.push_back(p[k]);
  }
  std::uint8_t sum = 0;
  for (std::uint8_t b : f) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  return scripted::toHex(f);
}
