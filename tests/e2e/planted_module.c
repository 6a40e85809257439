/* A shared library named like one of ggml's backend modules, for the tests
 * that check that none is loaded from the folders a program runs in. It
 * announces itself as it is loaded: its initialiser appends its own path to
 * the file that QUORVEL_PLANTED_MARKER names (nothing when that is unset). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void announce(void) {
  const char* marker = getenv("QUORVEL_PLANTED_MARKER");
  if (marker == NULL) return;
  Dl_info info;
  const char* self = dladdr((void*)&announce, &info) != 0 && info.dli_fname != NULL ? info.dli_fname : "?";
  FILE* f = fopen(marker, "a");
  if (f == NULL) return;
  fprintf(f, "loaded %s\n", self);
  fclose(f);
}
