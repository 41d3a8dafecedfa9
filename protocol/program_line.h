// Program-line transfer: up to 32 data bytes to a 32-bit flash address, confirmed
// by the loader, written up to three times.
#pragma once
#include <cstdint>

#include "common/constants.h"

class CRS232;
class Call;

namespace progline {
// A line's sizes and the look for its answer (common/constants.h: the tools use them too).
constexpr int kMaxData = f28::kLineMaxData;
constexpr int kFrameBufferSize = f28::kLineFullFrame;
constexpr int kPollMs = f28::kLinePollMs;
constexpr int kShortOverhead = f28::kLineShortOverhead;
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
int sendLine(Call& call, std::uint8_t* data, int length, std::uint32_t address, Tally& tally);
int confirmLine(Call& call, const std::uint8_t* frame, int length, Tally& tally);
}  // namespace progline

// Exchanges data pairwise in place, builds the full (0x05) or short (0x07) frame and
// sends it. 0, -5, -8, -16, -19.
int send_APP_Line(Call& call, std::uint8_t* data, int length, std::uint32_t address);
// Writes the frame and waits for an acknowledgement with status 0x0F that can be the
// line's own (no other command's code). 0, -5, -8, -19.
int sendDataAndConfirm(Call& call, const std::uint8_t* frame, int length);
