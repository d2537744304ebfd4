// Leak: a block made with new eight calls down, after many malloc calls
// whose stacks are shallower; the leak's stack keeps all eight frames.
#include <cstdlib>

volatile int depth_seen;
int *volatile kept;

__attribute__((noinline)) int *d1() {
  int *p = new int[4]; // ALLOC
  depth_seen = depth_seen + 1;
  return p;
}
#define MA_LEVEL(name, callee)                                                 \
  __attribute__((noinline)) int *name() {                                      \
    int *p = callee();                                                         \
    depth_seen = depth_seen + 1;                                               \
    return p;                                                                  \
  }
MA_LEVEL(d2, d1)
MA_LEVEL(d3, d2)
MA_LEVEL(d4, d3)
MA_LEVEL(d5, d4)
MA_LEVEL(d6, d5)
MA_LEVEL(d7, d6)
__attribute__((noinline)) int *d8() {
  int *p = d7(); // CALLER8
  depth_seen = depth_seen + 1;
  return p;
}

int main() {
  for (int i = 0; i < 100; ++i)
    free(malloc(16 + i));
  kept = d8();
  kept = nullptr;
  return 0;
}
