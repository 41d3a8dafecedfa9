// The firmware image: RC4-enciphered Intel HEX text, deciphered into one
// process-wide buffer of 409600 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::size_t kImageBufferSize = 409600;  // 400 x 1024

// The process-wide image buffer (zero at load time). Only the image loader writes it.
std::uint8_t* imageBuffer();
// The image text: the buffer up to its first NUL byte, or all of it when it has none.
// Readers never look beyond this view.
std::string_view imageText();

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

// Serialises the exports that load or read the image buffer: while one thread holds
// the guard, another waits. The thread that holds it may take it again (an export
// that calls another). Calls that do not touch the image never take it.
class ImageGuard {
 public:
  ImageGuard();
  ~ImageGuard();
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
};

// Replaces the image key for this process (16 characters, each 0x01-0x7F).
// false (key unchanged) for anything else. Never prints the key.
bool setImageKey(const char* key);
