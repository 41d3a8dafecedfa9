// The commands for image files: what an image holds, and conversion to and from plain
// Intel HEX under the image key. None of them touches a port.
#pragma once
#include <string>
#include <vector>

#include "global_options.h"
#include "views/progress_view.h"

namespace cli {

struct ImageOptions {
  std::string input;
  std::string output;
  bool force = false;  // write the output even when the text is not usable or lies outside the flash
  bool allowPermanentLock = false;  // let an all-zero CSM password through
  // encode: the input's addressing ("auto", "byte", "word"), its byte order, and the
  // CSM password the produced image sets.
  std::string addressing = "auto";
  bool lowByteFirst = false;
  std::string passwordFile;
  bool keepErased = false;  // encode: keep the data records of erased words (0xFFFF) only
};

// Warns (on standard error, unless quiet) of what an image will do to the device.
void warnOf(const GlobalOptions& g, const std::vector<std::string>& warnings);

int runImageInfo(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);
int runImageDecode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);
int runImageEncode(MessageRelay& relay, const GlobalOptions& g, const ImageOptions& o);

}  // namespace cli
