// Stand-in hook library of the entry-point benchmark: it accepts the five
// routines and redirects nothing, so the benchmark process engages the
// bucket allocator for its MA_ calls alone.
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int
kyMSVCRTSetMemCallbacks(void *(*)(size_t), void *(*)(size_t, size_t),
                        void *(*)(void *, size_t), void (*)(void *),
                        size_t (*)(void *)) {
  return 1;
}
