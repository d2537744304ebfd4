// Engagement through the hook library and the foreign-region test.
#include "ma_bucket_test.h"

#include <cstring>

// Engages the allocator through kyMemSetCallbacks and looks at what a stub of the hook library was
// given. The stub stores the five routines in this array and counts the calls, and the later tests
// call the routines through it just as the runtime would. kyMemSetCallbacks also records the list
// of foreign regions and their common size, which ma_in_foreign_region consults. Each test runs in
// a child process, as engagement changes global state.
extern "C" void *ma_stub_routines[5];

namespace {

TEST(Engagement, HandsOverTheFiveRoutinesInOrder) {
  auto r = ma_run_child([] {
    static void *regions[] = {nullptr};
    MA_CHILD_CHECK(kyMemSetCallbacks(regions, 0) == regions);
    MA_CHILD_CHECK(ma_stub_calls == 1 && ma_engaged);
    MA_CHILD_CHECK(ma_stub_routines[0] == (void *)ma_hook_malloc);
    MA_CHILD_CHECK(ma_stub_routines[1] == (void *)ma_hook_calloc);
    MA_CHILD_CHECK(ma_stub_routines[2] == (void *)ma_hook_realloc);
    MA_CHILD_CHECK(ma_stub_routines[3] == (void *)ma_hook_free);
    MA_CHILD_CHECK(ma_stub_routines[4] == (void *)ma_hook_msize);
    // A second call hands them over again and replaces the regions.
    static uint32_t region[4];
    // A region list ends with a null pointer, and one size in bytes applies to every entry, here 4
    // words of 4 bytes.
    static void *two[] = {region, nullptr};
    MA_CHILD_CHECK(kyMemSetCallbacks(two, 16) == two);
    MA_CHILD_CHECK(ma_stub_calls == 2 && ma_in_foreign_region(region));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Engagement, MissingModuleChangesNothing) {
  auto r = ma_run_child([] {
    // The lookup of the module is made to fail, so kyMemSetCallbacks must answer null and leave
    // both the stub and ma_engaged alone.
    ma_os_inject_failure(MA_OS_MODULE, 1, 0, 1);
    static void *regions[] = {nullptr};
    MA_CHILD_CHECK(kyMemSetCallbacks(regions, 0) == nullptr);
    MA_CHILD_CHECK(!ma_engaged && ma_stub_calls == 0);
    void *p = MA_malloc(100, 1, "a.c", 0); // still the C runtime's
    MA_CHILD_CHECK(p && ma_buckets[8].free_list == nullptr);
    MA_CHILD_CHECK(MA_get_memory_used() == 0);
    MA_free(p, 2, "a.c");
    MA_free(nullptr, 3, "a.c");
    // The unengaged realloc keeps the standard rule that a null block means a plain allocation.
    MA_CHILD_CHECK(MA_realloc(nullptr, 10, 4, "a.c", 0) != nullptr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // A module name "X.dll" stands for the shared object libX.so.
  auto absent = ma_run_child([] {
    MA_CHILD_CHECK(ma_os_loaded_module_entry("kyMSVCRTMem.dll",
                                             "kyMSVCRTSetMemCallbacks"));
    // A symbol that is not in a loaded module and a module that is not loaded both give null.
    MA_CHILD_CHECK(!ma_os_loaded_module_entry("kyMSVCRTMem.dll", "no_such"));
    MA_CHILD_CHECK(!ma_os_loaded_module_entry("notLoaded.dll", "x"));
  });
  EXPECT_EQ(absent.status, 0) << absent.err;
}

TEST(Engagement, NullRegionListEngagesAndAnswersNull) {
  auto r = ma_run_child([] {
    MA_CHILD_CHECK(kyMemSetCallbacks(nullptr, 100) == nullptr);
    MA_CHILD_CHECK(ma_engaged && !ma_in_foreign_region((void *)16));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ForeignRegion, Boundaries) {
  auto r = ma_run_child([] {
    static char mem[512];
    char *a = mem + 64, *b = mem + 256;
    static void *regions[] = {mem + 64, mem + 256, nullptr};
    ma_engage(regions, 64);
    // A region includes its start but not its end: with a size of 64, a + 63 is the last byte
    // inside and a + 64 the first outside.
    MA_CHILD_CHECK(ma_in_foreign_region(a) && ma_in_foreign_region(a + 63));
    MA_CHILD_CHECK(ma_in_foreign_region(b + 10));
    MA_CHILD_CHECK(!ma_in_foreign_region(a + 64));
    MA_CHILD_CHECK(!ma_in_foreign_region(b + 64));
    MA_CHILD_CHECK(!ma_in_foreign_region(a - 1));
    // Between the two, inside their hull: the list decides.
    MA_CHILD_CHECK(!ma_in_foreign_region(a + 100));
    MA_CHILD_CHECK(!ma_in_foreign_region(b - 1));
    // A later region listed first.
    static void *reversed[] = {mem + 256, mem + 64, nullptr};
    ma_engage(reversed, 64);
    MA_CHILD_CHECK(ma_in_foreign_region(a) && ma_in_foreign_region(b + 63));
    MA_CHILD_CHECK(!ma_in_foreign_region(a + 64) &&
                   !ma_in_foreign_region(b + 64));
    // Engaging again replaces the earlier list, so an address that was foreign a moment ago no
    // longer is.
    static void *empty[] = {nullptr};
    ma_engage(empty, 64);
    MA_CHILD_CHECK(!ma_in_foreign_region(a));
    // With a size of 0 a region covers no byte, not even its own start.
    ma_engage(regions, 0);
    MA_CHILD_CHECK(!ma_in_foreign_region(a));
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ForeignRegion, NotConsultedBeforeEngagement) {
  auto r = ma_run_child([] {
    static int local;
    MA_CHILD_CHECK(!ma_in_foreign_region(&local));
    void *p = MA_malloc(1, 1, "a.c", 0);
    MA_free(p, 1, "a.c");
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(HookRoutines, CarryTheirOwnSourceLocation) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    // The array holds untyped pointers, so each cast must match the signature of its routine
    // exactly. None of them takes a file or line, which is why the routines supply their own.
    auto m = (void *(*)(size_t))ma_stub_routines[0];
    auto c = (void *(*)(size_t, size_t))ma_stub_routines[1];
    auto re = (void *(*)(void *, size_t))ma_stub_routines[2];
    auto f = (void (*)(void *))ma_stub_routines[3];
    auto s = (size_t(*)(void *))ma_stub_routines[4];
    void *p = m(100), *q = c(3, 5);
    void *g = re(m(10), 1000);
    const char *self = "Base/Memory/bucket/MA_rtns.cpp";
    for (void *x : {p, q, g})
      MA_CHILD_CHECK(strcmp(ma_hdr(x)->file, self) == 0);
    // Different lines let a report tell whether a block came from the malloc, calloc or realloc
    // routine.
    MA_CHILD_CHECK(ma_hdr(p)->line != ma_hdr(q)->line);
    MA_CHILD_CHECK(ma_hdr(q)->line != ma_hdr(g)->line);
    // The request recorded for 3 elements of 5 bytes is 24 and not the plain product 15.
    MA_CHILD_CHECK(ma_hdr(q)->requested == 24);
    // The size routine answers the bucket's capacity and not the request: 100 gives 128, and 1,000
    // gives 1,024.
    MA_CHILD_CHECK(s(p) == 128 && s(g) == 1024);
    f(p);
    MA_CHILD_CHECK(ma_hdr(p)->state == MA_STATE_FREED);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(HookRoutines, WideSizesAreTooLargeNeverTruncated) {
  if (ma_is_i386)
    GTEST_SKIP() << "size_t is 32 bits here";
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    auto m = (void *(*)(size_t))ma_stub_routines[0];
    auto c = (void *(*)(size_t, size_t))ma_stub_routines[1];
    // Before MA_init has run the reserve is empty, so the process goes on.
    const size_t wide = (size_t)((uint64_t)UINT32_MAX + 1);
    MA_CHILD_CHECK(m(wide) == nullptr);
    MA_CHILD_CHECK(c(wide, 1) == nullptr);
    // A count of 0 makes the total 0 however wide the other factor is, so this call gets a block
    // and adds no message. Two lines are therefore expected below.
    MA_CHILD_CHECK(c(wide, 0) != nullptr);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = ma_lines(r.msgs);
  ASSERT_EQ(lines.size(), 2u) << r.msgs;
  // Searching backwards from position 0 tests for a prefix, which leaves the line number open. The
  // -1 is the largest 32-bit value printed as signed, so the size was capped and not cut.
  for (auto &l : lines)
    EXPECT_EQ(l.rfind("Bucket request of -1 too large! in "
                      "Base/Memory/bucket/MA_rtns.cpp line ",
                      0),
              0u)
        << l;
}

} // namespace
