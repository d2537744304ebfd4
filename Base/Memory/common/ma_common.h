// What both builds of libTarn share: the settings, the rounding rule and the
// hooks through which the shared capacity queries reach a build's table.
#ifndef MA_COMMON_H
#define MA_COMMON_H

#include "ma_row_sizes.h"
#include "tarn.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

// A setting or counter read and written whole by any thread without the
// lock: relaxed atomics compile to plain loads and stores.
template <typename T> class ma_relaxed {
public:
  constexpr ma_relaxed(T v = T()) : v_(v) {}
  operator T() const { return v_.load(std::memory_order_relaxed); }
  ma_relaxed &operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }

private:
  std::atomic<T> v_;
};

// The debug settings. Only `debug`, `scatter`, `chkalloc` and `chkfree` have
// accessors; the system build has no use for the rest.
struct ma_config {
  ma_relaxed<int> debug{0};
  ma_relaxed<int> scatter{1};
  ma_relaxed<int> chkalloc{0};
  ma_relaxed<int> chkfree{0};
  ma_relaxed<int> trace{0};
  ma_relaxed<FILE *> trace_file{nullptr};
  ma_relaxed<bool> trace_start{false};
  ma_relaxed<bool> stomp{false};
  ma_relaxed<int> start_op{0};
  ma_relaxed<int> stop_op{0};
  ma_relaxed<int> trap_line{0};
  ma_relaxed<const char *> trap_file{nullptr};
};
extern ma_config ma_cfg;

// Rows of this build's `ma_buckets` (50 bucket build, 46 system build).
extern const uint32_t ma_bucket_rows;
// First row of `ma_buckets` whose size holds `bytes`, or ma_bucket_rows.
uint32_t ma_first_fit(uint64_t bytes);

// aligned(x): x rounded up to `alignment_size` in 32-bit arithmetic.
inline uint32_t ma_aligned(uint32_t x) {
  return (x + alignment_size - 1) & ~(alignment_size - 1);
}

// Per-block bytes beyond the payload in the bucket build's layouts, in words
// of this build: a plain header, or a debug header and trailer.
constexpr uint32_t MA_PLAIN_WORDS = 2;
constexpr uint32_t MA_DEBUG_WORDS = 12;

// The free-list walk of MA_check_freelist runs under the build's lock (the
// system build has none: its free lists never change).
void ma_freelist_lock();
void ma_freelist_unlock();
// Free blocks of row i held outside the row's list (threads' caches).
uint32_t ma_freelist_cached(uint32_t i);

#endif
