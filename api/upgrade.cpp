// The one-shot upgrade: wake the loader, load, unlock, erase, program, start.
#include "api/api_messages.h"
#include "api/call_checks.h"
#include "api/call_state.h"
#include "api/one_shot.h"
#include "api/port_connection.h"
#include "api/upgrade_steps.h"
#include "common/constants.h"
#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
#include "image/program_image.h"
#include "protocol/stream.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/unlock.h"

namespace {
constexpr char kMsgUnlockFail[] = "send CSM fail \r\n";
constexpr char kMsgEraseFail[] = "erase flash fail \r\n";
constexpr char kMsgStreamed[] = "send appcode success  \r\n";
}  // namespace

namespace upgrade {

int wakeLoader(Call& call, AppReplies replies) {
  if (send_TestCommand(call) != F28UP_OK) {
    // A port that is gone ends the call: there is no application to wake either.
    if (call.port()->Lost()) return F28UP_ERR_ENTER_UPGRADE;
    if (!stopSampling(call, replies)) return F28UP_ERR_STOP_SAMPLING;
    enterUpgradeMode(call, replies);  // the second test decides
  }
  return send_TestCommand(call) != F28UP_OK ? F28UP_ERR_ENTER_UPGRADE : F28UP_OK;
}

int programImage(Call& call, const char* password, const StreamOptions& options) {
  const f28::CallReport& report = call.report();
  // The password comes before the erase; a short text (or none) takes the image's.
  int result = send_CSM(call, password != nullptr ? password : "");
  if (result != F28UP_OK) {
    report.say(kMsgUnlockFail);
    return result;
  }
  result = send_SectorEraseCommand(call, options.eraseSelector);
  if (result != F28UP_OK) {
    report.say(kMsgEraseFail);
    return result;
  }
  result = streamImage(call, options);
  if (result != F28UP_OK) {
    // A partly programmed image is never started: the device stays in its loader,
    // where a new call starts over.
    return result;
  }
  report.say(kMsgStreamed);
  return send_UpdateCommand(call);
}

// What needs no device is refused before the port is opened: a device that runs its
// application is not even stopped for a call that cannot succeed. The image is the
// last check (the caller's).
int refuseBeforeThePort(const char* password, int baud, const f28::CallReport& report) {
  if (!callcheck::passwordTextFits(password)) {
    report.say(apimsg::kPasswordLength);
    report.say(kMsgUnlockFail);
    return F28UP_ERR_PASSWORD_LEN;
  }
  return callcheck::refuseLowRate(baud, report);
}

}  // namespace upgrade

int oneshot::upgradeFile(const char* port, int baud, const char* password, const char* image_path,
                         const StreamOptions& options) {
  // Inside a callback of a running call, this thread's ports are that call's.
  if (callstate::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  const f28::CallReport refusals(port, legacySinks());
  int refusal = upgrade::refuseBeforeThePort(password, baud, refusals);
  if (refusal != F28UP_OK) return refusal;
  refusal = callcheck::refuseImage(checkImageFile(image_path, ImageUse::Upgrade), refusals);
  if (refusal != F28UP_OK) return refusal;

  return withOpenPort(port, baud, F28UP_ERR_OPEN, [password, image_path, &options](Call& call) {
    int result = upgrade::wakeLoader(call, AppReplies::AfterTheWait);
    if (result != F28UP_OK) return result;
    // This call streams from an image of its own: loaded for it (and into the
    // process-wide buffer, as every load), or copied from there for a null path, and
    // read once into its program lines. Never erase the flash for an image that cannot
    // be streamed whole.
    CallImage image;
    ProgramImage program;
    result = callcheck::loadForCall(image, program, image_path, ImageUse::Upgrade, call.report());
    if (result != F28UP_OK) return result;
    call.setImage(&program);
    return upgrade::programImage(call, password, options);
  });
}

extern "C" {

int F28UP_CALL upgraded_online_file(const char* port, int baud, const char* password,
                                    const char* image_path) {
  return oneshot::upgradeFile(port, baud, password, image_path, StreamOptions{});
}

int F28UP_CALL upgraded_online(const char* port, int baud, const char* password) {
  return upgraded_online_file(port, baud, password, f28::kDefaultImageFile);
}

int F28UP_CALL f28up_upgrade_image(const char* port, int baud, const char* password,
                                   const unsigned char* image, size_t size) {
  if (callstate::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  const f28::CallReport refusals(port, legacySinks());
  int refusal = upgrade::refuseBeforeThePort(password, baud, refusals);
  if (refusal != F28UP_OK) return refusal;
  // The caller's bytes are copied, deciphered and read into this call's program lines
  // and password once, and judged, before the port is opened; from here on the call
  // reads only them.
  ProgramImage program;
  refusal = callcheck::loadBytesForCall(program, image, size, ImageUse::Upgrade, refusals);
  if (refusal != F28UP_OK) return refusal;

  return withOpenPort(
      port, baud, F28UP_ERR_OPEN,
      [password](Call& call) {
        const int result = upgrade::wakeLoader(call, AppReplies::AfterTheWait);
        if (result != F28UP_OK) return result;
        CallImage::sayDeciphered();  // where a file call loads its image
        return upgrade::programImage(call, password, StreamOptions{});
      },
      &program);
}

}  // extern "C"
