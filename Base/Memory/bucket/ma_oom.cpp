// Out-of-memory reporting and the emergency reserve.
#include "ma_alloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr int MA_RESERVE_SLOTS = 39; // three blocks of each of buckets 0-12
// Atomic slots: threads that fail at once each claim a block before
// releasing it, so no block is released twice.
constinit std::atomic<void *> ma_reserve[MA_RESERVE_SLOTS];
// The reserve made before engagement came from the C runtime and goes back
// to it: MA_free would take such blocks for library blocks.
constinit bool ma_reserve_from_runtime = false;

// Figures the standard-error block prints; nothing assigns them.
constinit uint32_t oom_location, oom_arena_size, oom_swap_available,
    oom_memory_available, oom_total_available;

constexpr const char *MA_INSUFFICIENT =
    "Insufficient virtual memory (that means swap, not virtual swap)";
} // namespace

void *ma_too_large_or_end(uint32_t size, int line, const char *file,
                          int exit_on_failure) {
  if (ma_cfg.debug != 0)
    ma_print("Bucket request of %d too large! in %s line %d\n", (int)size, file,
             line);
  else
    ma_print("ERROR: Internal memory allocation error.\n");
  ma_release_reserve(exit_on_failure);
  return nullptr;
}

void ma_report_gulp_failure(int error_code) {
  // The first lines go out with the lock held.
  char text[256];
  snprintf(text, sizeof text, "Failed to allocate %d bytes (%dK) (<MA_GULP)\n",
           (int)MA_GULP, (int)(MA_GULP / 1024));
  ma_print("%s", text);
  ma_print("%s", "System imposed memory use limit exceeded.\n"
                 "See your system administrator to increase these limits\n");
  if (ma_os_error_text(error_code, text, sizeof text) != 0)
    ma_print("System error: %s", text);
  if (ma_cfg.debug != 0) {
    ma_lock_drop();
    ma_print("memory used so far = %dkB\n", (int)(ma_heap.memory_used / 1024));
    ma_lock_take();
  }
}

void ma_report_large_failure(size_t footprint) {
  ma_lock_drop();
  char text[256];
  uint32_t f = (uint32_t)footprint;
  snprintf(text, sizeof text,
           "Failed to allocate %uld bytes (%dK) (>MA_GULP)\n", f,
           (int)(f / 1024));
  ma_print("%s", text);
  if (ma_cfg.debug != 0) {
    uint32_t used = ma_heap.memory_used;
    ma_print("memory used so far = %dkB (%dMb  %dGb)\n", (int)(used / 1024),
             (int)(used / 1048576), (int)(used / 1073741824));
  }
  ma_lock_take();
}

void *ma_malloc_failed_or_end(uint32_t rounded, uint32_t bucket, int line,
                              const char *file, int exit_on_failure) {
  uint32_t used = ma_heap.memory_used;
  if (ma_cfg.debug != 0) {
    ma_print("allocation of %d bytes failed in %s at line %d: %s.\n",
             (int)rounded, file, line, MA_INSUFFICIENT);
    ma_print("memory used so far = %dkB\n", (int)(used / 1024));
  } else {
    ma_print("ERROR: %s.\n", MA_INSUFFICIENT);
  }
  const double mb = 1048576.0;
  uint32_t bsize = ma_buckets[bucket].size;
  fprintf(stderr, " ___%s___ Location: %d\n",
          "Insufficient Virtual Memory (that means swap, not virtual swap)",
          (int)oom_location);
  fprintf(stderr, " Memory used so far = %9.3fMb\n", used / mb);
  fprintf(stderr, " Aligned bytes requested: %uld (%7.2fMb)\n", rounded,
          rounded / mb);
  fprintf(stderr,
          " Arena size being allocated to satisfy request: %uld (%7.2fMb)\n",
          oom_arena_size, oom_arena_size / mb);
  fprintf(stderr, " Swap reportedly available: %uld (%7.2fMb)\n",
          oom_swap_available, oom_swap_available / mb);
  fprintf(stderr, " Memory reportedly available: %uld (%7.2fMb)\n",
          oom_memory_available, oom_memory_available / mb);
  fprintf(stderr, " Total Memory+Swap reportedly available: %uld (%7.2f)\n",
          oom_total_available, oom_total_available / mb);
  fprintf(stderr, " Bp->size = %u (%7.2fMb)\n", bsize, bsize / mb);
  ma_release_reserve(exit_on_failure);
  return nullptr;
}

void ma_make_reserve() {
  ma_reserve_from_runtime = !ma_engaged;
  int slot = 0;
  for (uint32_t b = 0; b <= 12; ++b)
    for (int k = 0; k < 3; ++k)
      ma_reserve[slot++].store(
          ma_malloc(ma_buckets[b].size, __LINE__, __FILE__, 1));
}

// The first thread to end the process on a failed request does; others that
// failed at the same moment wait for that end instead of running exit()
// alongside it (two exits at once run the exit handlers in both threads and
// end when the first is done, cutting the reports short). The wait is
// bounded, in case an exit handler waits for one of them.
namespace {
constinit std::atomic<bool> ma_ending{false};
constexpr unsigned MA_ENDING_WAIT_MS = 30000;

[[noreturn]] void ma_end_after_failure() {
  if (!ma_ending.exchange(true))
    exit(1);
  for (unsigned waited = 0; waited < MA_ENDING_WAIT_MS; waited += 10)
    ma_os_sleep_ms(10);
  _Exit(1);
}
} // namespace

void ma_release_reserve(int exit_on_failure) {
  if (exit_on_failure == MA_EXIT_BY_CONTRACT)
    exit_on_failure = !ma_cheap.on || ma_cheap.exits;
  if (!exit_on_failure || !ma_reserve[0].load())
    return;
  ma_cheap.stopped = true;
  for (auto &slot : ma_reserve) {
    void *block = slot.exchange(nullptr);
    if (!block) // another failing thread has released it
      continue;
    if (ma_reserve_from_runtime)
      free(block);
    else
      ma_free(block, __LINE__, __FILE__);
  }
  ma_end_after_failure();
}
