// Block verification and heap checks: the block check's messages and the
// reuse report, the walk order, periodic walks and their spacing, the check
// modes of the allocation and release paths, MA_check, MA_exit and the
// fatal stop.
#include "ma_bucket_test.h"
#include "ma_debug_test.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Bucket 14 (1,024 bytes) holds no reserve block: its lists are the
// scenario's own.
constexpr uint32_t B = 1000, CAP = 1024;

// The list node belonging to a payload pointer: the form in which ma_check_block takes its block
// and ma_check_heap returns the bad one, so the tests can compare the two directly.
ma_word node_of(void *p) { return ma_node_of(ma_hdr(p)); }

// Flips one bit of the trailer's first word (the owner) or its magic.
void hit_trailer(void *p, uint32_t cap = CAP) { ((char *)p)[cap] ^= 1; }
// The magic lies one word into the trailer, just behind the owner word. The offset is fixed at
// CAP, so the pointer must come from the 1,024-byte bucket; hit_trailer takes another bucket's
// size as its second argument.
void hit_trailer_magic(void *p) { ((char *)p)[CAP + sizeof(ma_word)] ^= 1; }

// ---- ma_check_block
// -----------------------------------------------------------

TEST(CheckBlock, MessageOfTheFirstFailingStep) {
  // The cases with a single damage pin each message; those with several pin the order of the
  // steps, since the check stops at the first failure and prints one message. A table entry
  // without a message expects a good block and no output.
  struct {
    const char *name;
    bool is_free;
    void (*damage)(void *);
    const char *message; // nullptr: good
  } cases[] = {
      {"intact live block", false, [](void *) {}, nullptr},
      {"intact free block", true, [](void *) {}, nullptr},
      {"header magic", false, [](void *p) { ma_hdr(p)->magic ^= 1; },
       "Header damage\n"},
      {"header user word", true, [](void *p) { ma_hdr(p)->user += 8; },
       "Header damage\n"},
      {"trailer owner", false, [](void *p) { hit_trailer(p); },
       "Trailer damage\n"},
      {"trailer magic", true, hit_trailer_magic, "Trailer damage\n"},
      {"live block marked freed", false,
       [](void *p) { ma_hdr(p)->state = MA_STATE_FREED; },
       "Bad magic number\n"},
      {"free block marked allocated", true,
       [](void *p) { ma_hdr(p)->state = MA_STATE_ALLOCATED; },
       "Bad magic number\n"},
      {"header before trailer before state", false,
       [](void *p) {
         // All three parts are broken at once, so a check that began with the trailer or the state
         // would print another message.
         ma_hdr(p)->user = 0;
         hit_trailer(p);
         ma_hdr(p)->state = 0;
       },
       "Header damage\n"},
      {"trailer before state", true,
       [](void *p) {
         // The header stays intact here, which lets the check get as far as the trailer before it
         // could look at the state.
         hit_trailer_magic(p);
         ma_hdr(p)->state = 0;
       },
       "Trailer damage\n"},
      // The trailer follows the whole bucket, not the requested size.
      {"past the request, inside the bucket", false,
       [](void *p) { memset((char *)p + B, 0x55, CAP - B); }, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      void *p = MA_malloc(B, 10, "a.c", 0);
      if (c.is_free)
        MA_free(p, 11, "a.c");
      // The damage has to follow the release: at level 1 MA_free checks the block it is given, and
      // an earlier hit would end the child there instead of reaching the direct call below.
      c.damage(p);
      bool good = ma_check_block(CAP, c.is_free, node_of(p), false);
      MA_CHILD_CHECK(good == (c.message == nullptr));
      // At level 0 no block is examined at all.
      MA_var_debug_set(0);
      // The block is still damaged at this point, so a good result comes from the level alone.
      MA_CHILD_CHECK(ma_check_block(CAP, c.is_free, node_of(p), false));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // One message at most: had the second call, at level 0, printed anything, the text would be
    // longer than the expected one.
    EXPECT_EQ(r.msgs, c.message ? c.message : "");
  }
}

// Set in the child process, so it has to be tested there with MA_CHILD_CHECK; the parent's copy
// stays false whatever happens.
bool lock_held_at_message = false;
// An output routine that compares the lock's owner with the calling thread at the moment of each
// message, then passes the message on to ma_test_output so that it still arrives in r.msgs.
extern "C" int lock_probe(const char *format, va_list args) {
  if (ma_lock.owner.load() == ma_os_thread_id())
    lock_held_at_message = true;
  return ma_test_output(format, args);
}

// A caller holding the lock has it back afterwards, but no message is
// printed with it held.
TEST(CheckBlock, MessagesGoOutWithoutTheLock) {
  auto r = ma_run_child(
      [] {
        // The probe is installed before the heap is engaged, and the level is set separately, so
        // that every message of this child passes through it.
        MA_set_output(lock_probe);
        MA_var_debug_set(1);
        ma_engage();
        void *p = MA_malloc(B, 10, "a.c", 0);
        void *q = MA_malloc(B, 11, "a.c", 0);
        MA_free(q, 12, "a.c");
        hit_trailer(p);
        ((uint32_t *)q)[3] = 0; // and a reused free block
        // The last argument of ma_check_block tells it that the caller holds the lock. It is true
        // here, after ma_lock_take, and false in the tests that call without the lock; the two
        // must agree, as the check gives the lock up around its messages and takes it back.
        ma_lock_take();
        MA_CHILD_CHECK(!ma_check_block(CAP, false, node_of(p), true));
        MA_CHILD_CHECK(!ma_check_block(CAP, true, node_of(q), true));
        // Two failing checks have each let go of the lock and retaken it. A depth of 1 shows that
        // the retaking neither nested nor lost a level, so the single drop below releases it.
        MA_CHILD_CHECK(ma_lock.owner.load() == ma_os_thread_id() &&
                       ma_lock.depth == 1);
        ma_lock_drop();
        MA_CHILD_CHECK(!lock_held_at_message);
      },
      {{"MA_STOMP", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.msgs.find("Trailer damage\n"), std::string::npos);
  EXPECT_NE(r.msgs.find("Free block reused at\n"), std::string::npos);
}

// ---- the reuse report
// ----------------------------------------------------------

std::string reuse_report(unsigned long payload, uint32_t first,
                         std::vector<uint32_t> words) {
  // Builds the expected text from the payload address and the index of the first differing word.
  // Index 5 gives offset=20 and a second address of payload + 20. Each word is followed by a
  // space, the last one too, before the closing quote.
  std::string s =
      "base " + ma_hex8(payload) + ": offset=" + std::to_string(first * 4) +
      "\n" + "Free block reused at\n" + ma_hex8(payload + first * 4) + ": '";
  for (uint32_t w : words)
    s += ma_hex8(w) + " ";
  return s + "'\n";
}

// One stray byte written into a released block; the offset counts bytes from the payload, not
// words.
struct Write {
  uint32_t byte;
  uint8_t value;
};

// The released block holds the fill 0xdeadbeef in each word, so a single stray byte shows up
// inside an otherwise known word. Byte 29 is the second byte of word 7 (28 to 31); in
// little-endian order that is the 0xbe, and zeroing it gives 0xdead00ef.
TEST(ReuseReport, FirstDifferingWordAndAtMostFourWords) {
  constexpr uint32_t F = 0xdeadbeef, LAST = CAP / 4 - 1;
  struct {
    const char *name;
    std::vector<Write> writes; // bytes, little-endian words
    uint32_t first;
    // Consecutive words from the first differing one, whether or not the later ones differ: at
    // most four, and fewer where the bucket ends. With 256 words, a hit in word 255 shows one word
    // and a hit in word 254 shows two.
    std::vector<uint32_t> shown;
  } cases[] = {
      {"first word", {{0, 0x01}}, 0, {0xdeadbe01, F, F, F}},
      {"more than four differing words",
       {{20, 0}, {24, 0}, {28, 0}, {32, 0}, {36, 0}, {40, 0}},
       5,
       {0xdeadbe00, 0xdeadbe00, 0xdeadbe00, 0xdeadbe00}},
      {"a byte inside a word: the word's offset",
       {{29, 0}},
       7,
       {0xdead00ef, F, F, F}},
      {"last word only", {{LAST * 4 + 3, 0x11}}, LAST, {0x11adbeef}},
      {"last two words",
       {{(LAST - 1) * 4, 0}, {LAST * 4, 0}},
       LAST - 1,
       {0xdeadbe00, 0xdeadbe00}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(1);
          void *p = MA_malloc(B, 10, "a.c", 0);
          MA_free(p, 11, "a.c");
          // These writes must come after MA_free, which lays down the fill under MA_STOMP; done
          // earlier they would be overwritten and the block would look untouched.
          for (auto w : c.writes)
            ((uint8_t *)p)[w.byte] = w.value;
          MA_CHILD_CHECK(!ma_check_block(CAP, true, node_of(p), false));
          // The report contains addresses, which differ from run to run, so the child hands its
          // pointer back for the parent to build the expected text.
          ma_put("p", p);
        },
        {{"MA_STOMP", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, reuse_report(ma_values(r.out)["p"], c.first, c.shown));
  }
}

// Who finds the reuse decides how the process goes on.
TEST(ReuseReport, CheckAndPeriodicWalkEndTheProcessExitGoesOn) {
  // The same stray write to word 2 is found in three ways. MA_check and a periodic walk print the
  // report and stop the process with status 1; MA_exit prints it, names the record and returns to
  // its caller.
  enum { CHECK, PERIODIC, EXIT };
  for (int how : {CHECK, PERIODIC, EXIT}) {
    SCOPED_TRACE(how);
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(1);
          void *p = MA_malloc(B, 10, "a.c", 0); // operation 39
          MA_free(p, 11, "f.c");                // 40
          ((uint32_t *)p)[2] = 7;
          ma_put("p", p);
          if (how == CHECK) {
            MA_check(5, "chk.c");
          } else if (how == PERIODIC) {
            // Level and mode are raised after the block has been released and overwritten, so the
            // walk that finds it is the one at the next allocation. Mode 3 is needed because mode
            // 2 on allocation walks the live lists alone and would miss a free block.
            MA_var_debug_set(2);
            MA_var_chkalloc_set(3);
            MA_malloc(16, 20, "op.c", 0); // 41
          } else {
            MA_exit();
          }
          printf("went on\n");
        },
        {{"MA_STOMP", ""}});
    auto v = ma_values(r.out);
    std::string report =
        reuse_report(v["p"], 2, {7, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef});
    if (how == CHECK) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.msgs, report + "Memory check failed in 'chk.c' line 5\n" +
                            ma_fatal_text("a.c", 10, 41));
    } else if (how == PERIODIC) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.msgs, report + ma_fatal_text("a.c", 10, 42));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // The address printed for the record is not the payload: it lies two words past the point
      // ma_debug_hdr bytes before it.
      EXPECT_EQ(r.msgs,
                report + "Error at record: " +
                    ma_pointer_text(v["p"] - ma_debug_hdr + 2 * ma_word_bytes) +
                    "\n");
      EXPECT_NE(r.out.find("went on\n"), std::string::npos);
    }
  }
}

TEST(ReuseReport, NotWithoutStompNorForLineZeroBlocks) {
  struct {
    const char *name;
    ma_env env;
    int line;
  } cases[] = {{"stomp off", {}, 10},
               {"allocated with line 0", {{"MA_STOMP", ""}}, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(1);
          void *p = MA_malloc(B, c.line, "a.c", 0);
          MA_free(p, 11, "a.c");
          // Overwrites the whole bucket and stops right before the trailer. One byte more would be
          // trailer damage, which MA_check does report without stomp.
          memset(p, 0x77, CAP);
          MA_check(5, "chk.c");
        },
        c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, ma_check_ok_text("chk.c", 5));
  }
}

// ---- the walk
// --------------------------------------------------------------------

// Each list from its head (the block added last), a bucket's live blocks
// before its free ones, buckets in table order; only the first bad block.
TEST(HeapWalk, FirstBadBlockInWalkOrder) {
  // Each case holds two bad blocks with different kinds of damage, so the message tells which one
  // the walk met first. The block in bad[0] is the one that must be found, bad[1] the one that a
  // wrong order would find.
  struct {
    const char *name;
    int expected; // index of the block reported
  } cases[] = {{"lower bucket's free block before higher's live block", 0},
               {"live before free in one bucket", 1},
               {"newest live block first", 2},
               {"most recently released first", 3}};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(cases[k].name);
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      void *x[1] = {}, *bad[2] = {};
      if (k == 0) {
        // The higher bucket is filled first, so neither age nor a pass over all live lists before
        // the free ones would give the expected answer; only finishing bucket 14 before bucket 15
        // does.
        bad[1] = MA_malloc(2000, 1, "a.c", 0); // bucket 15, live
        bad[0] = MA_malloc(B, 2, "a.c", 0);    // bucket 14, then free
        MA_free(bad[0], 3, "a.c");
      } else if (k == 1) {
        // Both blocks share a bucket; the older goes to its free list, the newer stays live.
        bad[1] = MA_malloc(B, 1, "a.c", 0);
        bad[0] = MA_malloc(B, 2, "a.c", 0);
        MA_free(bad[1], 3, "a.c");
      } else if (k == 2) {
        // Three live blocks in one list: the newest stands at the head, the oldest at the tail,
        // with an intact one between them.
        bad[1] = MA_malloc(B, 1, "a.c", 0);
        x[0] = MA_malloc(B, 2, "a.c", 0);
        bad[0] = MA_malloc(B, 3, "a.c", 0);
      } else {
        // Released in the order they were allocated, so the last one released heads the free list
        // and bad[1] ends up at its tail.
        bad[1] = MA_malloc(B, 1, "a.c", 0);
        x[0] = MA_malloc(B, 2, "a.c", 0);
        bad[0] = MA_malloc(B, 3, "a.c", 0);
        MA_free(bad[1], 4, "a.c");
        MA_free(x[0], 5, "a.c");
        MA_free(bad[0], 6, "a.c");
      }
      // Both hits come after the setup, because MA_free would stop the child on a damaged block.
      ma_hdr(bad[0])->state = 0;             // "Bad magic number"
      // MA_msize supplies the trailer's offset: in the first case bad[1] sits in bucket 15, where
      // CAP would fall inside the payload and damage nothing that is checked.
      hit_trailer(bad[1], MA_msize(bad[1])); // "Trailer damage"
      MA_CHILD_CHECK(ma_check_heap(true, true, false) == node_of(bad[0]));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, "Bad magic number\n");
  }
}

// The first argument of ma_check_heap selects the live lists, the second the free ones. Both
// blocks are damaged throughout, so each result depends on the lists chosen: with neither, the
// answer is 0 and no message appears, which leaves two messages for three calls.
TEST(HeapWalk, ListsChosenByTheArguments) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *live = MA_malloc(B, 1, "a.c", 0);
    void *freed = MA_malloc(B, 2, "a.c", 0);
    MA_free(freed, 3, "a.c");
    hit_trailer(live);
    hit_trailer(freed);
    MA_CHILD_CHECK(ma_check_heap(false, false, false) == 0);
    MA_CHILD_CHECK(ma_check_heap(false, true, false) == node_of(freed));
    MA_CHILD_CHECK(ma_check_heap(true, false, false) == node_of(live));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "Trailer damage\nTrailer damage\n");
}

// ---- periodic walks
// ----------------------------------------------------------------

TEST(PeriodicCheck, ScatterSpacesTheWalksOnAllocation) {
  // With a scatter of 3, seven allocations walk at the third and the sixth; the seventh starts the
  // next count and ends without a walk.
  struct {
    int scatter;
    std::vector<int> walked; // lines of the allocations that walked
  } cases[] = {{1, {1, 2, 3, 4, 5, 6, 7}},
               {3, {3, 6}},
               {0, {1, 2, 3, 4, 5, 6, 7}}, // 1 or less: every opportunity
               {-2, {1, 2, 3, 4, 5, 6, 7}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.scatter);
    auto r = ma_run_child([&] {
      ma_engage_debug(2);
      MA_init();
      MA_var_chkalloc_set(2);
      MA_var_scatter_set(c.scatter);
      for (int i = 1; i <= 7; ++i)
        MA_malloc(16, i, "s.c", 0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int line : c.walked)
      expected += ma_check_ok_text("s.c", line);
    // Each walk leaves one OK line carrying the allocation's line number, so the text shows which
    // allocations walked and in what order.
    EXPECT_EQ(r.msgs, expected);
  }
}

// One counter serves both paths; in the trace the walk's line follows a
// release's record and precedes an allocation's.
TEST(PeriodicCheck, OneCounterForBothPathsAndTheTraceLines) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(2);
        // The reserve is allocated before tracing and the modes are switched on; otherwise its
        // records would fill the trace and its allocations would shift the count.
        MA_init();
        MA_trace(1);
        MA_var_chkalloc_set(2);
        MA_var_chkfree_set(2);
        MA_var_scatter_set(2);
        void *a = MA_malloc(16, 1, "m.c", 0); // 1
        MA_free(a, 2, "f.c");                 // 2: walks
        void *b = MA_malloc(16, 3, "m.c", 0); // 1
        void *c = MA_malloc(16, 4, "m.c", 0); // 2: walks
        MA_free(b, 5, "f.c");                 // 1
        MA_free(c, 6, "f.c");                 // 2: walks
        ma_put("a", a);
        ma_put("b", b);
        ma_put("c", c);
      },
      {{"MA_TRACE", "0"}, {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, ma_check_ok_text("f.c", 2) + ma_check_ok_text("m.c", 4) +
                        ma_check_ok_text("f.c", 6));
  auto v = ma_values(r.out);
  EXPECT_EQ(
      ma_read_file(home + "/trace"),
      ma_alloc_rec(v["a"], 16, 1, "m.c") + ma_free_rec(v["a"], 1, "m.c") +
          ma_check_ok_text("f.c", 2) + ma_alloc_rec(v["b"], 16, 3, "m.c") +
          ma_check_ok_text("m.c", 4) + ma_alloc_rec(v["c"], 16, 4, "m.c") +
          ma_free_rec(v["b"], 3, "m.c") + ma_free_rec(v["c"], 4, "m.c") +
          ma_check_ok_text("f.c", 6));
}

// Set by the environment alone, the walks begin with the reserve that
// MA_init allocates.
TEST(PeriodicCheck, FromTheEnvironmentTheReserveWalksToo) {
  // The reserve makes 39 allocations and the call below is the 40th opportunity. A scatter of 13
  // walks at 13, 26 and 39, all within the reserve, and leaves the program's own allocation
  // without one.
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        MA_malloc(16, 1, "a.c", 0); // the 40th opportunity
      },
      {{"MA_DEBUG", "2"}, {"MA_ACHECK", "2"}, {"MA_SCATTER", "13"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = ma_lines(r.msgs);
  ASSERT_EQ(lines.size(), 3u) << r.msgs;
  for (auto &l : lines) {
    EXPECT_EQ(
        l.rfind("MA_CHECK OK in 'Base/Memory/bucket/ma_oom.cpp' line ", 0), 0u)
        << l;
    // The whole reserve is allocated at one source line, so the three texts are identical.
    EXPECT_EQ(l, lines[0]);
  }
}

// ---- check modes
// -------------------------------------------------------------

TEST(CheckModes, AllocationAndReleasePaths) {
  // Periodic walks happen at level 2 exactly: an allocation walks the live lists in mode 2 and
  // both kinds in mode 3; a release checks just its own block in mode 1, walks the free lists in
  // mode 2 and both kinds in mode 3. At level 1 a release checks its own block whatever the mode.
  // In mode 2 at level 2 it does not, so a damaged released block passes with an OK line.
  enum Op { ALLOC, RELEASE };
  struct {
    int debug;
    Op op;
    int mode;
    char damaged;        // L live block, F free block, R the released block
    const char *outcome; // "quiet", "ok", or the reported site "file:line"
  } cases[] = {
      {2, ALLOC, 2, 'L', "live.c:10"},
      {2, ALLOC, 2, 'F', "ok"},
      {2, ALLOC, 3, 'F', "free.c:11"},
      {2, ALLOC, 3, 'L', "live.c:10"},
      {2, ALLOC, 3, 0, "ok"},
      {2, ALLOC, 1, 'L', "quiet"},
      {2, ALLOC, 0, 'L', "quiet"},
      {2, ALLOC, 4, 'L', "quiet"},
      {1, ALLOC, 2, 'L', "quiet"},
      {1, ALLOC, 3, 'F', "quiet"},
      {3, ALLOC, 3, 'L', "quiet"},
      {2, RELEASE, 1, 'R', "rel.c:12"},
      {2, RELEASE, 1, 'L', "quiet"},
      {2, RELEASE, 2, 'F', "free.c:11"},
      {2, RELEASE, 2, 'L', "ok"},
      {2, RELEASE, 2, 'R', "ok"},
      {2, RELEASE, 3, 'L', "live.c:10"},
      {2, RELEASE, 3, 'R', "rel.c:12"},
      {2, RELEASE, 3, 0, "ok"},
      {2, RELEASE, 0, 'R', "quiet"},
      {2, RELEASE, 4, 'R', "quiet"},
      {1, RELEASE, 0, 'R', "rel.c:12"},
      {1, RELEASE, 2, 'R', "rel.c:12"},
      {1, RELEASE, 2, 'F', "quiet"},
      {3, RELEASE, 1, 'R', "rel.c:12"},
      {3, RELEASE, 3, 'L', "quiet"},
  };
  for (auto &c : cases) {
    std::string name = "debug " + std::to_string(c.debug) +
                       (c.op == ALLOC ? " allocation" : " release") + " mode " +
                       std::to_string(c.mode) + " damaged " +
                       (c.damaged ? std::string(1, c.damaged) : "none");
    SCOPED_TRACE(name);
    auto r = ma_run_child([&] {
      ma_engage_debug(c.debug);
      // Three blocks with sites of their own, so the place named by the fatal stop identifies the
      // block that was found.
      void *live = MA_malloc(B, 10, "live.c", 0);
      void *freed = MA_malloc(B, 11, "free.c", 0);
      MA_free(freed, 1, "x.c");
      void *rel = MA_malloc(200, 12, "rel.c", 0); // bucket 9
      // Modes first, then the damage, both after the setup: the operation under test is the only
      // one that can meet a bad block.
      MA_var_chkalloc_set(c.mode);
      MA_var_chkfree_set(c.mode);
      if (c.damaged == 'L')
        hit_trailer(live);
      if (c.damaged == 'F')
        hit_trailer(freed);
      // A request of 200 bytes lies in the 256-byte bucket, so its trailer starts at 256 and not
      // at CAP.
      if (c.damaged == 'R')
        hit_trailer(rel, 256);
      ma_put("ops", ma_operation_count());
      // A small request from another bucket, so it cannot take the damaged free block off its
      // list.
      if (c.op == ALLOC)
        MA_malloc(16, 20, "op.c", 0);
      else
        MA_free(rel, 21, "op.c");
    });
    std::string outcome = c.outcome;
    if (outcome == "quiet" || outcome == "ok") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.msgs,
                outcome == "quiet"
                    ? ""
                    : ma_check_ok_text("op.c", c.op == ALLOC ? 20 : 21));
    } else {
      size_t colon = outcome.find(':');
      int ops = (int)ma_values(r.out)["ops"] + 1; // this one counted first
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.msgs,
                "Trailer damage\n" +
                    ma_fatal_text(outcome.substr(0, colon),
                                  std::stoi(outcome.substr(colon + 1)), ops));
    }
  }
}

// ---- MA_check
// ----------------------------------------------------------------

TEST(MACheck, SuccessAndFailureInMessagesAndTrace) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    std::string home = ma_temp_dir_for_test();
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(1);
          void *p = MA_malloc(B, 10, "a.c", 0); // operation 39
          // Tracing starts after the allocation, which keeps the trace down to what MA_check
          // writes.
          MA_trace(1);
          if (damaged)
            hit_trailer(p);
          MA_check(33, "chk.c");
        },
        {{"MA_TRACE", "0"}, {"HOME", home}});
    std::string trace = ma_read_file(home + "/trace");
    if (!damaged) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.msgs, ma_check_ok_text("chk.c", 33));
      EXPECT_EQ(trace, "Doing MA_CHECK in line 33 in 'chk.c'\n" +
                           ma_check_ok_text("chk.c", 33));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.msgs, "Trailer damage\n"
                        "Memory check failed in 'chk.c' line 33\n" +
                            ma_fatal_text("a.c", 10, 40));
      // On failure the trace gets a line of its own; the damage message and the fatal text go to
      // the output routine alone.
      EXPECT_EQ(trace, "Doing MA_CHECK in line 33 in 'chk.c'\n"
                       "Checkit failed 33 chk.c\n");
    }
  }
}

TEST(MACheck, SilentAtLevelZeroAndWithoutOutputRoutine) {
  auto plain = ma_run_child([] {
    ma_engage_debug(0);
    MA_malloc(B, 10, "a.c", 0);
    MA_check(33, "chk.c");
  });
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.msgs, "");
  // Nothing shown, but the damage still ends the process.
  auto silent = ma_run_child([] {
    // The level is set and the heap engaged without installing an output routine, unlike the child
    // above.
    MA_var_debug_set(1);
    ma_engage();
    void *p = MA_malloc(B, 10, "a.c", 0);
    hit_trailer(p);
    MA_check(33, "chk.c");
  });
  EXPECT_TRUE(silent.exited);
  EXPECT_EQ(silent.status, 1);
  // Joining the three texts shows that nothing slipped out through another channel, such as
  // stderr.
  EXPECT_EQ(silent.msgs + silent.err + silent.out, "");
}

TEST(MACheck, ActionFunctionNamesTheLibrarysOwnPlace) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_init();
    malloc_check_action_function();
  });
  EXPECT_EQ(r.status, 0) << r.err;
  std::string head = "MA_CHECK OK in 'Base/Memory/debug/ma_check.cpp' line ";
  ASSERT_EQ(r.msgs.rfind(head, 0), 0u) << r.msgs;
  std::string line = r.msgs.substr(head.size());
  EXPECT_GT(std::atoi(line.c_str()), 0);
  // The first character that is not a digit must be the last one, the newline. This rules out
  // trailing text and a second line while leaving the line number itself open, so edits to the
  // library source do not break the test.
  EXPECT_EQ(line.find_first_not_of("0123456789"), line.size() - 1);
  EXPECT_EQ(line.back(), '\n');
}

// ---- writes past the block
// ----------------------------------------------------

TEST(Overrun, PastTheBucketIsTrailerDamagePastTheRequestIsNot) {
  enum { CHECK, RELEASE };
  for (int how : {CHECK, RELEASE}) {
    // The value is the index of the last byte written. From byte 1,000 up to 1,023 the write
    // covers the 24 spare bytes of the bucket; up to 1,024 it also changes the first byte of the
    // trailer.
    for (uint32_t last : {CAP - 1, CAP}) {
      SCOPED_TRACE(std::to_string(how) + " up to byte " + std::to_string(last));
      auto r = ma_run_child([&] {
        ma_engage_debug(1);
        char *p = (char *)MA_malloc(B, 10, "a.c", 0); // operation 39
        memset(p + B, 0x5a, last + 1 - B);
        if (how == CHECK)
          MA_check(5, "chk.c");
        else
          MA_free(p, 6, "rel.c");
      });
      if (last < CAP) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.msgs, how == CHECK ? ma_check_ok_text("chk.c", 5) : "");
      } else {
        EXPECT_EQ(r.status, 1);
        // The count is 40 for MA_check, which is no operation itself, and 41 for the release,
        // which counts itself before it checks its block.
        EXPECT_EQ(r.msgs,
                  how == CHECK
                      ? "Trailer damage\nMemory check failed in 'chk.c' line "
                        "5\n" +
                            ma_fatal_text("a.c", 10, 40)
                      : "Trailer damage\n" + ma_fatal_text("a.c", 10, 41));
      }
    }
  }
}

// The guard written at an allocation and read at every release and walk,
// for every request of small buckets and of sizes that end off a word: the
// window holds the fill byte by byte, nothing outside it changes, and a
// write to any one byte of it is found at that byte.
TEST(SlackGuard, EveryWindowFilledAndCheckedToTheByte) {
  // Runs on a local buffer instead of the heap: the guard functions need just a header directly
  // followed by the payload. The buffer leaves 32 bytes beyond the largest size, where a fill that
  // ran too far would show.
  constexpr uint8_t OUTSIDE = 0x5a;
  for (uint32_t size : {8u, 16u, 20u, 24u, 28u, 40u, 56u, 64u, 128u}) {
    alignas(16) uint8_t block[sizeof(ma_block_header) + 160];
    auto *h = (ma_block_header *)block;
    uint8_t *p = block + sizeof(ma_block_header);
    for (uint32_t req = 0; req <= size; ++req) {
      SCOPED_TRACE("size " + std::to_string(size) + " requested " +
                   std::to_string(req));
      memset(block, OUTSIDE, sizeof block);
      // ma_slack_fill is given the request directly, but the two checking functions read it from
      // the header, so it must be stored before they are called.
      h->requested = req;
      ma_slack_fill(p, req, size);
      // The window runs from the request to 16 bytes past its next multiple of 8, cut off at the
      // bucket's end. A request of 13 in a bucket of 64 rounds to 16 and guards bytes 13 to 31; in
      // a bucket of 20 it guards 13 to 19.
      uint32_t end = std::min(size, ((req + 7) & ~7u) + 16);
      if (req == size)
        end = req;
      for (uint32_t k = 0; k < sizeof block - sizeof(ma_block_header); ++k) {
        // The pattern is tied to the offset in the block, not to the start of the window: byte 13
        // takes byte 5 of the fill word (a shift of 40), whatever the request was. This lets a
        // window begin at an odd offset.
        uint8_t want = k >= req && k < end
                           ? (uint8_t)(ma_slack_word() >> 8 * (k & 7))
                           : OUTSIDE;
        ASSERT_EQ(p[k], want) << "byte " << k;
      }
      EXPECT_TRUE(ma_slack_intact(h, size));
      // UINT32_MAX stands for no damage; any other result is an offset from the payload.
      EXPECT_EQ(ma_slack_damage(h, size), UINT32_MAX);
      for (uint32_t k = req; k < end; ++k) {
        // One flipped bit is enough to be found. The same flip after the checks restores the byte,
        // so each round has exactly one damaged byte. For a request that fills the bucket the
        // window is empty and the loop does not run.
        p[k] ^= 0x10;
        EXPECT_FALSE(ma_slack_intact(h, size)) << "byte " << k;
        EXPECT_EQ(ma_slack_damage(h, size), k);
        p[k] ^= 0x10;
      }
    }
  }
}

// A damaged header's recorded file pointer is not followed: the report
// names no site (the pointer here leads nowhere readable).
TEST(Fatal, DamagedHeaderIsReportedWithoutItsRecordedFile) {
  enum { CHECK, PERIODIC, RELEASE };
  for (int how : {CHECK, PERIODIC, RELEASE}) {
    SCOPED_TRACE(how);
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      void *p = MA_malloc(B, 10, "a.c", 0); // operation 39
      // Reading a name through this pointer would end the child by a signal, which the test on
      // r.exited below would show.
      ma_hdr(p)->file = (const char *)16;
      // This makes the header itself fail its check. Without it the block would count as good, and
      // no report would be made at all.
      ma_hdr(p)->user ^= 8;
      if (how == CHECK) {
        MA_check(5, "chk.c");
      } else if (how == PERIODIC) {
        MA_var_debug_set(2);
        MA_var_chkalloc_set(2);
        MA_malloc(16, 20, "op.c", 0);
      } else {
        MA_free(p, 6, "rel.c");
      }
    });
    EXPECT_TRUE(r.exited) << "signal " << r.status;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.msgs,
        std::string("Header damage\n") +
            (how == CHECK ? "Memory check failed in 'chk.c' line 5\n" : "") +
            ma_fatal_text("unknown", 0, how == CHECK ? 40 : 41));
  }
}

// ---- MA_exit
// -----------------------------------------------------------------

TEST(MAExit, ReportsDamageGoesOnAndLeavesChecksOff) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        void *p = MA_malloc(B, 10, "a.c", 0);
        void *q = MA_malloc(B, 11, "a.c", 0);
        hit_trailer(p);
        ma_put("p", p);
        ma_put("q", q);
        MA_exit();
        // The environment had set the level to 1, the modes to 3 and 1 and the trace to 1, so each
        // of these values is a change made by MA_exit.
        MA_CHILD_CHECK(MA_var_debug_get() == 2 && MA_var_chkalloc_get() == 0 &&
                       MA_var_chkfree_get() == 0 && ma_cfg.trace == 0);
        // Level 2 with both modes 0: the damaged block goes back unchecked,
        // and nothing more is traced, though the file stays open.
        MA_free(p, 12, "a.c");
        // A sound block is released as well; neither release may add a record, which the last line
        // of the trace confirms below.
        MA_free(q, 13, "a.c");
        MA_CHILD_CHECK(ma_cfg.trace_file != nullptr && MA_trace(0) == 0);
        printf("went on\n");
      },
      {{"MA_DEBUG", "1"},
       {"MA_ACHECK", "3"},
       {"MA_FCHECK", "1"},
       {"MA_TRACE", "1"},
       {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  // Level 1: no statistics.
  EXPECT_EQ(r.msgs,
            "Trailer damage\nError at record: " +
                ma_pointer_text(v["p"] - ma_debug_hdr + 2 * ma_word_bytes) +
                "\n");
  EXPECT_NE(r.out.find("went on\n"), std::string::npos);
  auto lines = ma_lines(ma_read_file(home + "/trace"));
  // 39 allocations of the reserve and two of the test.
  ASSERT_EQ(lines.size(), 41u); // the reserve and the two allocations
  EXPECT_EQ(lines.back() + "\n", ma_alloc_rec(v["q"], B, 11, "a.c"));
}

const std::string STATS_HEADER =
    "Bucket Allocs  Frees MaxAll MaxFree TotalAllocated Average    Size\n";

// The search resumes one character after each hit, so overlapping occurrences would count
// separately.
size_t count_of(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1))
    ++n;
  return n;
}

// The level at the time of the call decides about the statistics. Starting at level 1 the first
// MA_exit prints none, but it leaves the level at 2, so the second one does.
TEST(MAExit, StatisticsAboveLevelOne) {
  struct {
    const char *level;
    bool damaged;
    size_t first_stats, second_stats;
  } cases[] = {{"2", true, 1, 1}, {"2", false, 1, 1}, {"1", false, 0, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.damaged ? " damaged" : ""));
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(0);
          void *p = MA_malloc(B, 10, "a.c", 0);
          if (c.damaged)
            ma_hdr(p)->magic = 0;
          MA_exit();
          ma_print("--\n");
          MA_exit(); // the level is 2 now
        },
        {{"MA_DEBUG", c.level}});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t split = r.msgs.find("--\n");
    ASSERT_NE(split, std::string::npos);
    // The marker stays at the front of the second part, which accounts for the extra line in the
    // count at the end.
    std::string first = r.msgs.substr(0, split), second = r.msgs.substr(split);
    EXPECT_EQ(count_of(first, STATS_HEADER), c.first_stats);
    EXPECT_EQ(count_of(second, STATS_HEADER), c.second_stats);
    if (c.damaged) {
      // The damage is reported by both, before the statistics.
      const std::string record =
          std::string("Header damage\nError at record: ") + ma_pointer_prefix;
      EXPECT_EQ(first.rfind(record, 0), 0u);
      EXPECT_EQ(second.rfind("--\n" + record, 0), 0u);
      // "Header damage" and its newline take 14 characters, so a search from 15 finds the end of
      // the record line; the statistics must start right behind it.
      EXPECT_EQ(first.find(STATS_HEADER), first.find('\n', 15) + 1);
    } else if (c.first_stats) {
      EXPECT_EQ(first.rfind(STATS_HEADER, 0), 0u);
    } else {
      EXPECT_EQ(first, "");
    }
    // One line for the marker, 54 for the statistics with their heading, and two more for the
    // damage report.
    EXPECT_EQ(ma_lines(second).size(), 1 + 54 + (c.damaged ? 2 : 0));
  }
}

// In contrast to the higher levels, the check modes keep their values here and the level stays at
// 0; no statistics are printed either.
TEST(MAExit, AtLevelZeroOnlyTracingStops) {
  auto r = ma_run_child([] {
    ma_engage_debug(0);
    MA_malloc(B, 10, "a.c", 0);
    MA_var_chkalloc_set(3);
    MA_var_chkfree_set(2);
    ma_cfg.trace = 5;
    MA_exit();
    MA_CHILD_CHECK(ma_cfg.trace == 0 && MA_var_debug_get() == 0);
    MA_CHILD_CHECK(MA_var_chkalloc_get() == 3 && MA_var_chkfree_get() == 2);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "");
}

// ---- settings changed while the heap runs
// ----------------------------------------------

// Operations test one derived setting before any of the settings that ask
// for more than level 1's checks: every store of those must keep it true,
// and every store that leaves none of them on must make it false again.
TEST(Settings, DerivedSettingFollowsEveryStore) {
  // The last member is the value that the derived setting must take once the case is switched on.
  // The check modes and the scatter do not raise it: at level 1 they ask for nothing beyond that
  // level's own checks.
  struct {
    const char *name;
    void (*on)();
    void (*off)();
    bool rare;
  } cases[] = {
      {"level 2", [] { MA_var_debug_set(2); }, [] { MA_var_debug_set(1); },
       true},
      {"stomp", [] { ma_cfg.stomp = true; }, [] { ma_cfg.stomp = false; },
       true},
      {"trace", [] { ma_cfg.trace = 1; }, [] { ma_cfg.trace = 0; }, true},
      {"start trigger", [] { ma_cfg.start_op = 7; },
       [] { ma_cfg.start_op = 0; }, true},
      {"stop trigger", [] { ma_cfg.stop_op = 7; }, [] { ma_cfg.stop_op = 0; },
       true},
      {"file trigger", [] { ma_cfg.trap_file = "t.c"; },
       [] { ma_cfg.trap_file = nullptr; }, true},
      {"check modes at level 1",
       [] { MA_var_chkalloc_set(3), MA_var_chkfree_set(3); },
       [] { MA_var_chkalloc_set(0), MA_var_chkfree_set(0); }, false},
      {"scatter", [] { MA_var_scatter_set(50); }, [] { MA_var_scatter_set(1); },
       false},
  };
  auto r = ma_run_child([&] {
    MA_var_debug_set(1);
    for (auto &c : cases) {
      // All cases share one child, so each must begin with the derived setting false and leave it
      // so for the next. The ma_cfg members are set by plain assignment with no call in between,
      // so the store itself has to bring it up to date.
      MA_CHILD_CHECK(!ma_cfg.rare);
      c.on();
      MA_CHILD_CHECK(ma_cfg.rare == c.rare);
      c.off();
      MA_CHILD_CHECK(!ma_cfg.rare);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A setting switched on between two operations acts at the next one, after
// operations that found none on.
TEST(Settings, SwitchedOnBetweenOperationsActsAtTheNext) {
  enum { STOMP, STOP, FILE_TRIGGER, LEVEL2 };
  struct {
    const char *name;
    int which;
    int status;
    std::string msgs;
  } cases[] = {
      {"stomp", STOMP, 0, ""},
      {"stop trigger", STOP, 0, "MA_trap called\n"},
      // at the allocation on that line, and at the release of its block
      {"file trigger", FILE_TRIGGER, 0, "MA_trap called\nMA_trap called\n"},
      {"level 2 walk at allocation", LEVEL2, 1,
       "Trailer damage\nMemory allocated from a.c line 3\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      // A first pair of operations with no extra setting on, so that what follows is a real change
      // in a running heap.
      MA_free(MA_malloc(B, 1, "a.c", 0), 2, "a.c");
      if (c.which == STOMP) {
        ma_cfg.stomp = true;
        auto *p = (uint32_t *)MA_malloc(B, 3, "a.c", 0);
        // The last word of the bucket, at byte 1,020, lies past the 1,000 bytes requested: the
        // fill covers the whole bucket, at allocation and at release.
        MA_CHILD_CHECK(p[0] == MA_ALLOC_FILL &&
                       p[CAP / 4 - 1] == MA_ALLOC_FILL);
        MA_free(p, 4, "a.c");
        MA_CHILD_CHECK(p[0] == MA_FREE_FILL && p[CAP / 4 - 1] == MA_FREE_FILL);
      } else if (c.which == STOP) {
        // Operations are numbered from 0, so the current count is the number of the next one. The
        // allocation below traps and the release after it does not, which gives one message.
        ma_cfg.stop_op = (int)ma_operation_count();
        MA_free(MA_malloc(B, 3, "a.c", 0), 4, "a.c");
      } else if (c.which == FILE_TRIGGER) {
        ma_cfg.trap_file = "t.c";
        // The release is made from a.c and still traps, because it is matched by the file recorded
        // when the block was allocated.
        MA_free(MA_malloc(B, 3, "t.c", 0), 4, "a.c");
      } else {
        void *p = MA_malloc(B, 3, "a.c", 0);
        hit_trailer(p);
        MA_var_debug_set(2);
        MA_var_chkalloc_set(2);
        MA_malloc(16, 20, "op.c", 0);
      }
    });
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.msgs, c.msgs);
    } else {
      // Compared as a prefix: the fatal text goes on after the site.
      EXPECT_EQ(r.msgs.rfind(c.msgs, 0), 0u) << r.msgs;
    }
  }
}

} // namespace
