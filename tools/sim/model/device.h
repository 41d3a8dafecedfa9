// The simulated field device: its running application and its resident upgrade loader,
// as a pure state machine. Bytes come in with time stamps, time passes, bytes go out
// with time stamps; nothing here touches a clock, a file or a port, so the same model
// runs in real time behind a pseudo-terminal (f28sim) and on the unit tests' virtual
// clock.
//
// Application: 14-byte frames AA AA 00 02 <code> <7 parameters> 55 55, answered in the
// same shape (stop sampling, read version, enter upgrade mode). Loader: frames A5 5A
// <command> <payload> <additive checksum>, answered A5 5A A2 <command> <status> <sum>.
// Every frame is validated; a bad frame gets no answer and is logged, and the receiver
// resynchronises on the next header.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "model/faults.h"
#include "model/flash.h"
#include "model/log.h"
#include "model/types.h"

namespace sim {

// Status bytes of the loader's acknowledgements (the host tells only 0x0F apart).
namespace status {
constexpr std::uint8_t kOk = 0x0F;
constexpr std::uint8_t kInjected = 0xE0;      // a NAK asked for by a fault option
constexpr std::uint8_t kLocked = 0xE1;        // erase or program while the CSM is locked
constexpr std::uint8_t kBadPassword = 0xE2;   // the unlock key does not match
constexpr std::uint8_t kBadAddress = 0xE3;    // a line outside the flash
constexpr std::uint8_t kBadParameter = 0xE4;  // erase mask or start-update magic wrong
constexpr std::uint8_t kNotProgrammed = 0xE5; // read-back differs (verifyWrites only)
}  // namespace status

struct Config {
  static Bytes defaultNoise() { return Bytes{0x00, 0x11, 0x22}; }
  static Bytes defaultFragment() { return Bytes{0xA5, 0x5A, 0xA2}; }  // an answer's header alone

  std::array<std::uint8_t, 3> version{{1, 0, 0}};  // the application's digits d0, d1, d2
  // The version the application reports once an update has ended into it (the new
  // firmware's); without it the version stays as it was.
  bool hasNextVersion = false;
  std::array<std::uint8_t, 3> nextVersion{{1, 0, 0}};
  // The CSM password P0..P15, in the order of the image's password record; at power-up
  // it stands in the flash words 0x33FFF8-0x33FFFF (word k = P2k << 8 | P2k+1), and
  // the unlock key is compared with those words.
  std::uint8_t password[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint16_t fill = Flash::kErased;  // every other flash word at power-up
  bool startInLoader = false;
  bool startUnlocked = false;  // with startInLoader: the CSM is unlocked at power-up (until a restart)
  bool mute = false;          // never answers anything
  bool refuseUnlock = false;  // every unlock is refused, the right key included
  bool noCompletion = false;  // the completion report is never sent
  bool verifyWrites = false;  // the loader reads each line back and NAKs a bad one
  std::uint32_t baud = 0;     // pace the line at this rate, 10 bits a byte (0: no pacing)
  Micros completionDelayUs = 1000000;  // start-update ack to the completion report
  Micros programUsPerWord = 0;
  Micros eraseUsPerSector = 0;
  Micros replyDelayUs = 0;      // before every answer
  Micros samplePeriodUs = 0;    // while sampling, a sample frame this often (0: none)
  Micros frameTimeoutUs = 50000;  // a partial frame this long without a byte is dropped (0: never)
  std::uint8_t nakStatus = status::kInjected;
  unsigned splitAt = 3;         // bytes in the first write of a split answer
  Micros splitGapUs = 10000;    // from the first write's last byte to the second write
  Bytes noise = defaultNoise();
  Micros noiseLeadUs = 0;           // >0: the noise is a write of its own this long before the answer
  Micros duplicateGapUs = 8000;     // from an answer's last byte to its second copy
  Bytes fragment = defaultFragment();
  std::vector<FaultRule> faults;
};

enum class Mode { Application, Loader, Updating };
const char* modeName(Mode mode);

// Bytes to send: byte k has fully arrived at the host at atUs + k * byteUs.
struct Output {
  Micros atUs;
  Micros byteUs;
  Bytes bytes;
  std::string name;
  bool endsUpdate = false;  // the last write of a completion report
  Micros lastUs() const { return bytes.empty() ? atUs : atUs + byteUs * (bytes.size() - 1); }
};

class Device {
 public:
  explicit Device(const Config& config);

  // Bytes received at atUs (with pacing, byte k is complete one byte time after the
  // one before it). Time stamps never go backwards.
  void receive(Micros atUs, const std::uint8_t* data, std::size_t n);
  // Time has reached nowUs: partial frames time out, updates end, samples go out.
  void advance(Micros nowUs);
  // The next time advance() has something to do, or kNever.
  Micros nextDeadline() const;

  bool hasOutput() const { return !m_out.empty(); }
  const Output& peekOutput() const { return m_out.front(); }
  Output popOutput();
  std::vector<LogEntry> takeLog();

  Mode mode() const { return m_mode; }
  bool unlocked() const { return m_unlocked; }
  bool sampling() const { return m_sampling; }
  const Flash& flash() const { return m_flash; }
  unsigned framesSeen(Kind kind) const { return m_counts[static_cast<int>(kind)]; }
  unsigned badFrames() const { return m_bad; }
  // Updates that have ended (report sent, suppressed or failed) since power-up.
  unsigned updatesEnded() const { return m_updatesEnded; }
  Micros byteTimeUs() const { return m_byteUs; }

 private:
  static constexpr std::size_t kRxCapacity = 64;  // the longest frame is 40 bytes
  struct RxByte {
    Micros at;
    std::uint8_t b;
  };

  void onByte(Micros at, std::uint8_t b);
  void pump(bool stale);
  std::size_t headerAt(std::size_t from) const;
  int expectedLength(const char*& reason) const;
  void consume(std::size_t n);
  void moveToNoise(std::size_t n);
  void flushNoise();
  void badFrame(const char* reason, std::size_t upto);
  void frameDone(std::size_t n);
  void dispatchLoader(const std::uint8_t* f, std::size_t n, Micros first, Micros last);
  void dispatchApplication(const std::uint8_t* f, Micros first, Micros last);
  std::uint8_t unlock(const std::uint8_t* f, Micros at);
  std::uint8_t erase(const std::uint8_t* f, Micros at, Micros& work);
  std::uint8_t program(const std::uint8_t* f, Micros at, Micros& work);
  void startUpdate(Micros ackEnd);
  void endUpdate(Micros at);
  void bootApplication(Micros at);
  void bootLoader();

  unsigned count(Kind kind);
  const FaultRule* matching(Fault fault, Kind kind, const FaultRule* after = nullptr) const;
  bool faulted(Fault fault, Kind kind) const { return matching(fault, kind) != nullptr; }
  Micros lateBy(Kind kind) const;
  void ack(Kind kind, std::uint8_t command, std::uint8_t statusByte, Micros at, bool endsUpdate = false);
  void reply(Kind kind, const Bytes& bytes, const std::string& name, Micros at, bool endsUpdate);
  void sendAnswer(Kind kind, const Bytes& bytes, const std::string& name, Micros at, bool endsUpdate);
  void emit(Bytes bytes, const std::string& name, Micros requested, bool endsUpdate);
  void logIn(Micros first, Micros last, const std::string& name, const std::uint8_t* f, std::size_t n,
             std::size_t shown);
  void note(Micros at, const std::string& text);

  Config m_cfg;
  Flash m_flash;
  Mode m_mode = Mode::Application;
  bool m_unlocked = false;
  bool m_sampling = true;
  Micros m_byteUs = 0;

  RxByte m_rx[kRxCapacity];
  std::size_t m_rxCount = 0;
  Bytes m_noise;
  Micros m_noiseFirst = 0;
  Micros m_noiseLast = 0;
  std::size_t m_noiseShown = 0;          // bytes of m_noise the log shows
  unsigned m_noiseHide = 0;              // noise bytes still to hide (an unlock's password)
  std::uint8_t m_noisePrev[2] = {0, 0};  // the two noise bytes before the next one

  Micros m_now = 0;
  Micros m_inLast = 0;   // paced input: when the last byte was complete
  Micros m_outFree = 0;  // when the line to the host is free again
  std::deque<Output> m_out;
  std::vector<LogEntry> m_log;

  unsigned m_counts[kKindCount] = {};
  unsigned m_current[kKindCount] = {};  // the count of the frame being answered
  unsigned m_bad = 0;

  Micros m_updateEndsUs = kNever;
  Mode m_afterUpdate = Mode::Application;
  unsigned m_updatesEnded = 0;
  Micros m_nextSampleUs = kNever;
  std::uint8_t m_sampleSeq = 0;
};

}  // namespace sim
