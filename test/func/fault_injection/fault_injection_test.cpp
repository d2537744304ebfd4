// Fault injection, bucket build: every platform operation the library
// depends on fails once, through the platform layer's failure seam or a
// real limit (a missing directory, RLIMIT_NOFILE, RLIMIT_FSIZE). After each
// failure the library must be usable (the same operation succeeds once the
// fault is gone) and must have kept nothing: no descriptor, no file, no
// memory counted, no lock held, and in debug mode lists that agree with
// their counters.
#include "ma_bucket_test.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool lock_free() {
  return ma_lock.state.load() == 0 && ma_lock.owner.load() == 0;
}

// What a failed request must leave as it was.
struct heap_figures {
  uint32_t used, wasted;
  char *cursor, *end;
  bool operator==(const heap_figures &) const = default;
};
heap_figures figures() {
  return {ma_heap.memory_used, ma_heap.wasted, ma_heap.gulp_cursor,
          ma_heap.gulp_end};
}

// The next call of `op` fails.
void inject(ma_os_op op) { ma_os_inject_failure(op, ENOMEM, 0, 1); }

// ---- memory ----------------------------------------------------------------

struct MemoryCase {
  const char *name;
  int debug;
  // Makes the request that meets the failed commit; returns its result.
  void *(*request)();
  // A request that needs a new gulp: one 50,000-byte block after another
  // until the current gulp has no room left.
  bool fill_gulp_first;
};

void *big_malloc() { return MA_malloc(100000, 40, "fi.c", 0); }
void *big_calloc() { return MA_calloc(10, 10000, 41, "fi.c", 0); }
void *gulp_malloc() { return MA_malloc(49999, 42, "fi.c", 0); }

const MemoryCase memory_cases[] = {
    {"gulp, plain", 0, gulp_malloc, true},
    {"gulp, debug", 1, gulp_malloc, true},
    {"large block, plain", 0, big_malloc, false},
    {"large block, debug", 1, big_malloc, false},
    {"large calloc, plain", 0, big_calloc, false},
    {"large calloc, debug", 2, big_calloc, false},
};

TEST(FaultInjection, FailedCommitLeavesTheHeapAsItWasAndUsable) {
  for (const MemoryCase &c : memory_cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child([&] {
      ma_engage_debug(c.debug);
      MA_init();
      int fds = ma_open_fds();
      if (c.fill_gulp_first) {
        // Fill the current gulp so that the next small block needs a new one.
        while ((uintptr_t)(ma_heap.gulp_end - ma_heap.gulp_cursor) >=
               ma_footprint(50000, c.debug))
          MA_CHILD_CHECK(gulp_malloc() != nullptr);
      }
      heap_figures before = figures();
      ma_bucket counters[ma_bucket_count];
      memcpy(counters, ma_buckets, sizeof counters);
      inject(MA_OS_COMMIT);
      MA_CHILD_CHECK(c.request() == nullptr);
      MA_CHILD_CHECK(figures() == before);
      MA_CHILD_CHECK(memcmp(counters, ma_buckets, sizeof counters) == 0);
      MA_CHILD_CHECK(lock_free());
      MA_CHILD_CHECK(ma_open_fds() == fds);
      // The same request succeeds now, and the heap still holds together.
      void *p = c.request();
      MA_CHILD_CHECK(p != nullptr);
      memset(p, 0x33, 100000 > MA_msize(p) ? MA_msize(p) : 100000);
      MA_free(p, 43, "fi.c");
      MA_CHILD_CHECK(MA_malloc(8, 44, "fi.c", 0) != nullptr);
      if (c.debug) {
        MA_CHILD_CHECK(ma_lists_consistent());
        MA_check(45, "fi.c");
      }
      MA_CHILD_CHECK(lock_free());
    });
    EXPECT_EQ(r.status, 0) << r.err << r.msgs;
    // The failure is reported, never more than once for one request.
    EXPECT_EQ(ma_lines(r.err).size(), 8u) << r.err;
  }
}

TEST(FaultInjection, FailedGrowthKeepsTheOldBlockAndItsContents) {
  for (int debug : {0, 1}) {
    auto r = ma_run_child([&] {
      ma_engage_debug(debug);
      char *p = (char *)MA_malloc(100, 50, "fi.c", 0);
      memset(p, 0x5C, 100);
      heap_figures before = figures();
      inject(MA_OS_COMMIT);
      MA_CHILD_CHECK(MA_realloc(p, 200000, 51, "fi.c", 0) == nullptr);
      MA_CHILD_CHECK(figures() == before);
      for (int i = 0; i < 100; ++i)
        MA_CHILD_CHECK(p[i] == 0x5C);
      char *q = (char *)MA_realloc(p, 200000, 52, "fi.c", 0);
      MA_CHILD_CHECK(q != nullptr && q != p && q[99] == 0x5C);
      MA_free(q, 53, "fi.c");
      if (debug)
        MA_CHILD_CHECK(ma_lists_consistent());
      MA_CHILD_CHECK(lock_free());
    });
    EXPECT_EQ(r.status, 0) << r.err << r.msgs;
  }
}

// The first gulp of all is the one MA_init's reserve asks for. When it
// fails, the caller's own request still gets a block and the library goes
// on; the first reserve slot stays empty, so a later failure returns null
// instead of ending the process.
TEST(FaultInjection, FailedFirstGulpDuringTheReserve) {
  for (int debug : {0, 1}) {
    auto r = ma_run_child([&] {
      ma_engage_debug(debug);
      inject(MA_OS_COMMIT);
      void *p = MA_malloc(100, 60, "fi.c", 0);
      MA_CHILD_CHECK(p != nullptr);
      MA_free(p, 61, "fi.c");
      MA_CHILD_CHECK(MA_malloc(300000001, 62, "fi.c", 1) == nullptr);
      if (debug)
        MA_CHILD_CHECK(ma_lists_consistent());
      MA_CHILD_CHECK(lock_free());
    });
    EXPECT_EQ(r.status, 0) << r.err << r.msgs;
    EXPECT_EQ(ma_lines(r.err).size(), 8u) << r.err;
  }
}

#if !defined(_WIN32) // Windows' own exhaustion test: test/win32
// The real limit: the address space runs out under a small RLIMIT_AS, for
// gulps and for large blocks alike.
TEST(FaultInjection, AddressSpaceLimitLeavesTheHeapAsItWasAndUsable) {
  if (ma_sanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
  for (uint32_t size : {49999u, 3000000u}) {
    SCOPED_TRACE(size);
    auto r = ma_run_child([&] {
      ma_engage_debug(1);
      MA_init();
      rlimit old;
      MA_CHILD_CHECK(getrlimit(RLIMIT_AS, &old) == 0);
      rlimit lim = old;
      lim.rlim_cur = ma_vm_size() + (32u << 20);
      MA_CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
      std::vector<void *> held;
      heap_figures before = figures();
      for (;;) {
        before = figures();
        void *p = MA_malloc(size, 100, "fi.c", 0);
        if (!p)
          break;
        held.push_back(p);
        MA_CHILD_CHECK(held.size() < 100000);
      }
      MA_CHILD_CHECK(held.size() >= 2);
      MA_CHILD_CHECK(figures() == before);
      MA_CHILD_CHECK(lock_free() && ma_lists_consistent());
      // Released blocks serve again under the limit, and once it is lifted
      // the system gives new ones.
      MA_free(held.back(), 101, "fi.c");
      MA_CHILD_CHECK(MA_malloc(size, 102, "fi.c", 0) == held.back());
      MA_CHILD_CHECK(setrlimit(RLIMIT_AS, &old) == 0);
      MA_CHILD_CHECK(MA_malloc(size, 103, "fi.c", 0) != nullptr);
      MA_check(104, "fi.c");
      MA_CHILD_CHECK(ma_lists_consistent());
    });
    EXPECT_EQ(r.status, 0) << r.err;
  }
}
#endif

// ---- the trace file ------------------------------------------------------

TEST(FaultInjection, TraceFileThatCannotBeMadeOrWritten) {
  struct {
    const char *name;
    const char *home_suffix; // appended to a fresh folder
    int limit;               // 0 none, 1 no descriptor left, 2 no file size
  } cases[] = {
    {"missing directory", "/missing", 0},
#if !defined(_WIN32) // Windows has neither limit
    {"no descriptor left", "", 1},
    {"no byte may be written", "", 2},
#endif
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ma_temp_dir_for_test();
    auto r = ma_run_child(
        [&] {
          MA_set_output(ma_test_output);
          ma_engage();
          int fds = ma_open_fds();
          if (c.limit == 1)
            ma_limit_fds(0);
#if !defined(_WIN32)
          if (c.limit == 2) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim = {0, RLIM_INFINITY};
            MA_CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
          }
#endif
          MA_init();
          if (c.limit == 1)
            ma_unlimit_fds();
          for (int i = 0; i < 100; ++i)
            MA_free(MA_malloc(40 + i, 70, "fi.c", 0), 71, "fi.c");
          MA_comment("a comment");
          MA_CHILD_CHECK(ma_lists_consistent());
          MA_CHILD_CHECK(lock_free());
          // A trace file that could not be made leaves no descriptor; one
          // that cannot be written keeps its one.
          MA_CHILD_CHECK(ma_open_fds() == fds + (c.limit == 2));
          MA_CHILD_CHECK(MA_trace(3) == (c.limit == 2 ? 3 : 0));
        },
        {{"HOME", dir + c.home_suffix}, {"MA_DEBUG", "1"}, {"MA_TRACE", "1"}});
    EXPECT_EQ(r.status, 0) << r.err << r.msgs;
    EXPECT_EQ(r.msgs, "");
    auto files = entries(dir);
    if (c.limit == 2) {
      EXPECT_EQ(files, std::vector<std::string>{"trace"});
      EXPECT_EQ(ma_read_file(dir + "/trace"), "");
    } else {
      EXPECT_TRUE(files.empty());
    }
    ma_run_program({"rm", "-rf", dir});
  }
}

// ---- the leak report: temporary file and pipe ----------------------------

struct ReportCase {
  const char *name;
  ma_os_op op;      // MA_OS_OP_COUNT: none
  int spare_fds;    // -1: no limit
  bool tmpdir_gone; // TMPDIR names a missing folder
  bool no_tally;    // ma_sift is not on PATH
  size_t files;     // files left in TMPDIR (the temporary file stays)
};

const ReportCase report_cases[] = {
    {"temporary file, seam", MA_OS_TEMP_FILE, -1, false, false, 0},
    {"temporary file, missing folder", MA_OS_OP_COUNT, -1, true, false, 0},
#if !defined(_WIN32) // no descriptor limit on Windows
    {"temporary file, no descriptor", MA_OS_OP_COUNT, 0, false, false, 0},
#endif
    {"pipe, seam", MA_OS_PIPE, -1, false, false, 1},
#if !defined(_WIN32)
    // One descriptor: the temporary file opens, the pipe's two do not.
    {"pipe, one descriptor", MA_OS_OP_COUNT, 1, false, false, 1},
#endif
    // A tally program that is not there cannot be started.
    {"tally program missing", MA_OS_OP_COUNT, -1, false, true, 1},
};

TEST(FaultInjection, LeakReportWhoseFileOrPipeFails) {
  for (const ReportCase &c : report_cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ma_temp_dir_for_test();
    ma_env env = {{"MA_DEBUG", "1"},
                  {"TMPDIR", c.tmpdir_gone ? dir + "/missing" : dir}};
    if (c.no_tally)
      env.push_back({"PATH", "/nonexistent"});
    auto r = ma_run_child(
        [&] {
          MA_set_output(ma_test_output);
          ma_engage();
          MA_init();
          MA_tag_allocated();
          void *leak = MA_malloc(24, 80, "leak.c", 0);
          int fds = ma_open_fds();
          if (c.op != MA_OS_OP_COUNT)
            inject(c.op);
          if (c.spare_fds >= 0)
            ma_limit_fds(c.spare_fds);
          MA_leak_report(nullptr);
          if (c.spare_fds >= 0)
            ma_unlimit_fds();
          MA_CHILD_CHECK(ma_open_fds() == fds);
          MA_CHILD_CHECK(lock_free());
          MA_CHILD_CHECK(ma_lists_consistent());
          MA_free(leak, 81, "leak.c");
          MA_CHILD_CHECK(MA_malloc(24, 82, "leak.c", 0) == leak);
        },
        env);
    EXPECT_EQ(r.status, 0) << r.err << r.msgs;
    EXPECT_EQ(r.msgs, ""); // a report that cannot be made prints nothing
    EXPECT_EQ(entries(dir).size(), c.files);
    ma_run_program({"rm", "-rf", dir});
  }
}

// Once the fault is gone the report works in the same process.
TEST(FaultInjection, LeakReportWorksAfterAFailedOne) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        MA_set_output(ma_test_output);
        ma_engage();
        MA_init();
        MA_tag_allocated();
        MA_CHILD_CHECK(MA_malloc(24, 80, "leak.c", 0) != nullptr);
        for (ma_os_op op : {MA_OS_TEMP_FILE, MA_OS_PIPE}) {
          inject(op);
          MA_leak_report(nullptr);
        }
        MA_leak_report(nullptr);
      },
      {{"MA_DEBUG", "1"}, {"TMPDIR", dir}});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(ma_lines(r.msgs).size(), 3u) << r.msgs;
  EXPECT_EQ(ma_lines(r.msgs).front(), "Leak Report {");
  EXPECT_NE(r.msgs.find("leak.c"), std::string::npos) << r.msgs;
  EXPECT_EQ(ma_lines(r.msgs).back(), "}");
  EXPECT_EQ(entries(dir).size(), 2u); // the pipe's failure kept its file
  ma_run_program({"rm", "-rf", dir});
}

// ---- the module look-up ----------------------------------------------------

TEST(FaultInjection, HookModuleNotFoundLeavesTheAllocatorDisengaged) {
  auto r = ma_run_child([] {
    MA_set_output(ma_test_output);
    static void *none[] = {nullptr};
    inject(MA_OS_MODULE);
    MA_CHILD_CHECK(kyMemSetCallbacks(none, 0) == nullptr);
    MA_CHILD_CHECK(!ma_engaged && ma_stub_calls == 0);
    // Disengaged, the entry points are the C runtime's.
    void *p = MA_malloc(100, 90, "fi.c", 0);
    MA_CHILD_CHECK(p != nullptr && ma_heap.memory_used == 0);
    MA_free(p, 91, "fi.c");
    // The look-up succeeds the next time.
    MA_CHILD_CHECK(kyMemSetCallbacks(none, 0) == none);
    MA_CHILD_CHECK(ma_engaged && ma_stub_calls == 1);
    MA_free(MA_malloc(100, 92, "fi.c", 0), 93, "fi.c");
    MA_CHILD_CHECK(ma_heap.memory_used > 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "");
}

} // namespace
