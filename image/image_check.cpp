/*
 * Decides whether an image may be programmed, before anything is sent. The text comes from a named
 * file, read and deciphered into a buffer of the call's own, or from a copy of the process-wide
 * image when the path is null. A dry walk over it gives an ImageCheck, which judgeImage turns into
 * one fault and the matching result code. Buffers and the file handle have owners that release
 * them on every return.
 */
#include "image/image_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "f28upgrade.h"
#include "image/image.h"
#include "image/image_file.h"

namespace {

ImageVerdict refused(ImageFault fault, const ImageCheck& check = ImageCheck{}) {
  return {fault, fault == ImageFault::NoData ? F28UP_ERR_NO_DATA : F28UP_ERR_IMAGE, check};
}

}  // namespace

// The first test that hits decides, so the order matters: text with neither data records nor an
// end record gives NoData for Upgrade but NoEndRecord for Stream.
ImageVerdict judgeImage(const ImageCheck& check, bool longer, ImageUse use) {
  if (longer) return refused(ImageFault::TooLong, check);
  if (check.result == F28UP_ERR_IMAGE) return refused(ImageFault::Malformed, check);
  if (use == ImageUse::Upgrade && check.result == F28UP_ERR_NO_DATA) return refused(ImageFault::NoData, check);
  if (!check.endOfFile) return refused(ImageFault::NoEndRecord, check);
  return {ImageFault::None, F28UP_OK, check};
}

namespace {

ImageVerdict judge(std::string_view text, bool longer, ImageUse use) {
  return judgeImage(checkImageText(text), longer, use);
}

// The text of a deciphered buffer: up to its first NUL byte, as imageText() reads the
// image buffer.
std::string_view textOf(const std::uint8_t* buffer, std::size_t stored) {
  // The search stops at stored because a file's buffer is allocated uninitialised and holds
  // nothing meaningful beyond that count.
  const void* nul = std::memchr(buffer, 0, stored);
  const std::size_t n =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - buffer) : stored;
  return std::string_view(reinterpret_cast<const char*>(buffer), n);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ImageVerdict checkImageFile(const char* path, ImageUse use) {
  if (path == nullptr) {
    // The image an earlier load left, taken whole.
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[kImageBufferSize]);
    if (copy == nullptr) return refused(ImageFault::NotOpened);
    copySharedImage(copy.get());
    return judge(textOf(copy.get(), kImageBufferSize), false, use);
  }
  std::FILE* opened = nullptr;
  switch (openRegularFile(path, opened)) {
    case FileOpen::Opened:
      break;
    case FileOpen::NotAFile:
      return refused(ImageFault::NotAFile);
    case FileOpen::NotOpened:
      return refused(ImageFault::NotOpened);
  }
  std::unique_ptr<std::FILE, FileCloser> file(opened);
  // No memory for the copy: the file cannot be read, and so not checked.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kImageBufferSize]);
  if (buffer == nullptr) return refused(ImageFault::NotOpened);
  bool longer = false;
  const std::size_t stored = readUpTo(file.get(), buffer.get(), kImageBufferSize, &longer);
  file.reset();
  // Refused before deciphering, so this verdict carries an all-zero check, and judge below can
  // pass false for longer.
  if (longer) return refused(ImageFault::TooLong);
  imageCrypt(buffer.get(), static_cast<int>(stored));
  return judge(textOf(buffer.get(), stored), false, use);
}


