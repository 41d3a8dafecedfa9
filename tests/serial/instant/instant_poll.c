/* Preloaded under the instant-wait test: poll, ppoll, select and pselect never wait.
 * Each asks the system with a time-out of zero, so it still reports what is ready,
 * and returns at once: a serial driver whose timed waits do not hold. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/select.h>
#include <time.h>

/* The project builds with hidden symbols by default: these must be seen. */
#define SHIM __attribute__((visibility("default")))

typedef int (*poll_fn)(struct pollfd*, nfds_t, int);
typedef int (*ppoll_fn)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
typedef int (*select_fn)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
typedef int (*pselect_fn)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);

SHIM int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static poll_fn real;
  (void)timeout;
  if (!real) real = (poll_fn)dlsym(RTLD_NEXT, "poll");
  return real(fds, n, 0);
}

SHIM int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  static ppoll_fn real;
  static const struct timespec zero = {0, 0};
  (void)timeout;
  if (!real) real = (ppoll_fn)dlsym(RTLD_NEXT, "ppoll");
  return real(fds, n, &zero, mask);
}

SHIM int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  static select_fn real;
  struct timeval zero = {0, 0};
  (void)timeout;
  if (!real) real = (select_fn)dlsym(RTLD_NEXT, "select");
  return real(n, r, w, e, &zero);
}

SHIM int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout, const sigset_t* mask) {
  static pselect_fn real;
  static const struct timespec zero = {0, 0};
  (void)timeout;
  if (!real) real = (pselect_fn)dlsym(RTLD_NEXT, "pselect");
  return real(n, r, w, e, &zero, mask);
}

/* The fortified forms a build with _FORTIFY_SOURCE calls instead. */
SHIM int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen) {
  (void)fdslen;
  return poll(fds, n, timeout);
}

SHIM int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask, size_t fdslen) {
  (void)fdslen;
  return ppoll(fds, n, timeout, mask);
}
