// Program-line transfer: up to 32 data bytes to a 32-bit flash address, confirmed
// by the loader, written up to three times.
#pragma once
#include <cstdint>

class CRS232;

namespace progline {
constexpr int kMaxData = 32;
constexpr int kFrameBufferSize = 40;
// The loader's acknowledgement of a line is looked for every this many ms.
constexpr int kPollMs = 5;
// A short-line frame's bytes besides its data (header, command, length, address,
// checksum), and the loader's acknowledgement.
constexpr int kShortOverhead = 9;
constexpr int kAckWireBytes = 6;
// The bytes a line of 'length' data bytes (0..32) puts on the wire: its frame out and the
// loader's acknowledgement back.
constexpr int wireBytes(int length) {
  return (length >= kMaxData ? kFrameBufferSize : (length < 0 ? 0 : length) + kShortOverhead) + kAckWireBytes;
}
// Builds the frame for 'length' bytes (0..32) already in loader order; returns its length.
int buildFrame(std::uint8_t (&frame)[kFrameBufferSize], const std::uint8_t* data, int length,
               std::uint32_t address);
// Whether a full-line frame and the loader's acknowledgement of it fit on the wire
// within one attempt's wait at this bit rate (10 bits a byte: start, 8 data, stop).
// Below that rate no line can ever be confirmed.
bool rateConfirmsLines(unsigned long bitsPerSecond);

// What a stream learns of the loader's answers across its lines.
struct Tally {
  // A barrier (boot::barrier) after every line, not only after a resend.
  bool barrierEveryLine = false;
  // Answers beyond those owed to the frames written: found in the input before a
  // line's first copy, passed over in a line's wait (another command's code), held
  // behind a line's confirmation, or beyond the owed copies at a barrier. A loader
  // that answers more often than it is asked may have confirmed a line with another
  // frame's answer.
  int extraAnswers = 0;
  // A barrier's test answer did not come: the line stays unconfirmed.
  bool barrierFailed = false;
};

// send_APP_Line and sendDataAndConfirm, keeping the stream's tally. A line confirmed
// at its second or third attempt, or whose wait saw answers beyond its own, is
// followed by a barrier before this returns; without the barrier's answer, -5.
int sendLine(CRS232* port, std::uint8_t* data, int length, std::uint32_t address, Tally& tally);
int confirmLine(CRS232* port, const std::uint8_t* frame, int length, Tally& tally);
}  // namespace progline

// Exchanges data pairwise in place, builds the full (0x05) or short (0x07) frame and
// sends it. 0, -5, -8, -16, -19.
int send_APP_Line(CRS232* port, std::uint8_t* data, int length, std::uint32_t address);
// Writes the frame and waits for an acknowledgement with status 0x0F that can be the
// line's own (no other command's code). 0, -5, -8, -19.
int sendDataAndConfirm(CRS232* port, const std::uint8_t* frame, int length);
