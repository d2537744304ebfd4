// Leak: one wrapper, two callers taking turns at the same depth, so the
// wrapper's request comes from the same frame each time while its caller
// changes; each caller is still a row of its own.
#include <stdlib.h>

void *volatile kept[6];

__attribute__((noinline)) void *keep(size_t n) {
  return malloc(n); // ALLOC
}
__attribute__((noinline)) void first(int i) {
  kept[i] = keep(10); // CALLER1
}
__attribute__((noinline)) void second(int i) {
  kept[i] = keep(20); // CALLER2
}

int main(void) {
  for (int i = 0; i < 6; i += 2) {
    first(i);
    second(i + 1);
  }
  return 0;
}
