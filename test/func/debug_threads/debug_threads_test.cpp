// Debug mode with several threads: each works on books of its own, and every
// observer must still find the bookkeeping as one lock would have left it.
#include "ma_bucket_test.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ALL = INT_MAX;

uint32_t ma_ops() { return ma_heap.alloc_ops + ma_heap.free_ops; }

uint32_t ma_live_blocks() {
  uint32_t n = 0;
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    n += ma_buckets[b].in_use;
  return n;
}

// What MA_check_freelist must find: every free block, by walking the lists.
uint32_t ma_walked_units(uint32_t elem) {
  uint32_t sum = 0;
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_buckets[b].size >= elem)
      sum += ma_free_len(b) * (ma_buckets[b].size / elem);
  return sum;
}

// The marks never stand below what they mark.
bool ma_marks_sound() {
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_buckets[b].max_all < ma_buckets[b].in_use ||
        ma_buckets[b].max_free < ma_buckets[b].free_count)
      return false;
  return true;
}

// Threads that run `work` at once, each then parked (its books alive) until
// the main thread lets them go; `after` runs then, before the thread ends.
struct ma_crew {
  std::atomic<int> parked{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  ma_crew(int n, std::function<void(int)> work,
          std::function<void(int)> after) {
    for (int i = 0; i < n; ++i)
      ts.emplace_back([this, i, work, after] {
        work(i);
        ++parked;
        while (!go)
          std::this_thread::yield();
        after(i);
      });
    while (parked != n)
      std::this_thread::yield();
  }
  void finish() {
    go = true;
    for (auto &t : ts)
      t.join();
  }
};

// A thread's churn: small blocks of every small bucket and a few of a large
// one, at most `keep` live at once; the blocks still live at its end are
// left in `live`. Counts its operations.
void ma_churn(unsigned seed, int steps, size_t keep, std::vector<void *> &live,
              uint32_t &ops) {
  std::mt19937 rng(seed);
  for (int i = 0; i < steps; ++i) {
    if (live.size() < keep && (live.empty() || rng() % 3)) {
      uint32_t n = rng() % 64 == 0 ? 70000 : rng() % 1300;
      auto *p = (unsigned char *)MA_malloc(n, i, "churn.c", 0);
      MA_CHILD_CHECK(p != nullptr);
      memset(p, (int)(seed & 0xff), n);
      live.push_back(p);
    } else {
      size_t k = rng() % live.size();
      MA_free(live[k], i, "churn.c");
      live[k] = live.back();
      live.pop_back();
    }
    ++ops;
  }
}

struct ma_setting {
  const char *name;
  int level, chkfree;
  bool stomp;
};
const ma_setting ma_settings[] = {{"level 1", 1, 0, false},
                                  {"level 1 stomp", 1, 0, true},
                                  {"level 2 chkfree 1 stomp", 2, 1, true}};

ma_env ma_env_of(const ma_setting &s) {
  if (s.stomp)
    return {{"MA_STOMP", ""}};
  return {};
}

// At a quiet point, while every thread still holds cached and live blocks:
// the free-block count, the lists, the counters, the marks and the operation
// count are the table's alone would give; once the threads end, their books
// are back in the table with no observer's help.
TEST(DebugThreads, QuietPointsFindTheBookkeepingExact) {
  for (const ma_setting &s : ma_settings) {
    SCOPED_TRACE(s.name);
    auto r = ma_run_child(
        [&s] {
          ma_engage_debug(s.level);
          MA_var_chkfree_set(s.chkfree);
          MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
          const uint32_t base = ma_ops(), reserve = ma_live_blocks();
          constexpr int T = 6;
          std::vector<void *> live[T];
          uint32_t ops[T] = {};
          ma_crew crew(
              T,
              [&](int i) {
                live[i].reserve(400);
                ma_churn((unsigned)i + 1, 20000, 300, live[i], ops[i]);
              },
              [&](int i) {
                for (void *p : live[i])
                  MA_free(p, 0, "churn.c");
                ops[i] += (uint32_t)live[i].size();
              });
          uint32_t total = 0, held = 0;
          for (int i = 0; i < T; ++i) {
            total += ops[i];
            held += (uint32_t)live[i].size();
          }
          // The count hands the books back first, then walks.
          int counted = MA_check_freelist(ALL, 8);
          MA_CHILD_CHECK(counted == (int)ma_walked_units(8));
          MA_CHILD_CHECK(ma_lists_consistent());
          MA_CHILD_CHECK(ma_live_blocks() == reserve + held);
          MA_CHILD_CHECK(ma_ops() == base + total);
          MA_CHILD_CHECK(ma_marks_sound());
          MA_CHILD_CHECK(ma_check_heap(true, true, false) == 0);
          crew.finish();
          total = 0;
          for (int i = 0; i < T; ++i)
            total += ops[i];
          MA_CHILD_CHECK(ma_lists_consistent());
          MA_CHILD_CHECK(ma_live_blocks() == reserve);
          MA_CHILD_CHECK(ma_ops() == base + total);
          MA_CHILD_CHECK(ma_check_heap(true, true, false) == 0);
        },
        ma_env_of(s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, "");
  }
}

// One thread's blocks released by another: each leaves the books that hold
// it, and the figures stay whole.
TEST(DebugThreads, BlocksReleasedByAnotherThread) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
    const uint32_t base = ma_ops(), reserve = ma_live_blocks();
    std::vector<void *> made;
    ma_crew maker(
        1,
        [&made](int) {
          for (uint32_t i = 0; i < 3000; ++i)
            made.push_back(MA_malloc(8 + i % 1000, __LINE__, __FILE__, 0));
        },
        [](int) {});
    // Released by a second thread while the maker's books hold them, and by
    // the main thread once the maker has ended.
    std::thread other([&made] {
      for (size_t i = 0; i < made.size(); i += 2)
        MA_free(made[i], __LINE__, __FILE__);
    });
    other.join();
    maker.finish();
    for (size_t i = 1; i < made.size(); i += 2)
      MA_free(made[i], __LINE__, __FILE__);
    MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == (int)ma_walked_units(8));
    MA_CHILD_CHECK(ma_lists_consistent());
    MA_CHILD_CHECK(ma_live_blocks() == reserve);
    MA_CHILD_CHECK(ma_ops() == base + 6000);
    for (void *p : made)
      MA_CHILD_CHECK(ma_hdr(p)->state == MA_STATE_FREED);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "");
}

// A second release of a block another thread released on its books: the
// fault is found, and the fatal stop counts every thread's operations.
TEST(DebugThreads, SecondReleaseCountsEveryThreadsOperations) {
  uint32_t expected = 0;
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
    const uint32_t base = ma_ops();
    void *gone = nullptr;
    ma_crew owner(
        1,
        [&gone](int) {
          void *p[100];
          for (int i = 0; i < 100; ++i)
            p[i] = MA_malloc(128, __LINE__, __FILE__, 0);
          for (int i = 0; i < 60; ++i)
            MA_free(p[i], __LINE__, __FILE__);
          gone = p[0];
        },
        [](int) {});
    printf("%u\n", base + 160);
    fflush(stdout);
    MA_free(gone, 77, "twice.c");
    owner.finish();
  });
  ASSERT_EQ(r.status, 1) << r.err;
  expected = (uint32_t)std::stoul(r.out);
  EXPECT_NE(r.msgs.find("Freeing "), std::string::npos) << r.msgs;
  EXPECT_NE(r.msgs.find("twice.c line 77\n"), std::string::npos) << r.msgs;
  std::string count =
      "Total memory operations " + std::to_string(expected) + "\n";
  EXPECT_EQ(r.msgs.substr(r.msgs.size() - count.size()), count) << r.msgs;
}

// A thread's books hold at most their limit of a bucket's free blocks;
// beyond it, blocks go back to the table. As in plain mode, the limit
// doubles only when the bucket was taken from the table again since the
// last overflow (else two threads whose releases and allocations balance
// trade blocks through the list until their blocks share lines), never
// beyond its most. (A thread's releases of blocks its books do not hold go
// the table's way or onto their maker's books, not into its own cache.)
TEST(DebugThreads, BooksBoundedPerBucket) {
  struct scenario {
    const char *name;
    int rounds;     // of making N blocks, then releasing them all
    uint32_t limit; // the worker's limit for bucket 0 at its end
  };
  const scenario cases[] = {
      {"releases and allocations balance", 5, ma_cache_most(0)},
      {"one round: one taking, one doubling", 1, 2 * ma_cache_limit(0)},
  };
  for (const scenario &sc : cases) {
    auto r = ma_run_child([sc] {
      ma_engage_debug(1);
      constexpr uint32_t N = 2 * ma_cache_most(0);
      static void *v[N];
      MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
      std::thread([sc] {
        ma_thread_books &t = ma_tbooks();
        for (int i = 0; i < sc.rounds; ++i) {
          for (auto &q : v)
            q = MA_malloc(8, __LINE__, __FILE__, 0);
          MA_CHILD_CHECK(t.status == MA_BOOKS_ACTIVE);
          for (void *q : v) {
            MA_free(q, __LINE__, __FILE__);
            MA_CHILD_CHECK(t.row[0].cached <= t.row[0].limit);
            MA_CHILD_CHECK(t.row[0].limit <= ma_cache_most(0));
          }
          MA_CHILD_CHECK(ma_free_len(0) >= N - t.row[0].limit);
        }
        MA_CHILD_CHECK(t.row[0].limit == sc.limit);
      }).join();
      MA_CHILD_CHECK(ma_free_len(0) >= N);
      MA_CHILD_CHECK(MA_check_freelist(ALL, 8) == (int)ma_walked_units(8));
    });
    EXPECT_EQ(r.status, 0) << sc.name << ": " << r.err;
  }
}

// A thread's end puts its books back with no observer's help: its cached
// blocks lead their free lists, the one it released last at the head, and
// its live blocks lead their alloc_lists, the newest first.
TEST(DebugThreads, ThreadExitHandsItsBooksBack) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
    // A second thread makes the books serve (the first thread's operations
    // stay on the table until one does).
    std::thread([] { MA_free(MA_malloc(8, 1, "x.c", 0), 1, "x.c"); }).join();
    const uint32_t base = ma_ops(), reserve = ma_live_blocks();
    constexpr uint32_t B128 = 8;
    auto list_length = [](uint32_t b) {
      uint32_t n = 0;
      for (ma_word node = (ma_word)ma_buckets[b].alloc_list; node;
           node = ma_header_of_node(node)->list_next)
        ++n;
      return n;
    };
    const uint32_t before = list_length(B128);
    void *newest = nullptr, *last_released = nullptr;
    static void *p[600];
    std::thread([&] {
      for (int i = 0; i < 600; ++i)
        p[i] = MA_malloc(i % 2 ? 128 : 8 + i % 900, __LINE__, __FILE__, 0);
      for (int i = 0; i < 400; i += 2)
        MA_free(p[i + 1], __LINE__, __FILE__); // blocks of 128 bytes
      last_released = p[399];
      newest = p[599];
    }).join();
    MA_CHILD_CHECK(ma_lists_consistent());
    MA_CHILD_CHECK(ma_live_blocks() == reserve + 400);
    MA_CHILD_CHECK(ma_ops() == base + 800);
    MA_CHILD_CHECK(ma_buckets[B128].free_list == ma_hdr(last_released));
    MA_CHILD_CHECK(ma_buckets[B128].alloc_list ==
                   (void *)ma_node_of(ma_hdr(newest)));
    // The whole list: the thread's live blocks of the bucket newest first,
    // then what the table held before; the released ones off every list.
    ma_word node = (ma_word)ma_buckets[B128].alloc_list;
    uint32_t theirs = 0;
    for (int i = 599; i >= 0; --i) {
      ma_block_header *h = ma_hdr(p[i]);
      if (i % 2 && i < 400) {
        MA_CHILD_CHECK(h->list_prev == 0 && h->list_next == 0);
        continue;
      }
      if (h->link != B128)
        continue;
      MA_CHILD_CHECK(node == ma_node_of(h));
      node = ma_header_of_node(node)->list_next;
      ++theirs;
    }
    MA_CHILD_CHECK(theirs >= 100);
    MA_CHILD_CHECK(list_length(B128) == before + theirs);
    MA_CHILD_CHECK(ma_check_heap(true, true, false) == 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A write into a block that another thread released on its books is found
// by the heap walks, which hand the books back before they look: the
// program's own walk, and a periodic one switched on meanwhile.
TEST(DebugThreads, WalksSeeBlocksInOtherThreadsBooks) {
  for (bool periodic : {false, true}) {
    SCOPED_TRACE(periodic ? "periodic walk" : "MA_check");
    auto r = ma_run_child(
        [periodic] {
          ma_engage_debug(2);
          MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
          void *freed = nullptr;
          ma_crew holder(
              1,
              [&freed](int) {
                void *p[10];
                for (auto &q : p)
                  q = MA_malloc(200, __LINE__, __FILE__, 0);
                for (auto &q : p)
                  MA_free(q, __LINE__, __FILE__);
                freed = p[3];
              },
              [](int) {});
          ((uint32_t *)freed)[5] = 0x12345678; // a write after the release
          if (periodic) {
            MA_var_chkalloc_set(3);
            MA_malloc(16, 43, "walk.c", 0);
          } else {
            MA_check(42, "walk.c");
          }
          holder.finish();
        },
        {{"MA_STOMP", ""}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.msgs.find("Free block reused at\n"), std::string::npos)
        << r.msgs;
    if (!periodic) {
      EXPECT_NE(r.msgs.find("Memory check failed in 'walk.c' line 42\n"),
                std::string::npos)
          << r.msgs;
    }
  }
}

// Settings that ask for one lock's order, switched on while the threads
// work on their books: the periodic walks of level 2 and the triggers then
// see every thread's blocks, and a trigger fires once.
TEST(DebugThreads, OneLocksOrderWhileThreadsOperate) {
  struct scenario {
    const char *name;
    ma_env env;
    bool switch_checks; // the walks switched on while the threads run
    const char *msgs;
  };
  const scenario cases[] = {
      {"periodic walks", {{"MA_STOMP", ""}, {"MA_SCATTER", "50"}}, true, ""},
      {"stop trigger", {{"MA_STOP", "30000"}}, false, "MA_trap called\n"},
      {"start trigger", {{"MA_START", "30000"}}, false, ""},
  };
  for (const scenario &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child(
        [&c] {
          ma_engage_debug(c.switch_checks ? 2 : 1);
          MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
          const uint32_t base = ma_ops(), reserve = ma_live_blocks();
          constexpr int T = 4;
          std::atomic<int> half{0};
          std::atomic<bool> switched{!c.switch_checks};
          uint32_t ops[T] = {};
          std::vector<std::thread> ts;
          for (int i = 0; i < T; ++i)
            ts.emplace_back([&, i] {
              std::vector<void *> live;
              ma_churn((unsigned)i + 7, 6000, 200, live, ops[i]);
              ++half;
              while (!switched)
                std::this_thread::yield();
              ma_churn((unsigned)i + 70, 6000, 200, live, ops[i]);
              for (void *p : live)
                MA_free(p, 0, "churn.c");
              ops[i] += (uint32_t)live.size();
            });
          if (c.switch_checks) {
            // Every thread has made operations on its books.
            while (half != T)
              std::this_thread::yield();
            MA_var_chkalloc_set(3);
            MA_var_chkfree_set(3);
            switched = true;
          }
          for (auto &t : ts)
            t.join();
          uint32_t total = 0;
          for (uint32_t n : ops)
            total += n;
          MA_CHILD_CHECK(ma_lists_consistent());
          MA_CHILD_CHECK(ma_live_blocks() == reserve);
          MA_CHILD_CHECK(ma_ops() == base + total);
          MA_CHILD_CHECK(ma_check_heap(true, true, false) == 0);
          if (!c.switch_checks) // the start trigger has fired, or not
            MA_CHILD_CHECK(MA_var_debug_get() ==
                           (c.env[0].first == "MA_START" ? 2 : 1));
        },
        c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.switch_checks) {
      EXPECT_NE(r.msgs.find("MA_CHECK OK in 'churn.c'"), std::string::npos);
      EXPECT_EQ(r.msgs.find("damage"), std::string::npos) << r.msgs;
    } else {
      EXPECT_EQ(r.msgs, c.msgs);
    }
  }
}

#if !defined(_WIN32) // fork() is Linux's
// fork() while other threads work on their books: the child finds every
// thread's books back in the table, the counters equal to the lists, and
// hands no block out twice, also to a thread of its own.
TEST(DebugThreads, ForkWhileThreadsAllocate) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
    ma_fork_while_churning(
        20,
        [] {
          if (!ma_lists_consistent())
            return 3; // a thread's books stayed out of the table
          return ma_check_heap(true, true, false) == 0 ? 0 : 4;
        },
        [] {
          return MA_check_freelist(ALL, 8) == (int)ma_walked_units(8) &&
                         ma_lists_consistent()
                     ? 0
                     : 6;
        });
    MA_CHILD_CHECK(ma_lists_consistent());
  });
  EXPECT_EQ(r.status, 0) << r.err;
}
#endif

} // namespace
