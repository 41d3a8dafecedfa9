/*
 * win_host: a Windows host program of the upgrade DLL, as a customer's would be.
 *
 * Loads the DLL at run time, resolves its exports by name (all names of the module
 * definition file when one is given, the decorated file_decode2buf included), then
 * runs the steps of its command line in order, one exported call each:
 *
 *   win_host [--def FILE] DLL STEP...
 *
 *   STEP is the call and its arguments separated by '|':
 *     open_uart|PORT|BAUD          send_test_api|PORT|BAUD
 *     erase_flash_api|PORT|BAUD|SECTOR                start_update_api|PORT|BAUD
 *     stop_sample_api|PORT|BAUD    read_version_api|PORT|BAUD
 *     enter_update_api|PORT|BAUD   send_csm_api|PORT|BAUD|PASSWORD
 *     send_app_api|PORT|BAUD|IMAGE upgraded_online_file|PORT|BAUD|PASSWORD|IMAGE
 *     upgraded_online|PORT|BAUD|PASSWORD
 *     file_decode2buf|IMAGE        (result 1 or 0)
 *     set_image_key|KEY            progress   (print each confirmed line from now on)
 *     send_app_image|PORT|BAUD|IMAGE[|SIZE]
 *     upgrade_image|PORT|BAUD|PASSWORD|IMAGE[|SIZE]
 *                                  the image file's bytes, read into memory, handed to
 *                                  f28up_send_app_image / f28up_upgrade_image; SIZE
 *                                  hands over that many bytes (a cut image, or the file
 *                                  padded with blanks); IMAGE (null) hands over NULL
 *     scribble                     progress, and at the first confirmed line overwrite
 *                                  the bytes handed over last (the call must not see it)
 *     probe|PORT|BAUD|WAIT_MS      last_port_lost
 *   The session API (1.3), on the one session of the program:
 *     session_new|PORT|BAUD        (1 when made)   session_free
 *     session_messages             its messages as "[message ...]" lines from now on
 *     session_events               its events as "[event phase step lines/total result
 *                                  line attempt]" lines from now on (progress left out)
 *     session_open  session_close  session_is_open  session_wake  session_test
 *     session_stream  session_start  session_stop (a stop request)  session_clear_stop
 *     session_probe|WAIT_MS        session_erase|SECTOR   session_unlock|PASSWORD
 *     session_read_version         (prints "[version d0 d1 d2]")
 *     session_load_image|IMAGE     the file's bytes, read into memory
 *     session_load_image_file|IMAGE
 *     session_upgrade|PASSWORD|IMAGE        (from memory)
 *     session_upgrade_file|PASSWORD|IMAGE
 *     session_info                 prints "[info ...]"; result: the info's result
 *     result_name|N                prints "[N NAME: TEXT]"
 *   The text (null) stands for a null pointer.
 *
 * Around each step it prints "<<<N call" and ">>>N call = RESULT" lines, so that the
 * library's own messages of the step can be told apart; arguments are not echoed
 * (a password never appears). Exit status: 0 when every step ran, 2 for a usage
 * error, 3 when the DLL or one of its exports could not be found.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "f28upgrade.h" /* the types and constants only: every function is resolved by name */

typedef int(__cdecl* PortFn)(const char*, int);
typedef int(__cdecl* PortIntFn)(const char*, int, int);
typedef int(__cdecl* PortTextFn)(const char*, int, const char*);
typedef int(__cdecl* PortText2Fn)(const char*, int, const char*, const char*);
typedef unsigned char(__cdecl* DecodeFn)(char*, char*, int*); /* C++ bool: one byte */
typedef void(__cdecl* ProgressFn)(int, int, void*);
typedef void(__cdecl* SetProgressFn)(ProgressFn, void*);
typedef int(__cdecl* SetKeyFn)(const char*);
typedef int(__cdecl* SendImageFn)(const char*, int, const unsigned char*, size_t);
typedef int(__cdecl* UpgradeImageFn)(const char*, int, const char*, const unsigned char*, size_t);
typedef int(__cdecl* VoidIntFn)(void);
typedef f28up_session*(__cdecl* SessionNewFn)(const char*, int);
typedef void(__cdecl* SessionVoidFn)(f28up_session*);
typedef int(__cdecl* SessionFn)(f28up_session*);
typedef int(__cdecl* SessionIntFn)(f28up_session*, int);
typedef int(__cdecl* SessionTextFn)(f28up_session*, const char*);
typedef int(__cdecl* SessionBytesFn)(f28up_session*, const unsigned char*, size_t);
typedef int(__cdecl* SessionText2Fn)(f28up_session*, const char*, const char*);
typedef int(__cdecl* SessionUpgradeFn)(f28up_session*, const char*, const unsigned char*, size_t);
typedef int(__cdecl* SessionDigitsFn)(f28up_session*, int*);
typedef int(__cdecl* SessionInfoFn)(const f28up_session*, f28up_session_info*);
typedef int(__cdecl* SessionIsOpenFn)(const f28up_session*);
typedef void(__cdecl* SetMessagesFn)(f28up_session*, f28up_message_fn, void*);
typedef void(__cdecl* SetEventsFn)(f28up_session*, f28up_session_event_fn, void*);
typedef const char*(__cdecl* ResultTextFn)(int);

/* file_decode2buf as MSVC decorates it: 64-bit pointers carry an E on x64. */
#ifdef _WIN64
static const char kDecodeExport[] = "?file_decode2buf@@YA_NPEAD0PEAH@Z";
#else
static const char kDecodeExport[] = "?file_decode2buf@@YA_NPAD0PAH@Z";
#endif

enum { kMaxArgs = 6, kImageBufferBytes = 409600, kMaxLine = 512 };

static char g_imageBuffer[kImageBufferBytes];
static HMODULE g_dll;
/* The bytes of the last image handed over in memory, kept (and scribbled on) here. */
static unsigned char* g_memImage;
static size_t g_memSize;
static f28up_session* g_session;

static FARPROC need(const char* name) {
  FARPROC p = GetProcAddress(g_dll, name);
  if (p == NULL) {
    printf("win_host: export %s not found\n", name);
    fflush(stdout);
    exit(3);
  }
  return p;
}

/* Every name that the module definition file exports must resolve. */
static int resolveDefFile(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    printf("win_host: cannot read %s\n", path);
    return -1;
  }
  char line[kMaxLine];
  int inExports = 0;
  int count = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    char name[kMaxLine];
    if (sscanf(line, " %511s", name) != 1 || name[0] == ';') continue;
    if (strcmp(name, "EXPORTS") == 0) {
      inExports = 1;
      continue;
    }
    if (!inExports) continue;
    need(name);
    ++count;
  }
  fclose(f);
  return count;
}

static void __cdecl printProgress(int done, int total, void* user) {
  (void)user;
  printf("[progress %d/%d]\n", done, total);
  fflush(stdout);
}

static void __cdecl scribbleProgress(int done, int total, void* user) {
  printProgress(done, total, user);
  if (done == 1 && g_memImage != NULL) memset(g_memImage, 0x5A, g_memSize);
}

/* Reads an image file into g_memImage: size bytes of it (-1: the whole file), padded
 * with blanks past its end. NULL for a NULL path; exits when the file cannot be read. */
static const unsigned char* memoryImage(const char* path, long size) {
  free(g_memImage);
  g_memImage = NULL;
  g_memSize = 0;
  if (path == NULL) return NULL;
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    printf("win_host: cannot read %s\n", path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long length = ftell(f);
  fseek(f, 0, SEEK_SET);
  g_memSize = (size_t)(size < 0 ? length : size);
  g_memImage = (unsigned char*)malloc(g_memSize + 1);
  memset(g_memImage, ' ', g_memSize + 1);
  size_t got = fread(g_memImage, 1, g_memSize < (size_t)length ? g_memSize : (size_t)length, f);
  (void)got;
  fclose(f);
  return g_memImage;
}

static void __cdecl printMessage(const char* text, size_t len, void* user) {
  (void)user;
  printf("[message ");
  fwrite(text, 1, len, stdout);
  printf("]\n");
  fflush(stdout);
}

static void __cdecl printEvent(const f28up_session_event* e, void* user) {
  (void)user;
  if (e->step == F28UP_STEP_PROGRESS) return;
  printf("[event %d %d %d/%d %d %d %d %s]\n", e->phase, e->step, e->lines_done, e->lines_total, e->result,
         e->line, e->attempt, e->port);
  fflush(stdout);
}

static const char* arg(char** a, int n, int i) {
  if (i >= n) return "";
  return strcmp(a[i], "(null)") == 0 ? NULL : a[i];
}

/* Runs one step of the session API; *known is 0 for an unknown call. */
static int runSessionStep(char** a, int n, int* known) {
  const char* call = a[0];
  if (strcmp(call, "session_new") == 0) {
    g_session = ((SessionNewFn)need("f28up_session_new"))(arg(a, n, 1), n > 2 ? atoi(a[2]) : 10);
    return g_session != NULL;
  }
  if (strcmp(call, "session_free") == 0) {
    ((SessionVoidFn)need("f28up_session_free"))(g_session);
    g_session = NULL;
    return 0;
  }
  if (strcmp(call, "session_messages") == 0) {
    ((SetMessagesFn)need("f28up_session_set_message_handler"))(g_session, printMessage, NULL);
    return 0;
  }
  if (strcmp(call, "session_events") == 0) {
    ((SetEventsFn)need("f28up_session_set_event_handler"))(g_session, printEvent, NULL);
    return 0;
  }
  if (strcmp(call, "session_close") == 0 || strcmp(call, "session_stop") == 0 ||
      strcmp(call, "session_clear_stop") == 0) {
    const char* name = strcmp(call, "session_close") == 0  ? "f28up_session_close"
                       : strcmp(call, "session_stop") == 0 ? "f28up_session_request_stop"
                                                           : "f28up_session_clear_stop";
    ((SessionVoidFn)need(name))(g_session);
    return 0;
  }
  if (strcmp(call, "session_is_open") == 0) return ((SessionIsOpenFn)need("f28up_session_is_open"))(g_session);
  if (strcmp(call, "session_open") == 0 || strcmp(call, "session_wake") == 0 ||
      strcmp(call, "session_test") == 0 || strcmp(call, "session_stream") == 0 ||
      strcmp(call, "session_start") == 0) {
    char name[64];
    snprintf(name, sizeof name, "f28up_%s", call);
    return ((SessionFn)need(name))(g_session);
  }
  if (strcmp(call, "session_probe") == 0) {
    return ((SessionIntFn)need("f28up_session_probe"))(g_session, n > 1 ? atoi(a[1]) : 150);
  }
  if (strcmp(call, "session_erase") == 0) {
    return ((SessionIntFn)need("f28up_session_erase"))(g_session, n > 1 ? atoi(a[1]) : 15);
  }
  if (strcmp(call, "session_unlock") == 0) {
    return ((SessionTextFn)need("f28up_session_unlock"))(g_session, arg(a, n, 1));
  }
  if (strcmp(call, "session_read_version") == 0) {
    int d[3] = {-1, -1, -1};
    int r = ((SessionDigitsFn)need("f28up_session_read_version"))(g_session, d);
    printf("[version %d %d %d]\n", d[0], d[1], d[2]);
    return r;
  }
  if (strcmp(call, "session_load_image") == 0) {
    const unsigned char* image = memoryImage(arg(a, n, 1), -1);
    return ((SessionBytesFn)need("f28up_session_load_image"))(g_session, image, g_memSize);
  }
  if (strcmp(call, "session_load_image_file") == 0) {
    return ((SessionTextFn)need("f28up_session_load_image_file"))(g_session, arg(a, n, 1));
  }
  if (strcmp(call, "session_upgrade") == 0) {
    const unsigned char* image = memoryImage(arg(a, n, 2), -1);
    return ((SessionUpgradeFn)need("f28up_session_upgrade"))(g_session, arg(a, n, 1), image, g_memSize);
  }
  if (strcmp(call, "session_upgrade_file") == 0) {
    return ((SessionText2Fn)need("f28up_session_upgrade_file"))(g_session, arg(a, n, 1), arg(a, n, 2));
  }
  if (strcmp(call, "session_info") == 0) {
    f28up_session_info info;
    memset(&info, 0xEE, sizeof info);
    if (((SessionInfoFn)need("f28up_session_get_info"))(g_session, &info) != F28UP_RESULT_OK) return 1;
    printf("[info phase %d ack %d %d %d lost %d open %d heard %s version %d %d.%d.%d lines %d/%d resends %d]\n",
           info.phase, info.has_ack, info.ack_command, info.ack_status, info.port_lost, info.open_error,
           info.bytes_heard > 0 ? "some" : "none", info.has_version, info.version[0], info.version[1],
           info.version[2], info.lines_done, info.lines_total, info.resends);
    return info.result;
  }
  if (strcmp(call, "result_name") == 0) {
    int value = n > 1 ? atoi(a[1]) : 0;
    printf("[%d %s: %s]\n", value, ((ResultTextFn)need("f28up_result_name"))(value),
           ((ResultTextFn)need("f28up_result_text"))(value));
    return 0;
  }
  *known = 0;
  return 0;
}

/* Runs one step; *known is 0 for an unknown call. */
static int runStep(char** a, int n, int* known) {
  const char* call = a[0];
  const char* port = arg(a, n, 1);
  int baud = n > 2 ? atoi(a[2]) : 10;
  *known = 1;
  if (strcmp(call, "open_uart") == 0 || strcmp(call, "send_test_api") == 0 ||
      strcmp(call, "start_update_api") == 0 || strcmp(call, "stop_sample_api") == 0 ||
      strcmp(call, "read_version_api") == 0 || strcmp(call, "enter_update_api") == 0) {
    return ((PortFn)need(call))(port, baud);
  }
  if (strcmp(call, "erase_flash_api") == 0) {
    return ((PortIntFn)need(call))(port, baud, n > 3 ? atoi(a[3]) : 15);
  }
  if (strcmp(call, "send_csm_api") == 0 || strcmp(call, "send_app_api") == 0 ||
      strcmp(call, "upgraded_online") == 0) {
    return ((PortTextFn)need(call))(port, baud, arg(a, n, 3));
  }
  if (strcmp(call, "upgraded_online_file") == 0) {
    return ((PortText2Fn)need(call))(port, baud, arg(a, n, 3), arg(a, n, 4));
  }
  if (strcmp(call, "file_decode2buf") == 0) {
    int unused = 0;
    return ((DecodeFn)need(kDecodeExport))((char*)arg(a, n, 1), g_imageBuffer, &unused) ? 1 : 0;
  }
  if (strcmp(call, "set_image_key") == 0) {
    return ((SetKeyFn)need("f28up_set_image_key"))(arg(a, n, 1));
  }
  if (strcmp(call, "send_app_image") == 0) {
    const unsigned char* image = memoryImage(arg(a, n, 3), n > 4 ? atol(a[4]) : -1);
    return ((SendImageFn)need("f28up_send_app_image"))(port, baud, image, g_memSize);
  }
  if (strcmp(call, "upgrade_image") == 0) {
    const unsigned char* image = memoryImage(arg(a, n, 4), n > 5 ? atol(a[5]) : -1);
    return ((UpgradeImageFn)need("f28up_upgrade_image"))(port, baud, arg(a, n, 3), image, g_memSize);
  }
  if (strcmp(call, "probe") == 0) {
    return ((PortIntFn)need("f28up_probe"))(port, baud, n > 3 ? atoi(a[3]) : 150);
  }
  if (strcmp(call, "last_port_lost") == 0) {
    return ((VoidIntFn)need("f28up_last_port_lost"))();
  }
  if (strcmp(call, "last_bytes_heard") == 0) {
    return ((VoidIntFn)need("f28up_last_bytes_heard"))();
  }
  if (strncmp(call, "session_", 8) == 0 || strcmp(call, "result_name") == 0) {
    return runSessionStep(a, n, known);
  }
  if (strcmp(call, "scribble") == 0) {
    ((SetProgressFn)need("f28up_set_progress_callback"))(scribbleProgress, NULL);
    return 0;
  }
  if (strcmp(call, "progress") == 0) {
    ((SetProgressFn)need("f28up_set_progress_callback"))(printProgress, NULL);
    return 0;
  }
  *known = 0;
  return 0;
}

int main(int argc, char** argv) {
  int i = 1;
  const char* defPath = NULL;
  if (i + 1 < argc && strcmp(argv[i], "--def") == 0) {
    defPath = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    printf("usage: win_host [--def FILE] DLL STEP...\n");
    return 2;
  }
  g_dll = LoadLibraryA(argv[i]);
  if (g_dll == NULL) {
    printf("win_host: cannot load %s (error %lu)\n", argv[i], (unsigned long)GetLastError());
    return 3;
  }
  ++i;
  if (defPath != NULL) {
    int count = resolveDefFile(defPath);
    if (count < 0) return 3;
    printf("win_host: %d exports resolved\n", count);
    fflush(stdout);
  }

  for (int step = 1; i < argc; ++i, ++step) {
    char text[kMaxLine];
    if (strlen(argv[i]) >= sizeof text) {
      printf("win_host: step %d too long\n", step);
      return 2;
    }
    strcpy(text, argv[i]);
    char* a[kMaxArgs] = {NULL};
    int n = 0;
    for (char* p = text; n < kMaxArgs;) {
      a[n++] = p;
      char* bar = strchr(p, '|');
      if (bar == NULL) break;
      *bar = '\0';
      p = bar + 1;
    }
    printf("<<<%d %s\n", step, a[0]);
    fflush(stdout);
    int known = 0;
    int result = runStep(a, n, &known);
    if (!known) {
      printf("win_host: unknown step %s\n", a[0]);
      return 2;
    }
    printf(">>>%d %s = %d\n", step, a[0], result);
    fflush(stdout);
  }
  FreeLibrary(g_dll);
  return 0;
}
