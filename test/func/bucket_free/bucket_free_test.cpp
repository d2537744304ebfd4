// Release path: plain and debug release, the fatal stops with their exact
// messages and exit status, fills, counters and list moves.
#include "ma_bucket_test.h"

#include <cstring>

namespace {

// Bucket 14 (1,024 bytes) holds no reserve block, so its lists start empty.
constexpr uint32_t B = 1000, CAP = 1024, IDX = 14;

// Each test allocates blocks in a child process, releases them, and then reads the headers and
// bucket lists directly. Plain mode keeps a singly linked free list and no counters, whereas debug
// mode also keeps a doubly linked list of live blocks, counters and trailers. A request of B bytes
// lands in bucket IDX and gets CAP bytes, so the trailer lies at CAP and not at B. The fatal cases
// damage a block first and expect the next MA_free to end the process with status 1.
TEST(PlainRelease, PushesOnItsBucketsFreeList) {
  auto r = ma_run_child([] {
    ma_engage();
    void *a = MA_malloc(B, 1, "a.c", 0), *b = MA_malloc(B, 2, "a.c", 0);
    MA_free(a, 3, "a.c");
    MA_free(b, 4, "a.c");
    ma_settle_cache();
    // The plain header lies directly before the payload, so one step back from the payload reaches
    // it.
    auto *hb = (ma_plain_header *)b - 1, *ha = (ma_plain_header *)a - 1;
    MA_CHILD_CHECK(ma_buckets[IDX].free_list == hb);
    // After releasing a and then b, the list runs from b to a, and a link of 0 ends it.
    MA_CHILD_CHECK(hb->link == (ma_word)ha && ha->link == 0);
    MA_CHILD_CHECK(hb->state == MA_STATE_FREED);
    // Last in, first out; no counter moves in plain mode.
    MA_CHILD_CHECK(MA_malloc(B, 5, "a.c", 0) == b);
    MA_CHILD_CHECK(ma_buckets[IDX].allocs == 0 && ma_buckets[IDX].frees == 0);
    MA_free(nullptr, 6, "a.c"); // silent in plain mode
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "");
}

// Sound behaviour: a second plain release must not link a block into its
// free list twice (it would be handed to two owners).
TEST(PlainRelease, ReleasingTwiceLeavesTheListsUntouched) {
  auto r = ma_run_child([] {
    ma_engage();
    void *a = MA_malloc(B, 1, "a.c", 0), *b = MA_malloc(B, 2, "a.c", 0);
    MA_free(a, 3, "a.c");
    MA_free(b, 4, "a.c");
    // By now b has been released after a, so a is no longer the newest free block. Comparing with
    // the head of the list alone would not notice this second release.
    MA_free(a, 5, "a.c");
    ma_settle_cache();
    MA_CHILD_CHECK(ma_free_len(IDX) == 2);
    void *x = MA_malloc(B, 6, "a.c", 0), *y = MA_malloc(B, 7, "a.c", 0);
    MA_CHILD_CHECK(x != y);
    // Two allocations must use up the list. A block linked in twice would leave something behind
    // or come back as y.
    MA_CHILD_CHECK(ma_buckets[IDX].free_list == nullptr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DebugRelease, CountersAndListsMove) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *a = MA_malloc(B, 1, "a.c", 0), *b = MA_malloc(B, 2, "a.c", 0),
         *c = MA_malloc(B, 3, "a.c", 0);
    uint32_t ops = ma_heap.free_ops;
    // New blocks enter alloc_list at the head, so it runs c, b, a. Taking out b has to join c and
    // a in both directions, which the checks on list_next and list_prev confirm.
    MA_free(b, 4, "b.c"); // from the middle of alloc_list
    const ma_bucket &k = ma_buckets[IDX];
    // Here frees is 4 after three allocations and a single MA_free, so it cannot be read as the
    // number of releases. free_ops, checked below, moves by one for the same call.
    MA_CHILD_CHECK(k.in_use == 2 && k.frees == 4 && k.free_count == 1 &&
                   k.max_free == 1 && k.allocs == 3);
    MA_CHILD_CHECK(k.free_list == ma_hdr(b));
    MA_CHILD_CHECK(ma_hdr(b)->list_prev == 0 && ma_hdr(b)->list_next == 0);
    MA_CHILD_CHECK(ma_hdr(c)->list_next == ma_node_of(ma_hdr(a)));
    MA_CHILD_CHECK(ma_hdr(a)->list_prev == ma_node_of(ma_hdr(c)));
    MA_CHILD_CHECK(ma_heap.free_ops == ops + 1);
    // The released block keeps its allocation site.
    MA_CHILD_CHECK(ma_hdr(b)->line == 2 && ma_hdr(b)->requested == B);
    MA_free(c, 5, "b.c"); // the head
    MA_free(a, 6, "b.c"); // the last one
    // max_free is the highest free_count so far: 1 after b, then 3 once all the blocks are back.
    MA_CHILD_CHECK(k.alloc_list == nullptr && k.max_free == 3);
    MA_CHILD_CHECK(ma_lists_consistent());
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DebugRelease, NullIsReportedAndTheProcessGoesOn) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_free(nullptr, 77, "x.c");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.msgs, "Free of NULL in x.c line 77\n");
}

TEST(DebugRelease, StompFillsReleasedPayloadUnlessLineZero) {
  auto r = ma_run_child(
      [] {
        ma_engage();
        auto *p = (uint32_t *)MA_malloc(B, 1, "a.c", 0);
        auto *q = (uint32_t *)MA_malloc(B, 0, "a.c", 0);
        // The pattern covers all 1,024 bytes of the bucket and not just the 1,000 requested, but
        // stops short of the trailer, which the release verifies.
        memset(q, 0x42, CAP);
        MA_free(p, 2, "a.c");
        MA_free(q, 3, "a.c");
        // The fill must reach the full bucket size, 1024 / 4 = 256 words.
        for (uint32_t i = 0; i < CAP / 4; ++i)
          MA_CHILD_CHECK(p[i] == MA_FREE_FILL);
        for (uint32_t i = 0; i < CAP / 4; ++i)
          MA_CHILD_CHECK(q[i] == 0x42424242u);
      },
      {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DebugRelease, BorrowedBlockGoesBackToItsOwnBucket) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *p = MA_malloc(150000, 1, "a.c", 0);
    MA_free(p, 2, "a.c");
    // 100,000 bytes belong to bucket 22, but the free block in bucket 23 is used for them. Both
    // allocations are counted on bucket 23, and the release must return the block there, whatever
    // size was last requested.
    void *q = MA_malloc(100000, 3, "a.c", 0);
    MA_CHILD_CHECK(q == p && ma_buckets[23].in_use == 1);
    MA_free(q, 4, "a.c");
    MA_CHILD_CHECK(ma_buckets[23].free_list == ma_hdr(p));
    MA_CHILD_CHECK(ma_buckets[22].allocs == 0 && ma_buckets[23].allocs == 2);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// Fatal stops: the message, ma_fatal's two lines, exit status 1.
struct FatalCase {
  const char *name;
  // Runs after both blocks have been allocated and before the last MA_free, which is the one
  // expected to stop.
  void (*damage)(void *block);
  int debug;
  const char *expected; // %d: the operation count, computed by the child
};

// Operation counts at the fatal stop: 39 reserve allocations, the
// scenario's own, and its releases.
TEST(DebugRelease, FatalStops) {
  // Static, so that the damage functions can reach it: a lambda converted to a function pointer
  // cannot capture anything.
  static void *other;
  // The two allocations bring the count to 41. A wrong magic or link stops before the release is
  // counted and reports 41, while trailer, user word and state damage stop after it and report 42.
  // Releases made by the damage function add one each.
  FatalCase cases[] = {
      {"twice, free list empty", [](void *p) { MA_free(p, 20, "rel.c"); }, 1,
       "Freeing memory twice in rel.c line 21\n"
       "Memory allocated from a.c line 10\n"
       "Total memory operations 42\n"},
      {"twice, free list not empty",
       [](void *p) {
         // Releasing the other block first puts it on the free list, and that alone changes the
         // message for a repeated release from "twice" to "damaged".
         MA_free(other, 19, "rel.c");
         MA_free(p, 20, "rel.c");
       },
       1,
       "Freeing damaged memory in rel.c line 21\n"
       "Memory allocated from a.c line 10\n"
       "Total memory operations 43\n"},
      {"header magic", [](void *p) { ma_hdr(p)->magic = 0; }, 1,
       "Magic number in freed memory is incorect. rel.c line 21\n"
       "Memory allocated from unknown line 0\n"
       "Total memory operations 41\n"},
      {"link not a bucket index", [](void *p) { ma_hdr(p)->link = 50; }, 1,
       "Freeing damaged memory in rel.c line 21\n"
       "Memory allocated from a.c line 10\n"
       "Total memory operations 41\n"},
      {"first trailer word", [](void *p) { memset((char *)p + CAP, 0, 1); }, 1,
       "Trailer damage\n"
       "Memory allocated from a.c line 10\n"
       "Total memory operations 42\n"},
      {"one byte past the bucket", [](void *p) { ((char *)p)[CAP] ^= 1; }, 2,
       nullptr},
      {"header user word", [](void *p) { ma_hdr(p)->user = 4; }, 1,
       "Header damage\n"
       "Memory allocated from unknown line 0\n"
       "Total memory operations 42\n"},
      {"state neither allocated nor freed",
       [](void *p) { ma_hdr(p)->state = 7; }, 1,
       "Bad magic number\n"
       "Memory allocated from a.c line 10\n"
       "Total memory operations 42\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child([&] {
      ma_engage_debug(c.debug);
      void *p = MA_malloc(B, 10, "a.c", 0);
      other = MA_malloc(B, 11, "a.c", 0);
      c.damage(p);
      MA_free(p, 21, "rel.c");
    });
    if (c.expected) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.msgs, c.expected);
    } else { // level 2 with chkfree 0 verifies nothing
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.msgs, "");
    }
  }
}

TEST(DebugRelease, ForeignBlockIsLeftAlone) {
  auto r = ma_run_child([] {
    static uint32_t region[64];
    static void *regions[] = {region, nullptr};
    MA_set_output(ma_test_output);
    MA_var_debug_set(1);
    ma_engage(regions, sizeof region);
    // MA_init runs before the count is taken, so its 39 operations cannot hide or imitate a change
    // made by MA_free.
    MA_init();
    region[3] = 40;
    uint32_t before[64];
    memcpy(before, region, sizeof region);
    uint32_t ops = ma_operation_count();
    MA_free(&region[4], 1, "a.c");
    // The whole region is compared, so a fill, a changed header word or a list link written into
    // it would show.
    MA_CHILD_CHECK(memcmp(before, region, sizeof region) == 0);
    MA_CHILD_CHECK(ma_operation_count() == ops);
    MA_CHILD_CHECK(ma_lists_consistent());
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "");
}

} // namespace
