// The bucket table and the process-wide state of the bucket build.
#include "ma_alloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Holds the allocator's process-wide state and small helpers over it. Rows start with null
// pointers and zero counts, and constinit makes everything ready before dynamic constructors run.
// Messages go through ma_print and ma_vprint to the installed routine, while the capacity queries
// reach the lock through the ma_freelist_ functions.
constinit ma_bucket ma_buckets[ma_bucket_count] = {
#define MA_ROW(i)                                                              \
  { nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, ma_bucket_sizes[i] }
    MA_ROW_INDICES_50(MA_ROW)
#undef MA_ROW
};
static_assert(ma_bucket_count == 50, "MA_ROW_INDICES_50 names every row");
constinit const uint32_t alignment_size = 8;
constinit const uint32_t ma_bucket_rows = ma_bucket_count;

constinit ma_heap_state ma_heap{};
constinit ma_relaxed<bool> ma_engaged{false};
constinit ma_relaxed<bool> ma_init_done{false};
constinit ma_relaxed<MA_output_routine> ma_output{nullptr};
constinit ma_os_lock ma_lock{};
constinit ma_cheap_state ma_cheap{};

// The shared capacity code cannot name the lock; the pair is unchecked.
void ma_freelist_lock() MA_NO_TSA {
  ma_lock_take();
  ma_books_settle_any();
}
void ma_freelist_unlock() MA_NO_TSA { ma_lock_drop(); }
uint32_t ma_freelist_cached(uint32_t i) MA_NO_TSA { return ma_cache_held(i); }

int ma_vprint(const char *format, va_list args) {
  // Read once, so the routine tested for null is the one called even if another thread replaces it
  // meanwhile.
  MA_output_routine routine = ma_output;
  if (!routine)
    return 0;
  int saved = errno; // the output routine runs inside malloc and free
  int result = routine(format, args);
  errno = saved;
  return result;
}

int ma_print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = ma_vprint(format, args);
  va_end(args);
  return result;
}

// Returns ma_bucket_count when no row fits.
uint32_t ma_bucket_search(uint32_t rounded) {
  return ma_first_fit_in(rounded, MA_FIRST_LARGE, ma_bucket_count,
                         [](uint32_t i) { return ma_bucket_sizes[i]; });
}

bool ma_in_foreign_region(const void *p) { return ma_foreign_block(p); }

bool ma_foreign_listed(const void *p) {
  void **regions = ma_heap.foreign_regions;
  if (!regions)
    return false;
  uintptr_t a = (uintptr_t)p, size = ma_heap.foreign_region_size;
  // Unsigned subtraction tests both ends at once: for a region at 0x1000 of size 0x100, 0x10FF
  // gives 0xFF and matches, while 0x0FFF wraps to a huge value and fails.
  for (; *regions; ++regions)
    if (a - (uintptr_t)*regions < size)
      return true;
  return false;
}

#ifdef TARN_INTERNAL_ASSERTS
void ma_assert_failed(const char *what, const char *file, int line) {
  // Goes straight to stderr, since ma_print drops messages while no output routine is set.
  fprintf(stderr, "libTarn internal check failed: %s (%s:%d)\n", what, file,
          line);
  abort();
}
#endif
