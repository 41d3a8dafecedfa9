// The core's operations as the unit tests drive them, on a port of the test's own: each
// call below makes a call object of its own as a legacy export does (its messages where
// the legacy exports print, its events to the process-wide callbacks, a stop request
// from its start on), with the process-wide buffer's image read into its program lines
// where it streams or unlocks. What the call came to is the test's last call
// (testcall::last()).
#pragma once
#include <cstdint>

#include "common/progress.h"
#include "image/image.h"
#include "image/program_image.h"
#include "protocol/ack_wait.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/call.h"
#include "protocol/program_line.h"
#include "protocol/stream.h"
#include "protocol/unlock.h"
#include "serial/crs232.h"

namespace testcall {

// The results of the last call made here.
inline CallResults& last() {
  static CallResults results;
  return results;
}

inline f28::CallReport::Sinks legacy() {
  f28::CallReport::Sinks sinks;
  sinks.legacy = true;
  return sinks;
}

// One call on port; withImage: the process-wide buffer's image is the call's.
class OnPort {
 public:
  explicit OnPort(CRS232* port, bool withImage = false)
      : m_report("COM3", legacy()), m_call(port, m_report, withImage ? &m_image : nullptr) {
    if (withImage) m_image.read(imageText());
  }
  ~OnPort() { last() = m_call.results(); }
  OnPort(const OnPort&) = delete;
  OnPort& operator=(const OnPort&) = delete;
  Call& call() { return m_call; }

 private:
  f28::CallReport m_report;
  ProgramImage m_image;
  Call m_call;
};

}  // namespace testcall

inline int send_TestCommand(CRS232* port) { return send_TestCommand(testcall::OnPort(port).call()); }
inline int send_TestCommandWithin(CRS232* port, int polls) {
  return send_TestCommandWithin(testcall::OnPort(port).call(), polls);
}
inline int send_SectorEraseCommand(CRS232* port, int selector) {
  return send_SectorEraseCommand(testcall::OnPort(port).call(), selector);
}
inline int send_UpdateCommand(CRS232* port) { return send_UpdateCommand(testcall::OnPort(port).call()); }
inline int waitAck(CRS232* port, AckWaitParam param) { return waitAck(testcall::OnPort(port).call(), param); }
inline bool stopSampling(CRS232* port) { return stopSampling(testcall::OnPort(port).call()); }
inline int readVersion(CRS232* port) { return readVersion(testcall::OnPort(port).call()); }
inline bool enterUpgradeMode(CRS232* port) { return enterUpgradeMode(testcall::OnPort(port).call()); }
inline bool stopSampling(CRS232* port, AppReplies replies) {
  return stopSampling(testcall::OnPort(port).call(), replies);
}
inline int readVersion(CRS232* port, AppReplies replies) {
  return readVersion(testcall::OnPort(port).call(), replies);
}
inline bool enterUpgradeMode(CRS232* port, AppReplies replies) {
  return enterUpgradeMode(testcall::OnPort(port).call(), replies);
}
inline int send_CSM(CRS232* port, const char* password) {
  return send_CSM(testcall::OnPort(port, true).call(), password);
}
inline int send_APP_Line(CRS232* port, std::uint8_t* data, int length, std::uint32_t address) {
  return send_APP_Line(testcall::OnPort(port).call(), data, length, address);
}
inline int sendDataAndConfirm(CRS232* port, const std::uint8_t* frame, int length) {
  return sendDataAndConfirm(testcall::OnPort(port).call(), frame, length);
}
inline int send_APP_File(CRS232* port) { return send_APP_File(testcall::OnPort(port, true).call()); }
inline int streamImage(CRS232* port, const StreamOptions& options) {
  return streamImage(testcall::OnPort(port, true).call(), options);
}
inline void reverseOrder(std::uint8_t* data, int length) {
  const f28::CallReport report("", testcall::legacy());
  reverseOrder(data, length, report);
}
