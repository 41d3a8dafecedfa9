#include "image/image.h"

#include <cstring>

#include "f28_settings.h"
#include "f28upgrade.h"

// Placeholder until the image loader is built.
namespace {
std::uint8_t g_image[kImageBufferSize];
}

std::uint8_t* imageBuffer() { return g_image; }
std::string_view imageText() {
  const void* nul = std::memchr(g_image, 0, kImageBufferSize);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - g_image)
                      : kImageBufferSize;
  return std::string_view(reinterpret_cast<const char*>(g_image), n);
}
int readFileToBuf(const char* path, int& size, std::uint8_t* buffer) {
  (void)path; (void)size; (void)buffer;
  return 0;
}
void rc4Init(std::uint8_t (&S)[256], const std::uint8_t* key, int keyLength) {
  (void)S; (void)key; (void)keyLength;
}
void rc4Crypt(std::uint8_t (&S)[256], std::uint8_t* data, int length) {
  (void)S; (void)data; (void)length;
}
void imageCrypt(std::uint8_t* data, int length) { (void)data; (void)length; }
ImageLoad loadImageFile(const char* path) { return path ? ImageLoad::NotOpened : ImageLoad::NullPath; }
void decodeFileTosrcFile(const char* path) { loadImageFile(path); }
ImageGuard::ImageGuard() {}
ImageGuard::~ImageGuard() {}
bool setImageKey(const char* key) { (void)key; return false; }

bool F28UP_CALL file_decode2buf(char* path, char* buffer, int* unused) {
  (void)path; (void)buffer; (void)unused;
  return false;
}
