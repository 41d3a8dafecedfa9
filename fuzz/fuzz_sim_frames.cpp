// The simulator's frame parser and device model over arbitrary host bytes, split at
// arbitrary times, with a device configuration taken from the input: nothing may be
// read or written outside a buffer, time stamps of the answers never go backwards, no
// answer is larger than a reply with noise in front, the flash is never programmed
// while the code security module stays locked, and the log never shows an unlock
// frame beyond its command (as a frame, or as noise to the application).
#include <cstring>

#include "fuzz_common.h"
#include "model/device.h"

namespace {

constexpr std::uint32_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};

sim::Config configFrom(fuzz::Input& in) {
  sim::Config c;
  std::uint8_t flags = in.byte();
  std::uint8_t more = in.byte();
  c.startInLoader = (flags & 0x01) != 0;
  if (flags & 0x02) c.baud = kRates[more % 11];
  auto rule = [&c](sim::Fault f, sim::Kind k, unsigned nth, bool onward) {
    sim::Selector s;
    s.kind = k;
    s.nth = nth;
    s.onward = onward;
    c.faults.push_back({f, s});
  };
  if (flags & 0x04) rule(sim::Fault::Split, sim::Kind::Any, 0, false);
  if (flags & 0x08) rule(sim::Fault::Noise, sim::Kind::Any, 0, false);
  if (flags & 0x10) rule(sim::Fault::Nak, sim::Kind::Any, 2, true);
  if (flags & 0x20) c.samplePeriodUs = 20000 + (more >> 4) * 1000;
  if (flags & 0x40) c.frameTimeoutUs = 0;
  c.verifyWrites = (flags & 0x80) != 0;
  c.splitAt = more & 0x07;
  c.replyDelayUs = (more & 0x08) ? 3000 : 0;
  c.completionDelayUs = 5000;
  c.fill = (more & 0x10) ? 0x0000 : 0xFFFF;
  // The default password: an unlock with sixteen FF bytes opens the device, so the
  // fuzzer can reach erase and programming.
  return c;
}

bool startsUnlock(const sim::Bytes& b) {
  return b.size() >= 3 && b[0] == 0xA5 && b[1] == 0x5A && b[2] == 0x01;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const sim::Config config = configFrom(in);
  sim::Device device(config);
  bool everUnlocked = false;
  sim::Micros now = 0;
  sim::Micros lastOut = 0;
  std::size_t bytesIn = 0;

  auto drain = [&]() {
    while (device.hasOutput()) {
      sim::Output o = device.popOutput();
      if (o.bytes.empty() || o.bytes.size() > 32) __builtin_trap();
      if (o.atUs < lastOut) __builtin_trap();  // answers leave in order
      lastOut = o.lastUs();
    }
    for (const sim::LogEntry& e : device.takeLog()) {
      if (e.dir == sim::LogEntry::Dir::Note && e.name.rfind("CSM unlocked", 0) == 0) everUnlocked = true;
      if (e.dir != sim::LogEntry::Dir::In) continue;
      if (e.bytes.size() > e.length) __builtin_trap();
      // An unlock frame (good or bad) is never shown past its command byte.
      bool unlockFrame = e.name == "unlock" || (e.name.rfind("bad", 0) == 0 && startsUnlock(e.bytes));
      if (unlockFrame && e.bytes.size() > 3) __builtin_trap();
      // Nor is one that reached the application as noise.
      for (std::size_t p = 0; p + 3 < e.bytes.size(); ++p) {
        if (e.name.rfind("noise", 0) == 0 && e.bytes[p] == 0xA5 && e.bytes[p + 1] == 0x5A && e.bytes[p + 2] == 0x01) {
          __builtin_trap();
        }
      }
    }
  };

  while (!in.empty()) {
    std::uint8_t header = in.byte();
    // Gaps from none to 15 ms, or (top bit) to whole seconds: frames time out, updates end.
    now += (header & 0x80) ? (header & 0x0F) * 1000000ull : (header & 0x0F) * 1000ull;
    sim::Bytes chunk = in.take(static_cast<std::size_t>((header >> 4) & 0x07) * 6 + 1);
    device.advance(now);
    drain();
    device.receive(now, chunk.data(), chunk.size());
    bytesIn += chunk.size();
    drain();
  }
  device.advance(now + 10000000);
  drain();

  unsigned frames = 0;
  for (int k = 0; k < sim::kKindCount - 1; ++k) frames += device.framesSeen(static_cast<sim::Kind>(k));
  if (frames + device.badFrames() > bytesIn) __builtin_trap();
  // Without an unlock nothing is programmed or erased: the flash is as it was made.
  if (!everUnlocked && config.fill == sim::Flash::kErased && !device.flash().usedWords().empty()) {
    __builtin_trap();
  }
  return 0;
}
