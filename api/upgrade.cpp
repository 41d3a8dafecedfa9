// The one-shot upgrade: wake the loader, load, unlock, erase, program, start.
#include "api/api_messages.h"
#include "api/port_connection.h"
#include "common/messages.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/stream.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/unlock.h"

namespace {

constexpr char kDefaultImageFile[] = "Radava-Rozar.hex";

constexpr char kMsgImageMalformed[] = "image file error, hex line = %d \r\n";
constexpr char kMsgImageNoData[] = "image file holds no data \r\n";
constexpr char kMsgUnlockFail[] = "send CSM fail \r\n";
constexpr char kMsgEraseFail[] = "erase flash fail \r\n";
constexpr char kMsgStreamed[] = "send appcode success  \r\n";

}  // namespace

extern "C" {

int F28UP_CALL upgraded_online_file(const char* port, int baud, const char* password,
                                    const char* image_path) {
  return withOpenPort(port, baud, F28UP_ERR_OPEN, [password, image_path](CRS232* com) {
    // Make sure the loader runs: when it does not answer, wake it from the application.
    if (send_TestCommand(com) != F28UP_OK) {
      // A port that is gone ends the call: there is no application to wake either.
      if (com->Lost()) return F28UP_ERR_ENTER_UPGRADE;
      if (!stopSampling(com)) return F28UP_ERR_STOP_SAMPLING;
      enterUpgradeMode(com);  // the second test decides
    }
    if (send_TestCommand(com) != F28UP_OK) return F28UP_ERR_ENTER_UPGRADE;

    // From the load to the last program line the image buffer is this call's alone.
    ImageGuard guard;
    // A null path keeps the image of an earlier load.
    if (loadImageFile(image_path) == ImageLoad::NotOpened) {
      f28::say(apimsg::kImageNotOpened);
      return F28UP_ERR_IMAGE;
    }
    // Never erase the flash for an image that cannot be streamed whole.
    const ImageCheck check = checkImageText(imageText());
    if (check.result != F28UP_OK) {
      if (check.result == F28UP_ERR_IMAGE) {
        f28::say(kMsgImageMalformed, check.endLine);
      } else {
        f28::say(kMsgImageNoData);
      }
      return check.result;
    }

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
  });
}

int F28UP_CALL upgraded_online(const char* port, int baud, const char* password) {
  return upgraded_online_file(port, baud, password, kDefaultImageFile);
}

}  // extern "C"
