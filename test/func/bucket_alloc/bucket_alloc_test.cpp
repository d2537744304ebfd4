// Allocation path: bucket choice, layouts, gulps, borrowing, calloc,
// allocation from the free lists, debug bookkeeping.
#include "ma_bucket_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

TEST(BucketTable, SizesAndOrder) {
  ASSERT_EQ(ma_bucket_rows, 50u);
  EXPECT_EQ(ma_buckets[0].size, 8u);
  EXPECT_EQ(ma_buckets[21].size, 50000u);
  EXPECT_EQ(ma_buckets[22].size, 110000u);
  EXPECT_EQ(ma_buckets[46].size, 268435460u);
  EXPECT_EQ(ma_buckets[49].size, 300000000u);
  for (uint32_t i = 1; i < 50; ++i)
    EXPECT_LT(ma_buckets[i - 1].size, ma_buckets[i].size) << i;
  EXPECT_EQ(alignment_size, 8u);
}

// The O(1) choice agrees with the first-fit scan everywhere it is used.
TEST(BucketTable, ChoiceMatchesFirstFitScan) {
  for (uint32_t r = 0; r <= 400000; r += 8) {
    uint32_t scan = 0;
    while (ma_buckets[scan].size < r)
      ++scan;
    ASSERT_EQ(ma_bucket_for(r), scan) << r;
  }
  struct {
    uint32_t request, bucket;
  } cases[] = {{0, 0},          {1, 0},          {8, 0},
               {9, 1},          {100, 8},        {129, 9},
               {65536, 22},     {240000001, 46}, {268435456, 46},
               {268435457, 47}, {268435460, 47}, {300000000, 49}};
  for (auto c : cases)
    EXPECT_EQ(ma_bucket_for(ma_round(c.request)), c.bucket) << c.request;
}

TEST(BucketLayout, Footprints) {
  // The figures of both layouts (32-bit: header 8, debug 40 + 8, placed at
  // 8; x86-64: header 16, debug 80 + 16, placed at 16), and the rule.
  struct {
    uint32_t size, plain32, debug32, plain64, debug64;
  } cases[] = {{8, 16, 56, 32, 112},
               {50000, 50008, 50048, 50016, 50096},
               {268435460, 268435472, 268435512, 268435488, 268435568}};
  for (auto c : cases) {
    EXPECT_EQ(ma_footprint(c.size, false), ma_is_i386 ? c.plain32 : c.plain64);
    EXPECT_EQ(ma_footprint(c.size, true), ma_is_i386 ? c.debug32 : c.debug64);
    size_t place = ma_is_i386 ? 8 : 16;
    auto up = [&](size_t n) { return (n + place - 1) / place * place; };
    EXPECT_EQ(ma_footprint(c.size, false), up(c.size + ma_plain_hdr));
    EXPECT_EQ(ma_footprint(c.size, true),
              up(c.size + ma_debug_hdr + ma_trailer));
  }
}

TEST(Allocation, BeforeEngagementForwardsToRuntime) {
  auto r = ma_run_child([] {
    void *p = MA_malloc(100, 1, "a.c", 0);
    MA_CHILD_CHECK(p != nullptr);
    MA_CHILD_CHECK(ma_buckets[8].free_list == nullptr);
    MA_CHILD_CHECK(MA_get_memory_used() == 0);
    MA_free(p, 2, "a.c");
    void *c = MA_calloc(3, 5, 3, "a.c", 0);
    MA_CHILD_CHECK(c && memcmp(c, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15) == 0);
    MA_free(c, 4, "a.c");
    int cap = -1;
    MA_CHILD_CHECK(MA_malloc_from_freelist(8, &cap, 5, "a.c") == nullptr);
    MA_CHILD_CHECK(cap == 0);
    MA_CHILD_CHECK(!ma_init_finished());
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Allocation, ZeroBytesAndLimits) {
  auto r = ma_run_child([] {
    ma_engage();
    void *p = MA_malloc(0, 1, "a.c", 0);
    MA_CHILD_CHECK(p != nullptr);
    MA_CHILD_CHECK(((ma_plain_header *)p - 1)->link == 0);
    MA_CHILD_CHECK(MA_msize(p) == 8);
    MA_CHILD_CHECK((uintptr_t)p % (ma_is_i386 ? 8 : 16) == 0);
    MA_CHILD_CHECK(MA_malloc(300000001, 1, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_malloc(4294967289u, 1, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_malloc(UINT32_MAX, 1, "a.c", 0) == nullptr);
    void *big = MA_malloc(268435457, 1, "a.c", 0);
    MA_CHILD_CHECK(big && MA_msize(big) == 280000000u);
    void *largest = MA_malloc(300000000, 1, "a.c", 0);
    MA_CHILD_CHECK(largest && MA_msize(largest) == 300000000u);
    memset(largest, 0x5a, 300000000);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Allocation, FirstRefillRunsInitAndReserveComesFirst) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_CHILD_CHECK(!ma_init_finished());
    void *p = MA_malloc(8, 1, "a.c", 0);
    MA_CHILD_CHECK(ma_init_finished());
    // 39 reserve blocks (three each of buckets 0-12) came first, all
    // from the first gulp, ahead of the caller's block.
    size_t reserve = 0;
    for (uint32_t b = 0; b <= 12; ++b)
      reserve += 3 * ma_footprint(ma_buckets[b].size, false);
    char *start = ma_heap.gulp_end - MA_GULP;
    MA_CHILD_CHECK((char *)p - ma_plain_hdr == start + reserve);
    MA_CHILD_CHECK(MA_get_memory_used() == MA_GULP);
    MA_CHILD_CHECK(ma_heap.wasted == 0);
    MA_init(); // a second call reads and allocates nothing
    MA_CHILD_CHECK(ma_heap.gulp_cursor ==
                   (char *)p - ma_plain_hdr + ma_footprint(8, false));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Allocation, GulpsAndWaste) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_init();
    uint32_t used = MA_get_memory_used();
    // Fill the current gulp with 50,000-byte blocks until one does not fit.
    const size_t f = ma_footprint(50000, false);
    char *first_end = ma_heap.gulp_end;
    while ((size_t)(ma_heap.gulp_end - ma_heap.gulp_cursor) >= f)
      MA_malloc(50000, 1, "a.c", 0);
    uint32_t rest = (uint32_t)(ma_heap.gulp_end - ma_heap.gulp_cursor);
    void *p = MA_malloc(50000, 1, "a.c", 0);
    MA_CHILD_CHECK(ma_heap.gulp_end != first_end);
    MA_CHILD_CHECK(ma_heap.wasted == rest);
    MA_CHILD_CHECK(MA_get_memory_used() == used + MA_GULP);
    MA_CHILD_CHECK((char *)p - ma_plain_hdr == ma_heap.gulp_end - MA_GULP);
    // A fresh gulp holds five of them.
    for (int i = 0; i < 4; ++i)
      MA_malloc(50000, 1, "a.c", 0);
    MA_CHILD_CHECK(ma_heap.gulp_end - ma_heap.gulp_cursor < (long)f);
    // Large blocks are system allocations of their own.
    used = MA_get_memory_used();
    MA_malloc(100000, 1, "a.c", 0);
    MA_CHILD_CHECK(MA_get_memory_used() == used + ma_footprint(110000, false));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

#if !defined(_WIN32)
// A field of the kernel's entry for the mapping that holds p, in kB
// (-1 if none).
long ma_vm_field(const void *p, const char *field) {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (!f)
    return -1;
  char line[512];
  bool in = false;
  long kb = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2) { // a mapping's first line
      in = (uintptr_t)p >= lo && (uintptr_t)p < hi;
    } else if (in && !strncmp(line, field, n) && line[n] == ':') {
      kb = atol(line + n + 1);
      break;
    }
  }
  fclose(f);
  return kb;
}

// Whether the kernel takes advice for large pages (its setting is not
// "never").
bool ma_large_pages_on() {
  char mode[128] = "";
  if (FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r")) {
    if (!fgets(mode, sizeof mode, f))
      mode[0] = 0;
    fclose(f);
  }
  return mode[0] && !strstr(mode, "[never]");
}

// Whether the mapping that holds p is advised for large pages (its VmFlags
// in the kernel's entry hold "hg").
bool ma_vm_advised(const void *p) {
  FILE *f = fopen("/proc/self/smaps", "r");
  if (!f)
    return false;
  char line[512];
  bool in = false, advised = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2) {
      in = (uintptr_t)p >= lo && (uintptr_t)p < hi;
    } else if (in && !strncmp(line, "VmFlags:", 8)) {
      advised = strstr(line, " hg") != nullptr;
      break;
    }
  }
  fclose(f);
  return advised;
}

// Gulps come from 2 MiB reservations. One whose every page is resident is
// advised for large pages (what was resident stays so, in fewer TLB entries
// once the kernel's background scan has made it one); one with pages never
// touched is not, so that a heap of large blocks whose middles are left
// alone is resident only where touched.
TEST(Allocation, WholeGulpReservationsAreAdvisedForLargePages) {
  if (!ma_large_pages_on())
    GTEST_SKIP() << "large pages are off on this system";
  const size_t reservation = 2u << 20;
  // 50,000-byte blocks, only their headers touched: 5 of 62 pages a gulp.
  auto sparse = ma_run_child([&] {
    ma_engage();
    MA_init();
    char *first = (char *)MA_malloc(50000, 1, "a.c", 0);
    const uint32_t until = MA_get_memory_used() + 8 * reservation;
    while (MA_get_memory_used() < until)
      MA_malloc(50000, 1, "a.c", 0);
    MA_CHILD_CHECK(!ma_vm_advised(first));
    MA_CHILD_CHECK(ma_vm_field(first, "AnonHugePages") == 0);
    MA_CHILD_CHECK(ma_vm_field(first, "Rss") < (long)(reservation / 1024));
  });
  EXPECT_EQ(sparse.status, 0) << sparse.err;
  // 1,000-byte blocks: their headers touch every page of each gulp. With a
  // second thread (gone, but the process has had one) they come through the
  // thread's cache, whose fills advise without the lock.
  for (bool threaded : {false, true}) {
    auto whole = ma_run_child([&] {
      ma_engage();
      MA_init();
      if (threaded)
        std::thread([] {}).join();
      const uint32_t start = MA_get_memory_used();
      char *p = nullptr, *mid = nullptr;
      while (MA_get_memory_used() < start + 4 * reservation) {
        p = (char *)MA_malloc(1000, 1, "a.c", 0);
        if (!mid && MA_get_memory_used() >= start + reservation)
          mid = p; // inside a reservation that the later ones follow
      }
      MA_CHILD_CHECK(mid && ma_vm_advised(mid));
      // Advice alone: what is resident stays as it was.
      MA_CHILD_CHECK(ma_vm_field(mid, "Rss") <= (long)(4 * reservation / 1024));
      // Still separate, writable blocks.
      memset(p, 1, 1000);
      MA_CHILD_CHECK(((ma_plain_header *)p - 1)->link == 14);
    });
    EXPECT_EQ(whole.status, 0) << (threaded ? "threaded: " : "") << whole.err;
  }
}
#endif

TEST(Allocation, LargeBucketsBorrowUpToThreeAbove) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_init();
    void *b23 = MA_malloc(150000, 1, "a.c", 0);
    MA_free(b23, 2, "a.c");
    uint32_t used = MA_get_memory_used();
    void *p = MA_malloc(100000, 3, "a.c", 0); // bucket 22 is empty
    MA_CHILD_CHECK(p == b23);
    MA_CHILD_CHECK(MA_msize(p) == 150000);
    MA_CHILD_CHECK(MA_get_memory_used() == used);
    MA_free(p, 4, "a.c");
    MA_CHILD_CHECK(ma_buckets[23].free_list == (char *)p - ma_plain_hdr);
    MA_CHILD_CHECK(ma_buckets[22].free_list == nullptr);
    // Four buckets up is too far: a new block is made.
    MA_CHILD_CHECK(MA_malloc(150000, 5, "a.c", 0) == b23);
    void *b26 = MA_malloc(350000, 5, "a.c", 0);
    MA_free(b26, 6, "a.c");
    void *q = MA_malloc(100000, 7, "a.c", 0);
    MA_CHILD_CHECK(q != b26 && q != b23);
    // Small buckets never borrow.
    void *big_small = MA_malloc(1024, 8, "a.c", 0);
    MA_free(big_small, 9, "a.c");
    void *s = MA_malloc(568, 10, "a.c", 0);
    MA_CHILD_CHECK(s != big_small);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Allocation, CallocRoundsEachElementAndRefusesOverflow) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    auto *p = (unsigned char *)MA_calloc(3, 5, 1, "a.c", 0);
    MA_CHILD_CHECK(p && ma_hdr(p)->requested == 24);
    for (int i = 0; i < 24; ++i)
      MA_CHILD_CHECK(p[i] == 0);
    void *z = MA_calloc(0, 5, 2, "a.c", 0);
    MA_CHILD_CHECK(z && MA_msize(z) == 8 && ma_hdr(z)->requested == 0);
    // 65,536 x 65,536 wraps to 0 in 32 bits: refused, never a tiny block.
    MA_CHILD_CHECK(MA_calloc(65536, 65536, 3, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_calloc(1, UINT32_MAX, 4, "a.c", 0) == nullptr);
    MA_CHILD_CHECK(MA_calloc(2, 150000001, 5, "a.c", 0) == nullptr);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "Bucket request of -1 too large! in a.c line 3\n"
                    "Bucket request of -1 too large! in a.c line 4\n"
                    "Bucket request of 300000016 too large! in a.c line 5\n");
}

TEST(Allocation, FromFreeListTakesOnlyFreeBlocks) {
  auto r = ma_run_child([] {
    ma_engage();
    MA_init();
    // Empty the reserve-free buckets' lists: only a 1,024 block is free.
    void *k = MA_malloc(1024, 1, "a.c", 0);
    MA_free(k, 2, "a.c");
    int cap = -1;
    void *p = MA_malloc_from_freelist(100, &cap, 3, "a.c");
    MA_CHILD_CHECK(p == k && cap == 1024);
    MA_CHILD_CHECK(((ma_plain_header *)p - 1)->link == 14);
    MA_CHILD_CHECK(((ma_plain_header *)p - 1)->state == MA_STATE_ALLOCATED);
    cap = -1;
    MA_CHILD_CHECK(MA_malloc_from_freelist(100, &cap, 4, "a.c") == nullptr);
    MA_CHILD_CHECK(cap == 0);
    MA_CHILD_CHECK(MA_malloc_from_freelist(UINT32_MAX, nullptr, 5, "a.c") ==
                   nullptr);
    MA_free(p, 6, "a.c");
    ma_settle_cache();
    MA_CHILD_CHECK(ma_buckets[14].free_list == (char *)p - ma_plain_hdr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DebugAllocation, BookkeepingHeaderAndTrailer) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    // Bucket 14 (1,024 bytes) holds no reserve block.
    void *p = MA_malloc(999, 12, "a.c", 0);
    ma_block_header *h = ma_hdr(p);
    MA_CHILD_CHECK(h->magic == MA_HEADER_MAGIC && h->user == (ma_word)p);
    MA_CHILD_CHECK(h->link == 14 && h->state == MA_STATE_ALLOCATED);
    MA_CHILD_CHECK(h->requested == 999 && h->line == 12);
    MA_CHILD_CHECK(strcmp(h->file, "a.c") == 0 && h->flags == 0);
    ma_block_trailer t = ma_trailer_read(h, 1024);
    MA_CHILD_CHECK(t.owner == ma_node_of(h) && t.magic == MA_TRAILER_MAGIC);
    MA_CHILD_CHECK((ma_word)ma_buckets[14].alloc_list == ma_node_of(h));
    const ma_bucket &b = ma_buckets[14];
    MA_CHILD_CHECK(b.allocs == 1 && b.in_use == 1 && b.frees == 1 &&
                   b.free_count == 0 && b.max_all == 1 &&
                   b.total_allocated == 1000);
    void *q = MA_malloc(1020, 13, "b.c", 0);
    MA_CHILD_CHECK((ma_word)ma_buckets[14].alloc_list == ma_node_of(ma_hdr(q)));
    MA_CHILD_CHECK(ma_hdr(q)->list_next == ma_node_of(h));
    MA_CHILD_CHECK(h->list_prev == ma_node_of(ma_hdr(q)));
    // 39 reserve allocations + 2, all counted.
    MA_CHILD_CHECK(ma_heap.alloc_ops == 41);
    MA_CHILD_CHECK(ma_lists_consistent());
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DebugAllocation, StompFillsEveryHandedOutPayload) {
  auto r = ma_run_child(
      [] {
        ma_engage();
        auto *p = (uint32_t *)MA_malloc(100, 1, "a.c", 0);
        for (int i = 0; i < 32; ++i)
          MA_CHILD_CHECK(p[i] == MA_ALLOC_FILL);
        memset(p, 0x77, 128);
        MA_free(p, 2, "a.c");
        auto *q = (uint32_t *)MA_malloc(100, 3, "a.c", 0);
        MA_CHILD_CHECK(q == p);
        for (int i = 0; i < 32; ++i)
          MA_CHILD_CHECK(q[i] == MA_ALLOC_FILL);
      },
      {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
