// f28sim: the field device (its application and its upgrade loader) behind a
// pseudo-terminal, in real time. Hosts open the printed slave path as their serial
// port. See tools/sim/README.md.
#include <cstdio>
#include <string>

#include "device_session.h"
#include "device_set.h"
#include "file_io.h"
#include "f28tool.h"
#include "model/device.h"
#include "model/image.h"
#include "runner.h"
#include "sim_cli.h"
#include "sim_options.h"
#include "sim_port.h"
#include "ws_bridge.h"

namespace {

constexpr unsigned kTtyBaud = 115200;  // a real serial device's bit rate when --baud gives none

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{
      "f28sim: the field device (application and upgrade loader) on a serial line.\n"
      "Prints the pseudo-terminal's slave path on its first line of output; open that path\n"
      "(or the --link name) as the host's serial port. Frame kinds for the fault options\n"
      "(SEL): test unlock erase line update completion stop version enter any; SEL is KIND\n"
      "(every one), KIND:N (only the Nth, counted from 1) or KIND:N+ (the Nth and later).",
      "f28sim"};
  app.option_defaults()->always_capture_default();
  app.footer(
      "Exit status: 0 after a normal end (with --verify: only when the flash is verified), "
      "1 the flash does not match the --verify image, 2 a wrong option, 3 the line, a file or the "
      "WebSocket's port could not be opened; with --count 0 only when every device's is, else the highest. "
      "SIGINT and SIGTERM end it normally (dump and verdict included).");
  addOptions(app, opt);

  int status = 0;
  if (!parseCommandLine(app, argc, argv, status)) return status;

  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "f28sim: %s\n", text.c_str());
    return kSimUsage;
  };
  sim::Config cfg;
  std::string error;
  if (!deviceConfig(opt, cfg, error)) return fail(error);
  if (!checkDeviceSet(opt, error)) return fail(error);
  if (!opt.websocket.empty() && opt.count > 1) return fail("--websocket serves one device, not a --count set");
  if (!opt.allowOrigins.empty() && opt.websocket.empty()) return fail("--allow-origin is for --websocket");

  // The image to verify against is read now, so that a wrong name fails at once.
  sim::Image image;
  if (!opt.verify.empty()) {
    std::string bytes, reason;
    if (!tools::readFile(opt.verify, bytes, reason)) return fail("cannot read the --verify image " + opt.verify);
    if (!opt.plain) {
      if (bytes.size() > f28tool::kImageBufferSize) {
        std::fprintf(stderr, "f28sim: note: the library uses only the first %zu bytes of %s\n",
                     f28tool::kImageBufferSize, opt.verify.c_str());
      }
      f28tool::imageCrypt(reinterpret_cast<std::uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    }
    image = sim::readImage(bytes);
  }

  catchStopSignals();
  if (opt.count > 1) return runDeviceSet(opt, cfg, image);

  // The WebSocket's port is taken first: a port in use fails before anything is announced.
  WebSocketBridge bridge;
  if (!opt.websocket.empty()) {
    BridgeSettings settings;
    settings.allowOrigins = opt.allowOrigins;
    settings.quiet = opt.quiet;
    const WebSocketBridge::Listen listening = bridge.listen(opt.websocket, settings, error);
    if (listening == WebSocketBridge::Listen::BadAddress) return fail(error);
    if (listening != WebSocketBridge::Listen::Listening) {
      std::fprintf(stderr, "f28sim: %s\n", error.c_str());
      return kSimOpen;
    }
  }
  SimPort simPort;
  bool opened = opt.tty.empty() ? simPort.openPty(error)
                                : simPort.openTty(opt.tty, opt.baud ? opt.baud : kTtyBaud, error);
  if (!opened) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return kSimOpen;
  }
  const std::string link = linkOfDevice(opt, 1);
  if (!link.empty() && !simPort.makeLink(link, error)) {
    std::fprintf(stderr, "f28sim: %s\n", error.c_str());
    return kSimOpen;
  }
  // The first line of output: the path a host opens; the second the WebSocket's address.
  std::printf("%s\n", simPort.path().c_str());
  if (!opt.websocket.empty()) {
    bridge.start(simPort.path());
    std::printf("%s\n", bridge.url().c_str());
    std::fprintf(stderr,
                 "f28sim: note: the WebSocket %s has no authentication: whoever reaches it drives the device%s; "
                 "it takes pages from this machine%s\n",
                 bridge.url().c_str(), bridge.loopback() ? " (it listens on loopback only)" : "",
                 opt.allowOrigins.empty() ? "" : " and from --allow-origin");
  }
  std::fflush(stdout);
  const int rc = runDevice(opt, configOfDevice(opt, cfg, 1), image, simPort, filesOfDevice(opt, 1));
  bridge.stop();
  return rc;
}
