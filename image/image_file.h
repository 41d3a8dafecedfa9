// Opening and reading an image file. Only a regular file is ever opened: a path that
// names a FIFO, a device or a folder is looked at (stat) and never opened, so that no
// load can block on it or read it without end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum class FileOpen {
  Opened,     // a regular file, open for reading ("rb")
  NotOpened,  // no such file, no access, or no text at all (null or an ordinal)
  NotAFile,   // it exists but is no regular file (FIFO, device, folder)
};

// Opens path for reading when it names a regular file; file is set only then. A path
// pointer of 0xFFFF or less (an ordinal, not a text) names no file. Prints nothing.
FileOpen openRegularFile(const char* path, std::FILE*& file);

// Reads up to capacity bytes and returns the count stored. When the buffer fills,
// exactly one more byte is read (and dropped) to learn whether the file goes on:
// longer (if given) says it does. Never reads further.
std::size_t readUpTo(std::FILE* file, std::uint8_t* buffer, std::size_t capacity, bool* longer);
