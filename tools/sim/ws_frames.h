// The WebSocket protocol (RFC 6455) as far as f28sim serves it: the opening handshake
// and the frames, as plain functions on bytes (the socket work is in ws_bridge.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ws {

enum Opcode : std::uint8_t { kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key: base64 of the SHA-1
// of the key and the protocol's fixed GUID.
std::string acceptKey(const std::string& clientKey);

// The server's answer to a client's opening request (the text up to and with its empty
// line): "101 Switching Protocols" for a GET with "Upgrade: websocket" and a key, or a
// "400 Bad Request" (ok false).
std::string handshakeAnswer(const std::string& request, bool& ok);

// A frame from the server: never masked, FIN set.
std::vector<std::uint8_t> frame(Opcode op, const std::uint8_t* payload, std::size_t n);

struct Frame {
  Opcode op;
  bool fin;
  std::vector<std::uint8_t> payload;  // unmasked
};

// Cuts the client's byte stream into frames. Client frames must be masked; an unmasked
// one, a reserved bit or a payload above the limit is a protocol error.
class FrameReader {
 public:
  static constexpr std::size_t kMaxPayload = 1 << 20;
  void feed(const std::uint8_t* data, std::size_t n);
  // The next whole frame; false when none is complete yet (or after an error).
  bool next(Frame& out);
  bool failed() const { return m_failed; }

 private:
  std::vector<std::uint8_t> m_buffer;
  bool m_failed = false;
};

}  // namespace ws
