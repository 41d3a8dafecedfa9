/*
 * Formats printf-style messages and delivers each as one piece of text. say() packs its arguments
 * for vsay(), which chooses between standard output and the installed sink, kept with its context
 * in two process-wide variables.
 */
#include "common/messages.h"

#include <cstdio>
#include <string>

namespace f28 {
namespace {
MessageSink g_sink = nullptr;
void* g_sinkContext = nullptr;
}  // namespace

void formatMessage(const char* format, va_list args, MessageSink sink, void* context) {
  char small[256];
  // vsnprintf uses up the list it is given, so each pass takes a copy of args.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    sink(small, static_cast<std::size_t>(n), context);
  } else if (n >= 0) {
    // A 256-character message does not fit with its terminator: 257 bytes are allocated and 256
    // delivered.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(&big[0], big.size(), format, copy);
    va_end(copy);
    sink(big.data(), static_cast<std::size_t>(n), context);
  }
}

void vsay(const char* format, va_list args) {
  if (g_sink == nullptr) {
    std::vprintf(format, args);
    std::fflush(stdout);
  } else {
    formatMessage(format, args, g_sink, g_sinkContext);
  }
}

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsay(format, args);
  va_end(args);
}

MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext) {
  MessageSink previous = g_sink;
  if (previousContext != nullptr) *previousContext = g_sinkContext;
  g_sink = sink;
  g_sinkContext = context;
  return previous;
}

}  // namespace f28
