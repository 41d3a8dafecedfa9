/*
 * Both functions move a file's bytes unchanged in one go and report failure as false with a reason
 * that names the path, testing the stream after opening and again after the transfer.
 */
#include "file_io.h"

#include <fstream>
#include <iterator>

namespace tools {

bool readFile(const std::string& path, std::string& content, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot open '" + path + "' for reading";
    return false;
  }
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    reason = "cannot read '" + path + "'";
    return false;
  }
  return true;
}

bool writeFile(const std::string& path, std::string_view content, std::string& reason) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    reason = "cannot open '" + path + "' for writing";
    return false;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so a full disk shows in the test below.
  out.close();
  if (!out) {
    reason = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace tools
