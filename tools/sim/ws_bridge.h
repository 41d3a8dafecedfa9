// f28sim's device behind a WebSocket as well as its pseudo-terminal: a browser page
// (web/, ?serial=ws://HOST:PORT) opens the socket as its serial port. Each binary
// message is bytes for the line, each byte the device sends goes out in a binary
// message; a text message (the page's {"baudRate": N}) is noted, never sent to the line.
// One page at a time; while one is connected the bridge holds the pseudo-terminal's
// slave open and relays. The WebSocket itself is Boost.Beast's, on Boost.Asio, which
// also watches the slave.
//
// What the bridge takes and refuses:
//  - a request from a page of another origin than this machine's (or --allow-origin's):
//    HTTP 403; a second page while one is connected: HTTP 409; either with the reason;
//  - the opening handshake gets a few seconds; a connection that has not finished it
//    by then is closed, and others are served meanwhile;
//  - a page that leaves the device's bytes unread (64 KiB of them, or any for 2 s
//    without taking one) is dropped: the bridge never waits for it.
// The socket has no authentication: whoever reaches the address drives the device.
// It listens on loopback unless another address is given.
#pragma once
#include <memory>
#include <string>
#include <vector>

struct BridgeSettings {
  std::vector<std::string> allowOrigins;  // page origins taken beside the loopback ones
  bool quiet = false;                     // no status lines on standard error
};

class WebSocketBridge {
 public:
  WebSocketBridge();
  ~WebSocketBridge();
  WebSocketBridge(const WebSocketBridge&) = delete;
  WebSocketBridge& operator=(const WebSocketBridge&) = delete;

  // Binds and listens on "PORT" or "HOST:PORT" (HOST an IPv4 address or a bracketed IPv6
  // one; 127.0.0.1 when not given; PORT 0 picks a free one), so that a port in use fails
  // before anything is announced. Not Listening: the reason is in error.
  enum class Listen { Listening, BadAddress, Unavailable };
  Listen listen(const std::string& address, const BridgeSettings& settings, std::string& error);
  // Serves pages, relaying to the slave at ptyPath, on a thread of its own.
  void start(const std::string& ptyPath);
  // The address pages open: "ws://HOST:PORT".
  const std::string& url() const;
  bool loopback() const;
  // Closes the page's socket (a close frame, "going away") and the listener; returns
  // within half a second whatever the page does.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> m;
};
