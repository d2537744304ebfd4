// Write after release, found by the end-of-run walk.
#include <stdlib.h>

int *volatile block;

int main(void) {
  block = malloc(64); // ALLOC
  int *p = block;
  free(p); // RELEASE
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free" // the planted fault
  p[3] = 42;
#pragma GCC diagnostic pop
  return 0;
}
