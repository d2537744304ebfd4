// Double free, the second from a helper.
#include <stdlib.h>

char *volatile block;

__attribute__((noinline)) void release(char *p) {
  free(p); // RELEASE
}

int main(void) {
  block = malloc(40); // ALLOC
  free(block);        // EARLIER
  release(block);
  return 0;
}
