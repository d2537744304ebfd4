// The hook library's entry points, one table of calls run four ways: with
// the bootstrap region alone, with a stand-in allocator engaged that keeps
// libTarn's plain or debug layout before its blocks, and under tarn-run with
// the bucket allocator itself.
#include "hook_support.h"

#include <gtest/gtest.h>

namespace {

enum : unsigned {
  NATIVE_ONLY = 1, // sizes that only exist with a 64-bit size_t
  NOT_REAL = 2,    // reaches libTarn, which ends the process on it
  NOT_FAKE = 4,    // more than the stand-in allocator, which never reuses
};

struct hook_case {
  const char *call;
  const char *result;
  unsigned flags = 0;
};

// "ok": aligned as asked (malloc: 16 bytes on x86-64, 8 on i386), usable
// size at least the request, writable whole, grows keeping its data, and
// errno unchanged from before the call to after the free.
const hook_case cases[] = {
    {"malloc 0", "ok"},
    {"malloc 1", "ok"},
    {"malloc 100", "ok"},
    {"malloc 5000", "ok"},
    {"malloc 1000000", "ok"},
    {"malloc max", "null errno=ENOMEM", NOT_REAL},
    {"malloc 4G+16", "null errno=ENOMEM", NATIVE_ONLY | NOT_REAL},
    {"calloc 10 100", "ok"},
    {"calloc 0 10", "ok"},
    {"calloc max/2 3", "null errno=ENOMEM"},
    {"calloc 3 max/2", "null errno=ENOMEM"},
    {"calloc 65536 65537", "null errno=ENOMEM", NOT_REAL},
    {"realloc null 100", "ok"},
    {"realloc 100 5000", "ok"},
    {"realloc 5000 10", "ok"},
    {"realloc 100 0", "ok"},
    {"realloc 100 max", "null errno=ENOMEM old=intact", NOT_REAL},
    {"reallocarray 100 10 30", "ok"},
    {"reallocarray null 0 5", "ok"},
    {"reallocarray 100 max/2 3", "null errno=ENOMEM old=intact"},
    {"reallocarray null 3 max/2", "null errno=ENOMEM"},
    {"posix_memalign ptr 100", "ret=0 ok"},
    {"posix_memalign 64 100", "ret=0 ok"},
    {"posix_memalign 4096 5000", "ret=0 ok"},
    {"posix_memalign 1048576 10", "ret=0 ok"},
    {"posix_memalign 0 10", "ret=EINVAL errno=kept ptr=kept"},
    {"posix_memalign ptr/2 10", "ret=EINVAL errno=kept ptr=kept"},
    {"posix_memalign 48 10", "ret=EINVAL errno=kept ptr=kept"},
    {"posix_memalign 64 max", "ret=ENOMEM errno=kept ptr=kept"},
    {"posix_memalign 64 max-100", "ret=ENOMEM errno=kept ptr=kept", NOT_REAL},
    {"aligned_alloc 64 100", "ok"},
    {"aligned_alloc 16 32", "ok"},
    {"aligned_alloc 2048 1", "ok"},
    {"aligned_alloc 3 10", "null errno=EINVAL"},
    {"aligned_alloc 0 10", "null errno=EINVAL"},
    {"aligned_alloc 32 max", "null errno=ENOMEM"},
    {"memalign 24 100", "ok"},
    {"memalign 0 100", "ok"},
    {"memalign 8192 3", "ok"},
    {"memalign max/2+2 10", "null errno=EINVAL"},
    {"memalign 64 max", "null errno=ENOMEM"},
    {"valloc 10", "ok"},
    {"valloc max", "null errno=ENOMEM"},
    {"pvalloc 10", "ok"},
    {"pvalloc 0", "ok"},
    {"pvalloc page+1", "ok"},
    {"pvalloc max", "null errno=ENOMEM"},
    {"realloc_aligned 256 100 5000", "ok"},
    {"realloc_aligned 4096 3000 10", "ok"},
    {"realloc_aligned 64 100 0", "ok"},
    {"usable_null", "ok"},
    {"free_null", "errno=kept"},
    // Each round would strand 2 MiB if an aligned block's release or
    // resize missed the block it was cut from: the 64 MiB bootstrap region
    // would run out. (With the stand-in, its live count shows the same.)
    {"repeat 40 posix_memalign 1048576 1000000", "ret=0 ok", NOT_FAKE},
    {"repeat 40 realloc_aligned 1048576 1000000 2000000", "ok", NOT_FAKE},
};

struct table_text {
  std::string input, expected;
};

table_text table_for(bool real, bool fake = false) {
  table_text t;
  t.expected = "table\n";
  for (const hook_case &c : cases) {
    if ((c.flags & NATIVE_ONLY) && sizeof(void *) != 8)
      continue;
    if ((c.flags & NOT_REAL) && real)
      continue;
    if ((c.flags & NOT_FAKE) && fake)
      continue;
    t.input += std::string(c.call) + "\n";
    t.expected += std::string(c.call) + ": " + c.result + "\n";
  }
  return t;
}

TEST(HookAlloc, TableWithTheBootstrapRegionAlone) {
  table_text t = table_for(false);
  ma_child_result r = run_hooked({"table"}, t.input);
  EXPECT_EQ(r.out, t.expected);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
}

// The stand-in allocator counts its live blocks and every release of
// something that is not a live block start: an aligned block's release must
// reach the block it was cut from, and nothing else.
TEST(HookAlloc, TableWithAnAllocatorEngaged) {
  for (const char *layout : {"plain", "debug"}) {
    SCOPED_TRACE(layout);
    table_text t = table_for(false, true);
    ma_child_result r = run_hooked({"--engage", layout, "table"}, t.input);
    EXPECT_EQ(r.out, t.expected + "fake live=0 bad=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(HookAlloc, TableUnderTarnRun) {
  for (const char *level : {"0", "1"}) {
    SCOPED_TRACE(level);
    table_text t = table_for(true);
    ma_child_result r = run_tarn({"--debug", level}, {"table"}, t.input);
    EXPECT_EQ(r.out, t.expected);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
  }
}

// A size that does not fit in 32 bits reaches libTarn whole: under tarn-run
// it is served by a mapping of its own, usable to its end; one that no
// system maps is refused (null, or with --exit-on-failure the library's
// report and status 1). Truncated, either would be a small block.
TEST(HookAlloc, SizeBeyond32BitsIsNotTruncated) {
  if (sizeof(void *) != 8)
    GTEST_SKIP() << "size_t is 32-bit here";
  ma_child_result boot = run_hooked({"huge"});
  EXPECT_EQ(boot.out, "refused\n");
  EXPECT_EQ(boot.status, 0);
  ma_child_result real = run_tarn({"--debug", "0"}, {"huge"});
  EXPECT_EQ(real.out, "served\n");
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(real.status, 0);
  real = run_tarn({"--debug", "0"}, {"absurd"});
  EXPECT_EQ(real.out, "refused\n");
  EXPECT_EQ(real.err, "ERROR: Internal memory allocation error.\n");
  EXPECT_EQ(real.status, 0);
  real = run_tarn({"--debug", "0", "--exit-on-failure"}, {"absurd"});
  EXPECT_EQ(real.out, "");
  EXPECT_EQ(real.err, "ERROR: Internal memory allocation error.\n");
  EXPECT_TRUE(real.exited);
  EXPECT_EQ(real.status, 1);
}

// ---- the bootstrap region's blocks after the engagement
// ------------------------

TEST(HookBootstrap, BlocksFromBeforeTheEngagementStayForeign) {
  for (const char *layout : {"plain", "debug"}) {
    SCOPED_TRACE(layout);
    ma_child_result r = run_hooked({"--engage", layout, "foreign"});
    // Sizes: three blocks asked directly, two through their aligned block,
    // one more by the aligned resize. Frees: three released, one original
    // of the aligned resize. The direct resize copies and releases nothing.
    EXPECT_EQ(r.out, "malloc: in region yes, usable size kept\n"
                     "calloc: in region yes, usable size kept\n"
                     "memalign: in region yes, usable size kept\n"
                     "posix_memalign: in region yes, usable size kept\n"
                     "large: in region yes, usable size kept\n"
                     "resized: copied to new blocks\n"
                     "released: left alone\n"
                     "foreign frees=4 reallocs=1 sizes=6 bad=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A library the program needs starts before the glue: its blocks come from
// the bootstrap region and reach libTarn later as foreign blocks.
TEST(HookBootstrap, EarlyBlocksUnderTarnRun) {
  for (const char *level : {"0", "1", "2"}) {
    SCOPED_TRACE(level);
    ma_child_result r = run_tarn({"--debug", level}, {"early"});
    EXPECT_EQ(r.out, "early 0: in region yes, usable size kept\n"
                     "early 1: in region yes, usable size kept\n"
                     "early 2: in region yes, usable size kept\n"
                     "resized: data kept\n"
                     "new block in region: no\n");
    EXPECT_EQ(r.status, 0);
  }
  ma_child_result alone = run_hooked({"early"});
  EXPECT_EQ(alone.out, "early 0: in region yes, usable size kept\n"
                       "early 1: in region yes, usable size kept\n"
                       "early 2: in region yes, usable size kept\n"
                       "resized: data kept\n"
                       "new block in region: yes\n");
}

TEST(HookBootstrap, AllocationBeforeMain) {
  ma_child_result alone = run_hooked({"ctor"});
  EXPECT_EQ(alone.out, "made before main; aligned yes\n");
  EXPECT_EQ(alone.status, 0);
  ma_child_result real = run_tarn({"--debug", "1"}, {"ctor"});
  EXPECT_EQ(real.out, "made before main; aligned yes\n");
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(real.status, 0);
}

} // namespace
