// The session API: one device on one port, kept open between the steps of a host, with
// its own message and event handlers, its own stop flag, its own image and results.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "api/api_messages.h"
#include "api/call_checks.h"
#include "api/port_connection.h"
#include "api/upgrade_steps.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/wipe.h"
#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_check.h"
#include "image/program_image.h"
#include "protocol/call.h"
#include "protocol/ack_wait.h"
#include "protocol/application.h"
#include "protocol/bootloader.h"
#include "protocol/stream.h"
#include "protocol/unlock.h"
#include "serial/crs232.h"

struct f28up_session {
  std::string port;
  int baud = 10;
  CRS232* com = nullptr;  // the open port, or nullptr
  bool lossReported = false;  // the port's loss has been reported (once an open)
  f28up_message_fn messages = nullptr;
  void* messageUser = nullptr;
  f28up_session_event_fn events = nullptr;
  void* eventUser = nullptr;
  bool checkBeforeStart = true;
  std::atomic<bool> stop{false};
  // The image, read once into its program lines and password (wiped when it goes), or
  // nullptr.
  std::unique_ptr<ProgramImage> image;
  f28up_session_info info{};
  const f28::CallReport* running = nullptr;  // the report of the call that runs
  bool closeAfterCall = false;  // the call opened the port for itself
};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "a session's stop must be safe in a signal handler");

constexpr int kUpgradeProbeMs = 150;  // the whole upgrade's probe: about two polls of the loader's

struct ResultText {
  int value;
  const char* name;
  const char* text;
};

constexpr ResultText kResults[] = {
    {F28UP_RESULT_OK, "F28UP_RESULT_OK", "success"},
    {F28UP_RESULT_STOP_SAMPLING, "F28UP_RESULT_STOP_SAMPLING", "the application did not confirm that it stopped sampling"},
    {F28UP_RESULT_ENTER_UPGRADE, "F28UP_RESULT_ENTER_UPGRADE",
     "the application did not confirm the switch to its loader, or the loader stays silent after it"},
    {F28UP_RESULT_UNLOCK, "F28UP_RESULT_UNLOCK", "no password in the image, or the unlock was refused or not answered"},
    {F28UP_RESULT_LINE, "F28UP_RESULT_LINE", "a program line or a check of the stream was not confirmed; nothing was started"},
    {F28UP_RESULT_IMAGE, "F28UP_RESULT_IMAGE", "the image is unusable or not whole"},
    {F28UP_RESULT_NULL, "F28UP_RESULT_NULL", "a required pointer is NULL"},
    {F28UP_RESULT_OPEN, "F28UP_RESULT_OPEN", "the port did not open"},
    {F28UP_RESULT_ACK, "F28UP_RESULT_ACK",
     "the loader did not acknowledge, refused, or reported a failed update"},
    {F28UP_RESULT_VERSION, "F28UP_RESULT_VERSION", "no version could be read"},
    {F28UP_RESULT_PASSWORD_LEN, "F28UP_RESULT_PASSWORD_LEN", "the password text has a wrong length"},
    {F28UP_RESULT_BAUD, "F28UP_RESULT_BAUD", "the bit rate is too low for program lines"},
    {F28UP_RESULT_IN_CALLBACK, "F28UP_RESULT_IN_CALLBACK", "called from inside one of the session's handlers"},
    {F28UP_RESULT_STOPPED, "F28UP_RESULT_STOPPED", "stopped at the host's request"},
    {F28UP_RESULT_NO_DATA, "F28UP_RESULT_NO_DATA", "the image programs no data record"},
    {F28UP_RESULT_NOT_OPEN, "F28UP_RESULT_NOT_OPEN", "the session's port is not open"},
    {F28UP_RESULT_PORT_LOST, "F28UP_RESULT_PORT_LOST", "the port went away during the call"},
    {F28UP_RESULT_NO_IMAGE, "F28UP_RESULT_NO_IMAGE", "no image is loaded"},
};

const ResultText* findResult(int value) {
  for (const ResultText& r : kResults) {
    if (r.value == value) return &r;
  }
  return nullptr;
}

bool inHandler(const f28up_session* s) { return s->running != nullptr && s->running->inHandler(); }

// Where the session's calls report: its own handlers (none given: messages where the
// legacy exports print, no events).
f28::CallReport::Sinks sinksOf(const f28up_session* s) {
  f28::CallReport::Sinks sinks;
  sinks.messages = s->messages;
  sinks.messageUser = s->messageUser;
  sinks.events = s->events;
  sinks.eventUser = s->eventUser;
  return sinks;
}

// A core result in a session's terms.
int sessionResult(int core) {
  switch (core) {
    case F28UP_ERR_OPEN2:
      return F28UP_RESULT_NOT_OPEN;
    case F28UP_ERR_LINE_LEN:
      return F28UP_RESULT_LINE;
    default:
      return core;
  }
}

void noteOpenFailure(f28up_session_info& info, const OpenFailure& failure) {
  info.open_error = static_cast<int>(failure.code);
  static_assert(sizeof info.open_error_text == sizeof failure.text, "one size of an open failure's text");
  std::memcpy(info.open_error_text, failure.text, sizeof info.open_error_text);
  info.open_error_text[sizeof info.open_error_text - 1] = '\0';
}

// Opens the session's port (nothing when it is open) for the call. F28UP_RESULT_OK or
// F28UP_RESULT_OPEN.
int openPort(f28up_session* s, Call& call) {
  if (s->com != nullptr) return F28UP_RESULT_OK;
  CRS232* com = nullptr;
  try {
    com = new CRS232(s->port.c_str(), s->baud);
  } catch (...) {
    call.report().say(apimsg::kPortNotConnected);
    return F28UP_RESULT_OPEN;
  }
  const bool opened = com->OpenPort(&call.report()) == 1;
  noteOpenFailure(s->info, com->openFailure());
  if (!opened) {
    delete com;
    return F28UP_RESULT_OPEN;
  }
  s->com = com;
  s->lossReported = false;
  call.setPort(com);
  return F28UP_RESULT_OK;
}

void closePort(f28up_session* s) {
  if (s->com == nullptr) return;
  s->com->ClosePort();
  delete s->com;
  s->com = nullptr;
}

// What a call of a session needs.
enum class Needs {
  Nothing,  // no device: the open, the image loads
  Device,   // a device, on a port it may open itself (the whole upgrade): a stop applies
  Port,     // the open port (F28UP_RESULT_NOT_OPEN otherwise, nothing sent): a stop applies
};

// Runs one call of a session on a call object of its own: its reports go to the
// session's handlers, and what it came to is kept in the session's info.
template <typename Operation>
int runCall(f28up_session* s, Needs needs, Operation operation) {
  if (s == nullptr) return F28UP_RESULT_NULL;
  if (inHandler(s)) return F28UP_RESULT_IN_CALLBACK;
  // What the call comes to is this call's; why the last open failed stays.
  f28up_session_info& info = s->info;
  const int openError = info.open_error;
  char openErrorText[sizeof info.open_error_text];
  std::memcpy(openErrorText, info.open_error_text, sizeof openErrorText);
  info = f28up_session_info{};
  info.open_error = openError;
  std::memcpy(info.open_error_text, openErrorText, sizeof openErrorText);

  if (needs != Needs::Nothing && s->stop.load()) return info.result = F28UP_RESULT_STOPPED;
  if (needs == Needs::Port && s->com == nullptr) return info.result = F28UP_RESULT_NOT_OPEN;

  TimerPrecision precision;
  f28::CallReport report(s->port.c_str(), sinksOf(s), &s->stop);
  Call call(s->com, report, s->image.get());
  s->running = &report;
  const unsigned long heardBefore = s->com != nullptr ? s->com->Heard() : 0;
  int result = sessionResult(operation(call));
  CRS232* com = s->com;  // the operation may have opened it
  if (com != nullptr && com->Lost()) {
    info.port_lost = 1;
    if (result < 0) result = F28UP_RESULT_PORT_LOST;
    if (!s->lossReported) {
      s->lossReported = true;
      report.phaseEnds(f28::Phase::PortLost, result);
    }
  } else if (result < 0 && report.stopRequested()) {
    result = F28UP_RESULT_STOPPED;
  }
  s->running = nullptr;

  info.result = result;
  info.phase = report.lastPhase();
  const CallResults& results = call.results();
  if (results.ackSeen) {
    info.has_ack = 1;
    info.ack_command = results.ackCommand;
    info.ack_status = results.ackStatus;
  }
  const unsigned long heardAfter = com != nullptr ? com->Heard() : 0;
  info.bytes_heard = heardAfter >= heardBefore ? static_cast<long long>(heardAfter - heardBefore)
                                               : static_cast<long long>(heardAfter);
  if (results.versionRead) {
    info.has_version = 1;
    for (int k = 0; k < 3; ++k) info.version[k] = results.version[k];
  }
  info.lines_done = report.linesDone();
  info.lines_total = report.linesTotal();
  info.resends = report.resends();
  if (s->closeAfterCall) {
    s->closeAfterCall = false;
    closePort(s);
  }
  return result;
}

// Reads a deciphered image text into the session once (its program lines and password)
// when it is whole and programs a data record; otherwise says why and leaves the session
// without an image. The buffer is wiped either way.
int takeImage(f28up_session* s, Call& call, std::uint8_t* buffer, bool longer) {
  s->image.reset();
  call.setImage(nullptr);
  std::unique_ptr<ProgramImage> image(new (std::nothrow) ProgramImage);
  const bool read = image != nullptr && image->read(imageTextOf(buffer));
  f28::wipeBytes(buffer, kImageBufferSize);
  if (!read) {
    call.report().say(apimsg::kImageNotOpened);
    return F28UP_RESULT_IMAGE;
  }
  const int refusal = callcheck::refuseImage(judgeImage(image->check(), longer, ImageUse::Upgrade), call.report());
  if (refusal != F28UP_OK) return refusal == F28UP_ERR_NO_DATA ? F28UP_RESULT_NO_DATA : refusal;
  s->image = std::move(image);
  call.setImage(s->image.get());
  return F28UP_RESULT_OK;
}

std::unique_ptr<std::uint8_t[]> newImageBuffer() {
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[kImageBufferSize]());
}

int loadBytes(f28up_session* s, Call& call, const unsigned char* bytes, std::size_t size) {
  const f28::CallReport& report = call.report();
  if (bytes == nullptr) {
    report.say(apimsg::kImageNull);
    return F28UP_RESULT_NULL;
  }
  if (size > kImageBufferSize) {
    s->image.reset();
    call.setImage(nullptr);
    report.say(apimsg::kImageTooLong);
    return F28UP_RESULT_IMAGE;
  }
  std::unique_ptr<std::uint8_t[]> buffer = newImageBuffer();
  if (buffer == nullptr) {
    report.say(apimsg::kImageNotOpened);
    return F28UP_RESULT_IMAGE;
  }
  if (size > 0) std::memcpy(buffer.get(), bytes, size);
  imageCrypt(buffer.get(), static_cast<int>(size));
  return takeImage(s, call, buffer.get(), false);
}

int loadFile(f28up_session* s, Call& call, const char* path) {
  if (path == nullptr) return F28UP_RESULT_NULL;
  std::unique_ptr<std::uint8_t[]> buffer = newImageBuffer();
  if (buffer == nullptr) {
    call.report().say(apimsg::kImageNotOpened);
    return F28UP_RESULT_IMAGE;
  }
  bool longer = false;
  FileOpen opened = FileOpen::NotOpened;
  loadImageFileInto(path, buffer.get(), &longer, &opened, call.report());
  if (opened != FileOpen::Opened) {
    s->image.reset();
    call.setImage(nullptr);
    call.report().say(opened == FileOpen::NotAFile ? apimsg::kImageNotAFile : apimsg::kImageNotOpened);
    return F28UP_RESULT_IMAGE;
  }
  return takeImage(s, call, buffer.get(), longer);
}

// How a session streams: with the check before the start unless the host turned it off.
StreamOptions streamOptions(const f28up_session* s) {
  StreamOptions options;
  options.checkBeforeStart = s->checkBeforeStart;
  return options;
}

// The loader runs once this returns F28UP_OK: it answered the short probe, or the
// application confirmed the wake and the loader its full test, or else the one-shot
// upgrade's full test and wake found it.
int wakeForUpgrade(Call& call) {
  if (send_TestCommandWithin(call, callcheck::probePolls(kUpgradeProbeMs)) == F28UP_OK) return F28UP_OK;
  if (call.port()->Lost()) return F28UP_ERR_ENTER_UPGRADE;
  if (stopSampling(call, AppReplies::OnArrival) && enterUpgradeMode(call, AppReplies::OnArrival)) {
    return send_TestCommand(call) == F28UP_OK ? F28UP_OK : F28UP_ERR_ENTER_UPGRADE;
  }
  if (call.port()->Lost() || call.report().stopRequested()) return F28UP_ERR_ENTER_UPGRADE;
  return upgrade::wakeLoader(call, AppReplies::OnArrival);
}

// The whole upgrade once the image is in the session: the port opened for it when it
// was closed (and closed again when the call ends).
int upgradeLoaded(f28up_session* s, Call& call, const char* password) {
  if (s->com == nullptr) {
    if (openPort(s, call) != F28UP_RESULT_OK) return F28UP_RESULT_OPEN;
    s->closeAfterCall = true;
  }
  const int result = wakeForUpgrade(call);
  return result == F28UP_OK ? upgrade::programImage(call, password, streamOptions(s)) : result;
}

}  // namespace

extern "C" {

const char* F28UP_CALL f28up_result_name(int result) {
  const ResultText* r = findResult(result);
  return r != nullptr ? r->name : "F28UP_RESULT_UNKNOWN";
}

const char* F28UP_CALL f28up_result_text(int result) {
  const ResultText* r = findResult(result);
  return r != nullptr ? r->text : "unknown result";
}

f28up_session* F28UP_CALL f28up_session_new(const char* port, int baud) {
  if (port == nullptr) return nullptr;
  try {
    f28up_session* s = new f28up_session;
    s->port = port;
    s->baud = baud;
    return s;
  } catch (...) {
    return nullptr;
  }
}

void F28UP_CALL f28up_session_free(f28up_session* s) {
  if (s == nullptr || inHandler(s)) return;
  closePort(s);
  delete s;
}

int F28UP_CALL f28up_session_open(f28up_session* s) {
  return runCall(s, Needs::Nothing, [s](Call& call) { return openPort(s, call); });
}

void F28UP_CALL f28up_session_close(f28up_session* s) {
  if (s == nullptr || inHandler(s)) return;
  closePort(s);
}

int F28UP_CALL f28up_session_is_open(const f28up_session* s) { return s != nullptr && s->com != nullptr ? 1 : 0; }

void F28UP_CALL f28up_session_set_message_handler(f28up_session* s, f28up_message_fn fn, void* user) {
  if (s == nullptr) return;
  s->messages = fn;
  s->messageUser = user;
}

void F28UP_CALL f28up_session_set_event_handler(f28up_session* s, f28up_session_event_fn fn, void* user) {
  if (s == nullptr) return;
  s->events = fn;
  s->eventUser = user;
}

void F28UP_CALL f28up_session_set_check_before_start(f28up_session* s, int on) {
  if (s != nullptr) s->checkBeforeStart = on != 0;
}

void F28UP_CALL f28up_session_request_stop(f28up_session* s) {
  if (s != nullptr) s->stop.store(true);
}

void F28UP_CALL f28up_session_clear_stop(f28up_session* s) {
  if (s != nullptr) s->stop.store(false);
}

int F28UP_CALL f28up_session_load_image(f28up_session* s, const unsigned char* image, size_t size) {
  return runCall(s, Needs::Nothing, [s, image, size](Call& call) { return loadBytes(s, call, image, size); });
}

int F28UP_CALL f28up_session_load_image_file(f28up_session* s, const char* path) {
  return runCall(s, Needs::Nothing, [s, path](Call& call) { return loadFile(s, call, path); });
}

int F28UP_CALL f28up_session_probe(f28up_session* s, int wait_ms) {
  return runCall(s, Needs::Port,
                 [wait_ms](Call& call) { return send_TestCommandWithin(call, callcheck::probePolls(wait_ms)); });
}

int F28UP_CALL f28up_session_wake(f28up_session* s) {
  return runCall(s, Needs::Port, [](Call& call) -> int {
    if (!stopSampling(call, AppReplies::OnArrival)) return F28UP_RESULT_STOP_SAMPLING;
    return enterUpgradeMode(call, AppReplies::OnArrival) ? F28UP_RESULT_OK : F28UP_RESULT_ENTER_UPGRADE;
  });
}

int F28UP_CALL f28up_session_read_version(f28up_session* s, int digits[3]) {
  return runCall(s, Needs::Port, [digits](Call& call) -> int {
    if (digits == nullptr) return F28UP_RESULT_NULL;
    if (!stopSampling(call, AppReplies::OnArrival)) return F28UP_RESULT_VERSION;
    if (readVersion(call, AppReplies::OnArrival) < 0 || !call.results().versionRead) return F28UP_RESULT_VERSION;
    for (int k = 0; k < 3; ++k) digits[k] = call.results().version[k];
    return F28UP_RESULT_OK;
  });
}

int F28UP_CALL f28up_session_test(f28up_session* s) {
  return runCall(s, Needs::Port, [](Call& call) { return send_TestCommand(call); });
}

int F28UP_CALL f28up_session_unlock(f28up_session* s, const char* password) {
  return runCall(s, Needs::Port, [password](Call& call) -> int {
    // A short text (or none) asks for the image's password.
    const bool fromImage = callcheck::boundedLength(password, 16) <= 15;
    if (fromImage && call.image() == nullptr) return F28UP_RESULT_NO_IMAGE;
    return send_CSM(call, password != nullptr ? password : "");
  });
}

int F28UP_CALL f28up_session_erase(f28up_session* s, int sector) {
  return runCall(s, Needs::Port, [sector](Call& call) { return send_SectorEraseCommand(call, sector); });
}

int F28UP_CALL f28up_session_stream(f28up_session* s) {
  return runCall(s, Needs::Port, [s](Call& call) -> int {
    if (call.image() == nullptr) return F28UP_RESULT_NO_IMAGE;
    const int refusal = callcheck::refuseLowRate(s->baud, call.report());
    if (refusal != F28UP_OK) return refusal;
    const int result = streamImage(call, streamOptions(s));
    return result == F28UP_ERR_NO_DATA ? F28UP_RESULT_NO_DATA : result;
  });
}

int F28UP_CALL f28up_session_start(f28up_session* s) {
  return runCall(s, Needs::Port, [](Call& call) { return send_UpdateCommand(call); });
}

int F28UP_CALL f28up_session_upgrade(f28up_session* s, const char* password, const unsigned char* image,
                                     size_t size) {
  return runCall(s, Needs::Device, [s, password, image, size](Call& call) -> int {
    const int refusal = upgrade::refuseBeforeThePort(password, s->baud, call.report());
    if (refusal != F28UP_OK) return refusal;
    if (image != nullptr) {
      const int loaded = loadBytes(s, call, image, size);
      if (loaded != F28UP_RESULT_OK) return loaded;
    } else if (s->image == nullptr) {
      return F28UP_RESULT_NO_IMAGE;
    }
    return upgradeLoaded(s, call, password);
  });
}

int F28UP_CALL f28up_session_upgrade_file(f28up_session* s, const char* password, const char* path) {
  return runCall(s, Needs::Device, [s, password, path](Call& call) -> int {
    const int refusal = upgrade::refuseBeforeThePort(password, s->baud, call.report());
    if (refusal != F28UP_OK) return refusal;
    if (path != nullptr) {
      const int loaded = loadFile(s, call, path);
      if (loaded != F28UP_RESULT_OK) return loaded;
    } else if (s->image == nullptr) {
      return F28UP_RESULT_NO_IMAGE;
    }
    return upgradeLoaded(s, call, password);
  });
}

int F28UP_CALL f28up_session_get_info(const f28up_session* s, f28up_session_info* out) {
  if (s == nullptr || out == nullptr) return F28UP_RESULT_NULL;
  *out = s->info;
  return F28UP_RESULT_OK;
}

}  // extern "C"
