// The one-shot upgrade with the stream's options: what upgraded_online_file does, and
// what a session of the library builds on. The exports pass the default options
// (StreamOptions in protocol/stream.h: no check before the start).
#pragma once
#include "protocol/stream.h"

namespace oneshot {
// Wake the loader, load the image, unlock, erase (options.eraseSelector), stream and
// start. With options.checkBeforeStart the stream checks its lines before the start.
int upgradeFile(const char* port, int baud, const char* password, const char* image_path,
                const StreamOptions& options);
}  // namespace oneshot
