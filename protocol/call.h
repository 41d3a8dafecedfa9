// One call of the library, from the export that makes it down to the wire: the open
// port, the image read once into its program lines and password, where its messages
// and events go and whether it is asked to stop (its report), and what it came to.
// Each export (and each call of a session) makes one and passes it to the operations
// of protocol/ as their first parameter; nothing of a call is kept anywhere else.
#pragma once
#include <cstdint>

#include "common/progress.h"
#include "serial/crs232.h"

class ProgramImage;

// What a call came to, beside its result code.
struct CallResults {
  bool ackSeen = false;  // the last acknowledgement the loader sent in the call
  std::uint8_t ackCommand = 0;
  std::uint8_t ackStatus = 0;
  bool versionRead = false;  // the application's version digits, when read
  int version[3] = {0, 0, 0};
  bool portLost = false;         // the call ended with its port gone
  unsigned long bytesHeard = 0;  // what the port brought during the call
  OpenFailure openFailure{0, {0}};  // why the call's open failed (code 0: it opened, or none was made)
};

class Call {
 public:
  Call(CRS232* port, f28::CallReport& report, const ProgramImage* image = nullptr)
      : m_port(port), m_report(report), m_image(image) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  CRS232* port() const { return m_port; }
  void setPort(CRS232* port) { m_port = port; }
  f28::CallReport& report() const { return m_report; }
  // The image the call streams and unlocks with (nullptr: none loaded).
  const ProgramImage* image() const { return m_image; }
  void setImage(const ProgramImage* image) { m_image = image; }
  CallResults& results() { return m_results; }
  const CallResults& results() const { return m_results; }

 private:
  CRS232* m_port;
  f28::CallReport& m_report;
  const ProgramImage* m_image;
  CallResults m_results;
};
