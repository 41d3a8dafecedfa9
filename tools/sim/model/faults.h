// The faults the device can be told to make, the frames each one hits, and the texts
// that say so on a command line.
#pragma once
#include <string>
#include <string_view>

#include "model/types.h"

namespace sim {

// The kinds of frame that faults select. Line covers both program-line frames;
// Completion is the loader's own completion report; Any is every frame.
enum class Kind { Test, Unlock, Erase, Line, Update, Completion, Stop, Version, Enter, Any };
constexpr int kKindCount = 10;
const char* kindName(Kind kind);

struct Selector {
  Kind kind = Kind::Any;
  unsigned nth = 0;     // 0: every frame of the kind
  bool onward = false;  // with nth: the nth one and all later ones
  bool matches(unsigned count) const;  // count is 1 for the first frame of the kind
};
// "KIND" (every one), "KIND:N" (only the Nth) or "KIND:N+" (the Nth and all later).
bool parseSelector(std::string_view text, Selector& out, std::string& error);
// "00 11 22", "001122" or "00,11,22"; false for anything else or nothing. (The noise
// bytes, and every other byte value an option gives.)
bool parseHexBytes(std::string_view text, Bytes& out);

enum class Fault {
  Nak,     // answer with a failure status; the command has no effect
  Silent,  // the frame is lost: no answer, no effect (for the completion report: the
           // update ends all the same, the report never arrives)
  Split,   // the answer goes out in two writes with a gap
  Noise,   // unrelated bytes in front of the answer, in the same write (or a write of
           // their own a little before it: Config::noiseLeadUs)
  Late,       // the answer goes out FaultRule::delayUs after the frame; later answers
              // queue behind it, so answers stay in the order of their frames
  Duplicate,  // the answer goes out twice, Config::duplicateGapUs apart
  Fragment,   // a header fragment (Config::fragment) in front of the answer
};
struct FaultRule {
  Fault fault;
  Selector which;
  Micros delayUs = 0;  // Late: how long after the frame the answer goes out
};
// "SEL=MS": the frames SEL selects answered MS milliseconds (whole, 0 to 600000) late.
bool parseLateRule(std::string_view text, FaultRule& out, std::string& error);

}  // namespace sim
