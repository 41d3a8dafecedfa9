/*
 * Counts a program's opens of chosen files: preloaded (LD_PRELOAD), it appends the path
 * of every open(2) of a file named in F28UP_OPEN_WATCH (paths separated by ':', compared
 * after resolving links) to the file F28UP_OPEN_LOG, one line an open, and then opens as
 * asked. The tool's tests count with it how often the tool opens a device's port.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

static OpenFn realOpen(void) {
  static OpenFn fn;
  if (fn == NULL) fn = (OpenFn)dlsym(RTLD_NEXT, "open");
  return fn;
}

static int watched(const char* path) {
  const char* watch = getenv("F28UP_OPEN_WATCH");
  if (watch == NULL || path == NULL) return 0;
  char real[PATH_MAX];
  const char* name = realpath(path, real) != NULL ? real : path;
  char list[4096];
  strncpy(list, watch, sizeof list - 1);
  list[sizeof list - 1] = '\0';
  for (char* p = strtok(list, ":"); p != NULL; p = strtok(NULL, ":")) {
    char each[PATH_MAX];
    const char* other = realpath(p, each) != NULL ? each : p;
    if (strcmp(name, other) == 0) return 1;
  }
  return 0;
}

static void note(const char* path) {
  const char* log = getenv("F28UP_OPEN_LOG");
  if (log == NULL || !watched(path)) return;
  int fd = realOpen()(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write a line: the opens of several threads append whole lines.
  char line[PATH_MAX + 2];
  const size_t n = strlen(path) < PATH_MAX ? strlen(path) : PATH_MAX;
  memcpy(line, path, n);
  line[n] = '\n';
  ssize_t ignored = write(fd, line, n + 1);
  (void)ignored;
  close(fd);
}

static mode_t modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  note(path);
  return realOpen()(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  note(path);
  return realOpen()(path, flags | O_LARGEFILE, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static OpenAtFn fn;
  if (fn == NULL) fn = (OpenAtFn)dlsym(RTLD_NEXT, "openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeOf(flags, args);
  va_end(args);
  if (path[0] == '/') note(path);
  return fn(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  note(path);
  return realOpen()(path, flags);
}
