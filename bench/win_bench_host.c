/*
 * f28bench-winhost: the benchmark's host process over the Windows DLL, run under
 * Wine. It loads the DLL by name at run time (no import library, no project header),
 * so the same program measures a DLL of any build that has the exports below, and
 * writes its measurements as one JSON object to OUT, in the form f28bench-host writes:
 * wall time on the performance counter and the process's own CPU time
 * (GetProcessTimes) over the streaming calls.
 *
 *   f28bench-winhost DLL stream PORT BAUD-INDEX OUT IMAGE...
 *       unlock with the default password, erase the back sectors, then send_app_api
 *       for each image in turn
 *
 * The library's messages go to standard output as usual.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int(__cdecl* PortIntFn)(const char*, int, int);
typedef int(__cdecl* PortTextFn)(const char*, int, const char*);
typedef void(__cdecl* ProgressFn)(int, int, void*);
typedef void(__cdecl* SetProgressFn)(ProgressFn, void*);

enum { kMaxResults = 64, kBackSectors = 15, kOk = 0 };

typedef struct {
  double wallS;
  double userS;
  double sysS;
} Sample;

static LARGE_INTEGER g_frequency;
static long g_lines;

static double fileTimeSeconds(FILETIME t) {
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return (double)u.QuadPart / 1e7; /* 100 ns units */
}

static Sample sample(void) {
  Sample s;
  LARGE_INTEGER now;
  FILETIME created, exited, kernel, user;
  QueryPerformanceCounter(&now);
  s.wallS = (double)now.QuadPart / (double)g_frequency.QuadPart;
  s.userS = 0;
  s.sysS = 0;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    s.userS = fileTimeSeconds(user);
    s.sysS = fileTimeSeconds(kernel);
  }
  return s;
}

static void __cdecl onLine(int done, int total, void* user) {
  (void)done;
  (void)total;
  (void)user;
  ++g_lines;
}

static FARPROC need(HMODULE dll, const char* name) {
  FARPROC p = GetProcAddress(dll, name);
  if (p == NULL) {
    fprintf(stderr, "f28bench-winhost: export %s not found\n", name);
    exit(3);
  }
  return p;
}

static int usage(void) {
  fprintf(stderr, "usage: f28bench-winhost DLL stream PORT BAUD-INDEX OUT IMAGE...\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[2], "stream") != 0) return usage();
  const char* port = argv[3];
  const int baud = atoi(argv[4]);
  const char* outPath = argv[5];
  QueryPerformanceFrequency(&g_frequency);

  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == NULL) {
    fprintf(stderr, "f28bench-winhost: cannot load %s (error %lu)\n", argv[1], (unsigned long)GetLastError());
    return 3;
  }
  PortTextFn unlock = (PortTextFn)need(dll, "send_csm_api");
  PortIntFn erase = (PortIntFn)need(dll, "erase_flash_api");
  PortTextFn stream = (PortTextFn)need(dll, "send_app_api");
  ((SetProgressFn)need(dll, "f28up_set_progress_callback"))(onLine, NULL);

  /* The flash must be unlocked and erased before lines are programmed. */
  int prepareUnlock = unlock(port, baud, "");
  int prepareErase = prepareUnlock == kOk ? erase(port, baud, kBackSectors) : 0;
  int ok = prepareUnlock == kOk && prepareErase == kOk;
  int results[kMaxResults];
  int count = 0;
  Sample begin = sample();
  for (int k = 6; ok && k < argc && count < kMaxResults; ++k) {
    results[count] = stream(port, baud, argv[k]);
    ok = results[count] == kOk;
    ++count;
  }
  Sample end = sample();
  fflush(stdout);

  FILE* f = fopen(outPath, "w");
  if (f == NULL) {
    fprintf(stderr, "f28bench-winhost: cannot write %s\n", outPath);
    return 3;
  }
  fprintf(f, "{\n  \"mode\": \"stream\",\n  \"baud_index\": %d,\n", baud);
  fprintf(f, "  \"prepare\": {\"unlock\": %d, \"erase\": %d},\n  \"results\": [", prepareUnlock, prepareErase);
  for (int k = 0; k < count; ++k) fprintf(f, "%s%d", k ? ", " : "", results[k]);
  fprintf(f, "],\n  \"lines_confirmed\": %ld,\n", g_lines);
  fprintf(f,
          "  \"call\": {\"wall_s\": %.6f, \"user_s\": %.6f, \"sys_s\": %.6f, "
          "\"voluntary_switches\": 0, \"involuntary_switches\": 0},\n",
          end.wallS - begin.wallS, end.userS - begin.userS, end.sysS - begin.sysS);
  fprintf(f, "  \"ok\": %s\n}\n", ok ? "true" : "false");
  fclose(f);
  return ok ? 0 : 1;
}
