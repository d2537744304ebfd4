// The bucket build's exported entry points: one-line forwarders over the
// core, and the five routines that take the place of the C runtime's heap.
#include "ma_alloc.h"

#include <cerrno>

extern "C" {

void *MA_malloc(uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_malloc(size, line, file, exit_on_failure);
}
void *MA_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_calloc(count, size, line, file, exit_on_failure);
}
void *MA_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file) {
  return ma_malloc_from_freelist(size, capacity_out, line, file);
}
void MA_free(void *block, int line, const char *file) {
  ma_free(block, line, file);
}
void *MA_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure) {
  return ma_realloc(block, size, line, file, exit_on_failure);
}
uint32_t MA_msize(void *block) { return ma_msize(block); }

MA_output_routine MA_set_output(MA_output_routine routine) {
  ma_output = routine;
  return routine;
}

uint32_t MA_get_memory_used(void) { return ma_heap.memory_used; }

} // extern "C"

// The C runtime hands sizes as size_t: one that does not fit in 32 bits is a
// too-large request (the largest 32-bit value is one), never truncated.
namespace {
inline uint32_t ma_narrow(size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}
} // namespace

void *ma_hook_malloc(size_t size) {
  return ma_malloc(ma_narrow(size), __LINE__, __FILE__, 1);
}
void *ma_hook_calloc(size_t count, size_t size) {
  if (count > UINT32_MAX || size > UINT32_MAX) {
    if (count != 0 && size != 0)
      return ma_malloc(UINT32_MAX, __LINE__, __FILE__, 1);
    count = size = 0;
  }
  return ma_calloc((uint32_t)count, (uint32_t)size, __LINE__, __FILE__, 1);
}
void *ma_hook_realloc(void *block, size_t size) {
  return ma_realloc(block, ma_narrow(size), __LINE__, __FILE__, 1);
}
void ma_hook_free(void *block) { ma_free(block, __LINE__, __FILE__); }
size_t ma_hook_msize(void *block) { return ma_msize(block); }
