/*
 * implib_host: a host program linked against the import library f28upgrade.lib, as an
 * MSVC host program is, instead of loading the DLL by name. Each call below is bound
 * by the linker to the library's symbol (_open_uart on x86, open_uart on x64, and
 * file_decode2buf under the name MSVC's compiler gives it), and by the loader to the
 * name that symbol imports from f28upgrade.dll. A wrong symbol fails the link; a
 * wrong import name fails the start.
 *
 *   implib_host IMAGE KEY EXPECTED_TEXT VERSION
 *
 * Compares f28up_version with VERSION, sets the image key, deciphers IMAGE with
 * file_decode2buf and compares the text's beginning with EXPECTED_TEXT, then opens a
 * port that does not exist (-9). Exit status 0 when every call gave what it should.
 */
#include <stdio.h>
#include <string.h>

#include "f28upgrade.h"

/* file_decode2buf under MSVC's decorated name, as a C++ caller built by MSVC refers to
 * it; the assembler name is taken as written, without a cdecl underscore, and quoted
 * for the assembler because of the '?' and '@'. */
#ifdef _WIN64
#define F28UP_DECODE_SYMBOL "\"?file_decode2buf@@YA_NPEAD0PEAH@Z\""
#else
#define F28UP_DECODE_SYMBOL "\"?file_decode2buf@@YA_NPAD0PAH@Z\""
#endif
extern _Bool msvc_file_decode2buf(char* path, char* buffer, int* unused) __asm__(F28UP_DECODE_SYMBOL);

enum { kImageBufferBytes = 409600 };
static char g_buffer[kImageBufferBytes];

static int failures = 0;

static void expect(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++failures;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: implib_host IMAGE KEY EXPECTED_TEXT VERSION\n");
    return 2;
  }
  printf("f28up_version: %s\n", f28up_version());
  expect(strcmp(f28up_version(), argv[4]) == 0, "f28up_version is the project's version");
  expect(f28up_set_image_key(argv[2]) == 1, "f28up_set_image_key takes the key");
  int unused = 0;
  expect(msvc_file_decode2buf(argv[1], g_buffer, &unused), "file_decode2buf opens the image");
  expect(strncmp(g_buffer, argv[3], strlen(argv[3])) == 0, "the deciphered text begins as expected");
  expect(open_uart("COM199", 10) == F28UP_ERR_OPEN, "open_uart of a port that does not exist gives -9");
  expect(f28up_last_open_error(NULL, 0) != 0, "f28up_last_open_error names the system's error");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
