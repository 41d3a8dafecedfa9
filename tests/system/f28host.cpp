// f28host: a small host program over libf28upgrade.so, one export per call.
//   f28host PORT BAUD open | test | erase SELECTOR | start | stop | version | enter
//   f28host PORT BAUD csm PASSWORD | app IMAGE | upgrade PASSWORD IMAGE | upgrade-default PASSWORD
// Prints the library's messages as they come, then "result N"; the exit status is 0
// when the result means success.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "f28upgrade.h"

namespace {

void F28UP_CALL progress(int done, int total, void*) {
  std::printf("[host] %d of %d lines\n", done, total);
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: f28host PORT BAUD-INDEX COMMAND [ARGS]\n"
               "  open | test | erase SELECTOR | start | stop | version | enter\n"
               "  csm PASSWORD | app IMAGE | upgrade PASSWORD IMAGE | upgrade-default PASSWORD\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const char* port = argv[1];
  int baud = std::atoi(argv[2]);
  std::string cmd = argv[3];
  const char* a1 = argc > 4 ? argv[4] : nullptr;
  const char* a2 = argc > 5 ? argv[5] : nullptr;
  bool needs1 = cmd == "erase" || cmd == "csm" || cmd == "app" || cmd == "upgrade" || cmd == "upgrade-default";
  if ((needs1 && a1 == nullptr) || (cmd == "upgrade" && a2 == nullptr)) return usage();
  f28up_set_progress_callback(&progress, nullptr);

  int r;
  bool ok;
  if (cmd == "open") {
    r = open_uart(port, baud);
    ok = r == F28UP_OPEN_UART_OK;
  } else if (cmd == "version") {
    r = read_version_api(port, baud);
    ok = r >= 0;
  } else {
    if (cmd == "test") r = send_test_api(port, baud);
    else if (cmd == "erase") r = erase_flash_api(port, baud, std::atoi(a1));
    else if (cmd == "start") r = start_update_api(port, baud);
    else if (cmd == "stop") r = stop_sample_api(port, baud);
    else if (cmd == "enter") r = enter_update_api(port, baud);
    else if (cmd == "csm") r = send_csm_api(port, baud, a1);
    else if (cmd == "app") r = send_app_api(port, baud, a1);
    else if (cmd == "upgrade") r = upgraded_online_file(port, baud, a1, a2);
    else if (cmd == "upgrade-default") r = upgraded_online(port, baud, a1);
    else return usage();
    ok = r == F28UP_OK;
  }
  std::printf("\nresult %d\n", r);
  return ok ? 0 : 1;
}
