// The USB serial adapter of the simulator's line on a virtual clock: what the device
// sends waits for the adapter's next tick, a full packet goes at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_wire.h"
#include "usb_adapter.h"

namespace {

using scripted::Bytes;
using scripted::hex;
using scripted::toHex;
using sim::Micros;
using sim::UsbAdapter;

constexpr Micros kMs = 1000;
const Bytes kAck = hex("A5 5A A2 05 0F B3");

struct Arrival {
  Micros atUs;
  std::string bytes;
};
struct Look {
  Micros atUs;
  std::string released;  // what release() hands on at that time
};
struct HoldCase {
  const char* name;
  Micros periodUs;
  std::vector<Arrival> arrivals;  // in time order, each before the looks at or after it
  std::vector<Look> looks;
};

TEST(UsbAdapter, HoldsWhatTheDeviceSendsUntilItsNextTick) {
  const std::vector<HoldCase> cases = {
      {"an acknowledgement waits for the tick after it", 16 * kMs, {{3200, "A5 5A A2 05 0F B3"}},
       {{3200, ""}, {15999, ""}, {16 * kMs, "A5 5A A2 05 0F B3"}, {40 * kMs, ""}}},
      {"a tick takes what came before it; the rest waits for the next", 16 * kMs,
       {{15900, "A5 5A A2"}, {16100, "05 0F B3"}},
       {{16 * kMs, "A5 5A A2"}, {31999, ""}, {32 * kMs, "05 0F B3"}}},
      {"a byte complete at a tick's moment waits for the next tick", 16 * kMs, {{16 * kMs, "A5"}},
       {{16 * kMs, ""}, {32 * kMs, "A5"}}},
      {"the tick runs on the adapter's clock, not from the byte", 16 * kMs, {{47 * kMs, "A5 5A"}},
       {{47999, ""}, {48 * kMs, "A5 5A"}}},
      {"a look long after the tick still gets the bytes, once", 1 * kMs, {{200, "0F"}},
       {{900, ""}, {5 * kMs, "0F"}, {6 * kMs, ""}}},
      {"without an adapter every byte goes on at once", 0, {{3200, "A5 5A A2 05 0F B3"}},
       {{3200, "A5 5A A2 05 0F B3"}, {3201, ""}}},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsbAdapter adapter(c.periodUs);
    std::size_t next = 0;
    for (const Look& look : c.looks) {
      for (; next < c.arrivals.size() && c.arrivals[next].atUs <= look.atUs; ++next) {
        const Bytes b = hex(c.arrivals[next].bytes);
        adapter.receive(c.arrivals[next].atUs, b.data(), b.size());
      }
      EXPECT_EQ(toHex(adapter.release(look.atUs)), toHex(hex(look.released))) << "at " << look.atUs << " us";
    }
    EXPECT_TRUE(adapter.empty());
  }
}

TEST(UsbAdapter, TellsWhenItsHeldBytesGo) {
  UsbAdapter adapter(16 * kMs);
  EXPECT_EQ(adapter.nextRelease(), sim::kNever);
  adapter.receive(20 * kMs, kAck.data(), 3);
  EXPECT_EQ(adapter.nextRelease(), 32 * kMs);
  adapter.receive(21 * kMs, kAck.data() + 3, 3);
  EXPECT_EQ(adapter.nextRelease(), 32 * kMs);  // the same packet
  EXPECT_EQ(adapter.held(), 6u);
  EXPECT_EQ(adapter.release(32 * kMs).size(), 6u);
  EXPECT_EQ(adapter.nextRelease(), sim::kNever);
}

TEST(UsbAdapter, AFullPacketGoesAtOnce) {
  // One byte every 87 us (115200 bit/s): the 62nd fills the packet long before the
  // 16 ms tick, the 63rd starts the next one.
  UsbAdapter adapter(16 * kMs);
  Bytes sent;
  for (int k = 0; k < 70; ++k) sent.push_back(static_cast<std::uint8_t>(k));
  Micros t = 0;
  for (int k = 0; k < 61; ++k) adapter.receive(t += 87, &sent[k], 1);
  EXPECT_TRUE(adapter.release(t).empty());
  adapter.receive(t += 87, &sent[61], 1);
  EXPECT_EQ(toHex(adapter.release(t)), toHex(Bytes(sent.begin(), sent.begin() + 62)));
  for (int k = 62; k < 70; ++k) adapter.receive(t += 87, &sent[k], 1);
  EXPECT_TRUE(adapter.release(15999).empty());
  EXPECT_EQ(toHex(adapter.release(16 * kMs)), toHex(Bytes(sent.begin() + 62, sent.end())));
}

}  // namespace
