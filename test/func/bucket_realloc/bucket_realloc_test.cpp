// Resize and size query, own blocks and foreign ones.
#include "ma_bucket_test.h"

#include <cstring>

namespace {

// Checks how MA_realloc and MA_msize treat the allocator's own blocks and blocks in a caller's
// region. Each scenario runs in a child process, so engaging the allocator, injecting failures or
// provoking a fatal report cannot disturb the test runner. The child checks pointers, headers and
// counters; the parent then compares the exit status and, where a report is expected, its exact
// text. Level 1 is engaged wherever ma_hdr is read, because plain blocks carry a ma_plain_header
// instead.
TEST(Realloc, KeepsABlockThatStillFits) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *p = MA_malloc(100, 1, "a.c", 0);
    uint32_t allocs = ma_buckets[8].allocs;
    // 100 bytes came from the 128-byte bucket, so no size here exceeds the capacity. Even 0 keeps
    // the block: it neither shrinks nor releases it.
    for (uint32_t n : {120u, 128u, 10u, 0u, 100u})
      MA_CHILD_CHECK(MA_realloc(p, n, 2, "a.c", 0) == p);
    MA_CHILD_CHECK(ma_hdr(p)->requested == 100);
    MA_CHILD_CHECK(ma_buckets[8].allocs == allocs);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Realloc, GrowthMovesToANewBlockAndReleasesTheOld) {
  for (int debug : {0, 1}) {
    auto r = ma_run_child([debug] {
      ma_engage_debug(debug);
      auto *p = (unsigned char *)MA_malloc(100, 1, "a.c", 0);
      // Fills the whole 128-byte capacity, not just the 100 bytes asked for, because growth must
      // carry over everything the caller could have used.
      for (int i = 0; i < 128; ++i)
        p[i] = (unsigned char)i;
      // One byte past the capacity: 129 rounds up to 136, which the 256-byte bucket serves.
      auto *q = (unsigned char *)MA_realloc(p, 129, 2, "g.c", 0);
      MA_CHILD_CHECK(q && q != p && MA_msize(q) == 256);
      for (int i = 0; i < 128; ++i)
        MA_CHILD_CHECK(q[i] == (unsigned char)i);
      if (debug) {
        MA_CHILD_CHECK(ma_hdr(q)->requested == 136); // the rounded size
        MA_CHILD_CHECK(ma_hdr(q)->line == 2);
        MA_CHILD_CHECK(ma_hdr(p)->state == MA_STATE_FREED);
      } else {
        MA_CHILD_CHECK(((ma_plain_header *)p - 1)->state == MA_STATE_FREED);
      }
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(Realloc, NullBehavesAsMalloc) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *p = MA_realloc(nullptr, 100, 7, "a.c", 0);
    MA_CHILD_CHECK(p && MA_msize(p) == 128 && ma_hdr(p)->line == 7);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Realloc, FailedGrowthKeepsTheOldBlock) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    auto *p = (char *)MA_malloc(100, 1, "a.c", 0);
    strcpy(p, "keep me");
    MA_CHILD_CHECK(MA_realloc(p, 300000001, 2, "a.c", 0) == nullptr);
    // 2^32 - 1 must not round to 0 and "fit".
    MA_CHILD_CHECK(MA_realloc(p, UINT32_MAX, 3, "a.c", 0) == nullptr);
    // 100000 is a size the table can serve, so this time the growth fails for lack of memory. The
    // old block must not be released before the new one is in hand.
    ma_os_inject_failure(MA_OS_COMMIT, ENOMEM, 0, 1000);
    MA_CHILD_CHECK(MA_realloc(p, 100000, 4, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(strcmp(p, "keep me") == 0);
    MA_CHILD_CHECK(ma_hdr(p)->state == MA_STATE_ALLOCATED);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// Growth passes the rounded size to MA_malloc, whose report names it; only
// where rounding would leave 32 bits does the caller's size stand in.
TEST(Realloc, TooLargeGrowthReportsTheRoundedSize) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *p = MA_malloc(100, 1, "a.c", 0);
    MA_CHILD_CHECK(MA_realloc(p, 300000001, 2, "a.c", 0) == nullptr);
    // 4294967286 still rounds up within 32 bits, to 4294967288, printed signed as -8. Two more,
    // 4294967289, would wrap to 0, so the unrounded size is reported, as -7.
    MA_CHILD_CHECK(MA_realloc(p, UINT32_MAX - 8, 3, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_realloc(p, UINT32_MAX - 6, 4, "a.c", 0) == nullptr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "Bucket request of 300000008 too large! in a.c line 2\n"
                    "Bucket request of -8 too large! in a.c line 3\n"
                    "Bucket request of -7 too large! in a.c line 4\n");
}

TEST(Realloc, TheOldBlockIsReleasedAsRealloc) {
  // A damaged old block is reported with file "realloc" and line 1.
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    auto *p = (char *)MA_malloc(100, 5, "a.c", 0);
    // The first byte past the 128-byte capacity belongs to the trailer; flipping a bit changes it
    // whatever it held. Growing to 200 then forces the release that finds it.
    p[128] ^= 1;
    MA_realloc(p, 200, 6, "b.c", 0);
  });
  EXPECT_EQ(r.status, 1);
  // 42 operations: 39 reserve blocks, the first request, the new block and the release.
  EXPECT_EQ(r.msgs, "Trailer damage\n"
                    "Memory allocated from a.c line 5\n"
                    "Total memory operations 42\n");
}

TEST(Realloc, ReleasedBlockNeverIndexesTheTableWithAnAddress) {
  auto r = ma_run_child([] {
    ma_engage();
    void *a = MA_malloc(1000, 1, "a.c", 0), *b = MA_malloc(1000, 2, "a.c", 0);
    MA_free(a, 3, "a.c");
    MA_free(b, 4, "a.c"); // b's link now holds a's header address
    MA_CHILD_CHECK(MA_realloc(b, 2000, 5, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_msize(b) == 0);
    ma_settle_cache();
    // Both 1000-byte blocks sit in bucket 14 once the cache is settled. A count of 2 shows that
    // the refused resize did not release b again.
    MA_CHILD_CHECK(ma_free_len(14) == 2);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Msize, ReportsTheBucketCapacity) {
  for (int debug : {0, 1}) {
    auto r = ma_run_child([debug] {
      ma_engage_debug(debug);
      MA_CHILD_CHECK(MA_msize(MA_malloc(0, 1, "a.c", 0)) == 8);
      MA_CHILD_CHECK(MA_msize(MA_malloc(100, 1, "a.c", 0)) == 128);
      MA_CHILD_CHECK(MA_msize(MA_malloc(50000, 1, "a.c", 0)) == 50000);
      void *big = MA_malloc(150000, 1, "a.c", 0);
      MA_free(big, 2, "a.c");
      // The released 150000-byte block serves this smaller request, so the answer is the capacity
      // of the block handed out, not of the bucket that 100000 would choose.
      MA_CHILD_CHECK(MA_msize(MA_malloc(100000, 1, "a.c", 0)) == 150000);
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(Msize, DamagedHeadersEndTheProcess) {
  // With the magic number gone the report names no origin; with only the link spoiled it still
  // gives file and line.
  struct {
    void (*damage)(ma_block_header *);
    const char *expected;
  } cases[] = {
      {[](ma_block_header *h) { h->magic = 1; },
       "Magic number in msize memory is incorect!\n"
       "Memory allocated from unknown line 0\n"
       "Total memory operations 40\n"},
      {[](ma_block_header *h) { h->link = 1000; },
       "Requested msize of damaged memoryl\n"
       "Memory allocated from a.c line 9\n"
       "Total memory operations 40\n"},
  };
  for (auto &c : cases) {
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      void *p = MA_malloc(100, 9, "a.c", 0);
      c.damage(ma_hdr(p));
      MA_msize(p);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.msgs, c.expected);
  }
}

TEST(Foreign, SizeQueryResizeAndRelease) {
  auto r = ma_run_child([] {
    static uint32_t region[64];
    static void *regions[] = {region, nullptr};
    // Addresses inside the listed regions count as foreign; the list ends with a null pointer.
    ma_engage(regions, sizeof region);
    auto *f = (unsigned char *)&region[2];
    region[1] = 40; // the owner's usable size, in the word before the block
    for (int i = 0; i < 40; ++i)
      f[i] = (unsigned char)(i + 1);
    MA_CHILD_CHECK(MA_msize(f) == 40);
    // Foreign content moves into a block of the allocator's own, and only the 40 recorded bytes
    // are copied.
    auto *q = (unsigned char *)MA_realloc(f, 100, 1, "a.c", 0);
    MA_CHILD_CHECK(q && MA_msize(q) == 128);
    MA_CHILD_CHECK(memcmp(q, f, 40) == 0);
    MA_CHILD_CHECK(f[0] == 1 && region[1] == 40); // untouched, not released
    // A recorded size past the new block's capacity is cut to it.
    region[1] = 1000;
    auto *s = (unsigned char *)MA_realloc(f, 8, 2, "a.c", 0);
    MA_CHILD_CHECK(s && MA_msize(s) == 8 && memcmp(s, f, 8) == 0);
    MA_free(f, 3, "a.c");
    MA_CHILD_CHECK(region[1] == 1000);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Foreign, FailedResizeCopiesNothing) {
  auto r = ma_run_child([] {
    static uint32_t region[16];
    static void *regions[] = {region, nullptr};
    ma_engage(regions, sizeof region);
    region[1] = 8;
    // With 8 bytes recorded there is something to copy, so the null result must be noticed before
    // copying.
    MA_CHILD_CHECK(MA_realloc(&region[2], 300000001, 1, "a.c", 0) == nullptr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
