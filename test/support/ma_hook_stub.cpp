/*
 * Stands in for the hook library: its one function stores the five routines it is handed and
 * counts the call, without ever calling them.
 */
#include <cstddef>

#if defined(_WIN32)
#define MA_STUB_API __declspec(dllexport)
#else
#define MA_STUB_API __attribute__((visibility("default")))
#endif

// Records the routines handed over; tests read them back.
extern "C" {
MA_STUB_API void *ma_stub_routines[5];
// Still zero after kyMemSetCallbacks means this hook was not reached; ma_engage then exits with
// 99.
MA_STUB_API int ma_stub_calls;

MA_STUB_API int kyMSVCRTSetMemCallbacks(void *(*m)(size_t),
                                        void *(*c)(size_t, size_t),
                                        void *(*r)(void *, size_t),
                                        void (*f)(void *),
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
