/*
 * Holds a small file to its limit: one that is longer is refused, not cut.
 */
#include "files.h"

#include "toolkit/f28tool.h"

namespace cli {

bool readSmallFile(const std::string& path, std::size_t limit, std::string& content, std::string& reason) {
  FileRead r;
  if (!readRegularFile(path, limit, r, reason)) return false;
  if (r.longer()) {
    f28tool::wipeString(r.content);
    reason = "'" + path + "' is longer than " + std::to_string(limit) + " bytes";
    return false;
  }
  // Content changes only here, so a failure leaves it untouched.
  content.swap(r.content);
  return true;
}

}  // namespace cli
