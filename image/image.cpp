// The firmware image: reading an image file, RC4 with the image key, and the one
// process-wide image buffer that the password search and the streaming read.
#include "image/image.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "common/messages.h"
#include "common/progress.h"
#include "common/wipe.h"
#include "f28_settings.h"
#include "f28upgrade.h"
#include "image/image_file.h"

namespace {

// Messages of the image loader.
constexpr char kMsgNullPath[] = "decodeFileTosrcFile null pointer \r\n";
constexpr char kMsgFileOpen[] = "\nFile open = %s\n";
constexpr char kMsgEncode[] = "encode ...\r\n";
constexpr char kMsgEncodeDone[] = "encode success \r\n";

constexpr int kImageBufferLength = static_cast<int>(kImageBufferSize);
constexpr int kImageKeyLength = 16;

constexpr bool isImageKeyText(const char* key) {
  for (int k = 0; k < kImageKeyLength; ++k) {
    unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x01 || c > 0x7F) return false;
  }
  return key[kImageKeyLength] == '\0';
}
static_assert(sizeof(f28settings::kImageKey) == kImageKeyLength + 1 &&
                  isImageKeyText(f28settings::kImageKey),
              "the image key setting must be 16 characters, each byte 0x01-0x7F");

using ImageKey = std::array<std::uint8_t, kImageKeyLength>;

constexpr ImageKey buildKey() {
  ImageKey key{};
  for (int k = 0; k < kImageKeyLength; ++k) key[k] = static_cast<std::uint8_t>(f28settings::kImageKey[k]);
  return key;
}

// Zero when the library is loaded; only loadImageFile writes it.
std::uint8_t g_image[kImageBufferSize];

// The key in force: the build setting until a host replaces it.
ImageKey g_imageKey = buildKey();
std::mutex& imageKeyLock() {
  static std::mutex lock;
  return lock;
}

ImageKey currentImageKey() {
  std::lock_guard<std::mutex> hold(imageKeyLock());
  return g_imageKey;
}

// Held only while a load fills the process-wide buffer or a call copies it.
std::mutex& sharedImageLock() {
  static std::mutex lock;
  return lock;
}


// readFileToBuf, telling as well whether the file holds more than size bytes.
int readFileInto(const char* path, int& size, std::uint8_t* buffer, bool* longer) {
  if (longer != nullptr) *longer = false;
  if (buffer == nullptr) return 0;
  std::FILE* file = nullptr;
  if (openRegularFile(path, file) != FileOpen::Opened) return 0;
  f28::say(kMsgFileOpen, path);
  std::size_t stored = 0;
  if (size > 0) {
    // Stops at end of file or when the buffer is full; of a longer file one byte more
    // is read, the rest never.
    stored = readUpTo(file, buffer, static_cast<std::size_t>(size), longer);
  }
  std::fclose(file);
  size = static_cast<int>(stored);
  return 1;
}

// Reads and deciphers a file into buffer (capacity kImageBufferSize). The whole
// capacity is run through the cipher when the file cannot be opened.
bool readAndDecipher(const char* path, std::uint8_t* buffer, bool* longer) {
  int length = kImageBufferLength;
  bool opened = readFileInto(path, length, buffer, longer) != 0;
  f28::say(kMsgEncode);
  imageCrypt(buffer, length);
  f28::say(kMsgEncodeDone);
  return opened;
}

}  // namespace

std::uint8_t* imageBuffer() { return g_image; }

std::string_view imageTextOf(const std::uint8_t* buffer) {
  if (buffer == nullptr) return std::string_view();
  const void* nul = std::memchr(buffer, 0, kImageBufferSize);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - buffer) : kImageBufferSize;
  return std::string_view(reinterpret_cast<const char*>(buffer), n);
}

std::string_view imageText() { return imageTextOf(g_image); }

int readFileToBuf(const char* path, int& size, std::uint8_t* buffer) {
  return readFileInto(path, size, buffer, nullptr);
}

void rc4Init(std::uint8_t (&S)[256], const std::uint8_t* key, int keyLength) {
  for (int k = 0; k < 256; ++k) S[k] = static_cast<std::uint8_t>(k);
  if (key == nullptr || keyLength <= 0) return;  // no key to mix in
  unsigned j = 0;
  for (int k = 0; k < 256; ++k) {
    j = (j + S[k] + key[k % keyLength]) & 0xFFu;
    std::uint8_t t = S[k];
    S[k] = S[j];
    S[j] = t;
  }
}

void rc4Crypt(std::uint8_t (&S)[256], std::uint8_t* data, int length) {
  if (data == nullptr) return;
  unsigned i = 0;
  unsigned j = 0;
  for (int n = 0; n < length; ++n) {
    i = (i + 1) & 0xFFu;
    j = (j + S[i]) & 0xFFu;
    std::uint8_t t = S[i];
    S[i] = S[j];
    S[j] = t;
    data[n] ^= S[(S[i] + S[j]) & 0xFFu];
  }
}

void imageCrypt(std::uint8_t* data, int length) {
  ImageKey key = currentImageKey();
  std::uint8_t S[256];
  rc4Init(S, key.data(), kImageKeyLength);
  rc4Crypt(S, data, length);
}

ImageLoad loadImageFile(const char* path, bool* longer) {
  if (longer != nullptr) *longer = false;
  if (path == nullptr) {
    f28::say(kMsgNullPath);
    return ImageLoad::NullPath;
  }
  std::lock_guard<std::mutex> hold(sharedImageLock());
  std::memset(g_image, 0, kImageBufferSize);
  return readAndDecipher(path, g_image, longer) ? ImageLoad::Opened : ImageLoad::NotOpened;
}

void decodeFileTosrcFile(const char* path) { (void)loadImageFile(path); }

void copySharedImage(std::uint8_t* buffer) {
  std::lock_guard<std::mutex> hold(sharedImageLock());
  std::memcpy(buffer, g_image, kImageBufferSize);
}

CallImage::CallImage() : m_buffer(new (std::nothrow) std::uint8_t[kImageBufferSize]()) {}

CallImage::~CallImage() {
  if (m_buffer == nullptr) return;
  // The text holds the CSM password line.
  f28::wipeBytes(m_buffer, kImageBufferSize);
  delete[] m_buffer;
}

ImageLoad CallImage::load(const char* path, bool* longer) {
  if (longer != nullptr) *longer = false;
  if (path == nullptr) {
    f28::say(kMsgNullPath);
    copySharedImage(m_buffer);
    return ImageLoad::NullPath;
  }
  // Read and deciphered into this call's buffer without a lock; then, as a load does,
  // into the process-wide buffer, whole.
  std::memset(m_buffer, 0, kImageBufferSize);
  const bool opened = readAndDecipher(path, m_buffer, longer);
  std::lock_guard<std::mutex> hold(sharedImageLock());
  std::memcpy(g_image, m_buffer, kImageBufferSize);
  return opened ? ImageLoad::Opened : ImageLoad::NotOpened;
}

void CallImage::loadBytes(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t n = size < kImageBufferSize ? size : kImageBufferSize;
  std::memset(m_buffer, 0, kImageBufferSize);
  if (n > 0) std::memcpy(m_buffer, bytes, n);
  imageCrypt(m_buffer, static_cast<int>(n));
}

void loadImageFileInto(const char* path, std::uint8_t* buffer, bool* longer, FileOpen* opened,
                       const f28::CallReport& report) {
  if (longer != nullptr) *longer = false;
  std::memset(buffer, 0, kImageBufferSize);
  std::FILE* file = nullptr;
  *opened = openRegularFile(path, file);
  if (*opened != FileOpen::Opened) return;
  report.say(kMsgFileOpen, path);
  const std::size_t stored = readUpTo(file, buffer, kImageBufferSize, longer);
  std::fclose(file);
  report.say(kMsgEncode);
  imageCrypt(buffer, static_cast<int>(stored));
  report.say(kMsgEncodeDone);
}

void CallImage::sayDeciphered() {
  f28::say(kMsgEncode);
  f28::say(kMsgEncodeDone);
}

bool setImageKey(const char* key) {
  if (key == nullptr) return false;
  // Look at no more than one byte past a 16-character key.
  for (int k = 0; k < kImageKeyLength; ++k) {
    unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x01 || c > 0x7F) return false;
  }
  if (key[kImageKeyLength] != '\0') return false;
  ImageKey taken{};
  for (int k = 0; k < kImageKeyLength; ++k) taken[k] = static_cast<std::uint8_t>(key[k]);
  std::lock_guard<std::mutex> hold(imageKeyLock());
  g_imageKey = taken;
  return true;
}

bool F28UP_CALL file_decode2buf(char* path, char* buffer, int* unused) {
  (void)unused;  // accepted and never read
  if (path == nullptr || buffer == nullptr) {
    f28::say(kMsgNullPath);
    return false;
  }
  return readAndDecipher(path, reinterpret_cast<std::uint8_t*>(buffer), nullptr);
}
