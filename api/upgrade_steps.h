// The steps of a whole upgrade that the one-shot exports and a session's upgrade share.
#pragma once
#include "protocol/application.h"

class CRS232;

namespace upgrade {

// Makes sure the loader runs: when it does not answer the test (its full wait), wakes
// it from the application and tests again. F28UP_OK, F28UP_ERR_STOP_SAMPLING,
// F28UP_ERR_ENTER_UPGRADE (also a port found gone).
int wakeLoader(CRS232* com, AppReplies replies);

// Unlock (a short text or none: the image's password), erase the back sectors, stream
// and start, once the call's image is in scope. A partly programmed image is never
// started.
int programImage(CRS232* com, const char* password);

// What the one-shot upgrade refuses before it opens a port: a password text of a wrong
// length (F28UP_ERR_PASSWORD_LEN), then a bit rate too low for program lines
// (F28UP_ERR_BAUD), each with its messages. F28UP_OK otherwise.
int refuseBeforeThePort(const char* password, int baud);

}  // namespace upgrade
