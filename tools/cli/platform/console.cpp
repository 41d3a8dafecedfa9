/*
 * Funnels text for standard output and error, formatted or not, through emit(), whose per-stream
 * flag, once set by a failed write, drops later text until resetStreams().
 */
#include "platform/console.h"

#include <atomic>
#include <cstdarg>
#include <string>

namespace cli {
namespace {

std::atomic<bool> g_failed[2] = {{false}, {false}};

std::FILE* fileOf(Stream s) { return s == Stream::Out ? stdout : stderr; }
std::atomic<bool>& failure(Stream s) { return g_failed[s == Stream::Out ? 0 : 1]; }

}  // namespace

bool emit(Stream s, std::string_view text) {
  if (failure(s).load()) return false;
  std::FILE* f = fileOf(s);
  const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!written || std::fflush(f) != 0 || std::ferror(f)) {
    failure(s).store(true);
    // The flag alone remembers the failure: an error left on the FILE would make ferror() fail the
    // first emit() after resetStreams().
    std::clearerr(f);
    return false;
  }
  return true;
}

bool emitf(Stream s, const char* format, ...) {
  char small[512];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The first vsnprintf uses up args, so a second pass for long text needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  bool ok;
  if (n < 0) {
    ok = false;
  } else if (static_cast<std::size_t>(n) < sizeof small) {
    ok = emit(s, std::string_view(small, static_cast<std::size_t>(n)));
  } else {
    // n leaves out the final NUL: 511 characters still fit in small, while 512 come here and get
    // 513 bytes.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, again);
    big.resize(static_cast<std::size_t>(n));
    ok = emit(s, big);
  }
  va_end(again);
  return ok;
}

bool emitTo(std::FILE* f, std::string_view text) {
  if (f == stdout) return emit(Stream::Out, text);
  if (f == stderr) return emit(Stream::Err, text);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  std::fflush(f);
  return ok;
}

bool failed(Stream s) { return failure(s).load(); }

void resetStreams() {
  failure(Stream::Out).store(false);
  failure(Stream::Err).store(false);
}

}  // namespace cli
