// A Windows program whose C heap is kyMSVCRTMem.dll's (it links that DLL's
// malloc, calloc, realloc, free and _msize ahead of the C runtime's) and
// that engages the bucket allocator through kyMemSetCallbacks, registering
// the DLL's bootstrap region as its one foreign region. Prints what each
// step gave; the test compares the lines.
#include "tarn.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" __declspec(dllimport) void kyMSVCRTForeignRegion(void **base,
                                                            uint32_t *size);

static int print_stderr(const char *format, va_list args) {
  return vfprintf(stderr, format, args);
}

int main(int argc, char **argv) {
  bool double_free = argc > 1 && strcmp(argv[1], "double-free") == 0;
  MA_set_output(print_stderr);
  // Before engagement: the bootstrap region serves, with its usable size in
  // the word before each block.
  char *early = (char *)malloc(100);
  strcpy(early, "early block");
  printf("early usable %u\n", (unsigned)_msize(early));
  static void *regions[2];
  uint32_t size = 0;
  kyMSVCRTForeignRegion(&regions[0], &size);
  printf("region %d\n", regions[0] != nullptr && size > 0 &&
                            early > (char *)regions[0] &&
                            early < (char *)regions[0] + size);
  printf("engaged %d\n", kyMemSetCallbacks(regions, size) == regions);

  uint32_t used = MA_get_memory_used();
  char *p = (char *)malloc(100);
  printf("bucket block usable %u, used grew %d\n", (unsigned)_msize(p),
         MA_get_memory_used() > used);
  int *z = (int *)calloc(10, sizeof(int));
  int zeros = 0;
  for (int i = 0; i < 10; ++i)
    zeros += z[i] == 0;
  printf("calloc zeros %d\n", zeros);
  // A foreign block moves into the buckets whole and is released to no
  // one's list.
  char *moved = (char *)realloc(early, 300);
  printf("realloc of the early block: moved %d, kept \"%s\", usable %u\n",
         moved != early, moved, (unsigned)_msize(moved));
  free(moved);
  free(z);
  free(p);
  if (double_free) {
    // The debug layer stops the process here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
    free(p);
#pragma GCC diagnostic pop
  }
  MA_exit();
  printf("done\n");
  return 0;
}
