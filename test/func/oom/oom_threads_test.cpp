// The emergency reserve when two threads fail at once: each reserve block is
// released exactly once, and the thread that finds the reserve already taken
// returns. The end-of-run walks beside a thread that keeps the lock.
#include "ma_bucket_test.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> ma_traps{0};
std::atomic<bool> ma_first_paused{false}, ma_second_paused{false};
std::atomic<bool> ma_second_returned{false}, ma_go{false};

// Holds the first releasing thread inside its first release (MA_trap drops
// ma_lock around this message), and a second releaser at its second block.
extern "C" int ma_gate_output(const char *format, va_list args) {
  int n = ma_test_output(format, args);
  if (strcmp(format, "MA_trap called\n") == 0) {
    int k = ++ma_traps;
    if (k == 1 || k == 3) {
      (k == 1 ? ma_first_paused : ma_second_paused) = true;
      while (!ma_go.load())
        ma_os_yield();
    }
  }
  return n;
}

void ma_reserve_back_at_exit() {
  for (uint32_t b = 0; b <= 12; ++b)
    MA_CHILD_CHECK(ma_free_len(b) == 3 && ma_buckets[b].free_count == 3 &&
                   ma_buckets[b].in_use == 0);
  const char done[] = "reserve released once\n";
  ssize_t w = write(1, done, sizeof done - 1);
  (void)w;
}

TEST(ReserveRelease, TwoFailingThreadsReleaseEachBlockOnce) {
  auto r = ma_run_child([] {
    MA_set_output(ma_gate_output);
    MA_var_debug_set(1);
    ma_engage();
    MA_init();
    // Every reserve block carries the library's own file: trap on its
    // release, so the first releaser can be held there.
    static const char *reserve_file =
        ma_header_of_node((ma_word)ma_buckets[0].alloc_list)->file;
    ma_cfg.trap_file = reserve_file;
    atexit(ma_reserve_back_at_exit);
    std::thread first([] { MA_malloc(300000001, 1, "first.c", 1); });
    while (!ma_first_paused.load())
      ma_os_yield();
    std::thread second([] {
      MA_CHILD_CHECK(MA_malloc(300000001, 2, "second.c", 1) == nullptr);
      ma_second_returned = true;
    });
    while (!ma_second_returned.load() && !ma_second_paused.load())
      ma_os_yield();
    ma_go = true;
    second.join();
    first.join(); // the first thread ends the process
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1) << r.err;
  std::string msgs =
      "Bucket request of 300000001 too large! in first.c line 1\n"
      "MA_trap called\n"
      "Bucket request of 300000001 too large! in second.c line 2\n";
  for (int i = 1; i < 39; ++i)
    msgs += "MA_trap called\n";
  EXPECT_EQ(r.msgs, msgs);
  EXPECT_EQ(r.out, "reserve released once\n");
  EXPECT_EQ(r.err, "");
}

// Many threads refused at once, each with exit_on_failure set: one of them
// ends the process, once. Those that failed at the same moment may each
// have reported; none releases a reserve block a second time, and all 39
// are back on the free lists when the exit handlers run (a thread that
// claimed some may still be releasing them: it is given two seconds).
constexpr int ma_racers = 8;

void ma_whole_reserve_back_at_exit() {
  bool back = false;
  for (int waited = 0; !back && waited < 2000; ++waited) {
    ma_lock_take();
    back = true;
    for (uint32_t b = 0; b <= 12; ++b)
      back = back && ma_free_len(b) == 3 && ma_buckets[b].free_count == 3;
    ma_lock_drop();
    if (!back)
      ma_os_sleep_ms(1);
  }
  MA_CHILD_CHECK(back);
  const char done[] = "reserve released once\n";
  ssize_t w = write(1, done, sizeof done - 1);
  (void)w;
}

TEST(ReserveRelease, ManyThreadsRefusedAtOnceEndTheProcessOnce) {
  // Fewer under a sanitizer, whose runtime pauses at every exit.
  const int runs = ma_sanitized ? 3 : 20;
  for (int run = 0; run < runs && !HasFailure(); ++run) {
    auto r = ma_run_child(
        [] {
          MA_set_output(ma_test_output);
          MA_var_debug_set(1);
          ma_engage();
          MA_init();
          atexit(ma_whole_reserve_back_at_exit);
          static std::atomic<int> ready{0};
          // Detached: one of them ends the process, and a finished racer
          // that nobody joined is no leak of the test's.
          for (int k = 1; k <= ma_racers; ++k)
            std::thread([k] {
              static const char *files[ma_racers] = {"t1.c", "t2.c", "t3.c",
                                                     "t4.c", "t5.c", "t6.c",
                                                     "t7.c", "t8.c"};
              ++ready;
              while (ready.load() < ma_racers)
                ma_os_yield();
              // Only those that find the reserve already gone come back.
              MA_CHILD_CHECK(MA_malloc(300000001, k, files[k - 1], 1) ==
                             nullptr);
            }).detach();
          for (;;)
            ma_os_sleep_ms(1000);
        },
        {}, 60);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "reserve released once\n");
    EXPECT_EQ(r.err, "");
    // One report per racer at most, each its own, and at least the first.
    std::vector<bool> seen(ma_racers + 1, false);
    auto lines = ma_lines(r.msgs);
    EXPECT_GE(lines.size(), 1u);
    for (const std::string &line : lines) {
      int k = 0;
      char tail = 0;
      bool ok = sscanf(line.c_str(),
                       "Bucket request of 300000001 too large! in t%d.c "
                       "line %d%c",
                       &k, &k, &tail) == 2 &&
                k >= 1 && k <= ma_racers &&
                line == "Bucket request of 300000001 too large! in t" +
                            std::to_string(k) + ".c line " + std::to_string(k);
      EXPECT_TRUE(ok && !seen[k]) << line;
      if (ok)
        seen[k] = true;
    }
  }
}

// exit() does not stop the other threads: the end-of-run walks must not
// wait forever for one that stays inside the allocator. Here a thread takes
// ma_lock and never lets go; MA_exit and the leak report's list give up
// after their bounded wait, each with its one line, and the process ends.
TEST(EndOfRun, WalksGiveUpOnAThreadThatKeepsTheLock) {
  auto r = ma_run_child(
      [] {
        MA_set_output(ma_test_output);
        MA_var_debug_set(1);
        ma_engage();
        MA_init();
        MA_CHILD_CHECK(MA_malloc(100, 1, "kept.c", 0) != nullptr);
        static std::atomic<bool> held{false};
        std::thread([] {
          ma_lock_take();
          held = true;
          for (;;)
#if defined(_WIN32)
            ma_os_sleep_ms(1000);
#else
            pause();
#endif
        }).detach();
        while (!held.load())
          ma_os_yield();
        MA_exit();
        MA_dump_alloc_list(1, stdout);
        printf("ended\n");
      },
      {}, 30);
  ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ended\n");
  EXPECT_EQ(r.msgs, "MA_exit: another thread is inside the allocator; the "
                    "heap check is skipped\n"
                    "MA_dump_alloc_list: another thread is inside the "
                    "allocator; the list is not written\n");
  EXPECT_EQ(r.err, "");
}

} // namespace
