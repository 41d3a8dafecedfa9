// The step-by-step exports: each runs one port connection around one operation.
#include "api/api_messages.h"
#include "api/call_checks.h"
#include "api/call_state.h"
#include "api/port_connection.h"
#include "common/messages.h"
#include "common/progress.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
#include "image/program_image.h"
#include "protocol/stream.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/unlock.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {
constexpr std::size_t kPasswordTextLength = 32;
}

extern "C" {

int F28UP_CALL open_uart(const char* port, int baud) {
  callstate::forgetPortLost();
  const f28::CallReport report(port, legacySinks());
  PortConnection connection(port, baud, report);
  return connection.open() ? F28UP_OPEN_UART_OK : F28UP_ERR_OPEN;
}

int F28UP_CALL send_test_api(const char* port, int baud) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN2, [](Call& call) { return send_TestCommand(call); });
}

int F28UP_CALL erase_flash_api(const char* port, int baud, int sector) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN2,
                      [sector](Call& call) { return send_SectorEraseCommand(call, sector); });
}

int F28UP_CALL start_update_api(const char* port, int baud) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN2, [](Call& call) { return send_UpdateCommand(call); });
}

int F28UP_CALL stop_sample_api(const char* port, int baud) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN, [](Call& call) {
    return stopSampling(call) ? F28UP_OK : F28UP_ERR_STOP_SAMPLING;
  });
}

int F28UP_CALL read_version_api(const char* port, int baud) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN, [](Call& call) {
    return stopSampling(call) ? readVersion(call) : F28UP_ERR_VERSION;
  });
}

int F28UP_CALL enter_update_api(const char* port, int baud) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN, [](Call& call) {
    return enterUpgradeMode(call) ? F28UP_OK : F28UP_ERR_ENTER_UPGRADE;
  });
}

int F28UP_CALL send_csm_api(const char* port, int baud, const char* password) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN2, [password](Call& call) {
    // Texts shorter than a whole password (null included) unlock with the default one.
    // Counted no further than one character past a whole password: the caller's buffer
    // need not be terminated beyond that.
    const char* text = password;
    if (callcheck::boundedLength(text, kPasswordTextLength + 1) < kPasswordTextLength) {
      text = f28settings::kDefaultPassword;
    }
    return send_CSM(call, text);
  });
}

int F28UP_CALL send_app_api(const char* port, int baud, const char* image_path) {
  // Inside a callback of a running call, this thread's ports are that call's.
  if (callstate::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  // Only a whole image is programmed, and only at a rate that can confirm its lines:
  // both are known before the port is opened.
  const f28::CallReport refusals(port, legacySinks());
  int refusal = callcheck::refuseLowRate(baud, refusals);
  if (refusal != F28UP_OK) return refusal;
  refusal = callcheck::refuseImage(checkImageFile(image_path, ImageUse::Stream), refusals);
  if (refusal != F28UP_OK) return refusal;

  return withOpenPort(port, baud, F28UP_ERR_OPEN2, [image_path](Call& call) {
    // This call streams from an image of its own: loaded for it (and into the
    // process-wide buffer, as every load), or copied from there for a null path.
    CallImage image;
    ProgramImage program;
    const int unusable = callcheck::loadForCall(image, program, image_path, ImageUse::Stream, call.report());
    if (unusable != F28UP_OK) return unusable;
    call.setImage(&program);
    return send_APP_File(call);
  });
}

int F28UP_CALL f28up_send_app_image(const char* port, int baud, const unsigned char* image, size_t size) {
  if (callstate::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  const f28::CallReport refusals(port, legacySinks());
  int refusal = callcheck::refuseLowRate(baud, refusals);
  if (refusal != F28UP_OK) return refusal;
  // The caller's bytes are copied, deciphered and read into this call's program lines
  // once, and judged, before the port is opened; from here on the call reads only them.
  ProgramImage program;
  refusal = callcheck::loadBytesForCall(program, image, size, ImageUse::Stream, refusals);
  if (refusal != F28UP_OK) return refusal;
  return withOpenPort(
      port, baud, F28UP_ERR_OPEN2,
      [](Call& call) {
        CallImage::sayDeciphered();  // where a file call loads its image
        return send_APP_File(call);
      },
      &program);
}

int F28UP_CALL f28up_probe(const char* port, int baud, int wait_ms) {
  const int polls = callcheck::probePolls(wait_ms);
  return withOpenPort(port, baud, F28UP_ERR_OPEN2,
                      [polls](Call& call) { return send_TestCommandWithin(call, polls); });
}

int F28UP_CALL f28up_last_port_lost(void) { return callstate::last().portLost ? 1 : 0; }

int F28UP_CALL f28up_last_bytes_heard(void) {
  const unsigned long heard = callstate::last().bytesHeard;
  constexpr unsigned long kMost = 0x7FFFFFFFul;
  return static_cast<int>(heard < kMost ? heard : kMost);
}

// The host's callback is the core's hook itself: the same type, the same convention.
static_assert(std::is_same_v<f28up_progress_fn, f28::ProgressCallback>,
              "the progress callback must keep the core's calling convention");

void F28UP_CALL f28up_set_progress_callback(f28up_progress_fn callback, void* user) {
  f28::setProgressCallback(callback, user);
}

void F28UP_CALL f28up_request_stop(void) { f28::requestStop(); }

int F28UP_CALL f28up_last_open_error(char* text, int size) {
  const OpenFailure& failure = callstate::last().openFailure;
  if (text != nullptr && size > 0) {
    const std::size_t n = std::min(std::strlen(failure.text), static_cast<std::size_t>(size - 1));
    std::memcpy(text, failure.text, n);
    text[n] = '\0';
  }
  return static_cast<int>(failure.code);
}

int F28UP_CALL f28up_last_ack(int* command, int* status) {
  const callstate::LastCall& last = callstate::last();
  if (!last.ackSeen) return 0;
  if (command != nullptr) *command = last.ackCommand;
  if (status != nullptr) *status = last.ackStatus;
  return 1;
}

int F28UP_CALL f28up_last_version(int digits[3]) {
  const callstate::LastCall& last = callstate::last();
  if (digits == nullptr || !last.versionRead) return 0;
  for (int k = 0; k < 3; ++k) digits[k] = last.version[k];
  return 1;
}

void F28UP_CALL f28up_set_event_callback(f28up_event_fn callback, void* user) {
  f28::setEventCallback(callback, user);
}

int F28UP_CALL f28up_set_image_key(const char* key) { return setImageKey(key) ? 1 : 0; }

const char* F28UP_CALL f28up_version(void) { return f28settings::kVersion; }

}  // extern "C"
