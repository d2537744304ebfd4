// What the bucket build and the system build agree on before the bucket
// allocator is engaged: the accessors, the capacity queries over the rows
// both tables share, and allocation forwarded to the C runtime. Built once
// against each build.
#include "ma_test.h"

#include "tarn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>

// Each build's program names its own suite.
#ifndef COMMON_SUITE
#define COMMON_SUITE CommonSurface
#endif

TEST(COMMON_SUITE, SettingsStartAtTheirLoadValuesAndStoreWhatIsSet) {
  EXPECT_EQ(MA_var_debug_get(), 0);
  EXPECT_EQ(MA_var_scatter_get(), 1);
  EXPECT_EQ(MA_var_chkalloc_get(), 0);
  EXPECT_EQ(MA_var_chkfree_get(), 0);
  EXPECT_EQ(MA_var_top_get(), 0);
  EXPECT_EQ(MA_var_base_get(), 0);
  EXPECT_EQ(MA_var_scatter_set(-5), -5);
  EXPECT_EQ(MA_var_scatter_get(), -5);
  EXPECT_EQ(MA_var_chkalloc_set(12), 12);
  EXPECT_EQ(MA_var_chkalloc_get(), 12);
  EXPECT_EQ(MA_var_chkfree_set(2147483647), 2147483647);
  EXPECT_EQ(MA_var_chkfree_get(), 2147483647);
  MA_var_scatter_set(1);
  MA_var_chkalloc_set(0);
  MA_var_chkfree_set(0);
}

// aligned(1) + aligned(header words): 16 / 56 on i386, 24 / 104 on x86-64;
// any non-zero level means the debug layout.
TEST(COMMON_SUITE, BlockOverheadFollowsTheDebugSetting) {
  const bool i386 = sizeof(void *) == 4;
  EXPECT_EQ(MA_get_block_overhead(), i386 ? 16u : 24u);
  for (int level : {1, 2, -1}) {
    EXPECT_EQ(MA_var_debug_set(level), level);
    EXPECT_EQ(MA_get_block_overhead(), i386 ? 56u : 104u) << level;
  }
  MA_var_debug_set(0);
  EXPECT_EQ(MA_get_block_overhead(), i386 ? 16u : 24u);
}

TEST(COMMON_SUITE, CapacityQueriesOverTheSharedRows) {
  EXPECT_EQ(alignment_size, 8u);
  EXPECT_EQ(ma_buckets[0].size, 8u);
  EXPECT_EQ(ma_buckets[8].size, 128u);
  struct {
    int count;
    uint32_t elem, max, size;
  } cases[] = {
      {1, 8, 0, 8},    {1, 100, 0, 128}, {1, 1000, 0, 1024}, {3, 1000, 0, 1024},
      {1, 100, 64, 0}, {1, 0, 0, 0},     {2, 4000, 0, 4096}, {1, 500, 0, 512},
  };
  for (auto &c : cases)
    EXPECT_EQ(MA_get_optimal_size(c.count, c.elem, c.max), c.size)
        << c.count << " x " << c.elem << " max " << c.max;
  // Every free list is empty before engagement.
  for (uint32_t elem : {1u, 100u, 4096u, 100000u})
    EXPECT_EQ(MA_check_freelist(10, elem), 0) << elem;
  EXPECT_EQ(MA_get_memory_used(), 0u);
}

TEST(COMMON_SUITE, AllocationGoesToTheCRuntimeBeforeEngagement) {
  char *p = (char *)MA_malloc(100, __LINE__, __FILE__, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(malloc_usable_size(p), 100u);
  memcpy(p, "forwarded", 10);
  p = (char *)MA_realloc(p, 20000, __LINE__, __FILE__, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "forwarded");
  EXPECT_GE(malloc_usable_size(p), 20000u);
  free(p); // the C runtime's own block
  unsigned char *z = (unsigned char *)MA_calloc(50, 40, __LINE__, __FILE__, 1);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(z[i], 0);
  MA_free(z, __LINE__, __FILE__);
  MA_free(nullptr, __LINE__, __FILE__);
  void *q = MA_realloc(nullptr, 24, __LINE__, __FILE__, 1);
  ASSERT_NE(q, nullptr);
  MA_free(q, __LINE__, __FILE__);
  EXPECT_EQ(MA_get_memory_used(), 0u) << "nothing taken from the system";
}
