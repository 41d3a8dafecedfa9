/*
 * host_upgrade: a small host program over f28upgrade (libf28upgrade.so or
 * f28upgrade.dll), in plain C.
 *
 *   host_upgrade PORT IMAGE [PASSWORD]          the whole upgrade in one call
 *   host_upgrade --steps PORT IMAGE [PASSWORD]  the same, one step at a time
 *
 * PORT is "COM3" on Windows or "/dev/ttyUSB0" on Linux; the bit rate is 115200
 * (baud index 10). Without PASSWORD the one-shot upgrade takes the CSM password from
 * the image, and the step-by-step unlock uses the library's default password.
 * The library prints its own messages on standard output; this program adds one line
 * per confirmed program line and the result of each call. Exit status 0 on success.
 *
 * The library's messages are ASCII but for a few in GBK (code page 936), such as the
 * full-width exclamation mark of "com connected fail！" (bytes A3 A1). A UTF-8 terminal
 * shows those bytes as noise: decode them on the way, for example
 *   host_upgrade /dev/ttyUSB0 firmware.img | iconv -f GBK -t UTF-8
 * or run under a GBK locale (LANG=zh_CN.GBK). A Windows console shows them as they are
 * under code page 936 ("chcp 936").
 */
#include <stdio.h>
#include <string.h>

#include "f28upgrade.h"

#define BAUD_115200 10
#define ERASE_BACK_SECTORS 15

static void F28UP_CALL on_line(int lines_done, int lines_total, void* user) {
  (void)user;
  printf("[host] %d of %d lines\n", lines_done, lines_total);
  fflush(stdout);
}

static int report(const char* step, int result) {
  printf("[host] %s: %d\n", step, result);
  fflush(stdout);
  return result;
}

/* Each export opens the port, does its step and closes the port again. */
static int upgrade_step_by_step(const char* port, const char* image, const char* password) {
  if (report("send_test_api", send_test_api(port, BAUD_115200)) != F28UP_OK) {
    /* No loader answers: the application runs. Stop it and hand over to the loader. */
    if (report("stop_sample_api", stop_sample_api(port, BAUD_115200)) != F28UP_OK) return F28UP_ERR_STOP_SAMPLING;
    report("enter_update_api", enter_update_api(port, BAUD_115200));
    if (report("send_test_api", send_test_api(port, BAUD_115200)) != F28UP_OK) return F28UP_ERR_ENTER_UPGRADE;
  }
  int r = report("send_csm_api", send_csm_api(port, BAUD_115200, password));
  if (r != F28UP_OK) return r;
  r = report("erase_flash_api", erase_flash_api(port, BAUD_115200, ERASE_BACK_SECTORS));
  if (r != F28UP_OK) return r;
  r = report("send_app_api", send_app_api(port, BAUD_115200, image));
  if (r != F28UP_OK) return r; /* never start a partly programmed image */
  return report("start_update_api", start_update_api(port, BAUD_115200));
}

int main(int argc, char** argv) {
  int steps = argc > 1 && strcmp(argv[1], "--steps") == 0;
  int first = steps ? 2 : 1;
  if (argc - first < 2 || argc - first > 3) {
    fprintf(stderr, "usage: host_upgrade [--steps] PORT IMAGE [PASSWORD]\n");
    return 2;
  }
  const char* port = argv[first];
  const char* image = argv[first + 1];
  const char* password = argc - first == 3 ? argv[first + 2] : "";

  f28up_set_progress_callback(on_line, NULL);
  int result = steps ? upgrade_step_by_step(port, image, password)
                     : report("upgraded_online_file", upgraded_online_file(port, BAUD_115200, password, image));
  f28up_set_progress_callback(NULL, NULL);
  return result == F28UP_OK ? 0 : 1;
}
