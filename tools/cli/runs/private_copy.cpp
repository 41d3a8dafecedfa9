/*
 * Writes given bytes to a file in a new private folder and removes both again, with each path
 * registered as a TemporaryPath while it exists.
 */
#include "runs/private_copy.h"

#include "platform/platform.h"

namespace cli {

PrivateCopy::~PrivateCopy() { remove(); }

bool PrivateCopy::create(std::string_view bytes, const std::string& name, std::string& reason) {
  remove();
  if (!makePrivateFolder(m_folder, reason)) {
    // Cleared so that remove() does not act on a folder that was never made.
    m_folder.clear();
    return false;
  }
  m_folderSlot = std::make_unique<TemporaryPath>(m_folder.c_str(), true);
  m_file = m_folder + kPathSeparator + name;
  // Registered before the file is made: a second Ctrl-C while it is written removes it.
  m_fileSlot = std::make_unique<TemporaryPath>(m_file.c_str(), false);
  if (!writePrivateFile(m_file, bytes, reason)) {
    remove();
    return false;
  }
  return true;
}

void PrivateCopy::remove() {
  if (!m_file.empty()) {
    // Removed while its slot still stands, so the file is registered for as long as it exists.
    removePathNow(m_file.c_str(), false);
    m_fileSlot.reset();
    m_file.clear();
  }
  if (!m_folder.empty()) {
    removePathNow(m_folder.c_str(), true);
    m_folderSlot.reset();
    m_folder.clear();
  }
}

}  // namespace cli
