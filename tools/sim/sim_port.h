// The simulator's end of the serial line: a new pseudo-terminal or an existing tty.
#pragma once
#include <string>

class SimPort {
 public:
  SimPort() = default;
  ~SimPort();
  SimPort(const SimPort&) = delete;
  SimPort& operator=(const SimPort&) = delete;

  // A new pseudo-terminal. The simulator keeps a descriptor of the slave side open
  // itself, so the master never sees a hang-up while hosts open and close the slave,
  // and sets the slave raw (no echo, no translation) before any host opens it.
  bool openPty(std::string& error);
  // An existing serial device, raw 8N1 at the given bit rate.
  bool openTty(const std::string& path, unsigned baud, std::string& error);

  // A symbolic link to the slave (for example $WINEPREFIX/dosdevices/com5). An existing
  // symbolic link is replaced; any other file is left alone and refused.
  bool makeLink(const std::string& link, std::string& error);
  void removeLink();
  // Closes this process's descriptors and forgets the link without removing it: another
  // process (the one that runs the device) holds them now.
  void release();

  int fd() const { return m_fd; }             // the simulator reads and writes here
  const std::string& path() const { return m_path; }  // what the host opens
  bool isPty() const { return m_slave >= 0; }
  // Bytes the simulator wrote that the host has not read yet (-1 when not known).
  long unread() const;
  // Throws those bytes away (a host that does not read loses them, as on a real line).
  void discardUnread();
  // Waits until written bytes have left (a tty), or returns at once.
  void drainOutput();

 private:
  int m_fd = -1;
  int m_slave = -1;
  std::string m_path;
  std::string m_link;
};
