// The one-shot upgrade: wake the loader, load, unlock, erase, program, start.
#include "api/api_messages.h"
#include "api/call_checks.h"
#include "api/call_state.h"
#include "api/port_connection.h"
#include "api/upgrade_steps.h"
#include "common/constants.h"
#include "common/messages.h"
#include "common/progress.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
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

int wakeLoader(CRS232* com, AppReplies replies) {
  if (send_TestCommand(com) != F28UP_OK) {
    // A port that is gone ends the call: there is no application to wake either.
    if (com->Lost()) return F28UP_ERR_ENTER_UPGRADE;
    if (!stopSampling(com, replies)) return F28UP_ERR_STOP_SAMPLING;
    enterUpgradeMode(com, replies);  // the second test decides
  }
  return send_TestCommand(com) != F28UP_OK ? F28UP_ERR_ENTER_UPGRADE : F28UP_OK;
}

int programImage(CRS232* com, const char* password) {
  // The password comes before the erase; a short text (or none) takes the image's.
  int result = send_CSM(com, password != nullptr ? password : "");
  if (result != F28UP_OK) {
    f28::say(kMsgUnlockFail);
    return result;
  }
  result = send_SectorEraseCommand(com, boot::kEraseBackSectors);
  if (result != F28UP_OK) {
    f28::say(kMsgEraseFail);
    return result;
  }
  result = send_APP_File(com);
  if (result != F28UP_OK) {
    // A partly programmed image is never started: the device stays in its loader,
    // where a new call starts over.
    return result;
  }
  f28::say(kMsgStreamed);
  return send_UpdateCommand(com);
}

// What needs no device is refused before the port is opened: a device that runs its
// application is not even stopped for a call that cannot succeed. The image is the
// last check (the caller's).
int refuseBeforeThePort(const char* password, int baud) {
  if (!callcheck::passwordTextFits(password)) {
    f28::say(apimsg::kPasswordLength);
    f28::say(kMsgUnlockFail);
    return F28UP_ERR_PASSWORD_LEN;
  }
  return callcheck::refuseLowRate(baud);
}

}  // namespace upgrade

extern "C" {

int F28UP_CALL upgraded_online_file(const char* port, int baud, const char* password,
                                    const char* image_path) {
  // Inside a callback of a running call, this thread's image and port are that call's.
  if (f28::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  int refusal = upgrade::refuseBeforeThePort(password, baud);
  if (refusal != F28UP_OK) return refusal;
  refusal = callcheck::refuseImage(checkImageFile(image_path, ImageUse::Upgrade));
  if (refusal != F28UP_OK) return refusal;

  return withOpenPort(port, baud, F28UP_ERR_OPEN, [password, image_path](CRS232* com) {
    int result = upgrade::wakeLoader(com, AppReplies::AfterTheWait);
    if (result != F28UP_OK) return result;
    // This call streams from an image of its own: loaded for it (and into the
    // process-wide buffer, as every load), or copied from there for a null path.
    // Never erase the flash for an image that cannot be streamed whole.
    CallImage image;
    result = callcheck::loadForCall(image, image_path, ImageUse::Upgrade);
    if (result != F28UP_OK) return result;
    return upgrade::programImage(com, password);
  });
}

int F28UP_CALL upgraded_online(const char* port, int baud, const char* password) {
  return upgraded_online_file(port, baud, password, f28::kDefaultImageFile);
}

int F28UP_CALL f28up_upgrade_image(const char* port, int baud, const char* password,
                                   const unsigned char* image, size_t size) {
  if (f28::inCallback()) return F28UP_ERR_IN_CALLBACK;
  callstate::forgetPortLost();
  int refusal = upgrade::refuseBeforeThePort(password, baud);
  if (refusal != F28UP_OK) return refusal;
  // The caller's bytes are copied into this call's image and judged before the port is
  // opened; from here on the call reads only its copy.
  CallImage copy;
  refusal = callcheck::loadBytesForCall(copy, image, size, ImageUse::Upgrade);
  if (refusal != F28UP_OK) return refusal;

  return withOpenPort(port, baud, F28UP_ERR_OPEN, [password](CRS232* com) {
    const int result = upgrade::wakeLoader(com, AppReplies::AfterTheWait);
    if (result != F28UP_OK) return result;
    CallImage::sayDeciphered();  // where a file call loads its image
    return upgrade::programImage(com, password);
  });
}

}  // extern "C"
