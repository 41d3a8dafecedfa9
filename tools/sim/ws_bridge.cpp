#include "ws_bridge.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "ws_origin.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHandshake = std::chrono::seconds(3);       // the opening request and the answer
constexpr std::size_t kMostWaiting = 16;                   // connections in their handshake at once
// A page that closes its socket and opens the next at once (the probe, then the
// upgrade) comes before its close is answered: the new request waits this long for
// the slot before it is refused.
constexpr auto kSlotWait = std::chrono::milliseconds(1000);
constexpr auto kSlotLook = std::chrono::milliseconds(10);
constexpr std::size_t kMostUnread = 64 * 1024;             // the device's bytes the page has not taken
constexpr auto kUnreadFor = std::chrono::seconds(2);       // ... or any of them, this long
constexpr auto kWatchEvery = std::chrono::milliseconds(100);
constexpr auto kCloseGrace = std::chrono::milliseconds(300);  // for the page to answer our close
constexpr auto kStopAtMost = std::chrono::milliseconds(500);
constexpr std::size_t kLongestRequest = 8192;
constexpr std::size_t kLongestMessage = 1 << 20;
constexpr std::size_t kLongestNote = 200;  // of a text message, in the status line

// A text message in a status line: printable, and not too long.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, kLongestNote)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > kLongestNote) out += "...";
  return out;
}

class Handshake;
class Session;

}  // namespace

struct WebSocketBridge::Impl {
  // What the handlers touch comes first: the io_context, destroyed before it, destroys
  // the handlers it still holds (and the connections they keep).
  BridgeSettings settings;
  std::string url;
  bool loopback = true;
  std::string ptyPath;
  std::promise<void> ended;
  bool stopping = false;
  std::set<Handshake*> waiting;    // connections in their handshake
  std::weak_ptr<Session> current;  // the page served
  bool busy = false;               // a page is served (or being accepted)
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  void accept();
  void shutdown();
  void status(const std::string& text) const {
    if (!settings.quiet) std::fprintf(stderr, "f28sim: websocket: %s\n", text.c_str());
  }
};

namespace {

// A page connected: its socket and the device's line, relayed both ways.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebSocketBridge::Impl& bridge, beast::tcp_stream&& stream, int lineFd)
      : m_bridge(bridge), m_ws(std::move(stream)), m_line(bridge.io, lineFd), m_watch(bridge.io) {}

  void run(http::request<http::empty_body>&& request) {
    m_request = std::move(request);  // kept while the answer to it is written
    websocket::stream_base::timeout timeouts{kHandshake, websocket::stream_base::none(), false};
    m_ws.set_option(timeouts);
    m_ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.set(http::field::server, "f28sim"); }));
    m_ws.read_message_max(kLongestMessage);
    m_ws.binary(true);
    // Each byte the paced line hands over goes out at once: without this, Nagle's rule
    // holds a small frame until the page's delayed acknowledgement (some 40 ms).
    beast::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    m_ws.async_accept(m_request, [self = shared_from_this()](beast::error_code ec) { self->accepted(ec); });
  }

  // f28sim is ending: a close frame, and the socket closed whether or not the page answers.
  void shutdown() {
    if (m_ended) return;
    m_ended = true;
    closeLine();
    if (!m_open) {
      closeSocket();
      return;
    }
    auto self = shared_from_this();
    m_ws.async_close(websocket::close_reason(websocket::close_code::going_away, "f28sim is ending"),
                     [self](beast::error_code) { self->closeSocket(); });
    m_watch.expires_after(kCloseGrace);
    m_watch.async_wait([self](beast::error_code) { self->closeSocket(); });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(m_ws).socket(); }

  void accepted(beast::error_code ec) {
    if (ec) return end("the handshake failed: " + ec.message());
    if (m_ended) return;
    m_open = true;
    tcflush(m_line.native_handle(), TCIFLUSH);  // what an earlier host left unread is not this page's
    m_bridge.status("a page connected");
    readPage();
    readLine();
    watch();
  }

  void readPage() {
    m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        return self->end(ec == websocket::error::closed ? "the page disconnected"
                                                        : "the page's socket ended: " + ec.message());
      }
      self->onMessage();
    });
  }

  // A whole message, its fragments put together by the stream.
  void onMessage() {
    if (m_ws.got_text()) {
      m_bridge.status("the page opened its port: " + printable(beast::buffers_to_string(m_in.data())));
      m_in.consume(m_in.size());
      return readPage();
    }
    net::async_write(m_line, m_in.data(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end("the line failed: " + ec.message());
      self->m_in.consume(self->m_in.size());
      self->readPage();
    });
  }

  // The slave is raw with no minimum count, so a read when nothing is there gives 0,
  // not "would block": wait until it is readable, then read what it holds.
  void readLine() {
    m_line.async_wait(net::posix::descriptor_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->end("the line ended: " + ec.message());
      const ssize_t n = read(self->m_line.native_handle(), self->m_lineBuf.data(), self->m_lineBuf.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) return self->end(std::string("the line ended: ") + std::strerror(errno));
      if (n > 0) {
        self->m_queued.insert(self->m_queued.end(), self->m_lineBuf.begin(), self->m_lineBuf.begin() + n);
        if (self->m_queued.size() > kMostUnread) return self->drop();
        self->flush();
      }
      self->readLine();
    });
  }

  // One message at a time: what the line gave meanwhile waits, and goes in the next.
  void flush() {
    if (m_writing || m_queued.empty() || m_ended) return;
    m_sending.swap(m_queued);
    m_queued.clear();
    m_writing = true;
    m_ws.async_write(net::buffer(m_sending), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      self->m_sending.clear();
      if (ec) return self->end("the page's socket ended: " + ec.message());
      self->flush();
    });
  }

  // A page that does not read: the bytes it has not taken (in the socket's send queue,
  // and ours) grow past the bound, or stay there without draining.
  void watch() {
    m_watch.expires_after(kWatchEvery);
    m_watch.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->m_ended) return;
      int kernel = 0;
      if (ioctl(self->socket().native_handle(), SIOCOUTQ, &kernel) != 0) kernel = 0;
      const std::size_t unread = static_cast<std::size_t>(kernel) + self->m_queued.size();
      const Clock::time_point now = Clock::now();
      if (kernel > 0 && unread >= self->m_lastUnread) {
        if (!self->m_stalled) self->m_stalledSince = now;
        self->m_stalled = true;
      } else {
        self->m_stalled = false;
      }
      self->m_lastUnread = unread;
      if (unread > kMostUnread || (self->m_stalled && now - self->m_stalledSince >= kUnreadFor)) return self->drop();
      self->watch();
    });
  }

  void drop() {
    int kernel = 0;
    if (ioctl(socket().native_handle(), SIOCOUTQ, &kernel) != 0) kernel = 0;
    end("the page does not read: dropped, " + std::to_string(static_cast<std::size_t>(kernel) + m_queued.size()) +
        " bytes unread");
  }

  void end(const std::string& why) {
    if (m_ended) return;
    m_ended = true;
    m_bridge.status(why);
    closeLine();
    closeSocket();
  }

  void closeLine() {
    beast::error_code ignored;
    m_line.close(ignored);
  }

  void closeSocket() {
    beast::error_code ignored;
    m_watch.cancel();
    if (socket().is_open()) socket().close(ignored);
    if (m_bridge.current.lock().get() == this) m_bridge.busy = false;
  }

  WebSocketBridge::Impl& m_bridge;
  websocket::stream<beast::tcp_stream> m_ws;
  http::request<http::empty_body> m_request;
  net::posix::stream_descriptor m_line;
  net::steady_timer m_watch;
  beast::flat_buffer m_in;
  std::array<std::uint8_t, 4096> m_lineBuf{};
  std::vector<std::uint8_t> m_queued, m_sending;
  bool m_writing = false;
  bool m_open = false;
  bool m_ended = false;
  std::size_t m_lastUnread = 0;
  bool m_stalled = false;
  Clock::time_point m_stalledSince;
};

// A connection until its opening request is read and judged: it becomes the session,
// or gets a refusal with the reason.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(WebSocketBridge::Impl& bridge, tcp::socket&& socket)
      : m_bridge(bridge), m_stream(std::move(socket)), m_slotTimer(bridge.io) {
    m_bridge.waiting.insert(this);
  }
  ~Handshake() { m_bridge.waiting.erase(this); }

  void run() {
    m_parser.header_limit(kLongestRequest);
    m_stream.expires_after(kHandshake);
    http::async_read(m_stream, m_buffer, m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->judge(ec); });
  }

  void abort() {
    beast::error_code ignored;
    m_slotTimer.cancel();
    m_stream.socket().close(ignored);
  }

 private:
  void judge(beast::error_code ec) {
    if (ec == beast::error::timeout) {
      m_bridge.status("a connection sent no whole opening request within 3 s: closed");
      return abort();
    }
    if (ec || m_bridge.stopping) return abort();
    const http::request<http::empty_body>& request = m_parser.get();
    if (!websocket::is_upgrade(request)) {
      return refuse(http::status::bad_request, "f28sim serves a WebSocket here, for the browser page");
    }
    const auto origin = request.find(http::field::origin);
    const bool given = origin != request.end();
    const std::string originText = given ? std::string(origin->value()) : std::string();
    if (!originAllowed(given, originText, m_bridge.settings.allowOrigins)) {
      return refuse(http::status::forbidden,
                    "a page from " + printable(originText) +
                        " may not drive this device: f28sim serves pages from this machine "
                        "(http://127.0.0.1:PORT, http://localhost:PORT, http://[::1]:PORT) and the origins "
                        "given with --allow-origin");
    }
    m_stream.expires_never();  // the wait for the slot keeps its own time
    m_slotSince = Clock::now();
    take();
  }

  // The device for this page once no other page has it, else a refusal after kSlotWait.
  void take() {
    if (m_bridge.stopping) return abort();
    if (m_bridge.busy) {
      if (Clock::now() - m_slotSince >= kSlotWait) {
        return refuse(http::status::conflict, "f28sim serves one page at a time, and another page is connected");
      }
      m_slotTimer.expires_after(kSlotLook);
      m_slotTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->abort();
        self->take();
      });
      return;
    }
    const int line = open(m_bridge.ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line < 0) {
      return refuse(http::status::service_unavailable,
                    "f28sim cannot open the device's line " + m_bridge.ptyPath + ": " + std::strerror(errno));
    }
    auto session = std::make_shared<Session>(m_bridge, std::move(m_stream), line);
    m_bridge.busy = true;
    m_bridge.current = session;
    session->run(m_parser.release());
  }

  void refuse(http::status code, const std::string& reason) {
    m_stream.expires_after(kHandshake);  // a refusal the client does not take is dropped
    m_bridge.status("refused a connection (" + std::to_string(static_cast<unsigned>(code)) + "): " + reason);
    auto answer = std::make_shared<http::response<http::string_body>>(code, m_parser.get().version());
    answer->set(http::field::server, "f28sim");
    answer->set(http::field::content_type, "text/plain; charset=utf-8");
    answer->keep_alive(false);
    answer->body() = reason + "\n";
    answer->prepare_payload();
    http::async_write(m_stream, *answer, [self = shared_from_this(), answer](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->abort();
    });
  }

  WebSocketBridge::Impl& m_bridge;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  http::request_parser<http::empty_body> m_parser;
  net::steady_timer m_slotTimer;
  Clock::time_point m_slotSince;
};

}  // namespace

void WebSocketBridge::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (!ec) {
      if (waiting.size() >= kMostWaiting) {
        status("too many connections in their handshake: one more closed");
      } else {
        std::make_shared<Handshake>(*this, std::move(socket))->run();
      }
    }
    accept();
  });
}

void WebSocketBridge::Impl::shutdown() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (Handshake* h : std::set<Handshake*>(waiting)) h->abort();
  if (auto s = current.lock()) s->shutdown();
}

WebSocketBridge::WebSocketBridge() : m(std::make_unique<Impl>()) {}
WebSocketBridge::~WebSocketBridge() { stop(); }

const std::string& WebSocketBridge::url() const { return m->url; }
bool WebSocketBridge::loopback() const { return m->loopback; }

WebSocketBridge::Listen WebSocketBridge::listen(const std::string& address, const BridgeSettings& settings, std::string& error) {
  m->settings = settings;
  const std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
  const std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long port = std::strtol(portText.c_str(), &end, 10);
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(host, ec);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535 || ec || ip.is_v6() != bracketed) {
    error = "--websocket takes PORT or HOST:PORT with an IPv4 HOST or a bracketed IPv6 one, not '" + address + "'";
    return Listen::BadAddress;
  }
  const tcp::endpoint where(ip, static_cast<unsigned short>(port));
  m->acceptor.open(where.protocol(), ec);
  if (!ec) m->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) m->acceptor.bind(where, ec);
  if (!ec) m->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + address + ": " + ec.message();
    return Listen::Unavailable;
  }
  const unsigned short bound = m->acceptor.local_endpoint().port();
  m->url = "ws://" + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  m->loopback = ip.is_loopback();
  return Listen::Listening;
}

void WebSocketBridge::start(const std::string& ptyPath) {
  m->ptyPath = ptyPath;
  m->accept();
  // The device's signals (SIGINT, SIGTERM, SIGHUP) belong to the thread that runs it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  m->thread = std::thread([impl = m.get()] {
    impl->io.run();
    impl->ended.set_value();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void WebSocketBridge::stop() {
  if (!m->thread.joinable()) return;
  net::post(m->io, [impl = m.get()] { impl->shutdown(); });
  // Everything ends by itself once the page's close has had its grace; should anything
  // still be pending, it is abandoned.
  if (m->ended.get_future().wait_for(kStopAtMost) != std::future_status::ready) m->io.stop();
  m->thread.join();
}
