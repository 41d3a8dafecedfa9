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

static const char* arg(char** a, int n, int i) {
  if (i >= n) return "";
  return strcmp(a[i], "(null)") == 0 ? NULL : a[i];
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
