// Capacity queries, shared by both builds over their own bucket table.
#include "ma_common.h"

uint32_t ma_first_fit(uint64_t bytes) {
  return ma_first_fit_in(bytes, 0, ma_bucket_rows,
                         [](uint32_t i) { return ma_buckets[i].size; });
}

extern "C" uint32_t MA_get_optimal_size(int count, uint32_t elem_size,
                                        uint32_t max_size) {
  if (elem_size == 0) // no waste ratio exists; a defined answer instead
    return 0;
  uint32_t i = ma_first_fit(ma_aligned(elem_size));
  if (i == ma_bucket_rows)
    return 0;
  uint32_t best = 0;
  float best_ratio = (float)elem_size;
  for (; i < ma_bucket_rows; ++i) {
    uint32_t s = ma_buckets[i].size;
    if (max_size != 0 && s > max_size)
      return best;
    uint32_t q = s / elem_size, r = s % elem_size;
    float ratio = (float)((double)r / (double)q);
    if (ratio < best_ratio) {
      best = s;
      if (r == 0)
        return s;
      best_ratio = ratio;
    }
    if ((int)q >= count)
      return best;
  }
  return best;
}

extern "C" int MA_check_freelist(int count, uint32_t elem_size) {
  if (elem_size == 0)
    return 0;
  uint32_t a = ma_aligned(elem_size);
  uint32_t sum = 0;
  ma_freelist_lock();
  for (uint32_t i = 0; i < ma_bucket_rows; ++i) {
    if (ma_buckets[i].size < a)
      continue;
    uint32_t per = ma_buckets[i].size / elem_size;
    // Blocks held by threads' caches are free blocks of the bucket too,
    // counted one by one like those on the list.
    for (uint32_t n = ma_freelist_cached(i); n; --n) {
      sum += per;
      if ((int)sum >= count) {
        ma_freelist_unlock();
        return count;
      }
    }
    for (void *b = ma_buckets[i].free_list; b; b = *(void **)b) {
      sum += per;
      if ((int)sum >= count) {
        ma_freelist_unlock();
        return count;
      }
    }
  }
  ma_freelist_unlock();
  return (int)sum;
}

extern "C" uint32_t MA_get_block_overhead(void) {
  uint32_t words = ma_cfg.debug != 0 ? MA_DEBUG_WORDS : MA_PLAIN_WORDS;
  return ma_aligned(1) + ma_aligned(words * (uint32_t)sizeof(uintptr_t));
}
