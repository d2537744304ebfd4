#include <cstddef>

// Records the routines handed over; tests read them back.
extern "C" {
__attribute__((visibility("default"))) void *ma_stub_routines[5];
__attribute__((visibility("default"))) int ma_stub_calls;

__attribute__((visibility("default"))) int
kyMSVCRTSetMemCallbacks(void *(*m)(size_t), void *(*c)(size_t, size_t),
                        void *(*r)(void *, size_t), void (*f)(void *),
                        size_t (*s)(void *)) {
  ma_stub_routines[0] = (void *)m;
  ma_stub_routines[1] = (void *)c;
  ma_stub_routines[2] = (void *)r;
  ma_stub_routines[3] = (void *)f;
  ma_stub_routines[4] = (void *)s;
  ++ma_stub_calls;
  return 1;
}
}
