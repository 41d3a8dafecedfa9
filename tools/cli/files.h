// The files the tool reads and writes. It reads regular files only, and no more of one
// than it can use: a path may name a device that never ends (/dev/zero), a FIFO that
// blocks, a folder, or a sparse file of gigabytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cli {

// What a read found.
struct FileRead {
  std::string content;         // at most limit + 1 bytes
  std::uint64_t fileBytes = 0;  // the file's size (may exceed what was read)
  bool longer() const { return content.size() > limitRead; }
  std::size_t limitRead = 0;
};

// Reads a regular file: at most limit + 1 bytes (so that a longer file can be told
// apart). false with a reason that names the path and what it is (no such file, a
// folder, a device, a FIFO, no permission) when it is no regular file or cannot be read.
bool readRegularFile(const std::string& path, std::size_t limit, FileRead& read, std::string& reason);

// The same for a small text file that must fit: false when it is longer than limit.
bool readSmallFile(const std::string& path, std::size_t limit, std::string& content, std::string& reason);

// Writes a whole output file. A regular file (or a new one) is written to a temporary file
// beside it, then renamed into place: an interrupted or failed write never leaves half
// a file in place of the old one. What is no regular file (/dev/stdout, a FIFO, a
// device) is written as it stands. secret: the file may be read by this user only (mode
// 0600; on Windows the folder's rights apply). false with a reason when any part of
// it was not written; nothing of the temporary file is left then.
bool writeOutputFile(const std::string& path, std::string_view bytes, bool secret, std::string& reason);

// What one read of standard input gave: a byte, the end of the input, or an error (its
// reason set).
enum class ByteRead { Byte, End, Error };

// Takes one line, a byte at a time from next (so that no buffer keeps a copy of a
// secret): up to LF or the end of the input, at most 1023 characters, the CRs at its end
// dropped. false with the reason set, and the line wiped, on an error or a longer line.
bool takeLine(const std::function<ByteRead(char&, std::string&)>& next, std::string& line, std::string& reason);

}  // namespace cli
