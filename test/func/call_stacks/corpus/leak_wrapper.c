// Leak: one wrapper, two callers; each caller is a row of its own.
#include <stdlib.h>

void *volatile kept[2];

__attribute__((noinline)) void *keep(size_t n) {
  return malloc(n); // ALLOC
}
__attribute__((noinline)) void first(void) {
  kept[0] = keep(10); // CALLER1
}
__attribute__((noinline)) void second(void) {
  kept[1] = keep(20); // CALLER2
}

int main(void) {
  first();
  second();
  return 0;
}
