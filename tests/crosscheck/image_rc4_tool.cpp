// Runs the library's RC4 and image loader over files, so that a script can compare
// them with an independent RC4 (pycryptodome, openssl).
//
//   image_rc4_tool raw <key as hex> <in> <out>       rc4Init + rc4Crypt over all of <in>
//   image_rc4_tool decode <key> <in> <out> <fill>     file_decode2buf into a 409600-byte
//                                                    buffer filled with byte <fill> (hex)
//   image_rc4_tool load <key> <in> <out>             decodeFileTosrcFile, then the image text
//
// <key> is a 16-character image key, set with setImageKey. Exit status: 0 done (decode:
// the file was opened), 1 decode: not opened, 2 usage or I/O error, 3 key refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/messages.h"
#include "f28upgrade.h"
#include "image/image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool readAll(const char* path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool writeAll(const char* path, const std::uint8_t* data, std::size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(out);
}

bool parseHex(const std::string& text, Bytes& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t k = 0; k < text.size(); k += 2) {
    char* end = nullptr;
    std::string pair = text.substr(k, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: image_rc4_tool raw|decode|load ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  f28::setMessageSink([](const char*, std::size_t, void*) {}, nullptr);
  if (argc < 5) return usage();
  const std::string mode = argv[1];

  if (mode == "raw") {
    Bytes key, data;
    if (!parseHex(argv[2], key) || key.size() > 256 || !readAll(argv[3], data)) return usage();
    std::uint8_t S[256];
    rc4Init(S, key.data(), static_cast<int>(key.size()));
    rc4Crypt(S, data.data(), static_cast<int>(data.size()));
    return writeAll(argv[4], data.data(), data.size()) ? 0 : 2;
  }
  if (!setImageKey(argv[2])) return 3;
  if (mode == "decode") {
    if (argc < 6) return usage();
    Bytes fill;
    if (!parseHex(argv[5], fill) || fill.size() != 1) return usage();
    Bytes buffer(kImageBufferSize, fill[0]);
    bool opened = file_decode2buf(argv[3], reinterpret_cast<char*>(buffer.data()), nullptr);
    if (!writeAll(argv[4], buffer.data(), buffer.size())) return 2;
    return opened ? 0 : 1;
  }
  if (mode == "load") {
    decodeFileTosrcFile(argv[3]);
    std::string_view text = imageText();
    return writeAll(argv[4], reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) ? 0 : 2;
  }
  return usage();
}
