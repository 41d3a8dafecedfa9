// The commands for image files: what an image holds, and conversion to and from plain
// Intel HEX under the image key. None of them touches a port.
#pragma once
#include <string>

#include "global_options.h"
#include "progress_view.h"

namespace cli {

struct ImageOptions {
  std::string input;
  std::string output;
  bool force = false;  // write the output even when the text is not usable
};

int runImageInfo(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);
int runImageDecode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);
int runImageEncode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);

}  // namespace cli
