// The WebSocket pieces f28sim serves the browser page with: the handshake's accept key
// (RFC 6455's own example), the answer to good and bad requests, and frames both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A client frame: masked, as browsers send them.
Bytes clientFrame(std::uint8_t first, const Bytes& payload, const std::uint8_t (&mask)[4]) {
  Bytes f{first};
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  }
  f.insert(f.end(), mask, mask + 4);
  for (std::size_t k = 0; k < n; ++k) f.push_back(payload[k] ^ mask[k % 4]);
  return f;
}

TEST(WebSocketFrames, AcceptKeyIsTheProtocolsExample) {
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, HandshakeAnswersOnlyAWebSocketRequest) {
  const std::string good =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:9\r\nupgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key:  dGhlIHNhbXBsZSBub25jZQ== \r\nSec-WebSocket-Version: 13\r\n\r\n";
  bool ok = false;
  const std::string answer = ws::handshakeAnswer(good, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u);
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");

  const char* bad[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",                                                 // plain HTTP
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",                                      // no key
      "POST / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n",          // not a GET
  };
  for (const char* request : bad) {
    SCOPED_TRACE(request);
    EXPECT_EQ(ws::handshakeAnswer(request, ok).rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_FALSE(ok);
  }
}

TEST(WebSocketFrames, ServerFramesCarryTheirLengthInEachForm) {
  const struct {
    std::size_t n;
    Bytes head;
  } cases[] = {
      {0, {0x82, 0}}, {14, {0x82, 14}}, {125, {0x82, 125}}, {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}}, {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes payload(c.n, 0xA5);
    const Bytes f = ws::frame(ws::kBinary, payload.data(), payload.size());
    ASSERT_EQ(f.size(), c.head.size() + c.n);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<long>(c.head.size())), c.head);
  }
}

TEST(WebSocketFrames, ClientFramesAreUnmaskedWhateverTheirCuts) {
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  Bytes stream = clientFrame(0x81, Bytes{'{', '}'}, mask);
  const Bytes frameBytes(300, 0x5A);
  const Bytes second = clientFrame(0x82, frameBytes, mask);
  stream.insert(stream.end(), second.begin(), second.end());
  // Fed a byte at a time, as a slow socket may hand them over.
  ws::FrameReader reader;
  std::vector<ws::Frame> frames;
  for (std::uint8_t b : stream) {
    reader.feed(&b, 1);
    ws::Frame f;
    while (reader.next(f)) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].op, ws::kText);
  EXPECT_EQ(frames[0].payload, (Bytes{'{', '}'}));
  EXPECT_EQ(frames[1].op, ws::kBinary);
  EXPECT_TRUE(frames[1].fin);
  EXPECT_EQ(frames[1].payload, frameBytes);
  EXPECT_FALSE(reader.failed());
}

TEST(WebSocketFrames, AnUnmaskedClientFrameIsAProtocolError) {
  ws::FrameReader reader;
  const Bytes unmasked{0x82, 0x01, 0x00};
  reader.feed(unmasked.data(), unmasked.size());
  ws::Frame f;
  EXPECT_FALSE(reader.next(f));
  EXPECT_TRUE(reader.failed());
}

}  // namespace
