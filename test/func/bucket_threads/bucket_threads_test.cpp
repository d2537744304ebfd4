// Several threads allocating and releasing at once, plain and debug.
#include "ma_bucket_test.h"

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// Loads the allocator from several threads, then inspects it once they have joined. The worker
// fills each block with a byte taken from its seed and checks it before release, so a block shared
// by two threads shows up as a wrong byte. Lists and counters are read only after the joins, when
// no worker can still change them.
void ma_churn(int seed, int steps) {
  std::mt19937 rng(seed);
  std::vector<std::pair<unsigned char *, uint32_t>> live;
  for (int i = 0; i < steps; ++i) {
    if (live.size() < 64 && (live.empty() || rng() % 3)) {
      // About one request in a hundred is large, 70000 to 169999 bytes; the rest are 0 to 599.
      uint32_t n = rng() % 100 == 0 ? 70000 + rng() % 100000 : rng() % 600;
      auto *p = (unsigned char *)MA_malloc(n, i, "churn.c", 0);
      MA_CHILD_CHECK(p != nullptr);
      memset(p, seed & 0xff, n);
      live.push_back({p, n});
    } else {
      size_t k = rng() % live.size();
      auto [p, n] = live[k];
      for (uint32_t j = 0; j < n; ++j)
        MA_CHILD_CHECK(p[j] == (unsigned char)(seed & 0xff));
      if (rng() % 4 == 0) {
        // Only the first n bytes are compared afterwards, as the 300 added ones were never
        // written.
        auto *q = (unsigned char *)MA_realloc(p, n + 300, i, "churn.c", 0);
        MA_CHILD_CHECK(q != nullptr);
        for (uint32_t j = 0; j < n; ++j)
          MA_CHILD_CHECK(q[j] == (unsigned char)(seed & 0xff));
        MA_free(q, i, "churn.c");
      } else {
        MA_free(p, i, "churn.c");
      }
      // The last entry fills the gap, which avoids shifting the vector; order does not matter
      // because victims are picked at random.
      live[k] = live.back();
      live.pop_back();
    }
  }
  for (auto [p, n] : live)
    MA_free(p, 0, "churn.c");
}

TEST(Threads, ConcurrentChurnKeepsContentsAndCounters) {
  for (int debug : {0, 1, 2}) {
    SCOPED_TRACE(debug);
    auto r = ma_run_child([debug] {
      ma_engage_debug(debug);
      if (debug == 2) {
        MA_var_chkalloc_set(3);
        MA_var_chkfree_set(3);
        MA_var_scatter_set(500);
      }
      std::vector<std::thread> ts;
      // Seeds 1 to 8 give each thread its own fill byte and a repeatable sequence of requests.
      for (int t = 0; t < 8; ++t)
        ts.emplace_back(ma_churn, t + 1, 20000);
      for (auto &t : ts)
        t.join();
      if (debug) {
        MA_CHILD_CHECK(ma_lists_consistent());
        // Only the 39 reserve blocks are still live.
        uint32_t live = 0;
        for (uint32_t b = 0; b < ma_bucket_count; ++b)
          live += ma_buckets[b].in_use;
        MA_CHILD_CHECK(live == 39);
        MA_CHILD_CHECK(ma_check_heap(true, true, false) == 0);
      }
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The lock needs no creation step, so two first users cannot create two.
TEST(Threads, TwoFirstUsersOfTheLock) {
  // A first use happens once per process, so each round needs a new child.
  for (int round = 0; round < 20; ++round) {
    auto r = ma_run_child([] {
      ma_engage();
      std::atomic<int> go{0};
      void *got[2];
      std::thread a([&] {
        // Each thread announces itself and spins until both have, so that the two first requests
        // come as close together as possible.
        go++;
        while (go < 2) {
        }
        got[0] = MA_malloc(8, 1, "a.c", 0);
      });
      std::thread b([&] {
        go++;
        while (go < 2) {
        }
        got[1] = MA_malloc(8, 1, "b.c", 0);
      });
      a.join();
      b.join();
      MA_CHILD_CHECK(got[0] && got[1] && got[0] != got[1]);
      MA_CHILD_CHECK(ma_lock.state == 0 && ma_lock.depth == 0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

} // namespace
