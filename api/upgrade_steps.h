// The steps of a whole upgrade that the one-shot exports and a session's upgrade share,
// on the call object of either.
#pragma once
#include "protocol/application.h"
#include "protocol/stream.h"

class Call;
namespace f28 {
class CallReport;
}

namespace upgrade {

// Makes sure the loader runs: when it does not answer the test (its full wait), wakes
// it from the application and tests again. F28UP_OK, F28UP_ERR_STOP_SAMPLING,
// F28UP_ERR_ENTER_UPGRADE (also a port found gone).
int wakeLoader(Call& call, AppReplies replies);

// Unlock (a short text or none: the image's password), erase (options.eraseSelector),
// stream (with the check before the start when the options ask for it) and start, once
// the call's image is in scope. A partly programmed image is never started.
int programImage(Call& call, const char* password, const StreamOptions& options);

// What the one-shot upgrade refuses before it opens a port: a password text of a wrong
// length (F28UP_ERR_PASSWORD_LEN), then a bit rate too low for program lines
// (F28UP_ERR_BAUD), each with its messages to the report. F28UP_OK otherwise.
int refuseBeforeThePort(const char* password, int baud, const f28::CallReport& report);

}  // namespace upgrade
