#include "common/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace f28 {
namespace {
MessageSink g_sink = nullptr;
void* g_sinkContext = nullptr;
}  // namespace

namespace {
// Formats one message and hands its bytes to sink.
template <class Sink>
void formatInto(const char* format, va_list args, Sink sink) {
  char small[256];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    sink(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, args);
    sink(big.data(), static_cast<std::size_t>(n));
  }
}
}  // namespace

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (sessionHasMessageHandler()) {
    formatInto(format, args, [](const char* text, std::size_t n) { sessionMessage(text, n); });
  } else if (g_sink == nullptr) {
    std::vprintf(format, args);
    std::fflush(stdout);
  } else {
    formatInto(format, args, [](const char* text, std::size_t n) { g_sink(text, n, g_sinkContext); });
  }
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
