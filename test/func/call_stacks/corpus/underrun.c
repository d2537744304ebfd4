// Underrun: one byte written before the block.
#include <stdlib.h>

char *volatile block;

__attribute__((noinline)) void release(char *p) {
  free(p); // RELEASE
}

int main(void) {
  block = malloc(64); // ALLOC
  block[-1] = 'x';
  release(block);
  return 0;
}
