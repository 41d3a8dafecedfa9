// f28sim's device behind a WebSocket as well as its pseudo-terminal: a browser page
// (web/, ?serial=ws://HOST:PORT) opens the socket as its serial port. Each binary
// message is bytes for the line, each byte the device sends goes out as a binary
// message; the page's one text message ({"baudRate": N}) is noted. One page at a time;
// while one is connected the bridge holds the pseudo-terminal's slave open and relays.
//
// The socket has no authentication: whoever reaches the address drives the device.
// It listens on loopback unless another address is given.
#pragma once
#include <atomic>
#include <string>
#include <thread>

class WebSocketBridge {
 public:
  WebSocketBridge() = default;
  ~WebSocketBridge() { stop(); }
  WebSocketBridge(const WebSocketBridge&) = delete;
  WebSocketBridge& operator=(const WebSocketBridge&) = delete;

  // Listens on "PORT" or "HOST:PORT" (HOST an IPv4 address; 127.0.0.1 when not given;
  // PORT 0 picks a free one) and relays to the slave at ptyPath on a thread of its own.
  bool start(const std::string& address, const std::string& ptyPath, bool quiet, std::string& error);
  // The address pages open: "ws://HOST:PORT".
  const std::string& url() const { return m_url; }
  bool loopback() const { return m_loopback; }
  // Closes the page's socket (a close frame) and the listener.
  void stop();

 private:
  void run();
  void serve(int client);
  void status(const std::string& text) const;

  std::string m_ptyPath;
  std::string m_url;
  bool m_loopback = true;
  bool m_quiet = false;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
