// Progress and error messages of the library.
//
// Every message is one formatted print to standard output, flushed at once so that
// a host sees progress as it happens. The host's stdout mode is never changed.
// Tests and tools may divert the messages to a sink of their own.
#pragma once
#include <cstdarg>
#include <cstddef>

namespace f28 {

// Receives the exact bytes of one message.
using MessageSink = void (*)(const char* text, std::size_t length, void* context);

// Prints one message (printf format) to stdout, or to the installed sink.
void say(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Installs a sink for all messages; nullptr restores stdout. Returns the previous
// sink (and its context through previousContext, when given).
MessageSink setMessageSink(MessageSink sink, void* context, void** previousContext = nullptr);

// say() with its arguments in a va_list.
void vsay(const char* format, va_list args);
// Formats one message and hands its exact bytes to sink.
void formatMessage(const char* format, va_list args, MessageSink sink, void* context);

}  // namespace f28
