// The firmware image: RC4-enciphered Intel HEX text, deciphered into one
// process-wide buffer of 409600 bytes, and into a buffer of each image export's own.
//
// The exports that stream (send_app_api and the one-shot upgrade) each stream from an
// image of their own call (CallImage), so that calls on different ports run at the
// same time. The process-wide buffer keeps its meaning: each load fills it, and a
// later call with a null path streams what the last load put there. It is locked only
// while a load fills it or a call copies it, so it never holds a blend of two images.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/image_file.h"

namespace f28 {
class CallReport;
}

constexpr std::size_t kImageBufferSize = 409600;  // 400 x 1024

// The process-wide image buffer (zero at load time). Only the image loader writes it.
std::uint8_t* imageBuffer();
// The text of the process-wide buffer: up to its first NUL byte, or all of it when it
// has none.
std::string_view imageText();
// The text of an image buffer of kImageBufferSize bytes, read the same way.
std::string_view imageTextOf(const std::uint8_t* buffer);

// Reads a file ("rb") into buffer, at most size bytes; size becomes the count stored.
// 1 when the file was opened, 0 otherwise (size and buffer untouched). A path pointer
// of 0xFFFF or less (an ordinal, not a text) names no file, and a path that names no
// regular file (a FIFO, a device, a folder) is not opened: no load blocks or reads
// without end.
int readFileToBuf(const char* path, int& size, std::uint8_t* buffer);

void rc4Init(std::uint8_t (&S)[256], const std::uint8_t* key, int keyLength);
void rc4Crypt(std::uint8_t (&S)[256], std::uint8_t* data, int length);
// RC4 with the image key over the first length bytes; enciphers and deciphers alike.
void imageCrypt(std::uint8_t* data, int length);

enum class ImageLoad { Opened, NotOpened, NullPath };
// Clears the image buffer and fills it with the deciphered file, and says whether
// the file was opened (a null path leaves the buffer as it was). A file longer than
// the buffer fills it with its first 409600 bytes; longer (if given) then says so
// (one byte more is read to learn it, never the rest).
ImageLoad loadImageFile(const char* path, bool* longer = nullptr);
// The same without a result.
void decodeFileTosrcFile(const char* path);

// The image of one export's call: a buffer of its own, wiped and released when the
// call returns.
class CallImage {
 public:
  CallImage();
  ~CallImage();
  CallImage(const CallImage&) = delete;
  CallImage& operator=(const CallImage&) = delete;

  // false when there was no memory for the buffer.
  bool ready() const { return m_buffer != nullptr; }
  // Its text (imageTextOf).
  std::string_view text() const { return imageTextOf(m_buffer); }
  // Loads as loadImageFile does into the process-wide buffer, and fills this call's
  // image with the same bytes; a null path takes a copy of what the last load left.
  ImageLoad load(const char* path, bool* longer = nullptr);
  // Fills this call's image with a copy of an enciphered image held in memory (size at
  // most kImageBufferSize) and deciphers it there, printing nothing. The bytes are read
  // once, here; the process-wide buffer is left as it was.
  void loadBytes(const std::uint8_t* bytes, std::size_t size);
  // The load's messages ("encode ...", "encode success "), printed by a call whose image
  // was deciphered before its port opened, at the step where a file is loaded.
  static void sayDeciphered();

 private:
  std::uint8_t* m_buffer;
};

// Reads and deciphers an image file into buffer (kImageBufferSize bytes, cleared
// first) as a load does, with its messages (to report), leaving the process-wide buffer
// as it was. Nothing is read or deciphered unless the file opens: opened says how the
// open went. longer (if given): the file holds more than the buffer.
void loadImageFileInto(const char* path, std::uint8_t* buffer, bool* longer, FileOpen* opened,
                       const f28::CallReport& report);

// A copy of the process-wide buffer, taken whole (buffer holds kImageBufferSize bytes).
void copySharedImage(std::uint8_t* buffer);

// Replaces the image key for this process (16 characters, each 0x01-0x7F).
// false (key unchanged) for anything else. Never prints the key.
bool setImageKey(const char* key);
