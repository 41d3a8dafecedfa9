// The page's entry points into the library: the one-shot upgrade on an image in memory
// (f28up_upgrade_image, called by the page directly), the summary of an image by the
// tool's own walk, and the tool's one-line meaning of a result. The library's messages,
// its progress and its events go to the page's handlers (Module.onMessage, onProgress,
// onEvent in web/app.js).
#include <emscripten.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "f28upgrade.h"
#include "image_tools.h"
#include "protocol/program_line.h"
#include "diagnosis.h"
#include "json.h"
#include "results.h"
#include "serial/crs232.h"
#include "f28tool.h"

EM_JS(void, f28_page_message, (const char* text, std::size_t n), {
  if (Module.onMessage) Module.onMessage(HEAPU8.slice(text, text + n));
});
EM_JS(void, f28_page_progress, (int done, int total), {
  if (Module.onProgress) Module.onProgress(done, total);
});
EM_JS(void, f28_page_event, (int phase, int step, int done, int total, int result), {
  if (Module.onEvent) Module.onEvent(phase, step, done, total, result);
});

namespace {

// The explanation of a call that lost its port, whatever its step's code.
constexpr const char* kPortLost =
    "the port was lost: the device was unplugged or its line closed during the upgrade";

void F28UP_CALL onProgress(int done, int total, void*) { f28_page_progress(done, total); }

// What this port's calls of the run went through, for the tool's diagnosis.
cli::CallTrace g_trace;

void F28UP_CALL onEvent(const f28up_event* e, void*) {
  g_trace.take(*e);
  f28_page_event(e->phase, e->step, e->lines_done, e->lines_total, e->result);
}

void onMessage(const char* text, std::size_t n, void*) { f28_page_message(text, n); }

std::string g_answer;  // the text handed back by the last query below

}  // namespace

extern "C" {

// Routes the library's messages, progress and events to the page. Called once, when
// the module has loaded.
EMSCRIPTEN_KEEPALIVE void web_attach(void) {
  f28tool::setMessageSink(onMessage, nullptr);
  f28up_set_progress_callback(onProgress, nullptr);
  f28up_set_event_callback(onEvent, nullptr);
}

// What the tool's 'image info' says of an image file's bytes: {"summary": its JSON
// summary (the same walk, ranges, password line but never its value, verdict),
// "map_refusal": why the tool's flash map refuses it, "" when it does not,
// "plain_intel_hex": the file is plain Intel HEX, not an image}.
EMSCRIPTEN_KEEPALIVE const char* web_image_info(const std::uint8_t* image, int size) {
  const std::string_view file(reinterpret_cast<const char*>(image), size > 0 ? static_cast<std::size_t>(size) : 0);
  std::string plain = cli::applyImageKey(file.substr(0, f28tool::kImageBufferSize));
  cli::ImageSummary summary = cli::summarizeText(cli::imageTextOf(plain), file.size());
  f28tool::wipeString(plain);  // the plain text holds the password line
  // A file that is no image but would stream as it is, not deciphered, is plain Intel
  // HEX: that is its one problem (what its deciphered bytes showed is noise).
  bool plainHex = false;
  if (!summary.usable()) {
    const std::string_view asIs = file.substr(0, f28tool::kImageBufferSize);
    plainHex = cli::summarizeText(cli::imageTextOf(std::string(asIs)), file.size()).usable();
    if (plainHex) {
      summary.problems.assign(1, cli::kPlainIntelHex);
      summary.warnings.clear();
      summary.mapWarnings.clear();
    }
  }
  cli::JsonObject answer;
  answer.addRaw("summary", cli::describeJson(summary)).add("map_refusal", cli::mapRefusal(summary, cli::MapPolicy{}))
      .add("plain_intel_hex", plainHex);
  g_answer = answer.str();
  return g_answer.c_str();
}

// A new run on this instance's port: its calls' trace starts empty.
EMSCRIPTEN_KEEPALIVE void web_trace_reset(void) { g_trace = cli::CallTrace{}; }

// The tool's diagnosis of the run's last call (the upgrade's, of code), from the trace
// of every call of the run and what the library tells after the last one (called: 0
// when the run stopped before any call): {"exit",
// "name", "explanation", "suggestion", "phases" (bit 1 << phase for each phase begun),
// "lines_done", "lines_total", "port_lost"}. open_text: why the page's port did not
// open ("" when it did); password_source: "given", "image" or "default".
EMSCRIPTEN_KEEPALIVE const char* web_diagnose(int code, int called, const char* port, const char* open_text,
                                              const char* password_source) {
  cli::CallFacts facts;
  facts.op = cli::Operation::Upgrade;
  facts.code = code;
  facts.port = port;
  facts.trace = g_trace;
  facts.after = cli::CallAftermath::read();
  facts.passwordSource = password_source;
  if (code == F28UP_ERR_OPEN || code == F28UP_ERR_OPEN2) {
    // A page's port has no system error of its own: the page says why it did not open.
    facts.openCause = cli::OpenCause::Other;
    facts.after.openText = open_text;
  }
  // A run stopped before the page called the library: the device was never touched.
  const cli::Explanation e =
      !called && code == F28UP_ERR_STOPPED ? cli::interruptedBeforeCall() : cli::diagnose(facts);
  cli::JsonObject answer;
  answer.add("exit", e.exitStatus).add("name", e.name).add("explanation", e.explanation)
      .add("suggestion", e.suggestion).add("phases", static_cast<long long>(g_trace.phasesBegun))
      .add("lines_done", g_trace.linesDone).add("lines_total", g_trace.linesTotal)
      .add("port_lost", g_trace.portLost || facts.after.portLost);
  g_answer = answer.str();
  return g_answer.c_str();
}

// The tool's one line on the result of an upgrade, or the lost port's.
EMSCRIPTEN_KEEPALIVE const char* web_explain(int code, int portLost) {
  g_answer = portLost ? std::string(kPortLost) : cli::explain(cli::Operation::Upgrade, code).explanation;
  return g_answer.c_str();
}

}  // extern "C"

extern "C" {

// The bit rate of a baud index (0 past the table's end): the page's choice of rates.
EMSCRIPTEN_KEEPALIVE int web_bit_rate(int index) {
  if (index < 0 || index > f28tool::kMaxBaudIndex) return 0;
  return static_cast<int>(f28tool::kBitRates[static_cast<std::size_t>(index)]);
}

// Whether the library streams at a baud index's bit rate (the slowest two it refuses).
EMSCRIPTEN_KEEPALIVE int web_bit_rate_taken(int index) {
  return web_bit_rate(index) > 0 && progline::rateConfirmsLines(baudRateOfIndex(index)) ? 1 : 0;
}

// The codes of the page's own refusals, which are the library's: an unusable image
// (the signature's too), and a password that is not 32 hexadecimal characters.
EMSCRIPTEN_KEEPALIVE int web_image_refusal(void) { return F28UP_ERR_IMAGE; }
EMSCRIPTEN_KEEPALIVE int web_password_refusal(void) { return F28UP_ERR_PASSWORD_LEN; }
// The result of a run the user stopped before the library was called.
EMSCRIPTEN_KEEPALIVE int web_stop_code(void) { return F28UP_ERR_STOPPED; }

}  // extern "C"
