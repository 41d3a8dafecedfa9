#include "image/image_file.h"

#include <sys/stat.h>

#if defined(_WIN32)
#  include <io.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace {

// Pointer values up to this one are resource ordinals or small integers a host passed
// by mistake, never file names: they are not read as text.
constexpr std::uintptr_t kLowestTextAddress = 0xFFFF;

bool namesNoFile(const char* path) {
  return reinterpret_cast<std::uintptr_t>(path) <= kLowestTextAddress;
}

#if defined(_WIN32)

// 64-bit sizes: a file of 2 GiB or more is still a regular file to be refused whole.
using FileStatus = struct _stat64;
bool isRegular(const FileStatus& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

FileOpen openChecked(const char* path, std::FILE*& file) {
  FileStatus st;
  if (_stat64(path, &st) != 0) return FileOpen::NotOpened;
  if (!isRegular(st)) return FileOpen::NotAFile;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return FileOpen::NotOpened;
  // What was opened is what was looked at (not a device swapped in meanwhile).
  FileStatus now;
  if (_fstat64(_fileno(f), &now) != 0 || !isRegular(now)) {
    std::fclose(f);
    return FileOpen::NotAFile;
  }
  file = f;
  return FileOpen::Opened;
}

#else

FileOpen openChecked(const char* path, std::FILE*& file) {
  struct stat st;
  if (::stat(path, &st) != 0) return FileOpen::NotOpened;
  if (!S_ISREG(st.st_mode)) return FileOpen::NotAFile;
  // Non-blocking, so that a FIFO swapped in after the stat cannot hold the open; the
  // descriptor's own status then decides.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FileOpen::NotOpened;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
    ::close(fd);
    return FileOpen::NotAFile;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    return FileOpen::NotOpened;
  }
  file = f;
  return FileOpen::Opened;
}

#endif

}  // namespace

FileOpen openRegularFile(const char* path, std::FILE*& file) {
  if (namesNoFile(path)) return FileOpen::NotOpened;
  return openChecked(path, file);
}

std::size_t readUpTo(std::FILE* file, std::uint8_t* buffer, std::size_t capacity, bool* longer) {
  if (longer != nullptr) *longer = false;
  if (file == nullptr || buffer == nullptr) return 0;
  const std::size_t stored = capacity > 0 ? std::fread(buffer, 1, capacity, file) : 0;
  if (stored == capacity && longer != nullptr) *longer = std::fgetc(file) != EOF;
  return stored;
}
