// Plain mode with more than one thread: the per-thread caches must leave
// every observable figure as the bucket table alone would give it.
#include "ma_books.h"
#include "ma_bucket_test.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <set>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t B128 = 8; // bucket of 128 bytes
constexpr int ALL = INT_MAX;

// The free-block count as the table and every cache hold it, by walking.
uint32_t ma_walked_free_units(uint32_t elem) {
  uint32_t sum = 0;
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_buckets[b].size >= elem)
      sum += (ma_free_len(b) + ma_cache_held(b)) * (ma_buckets[b].size / elem);
  return sum;
}

// Puts this thread's cached blocks of bucket b back on the bucket's list
// (a process that has had a thread since its start, as under a sanitizer,
// caches from its first release on).
void ma_settle_on_the_list(uint32_t b) {
  ma_lock_take();
  while (ma_cache_give_back_one(b))
    ;
  ma_lock_drop();
}

// Blocks another thread holds in its cache are free blocks: the count sees
// them while that thread lives, and its exit puts them back on the lists.
TEST(ThreadCache, CountedWhileCachedAndReturnedAtThreadExit) {
  auto r = ma_run_child([] {
    ma_engage();
    // More free blocks than a cache takes at once, so the worker's cache
    // fills from the list alone and carves nothing new.
    void *p[ma_cache_limit(B128)];
    for (auto &q : p)
      q = MA_malloc(120, __LINE__, __FILE__, 0);
    for (auto &q : p)
      MA_free(q, __LINE__, __FILE__);
    ma_settle_on_the_list(B128);
    const uint32_t listed = ma_free_len(B128);
    const int before = MA_check_freelist(ALL, 8);
    const uint32_t used = MA_get_memory_used();
    MA_CHILD_CHECK(listed >= ma_cache_limit(B128));

    ma_parked worker([] {
      void *q[10];
      for (auto &x : q)
        x = MA_malloc(120, __LINE__, __FILE__, 0);
      for (auto &x : q)
        MA_free(x, __LINE__, __FILE__);
    });
    // The worker's blocks left the list for its cache...
    MA_CHILD_CHECK(ma_free_len(B128) + 10 <= listed);
    MA_CHILD_CHECK(ma_cache_held(B128) >= 10);
    // ...and are counted there, exactly.
    MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == before);
    MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == (int)ma_walked_free_units(8));
    MA_CHILD_CHECK(MA_check_freelist(before - 1, 8) == before - 1);
    worker.finish();
    MA_CHILD_CHECK(ma_free_len(B128) == listed);
    MA_CHILD_CHECK(ma_cache_held(B128) == 0);
    MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == before);
    MA_CHILD_CHECK(MA_get_memory_used() == used); // nothing new was made
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A cache holds at most its limit; beyond it, blocks go back to the table.
// The limit doubles only for a bucket the thread both releases and takes
// from the table again, and never beyond its most; a thread that only
// releases keeps the first limit.
TEST(ThreadCache, BoundedPerBucket) {
  struct scenario {
    const char *name;
    bool allocates; // the worker makes the blocks it releases, in rounds
    uint32_t limit; // the worker's limit for bucket 0 at its end
  };
  const scenario cases[] = {
      {"releases and allocations balance", true, ma_cache_most(0)},
      {"releases only", false, ma_cache_limit(0)},
  };
  for (const scenario &sc : cases) {
    auto r = ma_run_child([sc] {
      ma_engage();
      constexpr uint32_t N = 2 * ma_cache_most(0);
      static void *v[N];
      const int rounds = sc.allocates ? 5 : 1;
      if (!sc.allocates)
        for (auto &q : v)
          q = MA_malloc(8, __LINE__, __FILE__, 0);
      std::thread([sc, rounds] {
        ma_thread_cache &c = ma_tcache();
        for (int i = 0; i < rounds; ++i) {
          if (sc.allocates)
            for (auto &q : v)
              q = MA_malloc(8, __LINE__, __FILE__, 0);
          for (void *q : v) {
            MA_free(q, __LINE__, __FILE__);
            MA_CHILD_CHECK(c.count[0] <= c.limit[0]);
            MA_CHILD_CHECK(c.limit[0] <= ma_cache_most(0));
          }
          MA_CHILD_CHECK(ma_free_len(0) >= N - c.limit[0]);
        }
        MA_CHILD_CHECK(c.limit[0] == sc.limit);
        for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b) {
          MA_CHILD_CHECK(ma_cache_limit(b) * ma_bucket_sizes[b] <= 65536 ||
                         ma_cache_limit(b) == 4);
          MA_CHILD_CHECK(ma_cache_most(b) * ma_bucket_sizes[b] <= 524288 ||
                         ma_cache_most(b) == 32);
          MA_CHILD_CHECK(c.limit[b] <= ma_cache_most(b));
        }
      }).join();
      MA_CHILD_CHECK(ma_free_len(0) >= N);
    });
    EXPECT_EQ(r.status, 0) << sc.name << ": " << r.err;
  }
}

// Producers hand their blocks to consumers, which release them: no block
// is handed to two owners at once, contents survive the hand-over, and once
// every thread has ended the lists hold every free block again.
TEST(ThreadCache, ReleasedByAnotherThread) {
  auto r = ma_run_child([] {
    ma_engage();
    constexpr int PAIRS = 4, N = 20000;
    struct ring {
      std::atomic<void *> slot[64];
    };
    static ring rings[PAIRS];
    std::vector<std::thread> ts;
    for (int p = 0; p < PAIRS; ++p) {
      ts.emplace_back([p] {
        for (int i = 0; i < N; ++i) {
          uint32_t n = 8 + (uint32_t)(i * 37 % 1017);
          auto *q = (unsigned char *)MA_malloc(n, __LINE__, __FILE__, 0);
          MA_CHILD_CHECK(q != nullptr);
          memset(q, (p * 31 + i) & 0xff, n);
          memcpy(q, &n, sizeof n);
          auto &s = rings[p].slot[i % 64];
          while (s.load(std::memory_order_acquire))
            std::this_thread::yield();
          s.store(q, std::memory_order_release);
        }
      });
      ts.emplace_back([p] {
        std::vector<void *> own;
        for (int i = 0; i < N; ++i) {
          auto &s = rings[p].slot[i % 64];
          unsigned char *q;
          while (!(q = (unsigned char *)s.load(std::memory_order_acquire)))
            std::this_thread::yield();
          s.store(nullptr, std::memory_order_release);
          uint32_t n;
          memcpy(&n, q, sizeof n);
          for (uint32_t j = sizeof n; j < n; ++j)
            MA_CHILD_CHECK(q[j] == ((p * 31 + i) & 0xff));
          MA_free(q, __LINE__, __FILE__);
          // The consumer allocates too, from what it was given.
          if (i % 3 == 0)
            own.push_back(MA_malloc(64, __LINE__, __FILE__, 0));
        }
        std::set<void *> unique(own.begin(), own.end());
        MA_CHILD_CHECK(unique.size() == own.size());
        for (void *q : own)
          MA_free(q, __LINE__, __FILE__);
      });
    }
    for (auto &t : ts)
      t.join();
    for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
      MA_CHILD_CHECK(ma_cache_held(b) == 0);
    MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == (int)ma_walked_free_units(8));
    // Every block made is free again, each exactly once on its list.
    std::set<void *> seen;
    for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
      for (auto *h = (ma_plain_header *)ma_buckets[b].free_list; h;
           h = (ma_plain_header *)h->link) {
        MA_CHILD_CHECK(h->state == MA_STATE_FREED);
        MA_CHILD_CHECK(seen.insert(h).second);
      }
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A thread whose cache (plain mode) or books (debug mode) join while
// another's are active makes its new blocks from a gulp of its own, by the
// table gulp's rules (a block that does not fit opens a gulp and abandons
// the rest to `wasted`), so that no line holds two threads' blocks; when it
// ends, its rest serves the next thread instead of being lost.
TEST(ThreadCache, LaterThreadsCarveGulpsOfTheirOwn) {
  for (int level : {0, 1}) {
    auto r = ma_run_child([level] {
      ma_engage_debug(level);
      const bool debug = level != 0;
      // (The books serve once MA_init is done, and where the system cannot
      // tell threads apart, once a second thread has made a request.)
      MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
      ma_parked idle([] {
        MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
      });
      MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
      if (debug)
        MA_CHILD_CHECK(ma_tbooks().status == MA_BOOKS_ACTIVE);
      else
        MA_CHILD_CHECK(ma_tcache().status == MA_CACHE_ACTIVE &&
                       ma_tcache().count[B128] == 0);
      MA_CHILD_CHECK(ma_free_len(B128) == 0);
      const size_t f = ma_footprint(128, debug);
      const uint32_t per = (uint32_t)(MA_GULP / f), n = per + per / 2;
      char *const cursor = ma_heap.gulp_cursor;
      const uint32_t used = MA_get_memory_used(), wasted = ma_heap.wasted;
      std::vector<char *> made(n);
      ma_parked first([&made] {
        for (auto &q : made)
          q = (char *)MA_malloc(120, __LINE__, __FILE__, 0);
      });
      MA_CHILD_CHECK(ma_heap.gulp_cursor == cursor); // the table's gulp stays
      for (uint32_t i = 1; i < n; ++i)
        MA_CHILD_CHECK(i == per || made[i] == made[i - 1] + f);
      MA_CHILD_CHECK(MA_get_memory_used() == used + 2 * MA_GULP);
      MA_CHILD_CHECK(ma_heap.wasted == wasted + (MA_GULP - per * f));
      first.finish(); // its rest is kept, not abandoned
      MA_CHILD_CHECK(ma_heap.wasted == wasted + (MA_GULP - per * f));
      char *next = nullptr;
      ma_parked second(
          [&next] { next = (char *)MA_malloc(120, __LINE__, __FILE__, 0); });
      MA_CHILD_CHECK(next == made[n - 1] + f);
      MA_CHILD_CHECK(MA_get_memory_used() == used + 2 * MA_GULP);
      second.finish();
      idle.finish();
      MA_CHILD_CHECK(ma_heap.gulp_cursor == cursor);
      for (char *q : made)
        MA_free(q, __LINE__, __FILE__);
      MA_free(next, __LINE__, __FILE__);
      if (debug) // every block made is counted, once
        MA_CHILD_CHECK(MA_check_freelist(INT_MAX, 128) ==
                       (int)ma_buckets[B128].free_count);
    });
    EXPECT_EQ(r.status, 0) << "debug " << level << ": " << r.err;
  }
}

// A fill that finds its bucket's free list empty and had to wait for the
// lock (another thread was in the table) makes the block asked for and the
// run that follows it in the gulp, in plain mode (the thread's own gulp)
// and in debug mode (the table's gulp, the blocks born free): the thread's
// next blocks follow one another, the run's rest is counted free while the
// thread holds it and goes back at its end, and the gulps opened are those
// that carving the same blocks one at a time would open. A fill that meets
// no other thread makes only the block asked for.
TEST(ThreadCache, FillsThatMetAnotherThreadCarveARun) {
  struct {
    int level;
    bool met;
  } cases[] = {{0, true}, {1, true}, {0, false}, {1, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.level);
    SCOPED_TRACE(c.met);
    auto r = ma_run_child([c] {
      ma_engage_debug(c.level);
      const bool debug = c.level != 0;
      MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
      const size_t f = ma_footprint(128, debug);
      const uint32_t run = c.met ? ma_cache_run(B128, debug) : 1;
      const uint32_t per = (uint32_t)(MA_GULP / f);
      std::atomic<int> stage{0};
      std::vector<char *> made;
      std::thread worker([&] {
        MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
        stage = 1;
        while (stage != 2)
          std::this_thread::yield();
        made.push_back((char *)MA_malloc(120, __LINE__, __FILE__, 0));
        stage = 3;
        while (stage != 4)
          std::this_thread::yield();
        for (uint32_t i = 0; i < run; ++i)
          made.push_back((char *)MA_malloc(120, __LINE__, __FILE__, 0));
        stage = 5;
        while (stage != 6)
          std::this_thread::yield();
      });
      while (stage != 1)
        std::this_thread::yield();
      MA_CHILD_CHECK(ma_free_len(B128) == 0);
      // Room in the gulp for the run (plain mode: the worker's own, opened by
      // its first request).
      if (debug &&
          (size_t)(ma_heap.gulp_end - ma_heap.gulp_cursor) < (run + 1) * f) {
        char *const end = ma_heap.gulp_end;
        while (ma_heap.gulp_end == end)
          MA_malloc(1000, __LINE__, __FILE__, 0);
      }
      const int before = MA_check_freelist(ALL, 128);
      const uint32_t used = MA_get_memory_used(), wasted = ma_heap.wasted;
      if (c.met) {
        ma_lock_take();
        stage = 2;
        while (ma_lock.state.load() != 2) // the worker waits for it
          std::this_thread::yield();
        ma_lock_drop();
      } else {
        stage = 2;
      }
      while (stage != 3)
        std::this_thread::yield();
      // The run's rest waits in the worker's cache, counted free.
      MA_CHILD_CHECK(MA_check_freelist(ALL, 128) == before + (int)run - 1);
      stage = 4;
      while (stage != 5)
        std::this_thread::yield();
      // The run's blocks lie one after another in the gulp (in debug mode
      // the count above handed them back to the list, and the worker took
      // them again in another order).
      std::vector<char *> first(made.begin(), made.begin() + run);
      std::sort(first.begin(), first.end());
      for (uint32_t i = 1; i < run; ++i)
        MA_CHILD_CHECK(first[i] == first[i - 1] + f);
      // The run was used up; the fill after it met nobody and made one.
      MA_CHILD_CHECK(MA_check_freelist(ALL, 128) == before);
      MA_CHILD_CHECK(MA_get_memory_used() == used);
      MA_CHILD_CHECK(ma_heap.wasted == wasted);
      MA_CHILD_CHECK(per > run + 1);
      for (char *q : made)
        MA_free(q, __LINE__, __FILE__);
      stage = 6;
      worker.join();
      MA_CHILD_CHECK(MA_check_freelist(ALL, 128) == before + (int)run + 1);
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// MA_malloc_from_freelist sees this thread's cached blocks as free blocks
// of their bucket.
TEST(ThreadCache, FromFreelistTakesACachedBlock) {
  auto r = ma_run_child([] {
    ma_engage();
    std::thread([] {
      void *q = MA_malloc(1000, __LINE__, __FILE__, 0); // 1,024-byte bucket
      for (uint32_t b = 0; b <= 14; ++b)
        while (void *x = MA_malloc_from_freelist(ma_bucket_sizes[b] - 7,
                                                 nullptr, __LINE__, __FILE__))
          if (ma_buckets[((ma_plain_header *)x - 1)->link].size > 1024)
            break;
      MA_free(q, __LINE__, __FILE__);
      MA_CHILD_CHECK(ma_cache_held(14) >= 1);
      int cap = 0;
      void *got = MA_malloc_from_freelist(1000, &cap, __LINE__, __FILE__);
      MA_CHILD_CHECK(got == q);
      MA_CHILD_CHECK(cap == 1024);
    }).join();
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// An output routine that allocates, reached from a thread whose report
// holds the lock (the first lines of a failed gulp) and from one without.
std::atomic<int> ma_messages{0};
int ma_allocating_output(const char *, va_list) {
  void *q = MA_malloc(40, __LINE__, __FILE__, 0);
  MA_free(q, __LINE__, __FILE__);
  ++ma_messages;
  return 0;
}

TEST(ThreadCache, OutputRoutineMayAllocate) {
  auto r = ma_run_child([] {
    MA_set_output(ma_allocating_output);
    ma_engage();
    std::thread([] {
      MA_CHILD_CHECK(MA_malloc(UINT32_MAX, __LINE__, __FILE__, 0) == nullptr);
      // Fill the current gulp, then let the next one fail.
      ma_os_inject_failure(MA_OS_COMMIT, 12, 0, 1);
      void *last = nullptr;
      for (int i = 0; i < 10000 && (last = MA_malloc(20000, 1, "x", 0)); ++i)
        ;
      MA_CHILD_CHECK(last == nullptr);
    }).join();
    MA_CHILD_CHECK(ma_messages > 2);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

#if !defined(_WIN32) // fork() is Linux's
// fork() while other threads allocate and release: the child's lists and
// its one cache are sound, its registry knows no dead thread, and it hands
// out no block twice.
TEST(ThreadCache, ForkWhileThreadsAllocate) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__); // MA_init
    ma_fork_while_churning(
        20,
        [] {
          for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
            if (ma_cache_held(b) != ma_tcache().count[b])
              return 3; // a dead thread's cache is still counted
          return 0;
        },
        [] {
          return MA_check_freelist(ALL, 8) == (int)ma_walked_free_units(8) ? 0
                                                                           : 5;
        });
  });
  EXPECT_EQ(r.status, 0) << r.err;
}
#endif

} // namespace
