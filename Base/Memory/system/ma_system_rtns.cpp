// The system build's allocator surface: the MA_ vocabulary forwarding to the
// C runtime, the debugging entry points as empty calls, and its own table.
#include "ma_system.h"

#include <array>
#include <climits>
#include <cstdlib>

// 46 rows: the bucket build's sizes without 392 and without the three rows
// above 268,435,460. The system build never writes the table.
namespace {
constexpr bool ma_system_keeps(uint32_t size) {
  return size != 392 && size <= 268435460;
}
constexpr auto ma_system_sizes = [] {
  std::array<uint32_t, ma_bucket_count> sizes{};
  uint32_t n = 0;
  for (uint32_t size : ma_bucket_build_sizes)
    if (ma_system_keeps(size))
      sizes.at(n++) = size; // past the end: no constant, no build
  return sizes;
}();
static_assert(ma_system_sizes.back() == 268435460, "46 rows, none left out");
constexpr ma_bucket ma_row(uint32_t size) {
  ma_bucket row{};
  row.size = size;
  return row;
}
} // namespace

constinit ma_bucket ma_buckets[ma_bucket_count] = {
#define MA_ROW(i) ma_row(ma_system_sizes[i])
    MA_ROW_INDICES_46(MA_ROW)
#undef MA_ROW
};
static_assert(ma_bucket_count == 46, "MA_ROW_INDICES_46 names every row");
const uint32_t alignment_size = 8;
const uint32_t ma_bucket_rows = ma_bucket_count;

// The free lists never change here, so the capacity walk needs no lock.
void ma_freelist_lock() {}
void ma_freelist_unlock() {}
uint32_t ma_freelist_cached(uint32_t) { return 0; }

extern "C" {

// ---- allocation: the C runtime's -------------------------------------------

void *MA_malloc(uint32_t size, int, const char *, int) { return malloc(size); }

void *MA_calloc(uint32_t count, uint32_t size, int, const char *, int) {
  // Sizes are 32-bit by contract: a product past 2^32 - 1 is a too-large
  // request on every build, as the 32-bit C runtime itself refuses it.
  if ((uint64_t)count * size > UINT32_MAX)
    return nullptr;
  return calloc(count, size);
}

void *MA_realloc(void *block, uint32_t size, int, const char *, int) {
  return realloc(block, size);
}

void MA_free(void *block, int, const char *) { free(block); }

void *MA_malloc_from_freelist(uint32_t size, int *capacity_out, int,
                              const char *) {
  void *p = malloc(size);
  if (capacity_out) // the request itself, whether or not malloc succeeded
    *capacity_out = (int)size;
  return p;
}

int MA_valid_pointer(void *block) { return block != nullptr ? 1 : 0; }

uint32_t MA_get_memory_used(void) { return 0; }

// How many elements of elem_size the available swap still holds, beyond
// headroom. An element size of 0 has no estimate: the answer is 0. A
// headroom above the available swap leaves no room (0). An estimate past
// INT_MAX reads as INT_MAX rather than as a negative count.
int MA_check_max_allocs(int count, uint32_t elem_size, uint32_t headroom) {
  if (elem_size == 0)
    return 0;
  const uint32_t swap = MA_swap_available();
  if (headroom > swap)
    return 0;
  uint64_t est = (swap - headroom) / elem_size;
  // Rounded in 64 bits, so a size near 2^32 cannot wrap into the first row.
  const uint64_t a = ((uint64_t)elem_size + alignment_size - 1) &
                     ~(uint64_t)(alignment_size - 1);
  uint32_t j = ma_first_fit(a);
  if (j == ma_bucket_count)
    return 0;
  // Blocks waiting on the free lists of the next rows count too (these
  // lists stay empty in this build).
  for (uint32_t i = j; i < j + 4 && i < ma_bucket_count; ++i)
    for (void *b = ma_buckets[i].free_list; b && (int64_t)est < count;
         b = *static_cast<void **>(b))
      ++est;
  return est > INT_MAX ? INT_MAX : (int)est;
}

// ---- debugging entry points: nothing to debug here
// -----------------------------

void MA_init(void) {}
void MA_exit(void) {}
void MA_check(int, const char *) {}
void malloc_check_action_function(void) { MA_check(__LINE__, __FILE__); }
int MA_trace(int) { return 0; } // no trace file is ever open
void MA_comment(const char *) {}
void MA_dump_alloc_list(int, FILE *) {}
void MA_tag_allocated(void) {}
void MA_leak_report(const char *) {}
void MA_stats(void) {}
void MA_dump_tally_directive(const char *) {} // no trace file either

} // extern "C"
