// Write after release, found by the end-of-run walk.
#include <stdlib.h>

int *volatile block;

int main(void) {
  block = malloc(64); // ALLOC
  int *p = block;
  free(p); // RELEASE
  p[3] = 42;
  return 0;
}
