// The system build's allocator surface: the MA_ vocabulary forwarding to the
// C runtime, the debugging entry points as empty calls, and its own table.
#include "ma_system.h"

#include <climits>
#include <cstdlib>

// 46 rows: the bucket build's sizes without 392 and without the three rows
// above 268,435,460. The system build never writes the table.
namespace {
constexpr ma_bucket ma_row(uint32_t size) {
  ma_bucket row{};
  row.size = size;
  return row;
}
} // namespace

constinit ma_bucket ma_buckets[ma_bucket_count] = {
    ma_row(8),         ma_row(16),        ma_row(24),        ma_row(32),
    ma_row(40),        ma_row(56),        ma_row(64),        ma_row(72),
    ma_row(128),       ma_row(256),       ma_row(456),       ma_row(512),
    ma_row(568),       ma_row(1024),      ma_row(2048),      ma_row(4096),
    ma_row(8200),      ma_row(12000),     ma_row(20000),     ma_row(30000),
    ma_row(50000),     ma_row(110000),    ma_row(150000),    ma_row(200000),
    ma_row(262200),    ma_row(350000),    ma_row(500000),    ma_row(1400000),
    ma_row(2000000),   ma_row(3000000),   ma_row(5600000),   ma_row(10000000),
    ma_row(16777320),  ma_row(22369624),  ma_row(40000000),  ma_row(67108864),
    ma_row(80000000),  ma_row(100000000), ma_row(120000000), ma_row(140000000),
    ma_row(160000000), ma_row(180000000), ma_row(200000000), ma_row(220000000),
    ma_row(240000000), ma_row(268435460),
};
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
  uint32_t j = 0;
  while (j < ma_bucket_count && ma_buckets[j].size < a)
    ++j;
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
