// Captures every message the library prints while it is in scope.
#pragma once
#include <string>

#include "common/messages.h"

class CapturedOutput {
 public:
  // Registers this object's address as the sink's context, which is why copying is deleted. Each
  // capture puts back the sink it found, so nested captures must end in reverse order of their
  // start.
  CapturedOutput() { m_previous = f28::setMessageSink(&CapturedOutput::append, this, &m_previousContext); }
  ~CapturedOutput() { f28::setMessageSink(m_previous, m_previousContext); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  const std::string& text() const { return m_text; }
  void clear() { m_text.clear(); }

 private:
  static void append(const char* text, std::size_t length, void* context) {
    static_cast<CapturedOutput*>(context)->m_text.append(text, length);
  }
  std::string m_text;
  f28::MessageSink m_previous = nullptr;
  void* m_previousContext = nullptr;
};
