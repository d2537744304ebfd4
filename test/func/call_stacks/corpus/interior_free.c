// Release of a pointer into the middle of a block.
#include <stdlib.h>

char *volatile block;

int main(void) {
  block = malloc(100); // ALLOC
  free(block + 32); // RELEASE
  return 0;
}
