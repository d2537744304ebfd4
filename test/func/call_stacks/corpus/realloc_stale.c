// Write after release through a pointer taken before realloc moved the block.
#include <stdlib.h>

char *volatile block;

int main(void) {
  block = malloc(16); // ALLOC
  char *stale = block;
  block = realloc(block, 4000); // RELEASE
  stale[4] = 'x';
  free(block);
  return 0;
}
