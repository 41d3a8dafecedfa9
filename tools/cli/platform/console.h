// The tool's writes to standard output and standard error. A stream whose write fails
// (the reader of a pipe went away, a full disk) is written no more: the run goes on,
// and the caller can ask whether what it wrote there arrived.
#pragma once
#include <cstdio>
#include <string_view>

namespace cli {

enum class Stream { Out, Err };

// Writes and flushes the text; false when it did not all arrive, now or before (the
// stream is then left alone for the rest of the run).
bool emit(Stream s, std::string_view text);
bool emitf(Stream s, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The same for any FILE: stdout and stderr go through the guard, others are written as
// they are (the views of the tests write to temporary files).
bool emitTo(std::FILE* f, std::string_view text);

// Whether a write to the stream has failed during this run.
bool failed(Stream s);
// Forgets failures (for tests).
void resetStreams();

}  // namespace cli
