// Bootloader frames, the loader's acknowledgement and the control commands.
//
// Frame, host to loader: A5 5A, command code, payload fixed by the code, and an
// 8-bit additive checksum of every byte before it. Acknowledgement, loader to host:
// A5 5A A2, the command code answered, a status byte (0x0F success).
#pragma once
#include <cstdint>

#include "protocol/ack_codes.h"

class CRS232;
class Call;
namespace f28 {
class CallReport;
}

namespace boot {
constexpr std::uint8_t kCmdUnlock = 0x01;
constexpr std::uint8_t kCmdErase = 0x02;
constexpr std::uint8_t kCmdFullLine = 0x05;
constexpr std::uint8_t kCmdShortLine = 0x07;
constexpr std::uint8_t kCmdStartUpdate = 0x09;
constexpr std::uint8_t kCmdCompletion = 0x0A;  // sent by the loader only
constexpr std::uint8_t kCmdTest = 0x0F;

constexpr int kControlFrameLength = 12;
constexpr int kControlPollMs = 100;  // the loader answers control commands within polls of 100 ms
constexpr int kTestPolls = 50;       // the test command's own wait, about 5 s
constexpr int kEraseBackSectors = 15;  // selector of the back sectors
constexpr int kSectorCount = 8;        // selectors 0 to 7: one sector each

// Builds the 12-byte control frames.
void buildTestFrame(std::uint8_t (&frame)[kControlFrameLength]);
void buildStartFrame(std::uint8_t (&frame)[kControlFrameLength]);
// Selector 0-7 or 15; false (frame untouched) for any other selector.
bool buildEraseFrame(std::uint8_t (&frame)[kControlFrameLength], int selector);

// First position p in [0, count-5] where an acknowledgement begins (A5 5A A2, and
// the command code unless matchCommand is false); -1 if none. Never reads past
// data[count-1].
int findAck(const std::uint8_t* data, int count, std::uint8_t command, bool matchCommand);
}  // namespace boot

// The low 8 bits of the sum of data[0..length-1]; false (checksum untouched) for null data.
bool getCheckSum(const std::uint8_t* data, int length, std::uint8_t& checksum);
// Exchanges the two bytes of every 16-bit word in place; odd lengths are refused (and
// said so to the report).
void reverseOrder(std::uint8_t* data, int length, const f28::CallReport& report);

struct AckWaitParam {
  std::uint8_t command;
  int polls;            // each a 100 ms sleep and one read
  const char* okText;   // printed for status 0x0F
  const char* failText; // printed for any other status
};

// 0 when an acknowledgement for the command with status 0x0F is found, else -10.
int waitAck(Call& call, AckWaitParam param);

namespace ack {
class Inbox;
}

namespace boot {
// The check that every frame sent so far has been answered: the test frame, then a
// wait (the test command's own) for the answer with code 0x0F, whatever its status.
// A serial line and a sequential loader keep answers in order, so every answer that
// comes before it belongs to an earlier frame and is dropped, as is the inbox after
// it. Goes on from the bytes the inbox holds; discards nothing first. Returns the
// acknowledgements other than the test's that the inbox held (before it, or after it
// in the same read), or -1 when the test's answer did not come (the port lost, a stop
// requested). Prints nothing and reports no phase: it is a step of the stream.
int barrier(Call& call, ack::Inbox& inbox);
}  // namespace boot

// The control commands on the call's port.
int send_TestCommand(Call& call);
// The test command with a wait of its own length: polls of kControlPollMs (1 or more).
// send_TestCommand is this with kTestPolls. Same frame, messages, phase and results.
int send_TestCommandWithin(Call& call, int polls);
int send_SectorEraseCommand(Call& call, int selector);
int send_UpdateCommand(Call& call);
