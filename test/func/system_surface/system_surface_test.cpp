// System build: the forwarding allocator surface, its 46-row table, the
// capacity queries over it, MA_check_max_allocs and the empty debugging
// entry points.
#include "../system_support/sys_test.h"

#include "ma_system.h"
#include "tarn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

// The table is read in the test process itself, where other tests here also allocate. Whatever the
// test order, the zero counters hold only if those allocations leave the rows alone.
TEST(SystemTable, FortySixRowsOfFixedSizesAndNothingElse) {
  const uint32_t sizes[] = {
      8,         16,        24,        32,        40,        56,
      64,        72,        128,       256,       456,       512,
      568,       1024,      2048,      4096,      8200,      12000,
      20000,     30000,     50000,     110000,    150000,    200000,
      262200,    350000,    500000,    1400000,   2000000,   3000000,
      5600000,   10000000,  16777320,  22369624,  40000000,  67108864,
      80000000,  100000000, 120000000, 140000000, 160000000, 180000000,
      200000000, 220000000, 240000000, 268435460};
  // These two must stop the test on failure, because the loop below indexes both arrays up to 45.
  ASSERT_EQ(ma_bucket_rows, 46u);
  ASSERT_EQ(sizeof(sizes) / sizeof(sizes[0]), 46u);
  for (uint32_t i = 0; i < 46; ++i) {
    const ma_bucket &b = ma_buckets[i];
    EXPECT_EQ(b.size, sizes[i]) << i;
    EXPECT_EQ(b.free_list, nullptr);
    EXPECT_EQ(b.alloc_list, nullptr);
    // The OR of the counters is zero only when each one is zero, so one check covers the row.
    EXPECT_EQ(b.allocs | b.frees | b.total_allocated | b.in_use | b.free_count |
                  b.max_all | b.max_free,
              0u)
        << i;
  }
  EXPECT_EQ(alignment_size, 8u);
}

TEST(SystemAllocation, ForwardsToTheCRuntime) {
  // Calling malloc_usable_size on the result is valid only for the C runtime's own blocks, so the
  // checks below depend on the forwarding as well as testing it.
  char *p = (char *)MA_malloc(100, 1, "f", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), 100u);
  memset(p, 'a', 100);
  p = (char *)MA_realloc(p, 5000, 2, "f", 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 100), std::string(100, 'a'));
  EXPECT_GE(malloc_usable_size(p), 5000u);
  free(p); // a C-runtime block through and through
  unsigned char *z = (unsigned char *)MA_calloc(300, 7, 3, "f", 1);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 2100; ++i)
    ASSERT_EQ(z[i], 0) << i;
  MA_free(z, 4, "f");
  MA_free(nullptr, 5, "f");
  void *fresh = MA_realloc(nullptr, 10, 6, "f", 0);
  EXPECT_NE(fresh, nullptr);
  MA_free(fresh, 7, "f");
  // The block p left through plain free, so a running total kept by MA_malloc and MA_free would
  // still hold its bytes here. Zero shows that no such total is kept.
  EXPECT_EQ(MA_get_memory_used(), 0u);
}

TEST(SystemAllocation, CallocProductPast32BitsIsRefused) {
  errno = 0;
  // In 32 bits these products wrap to 0, 0 and 1. Multiplying without a check would ask for a tiny
  // block and return it as if it were the full size.
  EXPECT_EQ(MA_calloc(0x10000, 0x10000, 1, "f", 1), nullptr);
  EXPECT_EQ(MA_calloc(2, 0x80000000u, 1, "f", 1), nullptr);
  EXPECT_EQ(MA_calloc(0xFFFFFFFFu, 0xFFFFFFFFu, 1, "f", 1), nullptr);
  // The result is not checked, since a C runtime may answer a size of 0 with null or with a block;
  // MA_free takes either.
  void *p = MA_calloc(0, 0x80000000u, 1, "f", 1); // product 0: fine
  MA_free(p, 1, "f");
}

TEST(SystemAllocation, FromFreelistStoresTheRequestItself) {
  for (uint32_t size : {100u, 1u, 393u, 0u}) {
    // No request equals -7, so a capacity that was never written shows up.
    int cap = -7;
    void *p = MA_malloc_from_freelist(size, &cap, 1, "f");
    // Only a nonzero size must yield a block; for 0 null is accepted too, yet the capacity must
    // still be stored.
    if (size) {
      ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(cap, (int)size); // not rounded, not a bucket's size
    if (p) {
      EXPECT_GE(malloc_usable_size(p), size);
    }
    MA_free(p, 1, "f");
  }
  void *p = MA_malloc_from_freelist(64, nullptr, 1, "f");
  EXPECT_NE(p, nullptr);
  MA_free(p, 1, "f");
}

#if !defined(_WIN32) // an address-space limit is Linux's
TEST(SystemAllocation, FailuresAreTheCRuntimesAndNeverEndTheProcess) {
  if (ma_sanitized)
    GTEST_SKIP() << "a sanitizer's runtime needs the address space";
  // The limit is set in a child because it cannot be raised again without privilege and would
  // starve the tests that follow.
  auto r = ma_run_child([] {
    // 256u << 20 is 268,435,456 bytes, far below the requests of about 2 GB, while the 10-byte one
    // still fits.
    struct rlimit rl = {256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &rl);
    int cap = 0;
    void *a = MA_malloc_from_freelist(0x7FFFFFFF, &cap, 1, "f");
    void *b = MA_malloc(0x7FFFFFFF, 1, "f", 1);
    // 0x7FFF * 0x10000 is 2,147,418,112, which fits in 32 bits. The product check lets it through
    // and the refusal comes from the C runtime.
    void *c = MA_calloc(0x7FFF, 0x10000, 1, "f", 1);
    char *d = (char *)MA_malloc(10, 1, "f", 1);
    strcpy(d, "kept");
    // A failed realloc leaves the old block valid, so d may still be printed below. The capacity
    // is likewise stored when the request fails.
    char *e = (char *)MA_realloc(d, 0x7FFFFFFF, 1, "f", 1);
    printf("%d %d %d %d %d %s\n", a == nullptr, cap, b == nullptr, c == nullptr,
           e == nullptr, d);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1 2147483647 1 1 1 kept\n");
  EXPECT_EQ(r.err, "");
}
#endif

// Neither 1 nor the highest address can be read, so a check that followed the pointer would crash
// here instead of returning 1.
TEST(SystemAllocation, ValidPointerLooksOnlyAtNull) {
  int local = 0;
  EXPECT_EQ(MA_valid_pointer(nullptr), 0);
  EXPECT_EQ(MA_valid_pointer(&local), 1);
  EXPECT_EQ(MA_valid_pointer((void *)1), 1);
  EXPECT_EQ(MA_valid_pointer((void *)~(uintptr_t)0), 1);
}

TEST(SystemCapacity, QueriesRunOverThisBuildsTable) {
  struct {
    int count;
    uint32_t elem, max, size;
  } optimal[] = {
      {1, 392, 0, 456}, // no 392 row here
      {1, 270000000, 0, 0}, {1, 268435456, 0, 268435460},
      {1, 268435460, 0, 0}, // rounds to 268,435,464: beyond the last row
      {1, 100, 0, 128},     {1, 100, 64, 0},
  };
  for (auto &c : optimal)
    EXPECT_EQ(MA_get_optimal_size(c.count, c.elem, c.max), c.size) << c.elem;
  // No blocks are ever listed in this table, so the answer is 0 even for a count of 0.
  for (int count : {0, 1, 1000})
    for (uint32_t elem : {1u, 8u, 392u, 268435460u, 0xFFFFFFFFu})
      EXPECT_EQ(MA_check_freelist(count, elem), 0) << count << " " << elem;
}

struct max_allocs_case {
  uint32_t swap_kb;
  int count;
  uint32_t elem, headroom;
  int result;
};

// The estimate is the swap in bytes less the headroom, divided by the element size as given:
// (1,000,448 - 449) / 1000 gives 999. Rounding to 8 serves only the test against the last row;
// dividing by a rounded size would turn the 3-byte case into 536,870,911 instead of 1,431,655,765.
TEST(SystemCapacity, CheckMaxAllocsEstimatesFromTheSwap) {
  const max_allocs_case cases[] = {
      // 977 KB = 1,000,448 bytes
      {977, 10, 1000, 0, 1000}, // more than count: not capped
      {977, 10, 1000, 448, 1000},
      {977, 10, 1000, 449, 999},
      {977, 1, 300000000, 0, 0},
      {977, 1, 0, 0, 0},           // no estimate for a size of 0
      {977, 10, 1000, 1000448, 0}, // headroom equal to the swap
      {977, 10, 1000, 1000449, 0}, // headroom above the swap: no room
      {977, 10, 1, 0xFFFFFFFF, 0},
      // 4,194,303 KB = 4,294,966,272 bytes
      {4194303, 1, 268435456, 0, 15},
      {4194303, 1, 268435453, 0, 15}, // rounds to 268,435,456: a row
      {4194303, 1, 268435457, 0, 0},  // rounds beyond the last row
      {4194303, 1, 268435460, 0, 0},
      // 4 GiB and more saturate at 4,294,967,295
      {4194304, 10, 2, 0, INT_MAX},
      {4194304, 10, 3, 0, 1431655765},
      {4194304, 10, 1, 0, INT_MAX},   // not a negative count
      {4194304, 1, 0xFFFFFFFC, 0, 0}, // does not wrap into the first row
      {0, 1, 8, 0, 0},
  };
  for (const max_allocs_case &c : cases) {
    // Each case gets its own child, since the swap figure reaches the library through the
    // environment the child starts with.
    auto r = ma_run_child(
        [&] {
          printf("%d\n", MA_check_max_allocs(c.count, c.elem, c.headroom));
        },
        sys_figures_env("availVirtualMemory " + std::to_string(c.swap_kb) +
                        "\n"));
    EXPECT_EQ(r.out, std::to_string(c.result) + "\n")
        << c.swap_kb << " KB, " << c.count << " x " << c.elem << " + "
        << c.headroom;
  }
}

TEST(SystemSettings, AccessorsStoreAndNoEnvironmentIsRead) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        // MA_init runs before the first line is printed, so a variable read at initialisation
        // would show there. The values given differ from the expected defaults 0 1 0 0.
        MA_init();
        printf("%d %d %d %d %d %d\n", MA_var_debug_get(), MA_var_scatter_get(),
               MA_var_chkalloc_get(), MA_var_chkfree_get(), MA_var_top_get(),
               MA_var_base_get());
        // The setters return the value just stored, and neither -2 nor 0x7fffffff is clamped.
        printf("%d %d %d %d\n", MA_var_debug_set(3), MA_var_scatter_set(-2),
               MA_var_chkalloc_set(40), MA_var_chkfree_set(0x7fffffff));
        printf("%d %d %d %d\n", MA_var_debug_get(), MA_var_scatter_get(),
               MA_var_chkalloc_get(), MA_var_chkfree_get());
      },
      {{"MA_DEBUG", "2"},
       {"MA_SCATTER", "5"},
       {"MA_ACHECK", "7"},
       {"MA_FCHECK", "9"},
       {"MA_TRACE", "1"},
       {"HOME", home}});
  EXPECT_EQ(r.out, "0 1 0 0 0 0\n3 -2 40 2147483647\n3 -2 40 2147483647\n");
  EXPECT_EQ(sys_list_dir(home).size(), 0u) << "no trace file";
  sys_remove_tree(home);
}

TEST(SystemDebugging, EntryPointsDoNothing) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        std::string listing = dir + "/listing";
        FILE *f = fopen(listing.c_str(), "w");
        // This block stays live through the loop, so the dumps and the leak report would have
        // something to list if they did any work.
        void *p = MA_malloc(100, 1, "f", 1);
        // Four levels with two MA_trace calls each give the eight zeros expected below. MA_exit
        // also runs in each round, and the calls after it must still work.
        for (int debug : {0, 1, -1, 2}) {
          MA_var_debug_set(debug);
          MA_init();
          MA_check(10, "f");
          malloc_check_action_function();
          printf("%d %d ", MA_trace(3), MA_trace(0));
          MA_comment("a comment");
          MA_dump_tally_directive("a directive");
          MA_tag_allocated();
          MA_dump_alloc_list(1, f);
          MA_dump_alloc_list(0, stdout);
          MA_stats();
          MA_leak_report((dir + "/report").c_str());
          MA_exit();
        }
        MA_free(p, 2, "f");
        // Closing flushes the stream; otherwise text written to the listing could still sit in the
        // buffer when the file is read back.
        fclose(f);
        printf("\n%s|%zu\n", ma_read_file(listing).c_str(),
               sys_list_dir(dir).size());
      },
      {{"HOME", dir}, {"TMPDIR", dir}});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // The text before the bar is the listing's content, which is empty. The 1 counts the listing
  // file itself, so a report or trace file would raise it.
  EXPECT_EQ(r.out, "0 0 0 0 0 0 0 0 \n|1\n");
  EXPECT_EQ(r.err, "");
  sys_remove_tree(dir);
}
