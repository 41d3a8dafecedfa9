/*
 * Answers a WebSocket opening request and converts between bytes and frames, working only on
 * memory. Received bytes go in through feed, in pieces of whatever size, and next is then called
 * until it returns false. After that, failed tells a protocol error from a frame that is still
 * incomplete.
 */
#include "ws_frames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace ws {
namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  const std::size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The value of a header (names compared without case), "" when absent.
std::string header(const std::string& request, const std::string& name) {
  // The search starts at the first line break, so the request line is never taken for a header.
  // The name must be passed in lower case, because only the request's side is lowered.
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos && at + 2 < request.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = request.find("\r\n", start);
    // An empty line ends the headers, so nothing after it is searched.
    if (end == std::string::npos || end == start) break;
    const std::string line = request.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == name) return trim(line.substr(colon + 1));
    at = end;
  }
  return std::string();
}

}  // namespace

std::string acceptKey(const std::string& clientKey) {
  const std::string joined = clientKey + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // 20 digest bytes make 4 * (22 / 3) = 28 base64 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock writes but leaves out of its count.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string handshakeAnswer(const std::string& request, bool& ok) {
  const std::string key = header(request, "sec-websocket-key");
  ok = request.compare(0, 4, "GET ") == 0 && lower(header(request, "upgrade")) == "websocket" && !key.empty();
  if (!ok) return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
}

std::vector<std::uint8_t> frame(Opcode op, const std::uint8_t* payload, std::size_t n) {
  std::vector<std::uint8_t> f;
  f.push_back(static_cast<std::uint8_t>(0x80 | op));
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a two-byte or eight-byte
  // length, high byte first. 300 goes out as 126, 1, 44.
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    f.push_back(126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(127);
    for (int k = 7; k >= 0; --k) f.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * k)));
  }
  f.insert(f.end(), payload, payload + n);
  return f;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t n) { m_buffer.insert(m_buffer.end(), data, data + n); }

// A frame leaves the buffer only when it is whole, so after false more bytes can be fed and the
// header is parsed again from its start. A failure is permanent: later calls return false at once.
bool FrameReader::next(Frame& out) {
  if (m_failed || m_buffer.size() < 2) return false;
  const std::uint8_t b0 = m_buffer[0], b1 = m_buffer[1];
  if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) {  // reserved bits, or a client frame without its mask
    m_failed = true;
    return false;
  }
  std::size_t at = 2;
  std::uint64_t length = b1 & 0x7F;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (m_buffer.size() < at + extra + 4) return false;
  if (extra) {
    length = 0;
    for (std::size_t k = 0; k < extra; ++k) length = (length << 8) | m_buffer[at + k];
    at += extra;
  }
  // Checked before waiting for the payload, so an oversized frame fails on its header alone, and
  // the sum at + length below cannot overflow.
  if (length > kMaxPayload) {
    m_failed = true;
    return false;
  }
  const std::uint8_t* mask = &m_buffer[at];
  at += 4;
  if (m_buffer.size() < at + length) return false;
  out.op = static_cast<Opcode>(b0 & 0x0F);
  out.fin = (b0 & 0x80) != 0;
  out.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t k = 0; k < length; ++k) out.payload[k] = m_buffer[at + k] ^ mask[k % 4];
  // The mask pointer points into this buffer, so the erase must follow the unmasking. Bytes of the
  // next frame stay for the next call.
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
  return true;
}

}  // namespace ws
