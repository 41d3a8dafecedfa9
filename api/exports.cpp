// The step-by-step exports: each runs one port connection around one operation.
#include "api/api_messages.h"
#include "api/port_connection.h"
#include "common/messages.h"
#include "common/progress.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/stream.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/unlock.h"

#include <cstring>

namespace {
constexpr std::size_t kPasswordTextLength = 32;
}

extern "C" {

int F28UP_CALL open_uart(const char* port, int baud) {
  PortConnection connection(port, baud);
  return connection.open() ? F28UP_OPEN_UART_OK : F28UP_ERR_OPEN;
}

int F28UP_CALL send_test_api(const char* port, int baud) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN2;
  return send_TestCommand(connection.port());
}

int F28UP_CALL erase_flash_api(const char* port, int baud, int sector) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN2;
  return send_SectorEraseCommand(connection.port(), sector);
}

int F28UP_CALL start_update_api(const char* port, int baud) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN2;
  return send_UpdateCommand(connection.port());
}

int F28UP_CALL stop_sample_api(const char* port, int baud) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN;
  return stopSampling(connection.port()) ? F28UP_OK : F28UP_ERR_STOP_SAMPLING;
}

int F28UP_CALL read_version_api(const char* port, int baud) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN;
  if (!stopSampling(connection.port())) return F28UP_ERR_VERSION;
  return readVersion(connection.port());
}

int F28UP_CALL enter_update_api(const char* port, int baud) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN;
  return enterUpgradeMode(connection.port()) ? F28UP_OK : F28UP_ERR_ENTER_UPGRADE;
}

int F28UP_CALL send_csm_api(const char* port, int baud, const char* password) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN2;
  // Texts shorter than a whole password (null included) unlock with the default one.
  const char* text = password;
  if (text == nullptr || std::strlen(text) < kPasswordTextLength) text = f28settings::kDefaultPassword;
  return send_CSM(connection.port(), text);
}

int F28UP_CALL send_app_api(const char* port, int baud, const char* image_path) {
  TimerPrecision precision;
  PortConnection connection(port, baud);
  if (!connection.open()) return F28UP_ERR_OPEN2;
  // From the load to the last program line the image buffer is this call's alone.
  ImageGuard guard;
  // A null path keeps the image of an earlier load.
  if (loadImageFile(image_path) == ImageLoad::NotOpened) {
    // Never stream the key stream left by a file that could not be opened.
    f28::say(apimsg::kImageNotOpened);
    return F28UP_ERR_IMAGE;
  }
  return send_APP_File(connection.port());
}

namespace {
struct HostProgress {
  f28up_progress_fn callback;
  void* user;
};
HostProgress g_hostProgress{nullptr, nullptr};

void forwardProgress(int done, int total, void* user) {
  (void)user;
  if (g_hostProgress.callback != nullptr) g_hostProgress.callback(done, total, g_hostProgress.user);
}
}  // namespace

void F28UP_CALL f28up_set_progress_callback(f28up_progress_fn callback, void* user) {
  // The host's function may use another calling convention than the core's hook.
  g_hostProgress = HostProgress{callback, user};
  f28::setProgressCallback(callback ? &forwardProgress : nullptr, nullptr);
}

int F28UP_CALL f28up_set_image_key(const char* key) { return setImageKey(key) ? 1 : 0; }

}  // extern "C"
