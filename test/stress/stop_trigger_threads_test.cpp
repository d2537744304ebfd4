// The stop trigger fires once, also when threads race for it. MA_trap
// reports without the lock, so while the thread that found the stop count
// is inside it, another thread's operation finds the same count (the first
// operation has not been counted yet). The output routine holds the first
// report until every other thread has finished an operation begun after
// it: each of those operations passes the stop trigger with the count
// still at the stop value, so a trigger that fires more than once does so
// every time here, not only when the timing happens to allow it.
#include "ma_bucket_test.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 4;
std::atomic<int> traps{0};
std::atomic<bool> trapped{false}, finish{false};
std::atomic<int> after[THREADS];
thread_local int me = -1;

int trap_output(const char *format, va_list) {
  if (strcmp(format, "MA_trap called\n") != 0)
    return 0;
  if (traps.fetch_add(1) == 0) {
    trapped = true;
    for (bool all = false; !all;) {
      all = true;
      for (int i = 0; i < THREADS; ++i)
        all &= i == me || after[i].load() > 0;
      if (!all)
        std::this_thread::yield();
    }
    finish = true;
  }
  return 0;
}

void worker(int i) {
  me = i;
  while (!finish) {
    bool begun_after = trapped;
    void *p = MA_malloc(64, 10, "stop.c", 0);
    MA_free(p, 11, "stop.c");
    if (begun_after)
      ++after[i];
  }
}

TEST(StopTrigger, FiresOnceWhileOtherThreadsOperate) {
  auto r = ma_run_child(
      [] {
        MA_set_output(trap_output);
        ma_engage();
        MA_init();
        std::vector<std::thread> pool;
        for (int i = 0; i < THREADS; ++i)
          pool.emplace_back(worker, i);
        for (auto &t : pool)
          t.join();
        MA_CHILD_CHECK(ma_lists_consistent());
        printf("%d\n", traps.load());
      },
      {{"MA_DEBUG", "1"}, {"MA_STOP", "1000"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

} // namespace
