// The image the library streams, as the tool checked it. The library opens the image
// by its name; were it given the user's file, a file replaced after the tool's check
// would be programmed unchecked. So it is given a copy of exactly the bytes the tool
// read and checked, in a folder of the tool's own (mode 0700, the file 0600; on
// Windows in the user's own temporary folder), removed on every way out: the copy's
// end, an exception, and a second Ctrl-C (the first lets the run end as usual).
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace cli {

class PrivateCopy {
 public:
  PrivateCopy() = default;
  ~PrivateCopy();
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  // Writes the bytes into a new folder; false with a reason (nothing is left then).
  bool create(std::string_view bytes, const std::string& name, std::string& reason);
  // The copy's path, for the library.
  const std::string& path() const { return m_file; }
  // Removes the copy and its folder.
  void remove();

 private:
  std::string m_folder;
  std::string m_file;
  std::unique_ptr<TemporaryPath> m_folderSlot;
  std::unique_ptr<TemporaryPath> m_fileSlot;
};

}  // namespace cli
