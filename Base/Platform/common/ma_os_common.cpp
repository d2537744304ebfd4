// What every backend shares: the failure seam, the lock's re-creation, the
// reading of name templates and the temporary directory's rule.
#include "ma_os_common.h"
#include "../ma_cpu.h"

#include <cstdlib>
#include <cstring>

namespace {

struct ma_injection {
  std::atomic<int> code, skip, count;
};
constinit ma_injection ma_injections[MA_OS_OP_COUNT];
constinit std::atomic<int> ma_injection_armed{0};

} // namespace

void ma_os_inject_failure(ma_os_op op, int code, int skip, int count) {
  ma_injections[op].code.store(code);
  ma_injections[op].skip.store(skip);
  ma_injections[op].count.store(count);
  int armed = 0;
  for (auto &i : ma_injections)
    armed |= i.count.load() > 0;
  ma_injection_armed.store(armed);
}

int ma_os_injected(ma_os_op op) {
  if (!ma_injection_armed.load(std::memory_order_relaxed))
    return 0;
  ma_injection &i = ma_injections[op];
  if (i.count.load() <= 0)
    return 0;
  if (i.skip.load() > 0) {
    i.skip.fetch_sub(1);
    return 0;
  }
  i.count.fetch_sub(1);
  return i.code.load();
}

void ma_os_lock_recreate(ma_os_lock *lock) {
  lock->state.store(0, std::memory_order_relaxed);
  lock->owner.store(0, std::memory_order_relaxed);
  lock->depth = 0;
}

char *ma_name_tail(char *templ) {
  size_t n = strlen(templ);
  if (n < 6 || strcmp(templ + n - 6, "XXXXXX") != 0)
    return nullptr;
  return templ + n - 6;
}

// How long a waiter spins before it sleeps, in pause instructions (a few
// hundred microseconds), and the longest pause between two looks.
constexpr int MA_LOCK_SPIN_PAUSES = 16384;
constexpr int MA_LOCK_MAX_BACKOFF = 512;

// Spin first, reading, with a growing pause: the holder keeps the lock for
// tens of nanoseconds, far less than a sleep and a wake, and every look of
// every waiter pulls the lock's line away from the holder, so fewer looks
// make each hold shorter.
bool ma_os_lock_spin(ma_os_lock *lock) {
  for (int spent = 0, backoff = 1; spent < MA_LOCK_SPIN_PAUSES;
       spent += backoff) {
    if (lock->state.load(std::memory_order_relaxed) == 0) {
      uint32_t expected = 0;
      if (lock->state.compare_exchange_weak(expected, 1,
                                            std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return true;
    }
    for (int i = 0; i < backoff; ++i)
      ma_cpu_pause();
    if (backoff < MA_LOCK_MAX_BACKOFF)
      backoff *= 2;
  }
  return false;
}

bool ma_os_lock_acquire_within(ma_os_lock *lock, unsigned ms) {
  uint64_t start = ma_os_clock_ms();
  for (;;) {
    // A short spin first: holders keep the lock for microseconds.
    for (int i = 0; i < 64; ++i) {
      if (ma_os_lock_try_acquire(lock))
        return true;
      ma_cpu_pause();
    }
    if (ma_os_clock_ms() - start >= ms)
      return false;
    ma_os_sleep_ms(1);
  }
}

const char *ma_os_temp_dir(bool empty_is_unset) {
  const char *dir = getenv("TMPDIR");
  if (!dir || (empty_is_unset && !*dir))
    dir = ma_os_default_temp_dir();
  return dir;
}
