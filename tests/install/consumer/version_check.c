/* version_check VERSION: the library this program loaded says it is VERSION. */
#include <stdio.h>
#include <string.h>

#include "f28upgrade.h"

int main(int argc, char** argv) {
  const char* version = f28up_version();
  printf("f28up_version: %s\n", version ? version : "(null)");
  if (argc != 2 || version == NULL || strcmp(version, argv[1]) != 0) {
    fprintf(stderr, "version_check: expected %s\n", argc == 2 ? argv[1] : "a version argument");
    return 1;
  }
  return 0;
}
