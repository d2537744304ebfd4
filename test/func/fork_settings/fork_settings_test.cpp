// fork() while another thread is inside the first reading of the settings
// (MA_init): the child, which has no such thread, must not wait for it.
#include "ma_bucket_test.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether the forked child ends within `ms` milliseconds (its status in
// *st); one that does not is killed.
bool ma_ends_within(pid_t pid, int ms, int *st) {
  for (int i = 0; i <= ms; ++i) {
    if (waitpid(pid, st, WNOHANG) != 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, st, 0);
  return false;
}

// The trace file is a FIFO: the first refill's MA_init blocks in opening it
// until a reader comes, which holds the reading open for as long as needed.
// A fork waits for the reading to end; one made holding ma_lock cannot (the
// reader may need it), and its child reads the settings itself.
TEST(ForkSettings, ForkWhileAnotherThreadReadsTheSettings) {
  for (bool hold_lock : {false, true}) {
    SCOPED_TRACE(hold_lock ? "the forking thread holds the lock" : "no lock");
    std::string home = ma_temp_dir_for_test();
    std::string fifo = home + "/trace";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto r = ma_run_child(
        [&] {
          ma_engage();
          std::thread reader([] { // its first block runs MA_init
            MA_free(MA_malloc(8, __LINE__, __FILE__, 0), __LINE__, __FILE__);
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          std::thread([&] { // lets the reading end, later
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int fd = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
            }
          })
              .detach();
          if (hold_lock)
            ma_lock_take();
          pid_t pid = fork();
          if (hold_lock && pid != 0)
            ma_lock_drop();
          if (pid == 0) { // an empty bucket: the refill asks for the settings
            void *p = MA_malloc(100, __LINE__, __FILE__, 0);
            _exit(p ? 0 : 4);
          }
          MA_CHILD_CHECK(pid > 0);
          int st = 0;
          MA_CHILD_CHECK(ma_ends_within(pid, 10000, &st) &&
                         "the child waits for a thread it does not have");
          MA_CHILD_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
          reader.join();
          fflush(nullptr);
          _exit(0);
        },
        {{"HOME", home}, {"MA_DEBUG", "1"}, {"MA_TRACE", "1"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    unlink(fifo.c_str());
  }
}

// fork() while another thread stores settings over and over: a store
// recomputes the derived setting under a lock of its own, which the child's
// first store must find free.
TEST(ForkSettings, ForkWhileAnotherThreadStoresSettings) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_init();
    std::atomic<bool> stop{false};
    std::thread storer([&] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i)
        MA_var_scatter_set(1 + (i & 7));
    });
    for (int n = 0; n < 300; ++n) {
      pid_t pid = fork();
      if (pid == 0) {
        MA_var_scatter_set(1);
        _exit(MA_var_scatter_get() == 1 ? 0 : 4);
      }
      MA_CHILD_CHECK(pid > 0);
      int st = 0;
      MA_CHILD_CHECK(ma_ends_within(pid, 2000, &st) &&
                     "the child waits for a thread it does not have");
      MA_CHILD_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    stop = true;
    storer.join();
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
