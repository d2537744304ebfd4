// Allocation, release, resize and size query of the bucket build. The
// free-list pop and push are inline here, so that the exported entry points
// and the hook routines in MA_rtns.cpp compile to a handful of instructions;
// everything debug mode adds lives out of line.
#ifndef MA_ALLOC_H
#define MA_ALLOC_H

#include "ma_books.h"
#include "ma_cache.h"
#include "ma_core.h"

#include <array>
#include <cstdlib>

// Bucket of every rounded small request, by rounded / 8: an O(1) choice for
// the first scan of the table that the sizes below 65,536 would need.
inline constexpr auto ma_small_bucket = [] {
  std::array<uint8_t, MA_SMALL_LIMIT / 8 + 1> lut{};
  uint32_t b = 0;
  for (uint32_t i = 0; i < lut.size(); ++i) {
    while (ma_bucket_sizes[b] < i * 8)
      ++b;
    lut[i] = (uint8_t)b;
  }
  return lut;
}();

uint32_t ma_bucket_search(uint32_t rounded); // from the first large bucket

// Bucket for a rounded request of at most MA_MAX_REQUEST bytes.
inline uint32_t ma_bucket_for(uint32_t rounded) {
  if (rounded <= MA_SMALL_LIMIT) [[likely]]
    return ma_small_bucket[rounded >> 3];
  return ma_bucket_search(rounded);
}

inline uint32_t ma_round(uint32_t size) { return (size + 7) & ~7u; }

// ---- out of line: the slow paths -------------------------------------------
// Never inline: a call inside the fast path would make it save registers.
#define MA_SLOW_PATH [[gnu::noinline]]
ma_plain_header *ma_refill(uint32_t bucket) MA_REQUIRES(ma_lock);
// ma_refill with a small bucket's new block carved from the gulp
// [cursor, end) (a thread's own) instead of the table's.
ma_plain_header *ma_refill_from(uint32_t bucket, char *&cursor, char *&end)
    MA_REQUIRES(ma_lock);
// A thread's own gulp, for a thread cache or debug books that join while
// others are active: the threads' blocks then share no gulp, so no line
// holds two threads' words. Opening takes the rest that an ended thread
// left (none: the first block opens a gulp); closing keeps the larger of
// the two rests for the next thread and abandons the other to `wasted`.
void ma_own_gulp_open(char *&cursor, char *&end) MA_REQUIRES(ma_lock);
void ma_own_gulp_close(char *&cursor, char *&end) MA_REQUIRES(ma_lock);
// A small block's footprint f from the gulp [cursor, end): the table's gulp,
// or a thread cache's own. A block that does not fit opens a new gulp and
// abandons the rest to `wasted`. Null after a failed gulp's report.
char *ma_gulp_carve(size_t f, char *&cursor, char *&end) MA_REQUIRES(ma_lock);
// Up to `most` further blocks of small bucket b, one after another from the
// gulp [cursor, end) as far as it reaches: a run never opens a gulp, so the
// gulps opened and the rests wasted are those that carving the same blocks
// one at a time would give. A debug block is made as ma_refill makes it
// (born free); a plain block's words are the caller's to write, once the
// lock is dropped. `step` is the footprint.
struct ma_run {
  char *first;
  uint32_t n;
  size_t step;
};
ma_run ma_gulp_run(uint32_t b, uint32_t most, char *&cursor, char *&end)
    MA_REQUIRES(ma_lock);
void *ma_record_allocation(const char *file, ma_block_header *header,
                           uint32_t rounded, uint32_t requested, int line,
                           ma_block_kind kind = MA_KIND_NONE)
    MA_REQUIRES(ma_lock);
void *ma_too_large_or_end(uint32_t size, int line, const char *file,
                          int exit_on_failure);
void *ma_malloc_failed_or_end(uint32_t rounded, uint32_t bucket, int line,
                              const char *file, int exit_on_failure);
// Lock held; dropped at the end. `kind` is the release's (MA_KIND_MALLOC for
// free, ...), none for MA_free: a block with a kind is released by its own
// kind of routine.
void ma_free_debug(void *block, int line, const char *file,
                   ma_block_kind kind = MA_KIND_NONE) MA_RELEASE(ma_lock);
// A debug header's site (file, line, the current stack's numbers) and the
// block's kind, kept only for programs whose kinds are watched; the kind
// kept.
inline ma_block_kind ma_record_site(ma_block_header *h, const char *file,
                                    int line, ma_block_kind kind) {
  h->file = file;
  h->line = line;
  if (!ma_heap.program_kinds)
    kind = MA_KIND_NONE;
  h->flags = ma_site_flags() | (ma_word)kind << MA_KIND_SHIFT;
  return kind;
}
// `size` bytes of `payload` set to `pattern` in 32-bit units.
void ma_fill32(void *payload, uint32_t size, uint32_t pattern);
void ma_free_null(int line, const char *file);
void *ma_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure, ma_block_kind kind = MA_KIND_NONE);
void *ma_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file);
void *ma_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure, ma_block_kind kind = MA_KIND_NONE);
size_t ma_msize(void *block); // MA_msize keeps it to 32 bits
// The usable size the C heap reports: the size asked for, for a debug block
// with a kind; MA_msize's answer for every other block.
size_t ma_usable_size(void *block);

// Blocks above the largest bucket (ma_large.cpp), for the C heap.
void *ma_large_alloc(size_t size, int line, const char *file,
                     int exit_on_failure, ma_block_kind kind = MA_KIND_NONE);
void *ma_large_resize(void *block, size_t size, int line, const char *file,
                      int exit_on_failure, ma_block_kind kind = MA_KIND_NONE);
// The block's header says MA_LARGE_LINK. Plain mode; debug mode with the
// lock held (dropped inside), after the header magic was found intact.
void ma_large_release(ma_plain_header *h);
void ma_large_release_debug(ma_block_header *h, int line, const char *file,
                            ma_block_kind kind) MA_RELEASE(ma_lock);
size_t ma_large_usable(void *block);

// The exit_on_failure of the hook routines: the C heap's contract decides,
// when a request is refused, whether the run ends (ma_release_reserve).
constexpr int MA_EXIT_BY_CONTRACT = 0x43484550;

// Out-of-memory reporting and the emergency reserve.
void ma_report_gulp_failure(int error_code) MA_REQUIRES(ma_lock);
// Lock held, dropped inside and taken again.
void ma_report_large_failure(size_t footprint) MA_REQUIRES(ma_lock);
void ma_release_reserve(int exit_on_failure);

// The five routines handed to the hook library (MA_rtns.cpp).
void *ma_hook_malloc(size_t size);
void *ma_hook_calloc(size_t count, size_t size);
void *ma_hook_realloc(void *block, size_t size);
void ma_hook_free(void *block);
size_t ma_hook_msize(void *block);
// The two routines for the C++ operators (handed over when the hook library
// takes them): `array` tells new[] and delete[] from new and delete.
void *ma_hook_new(size_t size, int array);
void ma_hook_delete(void *block, int array);

// ---- the hot paths
// -----------------------------------------------------------
//
// ma_malloc and ma_free are forced inline, so each entry point and hook
// routine has its own copy. Their fast path (plain mode, a small request or
// a live small block: on the table with one thread, on the thread's cache
// with more) makes no call; every other case, debug mode included, is a tail
// call of the one slow path with the caller's own arguments.

// MA_malloc and MA_free whole: every step the fast path may skip, from the
// start (out of line, MA_rtns.cpp).
MA_SLOW_PATH void *ma_malloc_slow(uint32_t size, int line, const char *file,
                                  int exit_on_failure, ma_block_kind kind);
MA_SLOW_PATH void ma_free_slow(void *block, int line, const char *file,
                               ma_block_kind kind);
// The allocation's step under the lock, for the slow path, a cache's fill
// and MA_malloc_from_freelist: pops or makes a block of bucket b, records it
// in debug mode, drops the lock. (Six arguments at most, here and in the
// cache's fill, so that the slow path reaches them by a jump.)
void *ma_malloc_held(uint32_t bucket, uint32_t size, int line, const char *file,
                     int exit_on_failure, ma_block_kind kind = MA_KIND_NONE)
    MA_RELEASE(ma_lock);

// ma_in_foreign_region, inline for the release path: the list is the
// caller's and does not change once the allocator is engaged. Every block
// of ours lies outside the regions' hull, so the release path makes one
// test; the list is walked only inside the hull.
MA_SLOW_PATH bool ma_foreign_listed(const void *p);
[[gnu::always_inline]] inline bool ma_foreign_block(const void *p) {
  if ((uintptr_t)p - ma_heap.foreign_lo >= ma_heap.foreign_span) [[likely]]
    return false;
  return ma_foreign_listed(p);
}

[[gnu::always_inline]] inline void ma_pop(ma_bucket &bucket, ma_plain_header *h,
                                          uint32_t b) {
  bucket.free_list = (void *)h->link;
  h->link = b;
}

// A block onto its bucket's free list (a debug header starts with the same
// two words).
[[gnu::always_inline]] inline void ma_push(ma_bucket &bucket,
                                           ma_plain_header *h) {
  h->state = MA_STATE_FREED;
  h->link = (ma_word)bucket.free_list;
  bucket.free_list = h;
}

// The plain-mode release onto the table (lock held, or the only thread).
// Plain mode trusts the header, but a block that is not live (released
// twice, or never ours) must not reach a free list: one block would then be
// handed to two owners. False for such a block; a block above the largest
// bucket fails the same test, and the slow path tells the two apart.
[[gnu::always_inline]] inline bool ma_push_plain(void *block) {
  auto *h = (ma_plain_header *)block - 1;
  if (h->state == MA_STATE_ALLOCATED && h->link < ma_bucket_count) [[likely]] {
    ma_push(ma_buckets[h->link], h);
    return true;
  }
  return false;
}

// Plain mode in a process with one thread pops and pushes on the table
// without the lock: the lock is recursive, so for its only thread it would
// do nothing but count, and no other thread exists to hold it or wait. This
// thread may be inside a slow path that holds it (a report's output routine
// allocating); the recursive lock would let that call through just the
// same. With more threads, plain mode works on this thread's cache.

// This thread's cache for a small bucket, plain mode: its block, or null
// when the cache has none (the slow path then fills it).
[[gnu::always_inline]] inline void *ma_cache_pop(uint32_t b) {
  ma_thread_cache &c = ma_tcache();
  if (auto *h = c.head[b]) [[likely]] {
    auto *next = (ma_plain_header *)h->link;
    // The next pop of this bucket reads that header: a list that drained
    // into blocks released long ago would miss on it each time.
    __builtin_prefetch(next, 1);
    c.head[b] = next;
    c.count[b] = c.count[b] - 1;
    h->link = b;
    h->state = MA_STATE_ALLOCATED;
    return h + 1;
  }
  return nullptr;
}

// A live block of a small bucket: onto this thread's cache; anything else
// (a large block, or one that is not live) goes the locked way.
[[gnu::always_inline]] inline bool ma_cache_push(ma_plain_header *h) {
  ma_word b = h->link;
  if (h->state != MA_STATE_ALLOCATED || b >= MA_FIRST_LARGE) [[unlikely]]
    return false;
  ma_thread_cache &c = ma_tcache();
  uint32_t n = c.count[b];
  if (n >= c.limit[b]) [[unlikely]] {
    ma_cache_spill(h, (uint32_t)b);
    return true;
  }
  h->state = MA_STATE_FREED;
  h->link = (ma_word)c.head[b];
  c.head[b] = h;
  c.count[b] = n + 1;
  return true;
}

// `kind`: how an unmodified program asked for the block (the hook routines);
// none for the MA_ entry points. Only debug mode records it.
[[gnu::always_inline]] inline void *
ma_malloc(uint32_t size, int line, const char *file, int exit_on_failure,
          ma_block_kind kind = MA_KIND_NONE) {
  if (ma_engaged && size <= MA_SMALL_LIMIT && ma_cfg.debug == 0) [[likely]] {
    uint32_t b = ma_small_bucket[ma_round(size) >> 3];
    if (ma_os_single_threaded()) {
      ma_bucket &bucket = ma_buckets[b];
      if (auto *h = (ma_plain_header *)bucket.free_list) [[likely]] {
        ma_pop(bucket, h, b);
        h->state = MA_STATE_ALLOCATED;
        return h + 1;
      }
    } else if (b < MA_FIRST_LARGE) [[likely]] {
      // (requests of 50,001 to 65,536 bytes reach the first large bucket)
      if (void *p = ma_cache_pop(b)) [[likely]]
        return p;
    }
  }
  return ma_malloc_slow(size, line, file, exit_on_failure, kind);
}

[[gnu::always_inline]] inline void ma_free(void *block, int line,
                                           const char *file,
                                           ma_block_kind kind = MA_KIND_NONE) {
  if (ma_engaged && block && ma_cfg.debug == 0) [[likely]] {
    if (ma_foreign_block(block)) [[unlikely]]
      return;
    if (ma_os_single_threaded() ? ma_push_plain(block)
                                : ma_cache_push((ma_plain_header *)block - 1))
        [[likely]]
      return;
  }
  return ma_free_slow(block, line, file, kind);
}

#endif
