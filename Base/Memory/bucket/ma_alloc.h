// Allocation, release, resize and size query of the bucket build. The
// free-list pop and push are inline here, so that the exported entry points
// and the hook routines in MA_rtns.cpp compile to a handful of instructions;
// everything debug mode adds lives out of line.
#ifndef MA_ALLOC_H
#define MA_ALLOC_H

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
ma_plain_header *ma_refill(uint32_t bucket);
void *ma_record_allocation(const char *file, ma_block_header *header,
                           uint32_t rounded, uint32_t requested, int line);
void *ma_too_large(uint32_t size, int line, const char *file,
                   int exit_on_failure);
void *ma_malloc_failed(uint32_t rounded, uint32_t bucket, int line,
                       const char *file, int exit_on_failure);
void ma_free_debug(void *block, int line, const char *file); // lock held
void ma_free_null(int line, const char *file);
void *ma_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure);
void *ma_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file);
void *ma_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure);
uint32_t ma_msize(void *block);

// Out-of-memory reporting and the emergency reserve.
void ma_report_gulp_failure(int error_code);    // lock held
void ma_report_large_failure(size_t footprint); // lock held, dropped inside
void ma_release_reserve(int exit_on_failure);
void ma_make_reserve();

// The five routines handed to the hook library (MA_rtns.cpp).
void *ma_hook_malloc(size_t size);
void *ma_hook_calloc(size_t count, size_t size);
void *ma_hook_realloc(void *block, size_t size);
void ma_hook_free(void *block);
size_t ma_hook_msize(void *block);

// ---- inline: the hot paths -------------------------------------------------
//
// Forced inline: each entry point and hook routine gets its own copy, with
// no call left on the path from a free-list pop or push to the return.

// ma_in_foreign_region, inline for the release path: the list is the
// caller's and does not change once the allocator is engaged.
[[gnu::always_inline]] inline bool ma_foreign_block(const void *p) {
  void **regions = ma_heap.foreign_regions;
  if (!regions)
    return false;
  uintptr_t a = (uintptr_t)p, size = ma_heap.foreign_region_size;
  for (; *regions; ++regions)
    if (a - (uintptr_t)*regions < size)
      return true;
  return false;
}

[[gnu::always_inline]] inline void *
ma_malloc(uint32_t size, int line, const char *file, int exit_on_failure) {
  if (!ma_engaged) [[unlikely]]
    return malloc(size);
  if (size > MA_MAX_REQUEST) [[unlikely]]
    return ma_too_large(size, line, file, exit_on_failure);
  uint32_t r = ma_round(size);
  uint32_t b = ma_bucket_for(r);
  ma_lock_take();
  ma_bucket &bucket = ma_buckets[b];
  auto *h = (ma_plain_header *)bucket.free_list;
  if (h) [[likely]] {
    bucket.free_list = (void *)h->link;
    h->link = b;
  } else {
    h = ma_refill(b);
    if (!h) [[unlikely]] {
      ma_lock_drop();
      return ma_malloc_failed(r, b, line, file, exit_on_failure);
    }
  }
  h->state = MA_STATE_ALLOCATED;
  void *payload;
  // Read now: the refill may just have run MA_init, which sets the level.
  if (ma_cfg.debug != 0) [[unlikely]]
    payload = ma_record_allocation(file, (ma_block_header *)h, r, size, line);
  else
    payload = h + 1;
  ma_lock_drop();
  return payload;
}

[[gnu::always_inline]] inline void ma_free(void *block, int line,
                                           const char *file) {
  if (!ma_engaged) [[unlikely]]
    return free(block);
  if (!block) [[unlikely]]
    return ma_free_null(line, file);
  if (ma_foreign_block(block)) [[unlikely]]
    return;
  ma_lock_take();
  if (ma_cfg.debug != 0) [[unlikely]]
    return ma_free_debug(block, line, file);
  auto *h = (ma_plain_header *)block - 1;
  // Plain mode trusts the header, but a block that is not live (released
  // twice, or never ours) must not reach a free list: one block would then
  // be handed to two owners.
  if (h->state == MA_STATE_ALLOCATED && h->link < ma_bucket_count) [[likely]] {
    ma_bucket &bucket = ma_buckets[h->link];
    h->state = MA_STATE_FREED;
    h->link = (ma_word)bucket.free_list;
    bucket.free_list = h;
  }
  ma_lock_drop();
}

#endif
