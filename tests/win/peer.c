/*
 * win_peer: a minimal upgrade loader on a pseudo-terminal, for the Windows host test.
 *
 * Creates a pty, prints the slave's path as its first line of output, then answers
 * every complete bootloader frame (A5 5A code payload checksum) that arrives on the
 * master side with an acknowledgement A5 5A A2 code status 00: status 0F for a frame
 * whose checksum is right, 01 otherwise. After acknowledging the start-update frame
 * (code 09) it sends the completion report A5 5A A2 0A 0F 00 a little later, so that
 * the two never arrive in one read.
 *
 *   win_peer [--silent] [--log FILE] [--completion-ms N] [--lifetime-s N]
 *
 *   --silent          receive and log, never answer (a device that is not there)
 *   --log FILE        one line per frame received ("rx A5 5A ...") and sent ("tx ...")
 *   --completion-ms   delay of the completion report after the start ack (default 500)
 *   --lifetime-s      give up after this many seconds (default 600), so that a peer
 *                     whose test died never lingers
 *
 * Ends on SIGTERM or SIGINT. Plain POSIX C: built with the host compiler.
 */
#define _XOPEN_SOURCE 700
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kBufferBytes = 4096 };

static volatile sig_atomic_t g_stop = 0;
static FILE* g_log = NULL;

static void onSignal(int sig) {
  (void)sig;
  g_stop = 1;
}

static long long nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void logBytes(const char* what, const unsigned char* p, size_t n) {
  if (g_log == NULL) return;
  fputs(what, g_log);
  for (size_t i = 0; i < n; ++i) fprintf(g_log, " %02X", p[i]);
  fputc('\n', g_log);
  fflush(g_log);
}

static int writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void sendAck(int fd, unsigned char code, unsigned char status) {
  /* One write of six bytes: the host's wait needs them from a single read. */
  unsigned char ack[6] = {0xA5, 0x5A, 0xA2, code, status, 0x00};
  logBytes("tx", ack, sizeof ack);
  writeAll(fd, ack, sizeof ack);
}

/* Length of the frame that starts with A5 5A at p, 0 when not yet known, -1 when the
 * code is not one the loader knows. */
static long frameLength(const unsigned char* p, size_t have) {
  if (have < 3) return 0;
  switch (p[2]) {
    case 0x01: return 20; /* unlock */
    case 0x02: return 12; /* erase */
    case 0x05: return 40; /* program a line of 32 data bytes */
    case 0x07:            /* program a shorter line: its data length follows the code */
      if (have < 4) return 0;
      return (long)p[3] + 9;
    case 0x09: return 12; /* start update */
    case 0x0F: return 12; /* test */
    default: return -1;
  }
}

int main(int argc, char** argv) {
  int silent = 0;
  long completionMs = 500;
  long lifetimeS = 600;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--silent") == 0) {
      silent = 1;
    } else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
      g_log = fopen(argv[++i], "w");
      if (g_log == NULL) {
        perror("win_peer: --log");
        return 2;
      }
    } else if (strcmp(argv[i], "--completion-ms") == 0 && i + 1 < argc) {
      completionMs = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--lifetime-s") == 0 && i + 1 < argc) {
      lifetimeS = strtol(argv[++i], NULL, 10);
    } else {
      fprintf(stderr, "usage: win_peer [--silent] [--log FILE] [--completion-ms N] [--lifetime-s N]\n");
      return 2;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("win_peer: pty");
    return 1;
  }
  const char* slavePath = ptsname(master);
  if (slavePath == NULL) {
    perror("win_peer: ptsname");
    return 1;
  }
  /* Raw line discipline on the slave (no echo, no CR/LF translation), and one slave
   * descriptor held for the peer's whole life so that the master never sees a hang-up
   * between two openings of the port by the host. */
  int slave = open(slavePath, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    perror("win_peer: open slave");
    return 1;
  }
  struct termios tio;
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  printf("%s\n", slavePath);
  fflush(stdout);

  unsigned char buf[kBufferBytes];
  size_t have = 0;
  long long completionAt = -1;
  long long endAt = nowMs() + lifetimeS * 1000;

  while (!g_stop && nowMs() < endAt) {
    int timeout = 100;
    if (completionAt >= 0) {
      long long left = completionAt - nowMs();
      timeout = left < 0 ? 0 : (left < timeout ? (int)left : timeout);
    }
    struct pollfd pfd = {master, POLLIN, 0};
    int r = poll(&pfd, 1, timeout);
    if (r < 0 && errno != EINTR) break;
    if (completionAt >= 0 && nowMs() >= completionAt) {
      completionAt = -1;
      sendAck(master, 0x0A, 0x0F);
    }
    if (r <= 0 || !(pfd.revents & POLLIN)) continue;
    ssize_t got = read(master, buf + have, sizeof buf - have);
    if (got <= 0) continue;
    have += (size_t)got;

    /* Take every complete frame from the front of the buffer. */
    size_t at = 0;
    for (;;) {
      size_t start = at;
      while (start + 1 < have && !(buf[start] == 0xA5 && buf[start + 1] == 0x5A)) ++start;
      if (start > at) logBytes("noise", buf + at, start - at);
      at = start;
      if (have - at < 2) break;
      long len = frameLength(buf + at, have - at);
      if (len < 0) {
        logBytes("noise", buf + at, 1);
        at += 1;
        continue;
      }
      if (len == 0 || (size_t)len > have - at) break;
      unsigned char sum = 0;
      for (long i = 0; i < len - 1; ++i) sum = (unsigned char)(sum + buf[at + (size_t)i]);
      int good = sum == buf[at + (size_t)len - 1];
      logBytes(good ? "rx" : "rx-bad-checksum", buf + at, (size_t)len);
      unsigned char code = buf[at + 2];
      at += (size_t)len;
      if (silent) continue;
      sendAck(master, code, good ? 0x0F : 0x01);
      if (code == 0x09 && good) completionAt = nowMs() + completionMs;
    }
    if (at > 0) {
      memmove(buf, buf + at, have - at);
      have -= at;
    }
    if (have == sizeof buf) have = 0; /* nothing but noise: start over */
  }
  close(slave);
  close(master);
  if (g_log != NULL) fclose(g_log);
  return 0;
}
