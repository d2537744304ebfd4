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

// Recomputes ma_cfg.rare after a setting changed.
void ma_settings_changed();
// In a child of fork(): a thread that was storing a setting is gone, and
// the recompute's own lock with it.
void ma_settings_after_fork();

// A debug setting: every store also brings ma_cfg.rare up to date, before
// the storing thread goes on.
template <typename T> class ma_setting : public ma_relaxed<T> {
public:
  using ma_relaxed<T>::ma_relaxed;
  ma_setting &operator=(T v) {
    ma_relaxed<T>::operator=(v);
    ma_settings_changed();
    return *this;
  }
};

// The debug settings. Only `debug`, `scatter`, `chkalloc` and `chkfree` have
// accessors; the system build has no use for the rest.
struct ma_config {
  ma_setting<int> debug{0};
  ma_setting<int> scatter{1};
  ma_setting<int> chkalloc{0};
  ma_setting<int> chkfree{0};
  ma_setting<int> trace{0};
  ma_setting<FILE *> trace_file{nullptr};
  ma_setting<bool> trace_start{false};
  ma_setting<bool> stomp{false};
  ma_setting<int> start_op{0};
  ma_setting<int> stop_op{0};
  ma_setting<int> trap_line{0};
  ma_setting<const char *> trap_file{nullptr};
  // Derived, never set: true while a setting asks a debug operation for
  // more than level 1's own checks (a trigger, the trace, stomp's fills,
  // level 2 and its check modes). Operations test it once and, while it is
  // false, skip every one of those settings' tests.
  ma_relaxed<bool> rare{false};
};
extern ma_config ma_cfg;

// Rows of this build's `ma_buckets` (50 bucket build, 46 system build).
extern const uint32_t ma_bucket_rows;
// First row of `ma_buckets` whose size holds `bytes`, or ma_bucket_rows.
uint32_t ma_first_fit(uint64_t bytes);
// R(i) for every row index of a build's `ma_buckets`, in order: the
// initialiser lists of the two tables (a C array cannot be filled in a
// constant loop).
#define MA_ROW_INDICES_46(R)                                                   \
  R(0), R(1), R(2), R(3), R(4), R(5), R(6), R(7), R(8), R(9), R(10), R(11),    \
      R(12), R(13), R(14), R(15), R(16), R(17), R(18), R(19), R(20), R(21),    \
      R(22), R(23), R(24), R(25), R(26), R(27), R(28), R(29), R(30), R(31),    \
      R(32), R(33), R(34), R(35), R(36), R(37), R(38), R(39), R(40), R(41),    \
      R(42), R(43), R(44), R(45)
#define MA_ROW_INDICES_50(R) MA_ROW_INDICES_46(R), R(46), R(47), R(48), R(49)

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
