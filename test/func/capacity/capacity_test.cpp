// Capacity queries of the bucket build: the best-packing bucket, what the
// free lists could hold, the per-block overhead and the memory taken from the
// system.
#include "ma_bucket_test.h"

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

TEST(OptimalSize, Table) {
  struct {
    int count;
    uint32_t elem, max, size;
  } cases[] = {
      // 128 and 256 tie at 28 per element, 512 and 1024 at 2.4: the smaller
      // stays; 1024 holds ten, so the search ends there.
      {10, 100, 0, 512},
      {10, 100, 500, 456}, // 512 is above the limit
      {10, 100, 512, 512}, // the limit itself is allowed
      {10, 100, 100, 0},   // already the first candidate is above it
      {100, 100, 0, 8200}, // an exact fit (82) ends the search early
      {4, 20, 0, 40},      // 24 and 32 waste, 40 holds two exactly
      {10, 8, 0, 8},       // exact fit in the very first candidate
      {3, 7, 0, 8},        // 16 and 24 only tie with 8
      {3, 1000, 0, 1024},
      {50, 1000, 0, 12000},
      {50, 1000, 4000, 1024},
      // A count of 1 or less: the bucket MA_malloc would choose.
      {1, 100, 0, 128},
      {0, 100, 0, 128},
      {-7, 100, 0, 128},
      {1, 1, 0, 8},
      {1, 9, 0, 16},
      {1, 8, 1, 0},
      // The top of the table.
      {2, 150000000, 0, 300000000},
      {2, 268435456, 0, 268435460}, // bucket 46 is not a multiple of 8
      {1, 268435457, 0, 280000000}, // rounds to 268,435,464
      {1, 300000000, 0, 300000000},
      {1, 300000001, 0, 0},
      {1, 4294967289u, 0, 0}, // aligning wraps to 0: still no bucket holds it
      {0, UINT32_MAX, 0, 0},
      // No element size: a defined answer, never a division by zero.
      {1, 0, 0, 0},
      {10, 0, 0, 0},
      {10, 0, 100, 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(MA_get_optimal_size(c.count, c.elem, c.max), c.size)
        << c.count << " x " << c.elem << " max " << c.max;
}

// The table answers the same whatever the allocator has done.
TEST(OptimalSize, IndependentOfEngagementAndLevel) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_init();
    MA_free(MA_malloc(100, 1, "a.c", 0), 2, "a.c");
    MA_CHILD_CHECK(MA_get_optimal_size(10, 100, 0) == 512);
    MA_CHILD_CHECK(MA_get_optimal_size(4, 20, 0) == 40);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CheckFreelist, CountsWhatTheFreeBlocksHold) {
  for (int debug : {0, 1}) {
    SCOPED_TRACE(debug);
    auto r = ma_run_child([debug] {
      ma_engage_debug(debug);
      MA_init();
      // The 39 reserve blocks are live: every free list is empty.
      MA_CHILD_CHECK(MA_check_freelist(1000000, 1) == 0);
      MA_CHILD_CHECK(MA_check_freelist(100, 40) == 0);
      void *a = MA_malloc(100, 1, "a.c", 0), *b = MA_malloc(100, 2, "a.c", 0);
      MA_free(a, 3, "a.c");
      MA_free(b, 4, "a.c");
      // Two 128-byte blocks, three 40-byte elements each.
      struct {
        int count;
        uint32_t elem;
        int result;
      } cases[] = {
          {100, 40, 6},  {5, 40, 5},    {6, 40, 6},     {3, 40, 3},
          {0, 40, 0},    {100, 128, 2}, {1000, 1, 256}, {100, 1, 100},
          {100, 129, 0}, // 128 is too small for it, 256 has none free
          {100, 0, 0},   {0, 0, 0},
      };
      for (auto &c : cases)
        if (MA_check_freelist(c.count, c.elem) != c.result) {
          fprintf(stderr, "(%d, %u) gave %d\n", c.count, c.elem,
                  MA_check_freelist(c.count, c.elem));
          _exit(90);
        }
      // A larger bucket's free block counts at its own size.
      MA_free(MA_malloc(1000, 5, "a.c", 0), 6, "a.c");
      MA_CHILD_CHECK(MA_check_freelist(100, 40) == 6 + 1024 / 40);
      // Nothing was changed by asking (a thread's cache holds free blocks
      // too once the process has had a second thread).
      MA_CHILD_CHECK(ma_free_len(8) + ma_cache_held(8) == 2 &&
                     ma_free_len(14) + ma_cache_held(14) == 1);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, "");
  }
}

// The walk must not run while another thread holds ma_lock (an allocation
// there rewrites the link words it follows).
TEST(CheckFreelist, WaitsForTheLock) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_init();
    void *a = MA_malloc(100, 1, "a.c", 0), *b = MA_malloc(100, 2, "a.c", 0);
    MA_free(a, 3, "a.c");
    MA_free(b, 4, "a.c");
    std::atomic<int> stage{0};
    std::atomic<bool> done{false};
    int result = -1;
    std::thread holder([&] {
      ma_lock_take();
      stage = 1;
      while (stage.load() != 2)
        ma_os_yield();
      ma_lock_drop();
    });
    while (stage.load() != 1)
      ma_os_yield();
    std::thread query([&] {
      result = MA_check_freelist(100, 40);
      done = true;
    });
    // Either the query finishes at once (it did not wait), or it marks
    // the lock contended: the only other thread that can is the query.
    while (!done.load() && ma_lock.state.load() != 2)
      ma_os_yield();
    MA_CHILD_CHECK(!done.load());
    stage = 2;
    query.join();
    holder.join();
    MA_CHILD_CHECK(done.load() && result == 6);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// aligned(1) + aligned(bytes beyond the payload): 16 and 56 in the 32-bit
// layout; on x86-64 the words double, giving 24 and 104.
constexpr uint32_t ma_plain_overhead = ma_is_i386 ? 16 : 24;
constexpr uint32_t ma_debug_overhead = ma_is_i386 ? 56 : 104;

TEST(BlockOverhead, FollowsTheLevelAtEachCall) {
  EXPECT_EQ(ma_plain_overhead, 8 + ma_plain_hdr);
  EXPECT_EQ(ma_debug_overhead, 8 + ma_debug_hdr + ma_trailer);
  auto r = ma_run_child([] {
    const uint32_t plain = ma_plain_overhead, debug = ma_debug_overhead;
    struct {
      int level;
      uint32_t overhead;
    } steps[] = {{0, plain}, {1, debug}, {0, plain}, {2, debug}, {-1, debug}};
    for (auto s : steps) {
      MA_var_debug_set(s.level);
      MA_CHILD_CHECK(MA_get_block_overhead() == s.overhead);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(MemoryUsed, GulpsAndLargeFootprints) {
  for (int debug : {0, 1}) {
    SCOPED_TRACE(debug);
    auto r = ma_run_child([debug] {
      const uint32_t extra = debug ? ma_debug_hdr + ma_trailer : ma_plain_hdr;
      const uint32_t place = ma_is_i386 ? 8 : 16;
      auto footprint = [&](uint32_t s) {
        return (s + extra + place - 1) / place * place;
      };
      MA_CHILD_CHECK(MA_get_memory_used() == 0);
      void *runtime = MA_malloc(100, 1, "a.c", 0); // not engaged yet
      MA_CHILD_CHECK(MA_get_memory_used() == 0);
      free(runtime);
      ma_engage_debug(debug);
      MA_CHILD_CHECK(MA_get_memory_used() == 0);
      MA_init(); // the reserve opens the first gulp
      MA_CHILD_CHECK(MA_get_memory_used() == MA_GULP);
      MA_malloc(8, 2, "a.c", 0);
      MA_CHILD_CHECK(MA_get_memory_used() == MA_GULP);
      uint32_t used = MA_GULP;
      void *big = MA_malloc(100000, 3, "a.c", 0); // bucket 22, 110,000
      used += footprint(110000);
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      MA_free(big, 4, "a.c"); // nothing goes back to the system
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      MA_CHILD_CHECK(MA_malloc(100000, 5, "a.c", 0) == big);
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      MA_malloc(300000000, 6, "a.c", 0);
      used += footprint(300000000);
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      // Five 50,000-byte blocks fill the rest of the first gulp, the
      // sixth opens a second one.
      for (int i = 0; i < 5; ++i)
        MA_malloc(50000, 7, "a.c", 0);
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      MA_malloc(50000, 8, "a.c", 0);
      MA_CHILD_CHECK(MA_get_memory_used() == used + MA_GULP);
      // A refused request adds nothing.
      MA_malloc(300000001, 9, "a.c", 0);
      ma_os_inject_failure(MA_OS_COMMIT, ENOMEM, 0, 2);
      MA_CHILD_CHECK(MA_malloc(200000, 10, "a.c", 0) == nullptr);
      MA_CHILD_CHECK(MA_get_memory_used() == used + MA_GULP);
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

} // namespace
