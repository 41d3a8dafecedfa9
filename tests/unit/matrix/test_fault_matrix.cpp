// The fault matrix: each fault of the line or the device, injected at each phase of
// the whole upgrade (upgraded_online_file), against the simulator's device model on
// the virtual clock. For every cell:
//   - the result is the one the protocol gives that fault at that phase, and 0 only
//     when the whole image is in the flash and the device reported a finished update;
//   - the call returns within the longest time the protocol's waits allow;
//   - the port is closed afterwards and opens again;
//   - the flash holds exactly the lines the host saw confirmed (and at most the one
//     line in flight when the device was unplugged after taking it);
//   - no start-update frame follows a stream that did not finish, no erase follows a
//     failed unlock, and an image that cannot be streamed is never unlocked or erased.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "common/progress.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "model_peer.h"
#include "scripted_wire.h"
#include "stream_support.h"
#include "upgrade_fixture.h"

namespace {

using scripted::Bytes;
using scripted::Wire;

enum class Phase {
  FirstTest, StopSampling, EnterUpgrade, SecondTest, Unlock, Erase,
  FirstLine, MiddleLine, LastLine, StartUpdate, Completion, ImageLoad
};
enum class Fault {
  NakOnce, NakAlways, SilentOnce, SilentAlways,
  Split,        // halves of 3 bytes and the rest, 20 ms apart (a USB adapter's latency)
  SplitPolls,   // the same with the halves a whole poll interval apart
  Noise,        // unrelated bytes in front of the answer, in the same write
  UnlockRefused, NoCompletion,
  UnplugWrite,  // the adapter is pulled while the phase's frame is written
  UnplugWait,   // ... after the device took the frame, before the host reads the answer
  MissingImage, MalformedImage, EmptyImage
};

const char* name(Phase p) {
  switch (p) {
    case Phase::FirstTest: return "FirstTest";
    case Phase::StopSampling: return "StopSampling";
    case Phase::EnterUpgrade: return "EnterUpgrade";
    case Phase::SecondTest: return "SecondTest";
    case Phase::Unlock: return "Unlock";
    case Phase::Erase: return "Erase";
    case Phase::FirstLine: return "FirstLine";
    case Phase::MiddleLine: return "MiddleLine";
    case Phase::LastLine: return "LastLine";
    case Phase::StartUpdate: return "StartUpdate";
    case Phase::Completion: return "Completion";
    case Phase::ImageLoad: return "ImageLoad";
  }
  return "?";
}
const char* name(Fault f) {
  switch (f) {
    case Fault::NakOnce: return "NakOnce";
    case Fault::NakAlways: return "NakAlways";
    case Fault::SilentOnce: return "SilentOnce";
    case Fault::SilentAlways: return "SilentAlways";
    case Fault::Split: return "Split";
    case Fault::SplitPolls: return "SplitAcrossPolls";
    case Fault::Noise: return "Noise";
    case Fault::UnlockRefused: return "UnlockRefused";
    case Fault::NoCompletion: return "NoCompletion";
    case Fault::UnplugWrite: return "UnplugInWrite";
    case Fault::UnplugWait: return "UnplugInWait";
    case Fault::MissingImage: return "MissingImage";
    case Fault::MalformedImage: return "MalformedImage";
    case Fault::EmptyImage: return "ImageWithoutData";
  }
  return "?";
}

struct Cell {
  Phase phase;
  Fault fault;
  int result;
};
void PrintTo(const Cell& c, std::ostream* os) {
  *os << name(c.fault) << " at " << name(c.phase) << " -> " << c.result;
}

// The common faults, phase by phase. Columns: NakOnce NakAlways SilentOnce SilentAlways
// Split SplitAcrossPolls Noise UnplugInWrite UnplugInWait.
struct Row {
  Phase phase;
  int r[9];
};
// Why the cells read as they do:
//  - First test (device in its loader): a failed first test makes the upgrade try the
//    application, which a loader does not answer: -1, nothing touched. A port pulled
//    out ends the call there (-2): there is no application to wake on a dead line.
//  - Stop sampling: the two opening frames' answers are drained, so the faults strike
//    the first counted attempt (the third frame); one lost answer is made up by the next
//    attempt. Enter upgrade mode: the same with three attempts, then the second test
//    decides (-2).
//  - Second test and erase are not repeated: one NAK or silence ends the call (-2, -10).
//  - The unlock makes three attempts, a program line three, the start frame two.
//  - Every loader wait keeps the bytes of all its polls, so an answer split across
//    polls is found wherever the split falls (0).
//  - At stop sampling the 14-byte reply comes apart over two reads, neither of 14
//    bytes, and later replies fall out of step behind it: every attempt fails (-1).
//    Enter upgrade mode fails the same way, but the device took the first frame and
//    runs its loader, so the second test finds it (0).
const std::vector<Row> kRows = {
    //                      NakO NakA SilO SilA Splt SpPl Nois UnpW UnpT
    {Phase::FirstTest,    {  -1,  -1,  -1,  -1,   0,   0,   0,  -2,  -2}},
    {Phase::StopSampling, {   0,  -1,   0,  -1,   0,  -1,   0,  -1,  -1}},
    {Phase::EnterUpgrade, {   0,  -2,   0,  -2,   0,   0,   0,  -2,  -2}},
    {Phase::SecondTest,   {  -2,  -2,  -2,  -2,   0,   0,   0,  -2,  -2}},
    {Phase::Unlock,       {   0,  -3,   0,  -3,   0,   0,   0,  -3,  -3}},
    {Phase::Erase,        { -10, -10, -10, -10,   0,   0,   0, -10, -10}},
    {Phase::FirstLine,    {   0,  -5,   0,  -5,   0,   0,   0,  -5,  -5}},
    {Phase::MiddleLine,   {   0,  -5,   0,  -5,   0,   0,   0,  -5,  -5}},
    {Phase::LastLine,     {   0,  -5,   0,  -5,   0,   0,   0,  -5,  -5}},
    {Phase::StartUpdate,  {   0, -10,   0, -10,   0,   0,   0, -10, -10}},
    {Phase::Completion,   { -10, -10, -10, -10,   0,   0,   0,   1, -10}},  // 1: no write here
};
const Fault kColumns[9] = {Fault::NakOnce, Fault::NakAlways, Fault::SilentOnce, Fault::SilentAlways,
                           Fault::Split,   Fault::SplitPolls, Fault::Noise,      Fault::UnplugWrite,
                           Fault::UnplugWait};

std::vector<Cell> cells() {
  std::vector<Cell> out;
  for (const Row& row : kRows) {
    for (int k = 0; k < 9; ++k) {
      if (row.r[k] == 1) continue;  // not applicable
      out.push_back({row.phase, kColumns[k], row.r[k]});
    }
  }
  out.push_back({Phase::Unlock, Fault::UnlockRefused, -3});
  out.push_back({Phase::Completion, Fault::NoCompletion, -10});
  out.push_back({Phase::ImageLoad, Fault::MissingImage, -6});
  out.push_back({Phase::ImageLoad, Fault::MalformedImage, -6});
  out.push_back({Phase::ImageLoad, Fault::EmptyImage, -1});
  return out;
}

// What the host writes in each phase, to find the phase's frame on the wire.
struct FrameKind {
  std::uint8_t head;  // 0xA5 loader, 0xAA application
  std::uint8_t code;  // offset 2 (loader) or 5 (application)
};
bool isFrame(const Bytes& b, std::uint8_t head, std::uint8_t code) {
  if (head == 0xA5) return b.size() >= 3 && b[0] == 0xA5 && b[1] == 0x5A && b[2] == code;
  return b.size() == 14 && b[0] == 0xAA && b[1] == 0xAA && b[4] == 0xFE && b[5] == code;
}
bool isLine(const Bytes& b) { return isFrame(b, 0xA5, 0x05) || isFrame(b, 0xA5, 0x07); }

// Pulls the adapter out at a chosen frame: before the frame reaches the device (in the
// write), or a moment after it did (in the wait for its answer).
class Unplugger : public scripted::Peer {
 public:
  Unplugger(ModelPeer& model, std::function<bool(const Bytes&)> match, unsigned nth, bool inWrite,
            std::uint64_t delayUs)
      : m_model(model), m_match(std::move(match)), m_nth(nth), m_inWrite(inWrite), m_delayUs(delayUs) {}

  void onWrite(Wire& wire, const std::string& port, const Bytes& bytes) override {
    if (m_pulled) return;
    if (m_match(bytes) && ++m_seen == m_nth) {
      if (m_inWrite) {
        pull(wire);
        return;
      }
      m_pullAtUs = wire.nowUs() + m_delayUs;
      m_armed = true;
    }
    m_model.onWrite(wire, port, bytes);
    // With no delay the adapter goes as soon as the device has taken the frame: the
    // host, which wakes on the answer, must not read it first.
    if (m_armed && wire.nowUs() >= m_pullAtUs) pull(wire);
  }
  void onTime(Wire& wire) override {
    if (m_pulled) return;
    if (m_armed && wire.nowUs() >= m_pullAtUs) {
      pull(wire);
      return;
    }
    m_model.onTime(wire);
  }
  bool pulled() const { return m_pulled; }
  std::uint64_t pulledAtUs() const { return m_pulledAtUs; }

 private:
  void pull(Wire& wire) {
    m_pulled = true;
    m_pulledAtUs = wire.nowUs();
    wire.removePort("COM3");
  }
  ModelPeer& m_model;
  std::function<bool(const Bytes&)> m_match;
  unsigned m_nth;
  bool m_inWrite;
  std::uint64_t m_delayUs;
  std::uint64_t m_pulledAtUs = 0;
  bool m_armed = false;
  unsigned m_seen = 0;
  std::uint64_t m_pullAtUs = 0;
  bool m_pulled = false;
};

struct Progress {
  int confirmed = 0;
  static void record(int done, int total, void* user) {
    (void)total;
    static_cast<Progress*>(user)->confirmed = done;
  }
};

std::string cellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(name(info.param.phase)) + "_" + name(info.param.fault);
}

// The device of a cell, and the frame its fault strikes.
struct DeviceSetup {
  sim::Config config;
  sim::Kind kind = sim::Kind::Any;          // the phase's frame, for the model
  unsigned nth = 1;                         // which one of its kind (the first counted one)
  std::function<bool(const Bytes&)> match;  // the phase's frame, on the host side
};

// What one run of the whole upgrade gave.
struct Outcome {
  int result = 0;
  double seconds = 0;   // on the virtual clock
  std::string context;  // the host's messages and the device's log, for failure messages
};

bool unplugs(Fault f) { return f == Fault::UnplugWrite || f == Fault::UnplugWait; }

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setImageKey(fixture::kKey));
    text = streamtest::readText(fixture::kHex);
    records = streamtest::intelHexRecords(text);
    ASSERT_EQ(records.size(), 65u);
    order.clear();
    for (const auto& r : records) order.push_back(r.first);
    f28::setProgressCallback(&Progress::record, &progress);
  }
  void TearDown() override {
    f28::setProgressCallback(nullptr, nullptr);
    Wire::instance().setPeer(nullptr);
    setImageKey(f28settings::kImageKey);
  }

  // The longest time the call may take: every wait of the sequence run to its end.
  static double boundSeconds(std::size_t lines) {
    const double test = 50 * 0.1, stop = 0.2 + 5 * 0.5, enter = 3 * 0.5, unlock = 3 * 5 * 1.0;
    const double erase = 200 * 0.1, start = 2 * 50 * 0.1, completion = 1200 * 0.1;
    const double line = 3 * 100 * (0.005 + 0.005);  // every poll topped up, three attempts
    return test + stop + enter + test + unlock + erase + static_cast<double>(lines) * line + start + completion;
  }

  unsigned lineCount() const { return static_cast<unsigned>(records.size()); }

  DeviceSetup configureDevice(const Cell& cell) const;
  std::string imageFor(const Cell& cell);
  Outcome runUpgrade(const Cell& cell, const std::string& image, ModelPeer& model, Unplugger& unplugger);
  void checkResult(const Cell& cell, const Outcome& run, ModelPeer& model, const Unplugger& unplugger);
  void checkPortAfterwards();
  void checkWire(const Cell& cell);
  void checkFlash(const Cell& cell, const DeviceSetup& setup, const ModelPeer& model);

  streamtest::TempFolder folder;
  std::string text;
  streamtest::Records records;
  std::vector<std::uint32_t> order;  // data record addresses in stream order
  Progress progress;
  CapturedOutput out;
};

// The device: in its application only for the faults of the wake-up; the cell's fault
// on the phase's frame.
DeviceSetup FaultMatrix::configureDevice(const Cell& cell) const {
  const unsigned lines = lineCount();
  DeviceSetup setup;
  sim::Config& config = setup.config;
  config.startInLoader = !(cell.phase == Phase::StopSampling || cell.phase == Phase::EnterUpgrade);
  fixture::holdPassword(config);
  // The completion report half-way between two polls of the completion wait, so that
  // halves 20 ms apart are read together and halves a poll apart are not.
  config.completionDelayUs = 1050000;
  config.splitGapUs = 20000;

  // The phase's frame: its kind for the model, its bytes on the host side, and which
  // one of its kind (the first counted one).
  sim::Kind kind = sim::Kind::Any;
  unsigned nth = 1;
  std::function<bool(const Bytes&)> match;
  std::uint64_t pollUs = 100000;
  switch (cell.phase) {
    case Phase::FirstTest:
    case Phase::SecondTest:
      kind = sim::Kind::Test;
      nth = cell.phase == Phase::FirstTest ? 1 : 2;
      match = [](const Bytes& b) { return isFrame(b, 0xA5, 0x0F); };
      break;
    case Phase::StopSampling:
      kind = sim::Kind::Stop;
      nth = 3;  // the answers to the two opening frames are drained unread
      match = [](const Bytes& b) { return isFrame(b, 0xAA, 0x01); };
      pollUs = 500000;
      break;
    case Phase::EnterUpgrade:
      kind = sim::Kind::Enter;
      match = [](const Bytes& b) { return isFrame(b, 0xAA, 0x08); };
      pollUs = 500000;
      break;
    case Phase::Unlock:
      kind = sim::Kind::Unlock;
      match = [](const Bytes& b) { return isFrame(b, 0xA5, 0x01); };
      pollUs = 1000000;
      break;
    case Phase::Erase:
      kind = sim::Kind::Erase;
      match = [](const Bytes& b) { return isFrame(b, 0xA5, 0x02); };
      break;
    case Phase::FirstLine:
    case Phase::MiddleLine:
    case Phase::LastLine:
      kind = sim::Kind::Line;
      nth = cell.phase == Phase::FirstLine ? 1 : cell.phase == Phase::MiddleLine ? (lines + 1) / 2 : lines;
      match = isLine;
      pollUs = 5000;
      break;
    case Phase::StartUpdate:
    case Phase::Completion:
      kind = cell.phase == Phase::StartUpdate ? sim::Kind::Update : sim::Kind::Completion;
      match = [](const Bytes& b) { return isFrame(b, 0xA5, 0x09); };
      break;
    case Phase::ImageLoad:
      break;
  }
  auto rule = [&config, kind, nth](sim::Fault f, bool onward) {
    sim::Selector s;
    s.kind = kind;
    s.nth = nth;
    s.onward = onward;
    config.faults.push_back({f, s});
  };
  switch (cell.fault) {
    case Fault::NakOnce: rule(sim::Fault::Nak, false); break;
    case Fault::NakAlways: rule(sim::Fault::Nak, true); break;
    case Fault::SilentOnce: rule(sim::Fault::Silent, false); break;
    case Fault::SilentAlways: rule(sim::Fault::Silent, true); break;
    case Fault::Split: rule(sim::Fault::Split, false); break;
    case Fault::SplitPolls:
      // Every answer from the phase's frame on; a program line's halves 20 ms apart
      // already fall outside its one top-up read.
      rule(sim::Fault::Split, true);
      config.splitGapUs = kind == sim::Kind::Line ? 20000 : pollUs + pollUs / 2;
      break;
    case Fault::Noise: rule(sim::Fault::Noise, false); break;
    case Fault::UnlockRefused: config.refuseUnlock = true; break;
    case Fault::NoCompletion: config.noCompletion = true; break;
    default: break;
  }
  setup.kind = kind;
  setup.nth = nth;
  setup.match = std::move(match);
  return setup;
}

// The image: the srecord fixture, or one that cannot be streamed.
std::string FaultMatrix::imageFor(const Cell& cell) {
  std::string image = fixture::kImage;
  if (cell.fault == Fault::MissingImage) image = folder.missing();
  if (cell.fault == Fault::MalformedImage) {
    std::string bad = text;
    bad.replace(text.find("\r\n:", text.size() / 2) + 2, 1, "#");  // a line without its colon
    image = folder.image("malformed.img", bad);
  }
  if (cell.fault == Fault::EmptyImage) image = folder.image("nodata.img", ":00000001FF\r\n");
  return image;
}

// The whole upgrade against the model, or against the unplugger in front of it.
Outcome FaultMatrix::runUpgrade(const Cell& cell, const std::string& image, ModelPeer& model,
                                Unplugger& unplugger) {
  Wire::instance().setPeer(unplugs(cell.fault) ? static_cast<scripted::Peer*>(&unplugger) : &model);
  out.clear();

  Outcome run;
  run.result = upgraded_online_file("COM3", 10, "", image.c_str());
  run.seconds = Wire::instance().nowMs() / 1000.0;
  Wire::instance().setPeer(nullptr);
  run.context = out.text() + "\n--- device log ---\n" + model.logText();

  // F28UP_PRINT_MATRIX=1 prints each cell as RELIABILITY.md records it.
  if (std::getenv("F28UP_PRINT_MATRIX") != nullptr) {
    std::printf("matrix | %s | %s | %d | %.1f s | %d lines |\n", name(cell.phase), name(cell.fault), run.result,
                run.seconds, progress.confirmed);
  }
  return run;
}

// The result, and 0 only for a whole, finished upgrade; a pulled adapter ends the call
// at once; no hang.
void FaultMatrix::checkResult(const Cell& cell, const Outcome& run, ModelPeer& model, const Unplugger& unplugger) {
  const unsigned lines = lineCount();
  const int r = run.result;
  const std::string& context = run.context;
  EXPECT_EQ(r, cell.result) << context;
  if (r == 0) {
    EXPECT_EQ(progress.confirmed, static_cast<int>(lines));
    EXPECT_EQ(model.device().updatesEnded(), 1u);
    EXPECT_EQ(model.device().mode(), sim::Mode::Application);
  }
  if (unplugs(cell.fault)) {
    EXPECT_TRUE(unplugger.pulled());
    // A dead line ends the call within the longest poll (the unlock's second).
    EXPECT_LE(Wire::instance().nowUs() - unplugger.pulledAtUs(), 1000000u + 10000u) << context;
    EXPECT_EQ(out.text().find("serial port lost \r\n"), out.text().rfind("serial port lost \r\n"));
  }

  // No hang: within the longest time the protocol's waits allow.
  EXPECT_LE(run.seconds, boundSeconds(lines)) << context;
}

// The port closed, and it opens again (once the adapter is back).
void FaultMatrix::checkPortAfterwards() {
  EXPECT_FALSE(Wire::instance().isOpen("COM3"));
  EXPECT_EQ(Wire::instance().timerDepth(), 0);
  Wire::instance().addPort("COM3");
  EXPECT_EQ(open_uart("COM3", 10), 1);
}

// What the host wrote, in order: no erase without an unlock, no start-update after a
// stream that did not finish, nothing at all for an unusable image.
void FaultMatrix::checkWire(const Cell& cell) {
  const unsigned lines = lineCount();
  bool unlockOk = out.text().find("unlock success\r\n") != std::string::npos;
  int eraseFrames = 0, startFrames = 0, unlockFrames = 0, lineFrames = 0;
  for (const auto& w : Wire::instance().writes()) {
    if (isFrame(w.bytes, 0xA5, 0x01)) ++unlockFrames;
    if (isFrame(w.bytes, 0xA5, 0x02)) {
      ++eraseFrames;
      EXPECT_TRUE(unlockOk) << "an erase without an unlock";
    }
    if (isLine(w.bytes)) ++lineFrames;
    if (isFrame(w.bytes, 0xA5, 0x09)) {
      ++startFrames;
      EXPECT_EQ(progress.confirmed, static_cast<int>(lines)) << "a start-update after a failed stream";
    }
  }
  if (cell.phase == Phase::ImageLoad) {
    EXPECT_EQ(unlockFrames + eraseFrames + lineFrames + startFrames, 0) << "an unusable image was acted on";
  }
  if (progress.confirmed < static_cast<int>(lines)) {
    EXPECT_EQ(startFrames, 0);
  }
}

// The flash: exactly the confirmed lines; around them only erased words or the
// power-up contents (the erase may or may not have been carried out when its answer
// was lost); the line in flight whose answer was lost (the adapter pulled after the
// device took it, or its answer split apart) may or may not be there.
void FaultMatrix::checkFlash(const Cell& cell, const DeviceSetup& setup, const ModelPeer& model) {
  const int confirmed = progress.confirmed;
  int inFlight = -1;
  if ((cell.fault == Fault::UnplugWait || cell.fault == Fault::SplitPolls) && setup.kind == sim::Kind::Line) {
    inFlight = static_cast<int>(setup.nth) - 1;
  }
  sim::Flash powerUp(setup.config.fill);
  for (int k = 0; k < sim::Flash::kPasswordWords; ++k) {
    powerUp.preset(sim::Flash::kPasswordAddress + static_cast<std::uint32_t>(k),
                   static_cast<std::uint16_t>(fixture::kPassword[2 * k] << 8 | fixture::kPassword[2 * k + 1]));
  }
  std::vector<int> owner(sim::Flash::kWords, -1);  // record index of each word
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Bytes& data = records[order[i]];
    for (std::size_t k = 0; k < data.size() / 2; ++k) owner[order[i] + k - sim::Flash::kBase] = static_cast<int>(i);
  }
  int wrong = 0;
  for (std::uint32_t k = 0; k < sim::Flash::kWords && wrong < 5; ++k) {
    const std::uint32_t a = sim::Flash::kBase + k;
    const std::uint16_t got = model.flash().read(a);
    const int i = owner[k];
    std::uint16_t line = 0;
    if (i >= 0) {
      const Bytes& data = records[order[static_cast<std::size_t>(i)]];
      const std::size_t w = a - order[static_cast<std::size_t>(i)];
      line = static_cast<std::uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
    }
    bool ok;
    if (i >= 0 && i < confirmed) {
      ok = got == line;
    } else {
      ok = got == sim::Flash::kErased || got == powerUp.read(a) || (i >= 0 && i == inFlight && got == line);
    }
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << std::hex << "flash word " << a << " holds " << got << " (record " << std::dec << i
                    << ", " << confirmed << " lines confirmed)";
    }
  }
}

TEST_P(FaultMatrix, Cell) {
  const Cell cell = GetParam();
  const DeviceSetup setup = configureDevice(cell);
  const std::string image = imageFor(cell);

  Wire::instance().reset();
  ModelPeer model(setup.config);
  // In the completion wait the adapter goes half a second after the start frame.
  Unplugger unplugger(model, setup.match, cell.phase == Phase::Completion ? 1 : setup.nth,
                      cell.fault == Fault::UnplugWrite, cell.phase == Phase::Completion ? 500000 : 0);
  const Outcome run = runUpgrade(cell, image, model, unplugger);

  checkResult(cell, run, model, unplugger);
  checkPortAfterwards();
  checkWire(cell);
  checkFlash(cell, setup, model);
}

INSTANTIATE_TEST_SUITE_P(Upgrade, FaultMatrix, ::testing::ValuesIn(cells()), cellName);

}  // namespace
