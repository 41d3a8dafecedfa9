#include "ws_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ws_frames.h"

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kLongestRequest = 8192;
constexpr int kHandshakeMs = 5000;

// Writes everything, waiting while the descriptor takes nothing; false when it fails.
bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

bool sendFrame(int fd, ws::Opcode op, const std::uint8_t* data, std::size_t n) {
  const std::vector<std::uint8_t> f = ws::frame(op, data, n);
  return writeAll(fd, f.data(), f.size());
}

// Reads the opening request up to its empty line; "" on a time-out or a closed socket.
std::string readRequest(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kLongestRequest) {
    struct pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kHandshakeMs) <= 0) return std::string();
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::string();
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace

bool WebSocketBridge::start(const std::string& address, const std::string& ptyPath, bool quiet, std::string& error) {
  m_ptyPath = ptyPath;
  m_quiet = quiet;
  const std::size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
  const std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    error = "--websocket takes PORT or HOST:PORT with an IPv4 HOST, not '" + address + "'";
    return false;
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  m_loopback = (ntohl(sa.sin_addr.s_addr) >> 24) == 127;
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t len = sizeof sa;
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_listen, 4) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
    error = "cannot listen on " + address + ": " + std::strerror(errno);
    return false;
  }
  m_url = "ws://" + host + ":" + std::to_string(ntohs(sa.sin_port));
  // The device's signals (SIGINT, SIGTERM, SIGHUP) belong to the thread that runs it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  m_thread = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void WebSocketBridge::status(const std::string& text) const {
  if (!m_quiet) std::fprintf(stderr, "f28sim: websocket: %s\n", text.c_str());
}

void WebSocketBridge::stop() {
  if (!m_thread.joinable()) return;
  m_stop = true;
  const char wake = 1;
  (void)!write(m_wake[1], &wake, 1);
  m_thread.join();
  for (int fd : {m_listen, m_wake[0], m_wake[1]}) {
    if (fd >= 0) close(fd);
  }
  m_listen = m_wake[0] = m_wake[1] = -1;
}

void WebSocketBridge::run() {
  while (!m_stop) {
    struct pollfd pfd[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(pfd, 2, -1) < 0 && errno != EINTR) return;
    if (m_stop) return;
    if (!(pfd[0].revents & POLLIN)) continue;
    const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Each byte the paced line hands over goes out at once: without this, Nagle's rule
    // holds a small frame until the page's delayed acknowledgement (some 40 ms).
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(client);
    close(client);
  }
}

void WebSocketBridge::serve(int client) {
  bool ok = false;
  const std::string answer = ws::handshakeAnswer(readRequest(client), ok);
  writeAll(client, answer.data(), answer.size());
  if (!ok) return;
  const int line = open(m_ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line < 0) {
    status("cannot open " + m_ptyPath + ": " + std::strerror(errno));
    sendFrame(client, ws::kClose, nullptr, 0);
    return;
  }
  tcflush(line, TCIFLUSH);  // what an earlier host left unread is not this page's
  status("a page connected");
  ws::FrameReader reader;
  std::uint8_t buf[kChunk];
  bool open = true;
  while (open && !m_stop) {
    struct pollfd pfd[3] = {{client, POLLIN, 0}, {line, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(pfd, 3, -1) < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) {
      const ssize_t n = read(line, buf, sizeof buf);
      if (n > 0 && !sendFrame(client, ws::kBinary, buf, static_cast<std::size_t>(n))) break;
    } else if (pfd[1].revents & (POLLHUP | POLLERR)) {
      break;  // the device's end of the line is closed: the simulator is ending
    }
    if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) break;
    reader.feed(buf, static_cast<std::size_t>(n));
    ws::Frame f;
    while (open && reader.next(f)) {
      if (f.op == ws::kBinary || f.op == ws::kContinuation) {
        open = writeAll(line, f.payload.data(), f.payload.size());
      } else if (f.op == ws::kText) {
        status("the page opened its port: " + std::string(f.payload.begin(), f.payload.end()));
      } else if (f.op == ws::kPing) {
        open = sendFrame(client, ws::kPong, f.payload.data(), f.payload.size());
      } else if (f.op == ws::kClose) {
        sendFrame(client, ws::kClose, f.payload.data(), std::min<std::size_t>(f.payload.size(), 2));
        open = false;
      }
    }
    if (reader.failed()) break;
  }
  if (m_stop) sendFrame(client, ws::kClose, nullptr, 0);
  close(line);
  status("the page disconnected");
}
