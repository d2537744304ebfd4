// System build: mapped blocks made and released from many threads at once.
#include "../system_support/sys_test.h"

#include "tarn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

// Runs eight threads in a child process, each making and releasing blocks that alternate between
// file-backed and anonymous. A thread fills its blocks with its own number, so memory shared with
// another thread shows as a wrong byte. Failures go into one slot per thread, summed after the
// joins, and the folder must end up empty.
TEST(SystemMmapThreads, ConcurrentBlocksStayApartAndLeaveNothing) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        const int threads = 8, rounds = 60;
        int failures[threads] = {};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
          pool.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; ++i) {
              const uint32_t size = 5000 + 13 * i;
              unsigned char *p =
                  (unsigned char *)Ma_allocMmapMemory(size, 0, (i + t) % 2);
              if (!p) {
                ++failures[t];
                continue;
              }
              memset(p, t + 1, size);
              for (uint32_t k = 0; k < size; ++k)
                if (p[k] != t + 1) {
                  // Counts a damaged block once, however many bytes are wrong.
                  ++failures[t];
                  break;
                }
              Ma_freeMmapMemory(p);
            }
          });
        for (auto &th : pool)
          th.join();
        int sum = 0;
        for (int f : failures)
          sum += f;
        printf("%d %zu\n", sum, sys_list_dir(dir).size());
      },
      {{"TMPDIR", dir}});
  EXPECT_EQ(r.out, "0 0\n");
  sys_remove_tree(dir);
}
