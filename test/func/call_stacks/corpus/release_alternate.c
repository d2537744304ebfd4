// Double free: the earlier releases go through one helper from two callers
// taking turns at the same depth; the report's earlier release names the
// helper's line and the caller that released this block.
#include <stdlib.h>

char *volatile blocks[4];

__attribute__((noinline)) void drop(char *p) {
  free(p); // DROP
}
__attribute__((noinline)) void drop_a(char *p) {
  drop(p); // CALLER_A
}
__attribute__((noinline)) void drop_b(char *p) {
  drop(p); // CALLER_B
}

int main(void) {
  for (int i = 0; i < 4; ++i)
    blocks[i] = malloc(40); // ALLOC
  drop_b(blocks[0]);
  drop_a(blocks[1]);
  drop_b(blocks[2]); // EARLIER
  drop_a(blocks[3]);
  free(blocks[2]); // RELEASE
  return 0;
}
