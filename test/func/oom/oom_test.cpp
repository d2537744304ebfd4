// Out-of-memory handling: the refused request, the failed gulp and the failed
// large block (through the failure seam for exact figures, and for real under
// an address-space limit), the standard-error block, the lock during the
// reports, and the emergency reserve that is released before the process
// ends.
#include "ma_bucket_test.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#include <unistd.h>
#include <vector>

namespace {

// ---- what a child hands back ------------------------------------------------

// Whether ma_lock was held by the printing thread, one mark per message.
char ma_lock_marks[64];
int ma_mark_count;
// Blocks the exit handler expects on each of the free lists of buckets 0-12.
uint32_t ma_reserve_expected = 3;

extern "C" int ma_probe_output(const char *format, va_list args) {
  if (ma_mark_count < (int)sizeof ma_lock_marks)
    ma_lock_marks[ma_mark_count++] =
        ma_lock.owner.load() == ma_os_thread_id() ? 'H' : '-';
  return ma_test_output(format, args);
}

// Straight to the descriptor: works in exit handlers and with the C heap
// exhausted.
void ma_put(const char *text) {
  for (size_t n = strlen(text); n;) {
    ssize_t w = write(1, text, n);
    if (w <= 0)
      return;
    text += w;
    n -= (size_t)w;
  }
}

// "lock:<marks>\nused:<memory_used>\n" on standard output.
void ma_hand_back() {
  char buf[128];
  snprintf(buf, sizeof buf, "lock:%.*s\nused:%u\n", ma_mark_count,
           ma_lock_marks, (unsigned)MA_get_memory_used());
  ma_put(buf);
}

// Runs from exit(): the 39 reserve blocks went to the free lists of buckets
// 0-12, three each, released in slot order (so the last one heads the list),
// and nothing else is free.
void ma_check_reserve_at_exit() {
  ma_settle_cache();
  for (uint32_t b = 0; b < ma_bucket_count; ++b) {
    uint32_t n = 0;
    ma_plain_header *prev = nullptr;
    for (auto *h = (ma_plain_header *)ma_buckets[b].free_list; h;
         h = (ma_plain_header *)h->link) {
      MA_CHILD_CHECK(h->state == MA_STATE_FREED);
      MA_CHILD_CHECK(prev == nullptr || h < prev);
      prev = h;
      ++n;
    }
    MA_CHILD_CHECK(n == (b <= 12 ? ma_reserve_expected : 0));
    if (ma_cfg.debug != 0 && b <= 12)
      MA_CHILD_CHECK(ma_buckets[b].free_count == n &&
                     ma_buckets[b].in_use == 0);
  }
  ma_hand_back();
  ma_put("reserve released\n");
}

void ma_start(int debug, bool output) {
  if (output)
    MA_set_output(ma_probe_output);
  if (debug)
    MA_var_debug_set(debug);
  ma_engage();
  MA_init();
}

struct ma_handed {
  std::string marks;
  uint32_t used = 0;
};
ma_handed ma_parse_hand_back(const std::string &out) {
  ma_handed h;
  auto lines = ma_lines(out);
  if (lines.size() >= 2 && lines[0].rfind("lock:", 0) == 0 &&
      lines[1].rfind("used:", 0) == 0) {
    h.marks = lines[0].substr(5);
    h.used = (uint32_t)std::stoul(lines[1].substr(5));
  }
  return h;
}

// The system's code for memory that cannot be had, and its own text for it
// (on Windows asked of FormatMessageA here, as the library does, since the
// text is the system's and varies with its language).
#if defined(_WIN32)
constexpr int ma_no_memory = ERROR_NOT_ENOUGH_MEMORY;
std::string ma_no_memory_text() {
  char buf[512];
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      ERROR_NOT_ENOUGH_MEMORY, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
      sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
    --n;
  return std::string(buf, n);
}
#else
constexpr int ma_no_memory = ENOMEM;
std::string ma_no_memory_text() { return "Cannot allocate memory"; }
#endif
const std::string ma_gulp_lines =
    "Failed to allocate 262144 bytes (256K) (<MA_GULP)\n"
    "System imposed memory use limit exceeded.\n"
    "See your system administrator to increase these limits\n"
    "System error: " +
    ma_no_memory_text() + "\n";
constexpr const char *ma_plain_oom =
    "ERROR: Insufficient virtual memory (that means swap, not virtual swap).\n";

// The footprint of a large block, from this build's word size: payload plus
// a plain header, or a debug header and trailer, placed at 8 (i386) or 16.
uint32_t ma_large_footprint(uint32_t size, bool debug) {
  uint32_t extra = debug ? ma_debug_hdr + ma_trailer : ma_plain_hdr;
  uint32_t place = ma_is_i386 ? 8 : 16;
  return (size + extra + place - 1) / place * place;
}

// ---- the refused request ----------------------------------------------------

TEST(TooLarge, ReportAndOutcome) {
  const char *debug_line =
      "Bucket request of 300000001 too large! in big.c line 5\n";
  const char *plain_line = "ERROR: Internal memory allocation error.\n";
  struct {
    const char *name;
    int debug;
    bool init, output;
    int exit_on_failure;
    const char *msgs;
    int status;
  } cases[] = {
      {"debug, exit 0: goes on", 1, true, true, 0, debug_line, 0},
      {"plain, exit 0: goes on", 0, true, true, 0, plain_line, 0},
      {"debug, exit 1: ends", 1, true, true, 1, debug_line, 1},
      {"plain, exit 1: ends", 0, true, true, 1, plain_line, 1},
      {"no routine, exit 1: ends silently", 0, true, false, 1, "", 1},
      // Engaged, but MA_init has never run: no level read, no reserve.
      {"before MA_init: plain, goes on", 0, false, true, 1, plain_line, 0},
      {"before MA_init, level set: goes on", 1, false, true, 1, debug_line, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child([&c] {
      if (c.output)
        MA_set_output(ma_probe_output);
      if (c.debug)
        MA_var_debug_set(c.debug);
      ma_engage();
      if (c.init)
        MA_init();
      if (c.exit_on_failure)
        atexit(ma_check_reserve_at_exit);
      // The size as passed is printed, not its rounding (300000008).
      MA_CHILD_CHECK(MA_malloc(300000001, 5, "big.c", c.exit_on_failure) ==
                     nullptr);
      ma_hand_back();
      void *p = MA_malloc(100, 6, "big.c", c.exit_on_failure);
      MA_CHILD_CHECK(p != nullptr && ma_init_finished());
      ma_put("went on\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.msgs, c.msgs);
    EXPECT_EQ(r.err, "");
    std::string marks = c.output ? "-" : "";
    std::string hand =
        "lock:" + marks + "\nused:" + (c.init ? "262144" : "0") + "\n";
    if (c.status == 1) // ended inside MA_malloc: only the exit handler spoke
      EXPECT_EQ(r.out, "lock:" + marks + "\nused:262144\nreserve released\n");
    else
      EXPECT_EQ(r.out, hand + "went on\n");
  }
}

// A reserve made before engagement came from the C runtime: it goes back
// there, and none of it may reach the bucket free lists (in debug mode the
// library's release would also stop on its missing header magic).
TEST(TooLarge, ReserveMadeBeforeEngagementGoesBackToTheRuntime) {
  auto r = ma_run_child([] {
    MA_set_output(ma_probe_output);
    MA_var_debug_set(1);
    MA_init();
    ma_engage();
    ma_reserve_expected = 0;
    atexit(ma_check_reserve_at_exit);
    MA_malloc(300000001, 5, "big.c", 1);
    ma_put("returned\n");
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.msgs, "Bucket request of 300000001 too large! in big.c line 5\n");
  EXPECT_EQ(r.out, "lock:-\nused:0\nreserve released\n");
  EXPECT_EQ(r.err, "");
}

// ---- failed system requests, through the failure seam ---------------------

struct ma_oom_case {
  int debug;
  bool output;
  int exit_on_failure;
};
std::string ma_case_name(const ma_oom_case &c) {
  return std::string(c.debug ? "debug" : "plain") +
         (c.output ? ", routine" : ", no routine") + ", exit " +
         std::to_string(c.exit_on_failure);
}
std::vector<ma_oom_case> ma_all_cases() {
  std::vector<ma_oom_case> v;
  for (int debug : {1, 0})
    for (bool output : {true, false})
      for (int eof : {0, 1})
        v.push_back({debug, output, eof});
  return v;
}

// What every failed-request scenario shows: the messages and the report as
// given, the lock marks and memory figure it handed back, then either the
// reserve released at exit (status 1) or its own last word.
void ma_expect_outcome(const ma_child_result &r, const ma_oom_case &c,
                       const std::string &msgs, const std::string &err,
                       const std::string &marks, const std::string &used) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(ma_lines(r.msgs), ma_lines(msgs));
  EXPECT_EQ(ma_lines(r.err), ma_lines(err));
  EXPECT_EQ(r.msgs, msgs);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, c.exit_on_failure ? 1 : 0);
  EXPECT_EQ(r.out,
            "lock:" + marks + "\nused:" + used + "\n" +
                (c.exit_on_failure ? "reserve released\n" : "went on\n"));
}

TEST(FailedGulp, ReportsFiguresLockAndOutcome) {
  const std::string err =
      " ___Insufficient Virtual Memory (that means swap, not virtual swap)___ "
      "Location: 0\n"
      " Memory used so far =     1.500Mb\n"
      " Aligned bytes requested: 50000ld (   0.05Mb)\n"
      " Arena size being allocated to satisfy request: 0ld (   0.00Mb)\n"
      " Swap reportedly available: 0ld (   0.00Mb)\n"
      " Memory reportedly available: 0ld (   0.00Mb)\n"
      " Total Memory+Swap reportedly available: 0ld (   0.00)\n"
      " Bp->size = 50000 (   0.05Mb)\n";
  for (auto c : ma_all_cases()) {
    SCOPED_TRACE(ma_case_name(c));
    auto r = ma_run_child([c] {
      ma_start(c.debug, c.output);
      // MA_init opened the first gulp; five more succeed, the next
      // fails, so memory_used stops at 1,572,864.
      ma_os_inject_failure(MA_OS_COMMIT, ma_no_memory, 5, 1);
      if (c.exit_on_failure)
        atexit(ma_check_reserve_at_exit);
      int n = 0;
      char *cursor, *end;
      uint32_t wasted;
      for (;;) {
        cursor = ma_heap.gulp_cursor;
        end = ma_heap.gulp_end;
        wasted = ma_heap.wasted;
        if (!MA_malloc(49999, 77, "exhaust.c", c.exit_on_failure))
          break;
        MA_CHILD_CHECK(++n <= 30);
      }
      MA_CHILD_CHECK(n == 30); // five 50,000-byte blocks per gulp
      // The failed request left the gulp as it was.
      MA_CHILD_CHECK(ma_heap.gulp_cursor == cursor && ma_heap.gulp_end == end &&
                     ma_heap.wasted == wasted);
      ma_hand_back();
      // It goes on: another bucket is served from the rest of the gulp,
      // and the refused bucket from a new gulp once the system agrees.
      MA_CHILD_CHECK(MA_malloc(8, 78, "exhaust.c", 0) != nullptr);
      uint32_t rest = (uint32_t)(ma_heap.gulp_end - ma_heap.gulp_cursor);
      MA_CHILD_CHECK(MA_malloc(49999, 79, "exhaust.c", 0) != nullptr);
      MA_CHILD_CHECK(MA_get_memory_used() == 7 * MA_GULP);
      MA_CHILD_CHECK(ma_heap.wasted == wasted + rest);
      ma_put("went on\n");
    });
    std::string msgs, marks;
    if (c.output) {
      msgs = ma_gulp_lines;
      marks = "HHH"; // the refill's first lines go out under the lock
      if (c.debug) {
        msgs += "memory used so far = 1536kB\n"
                "allocation of 50000 bytes failed in exhaust.c at line 77: "
                "Insufficient virtual memory (that means swap, not virtual "
                "swap).\n"
                "memory used so far = 1536kB\n";
        marks += "---";
      } else {
        msgs += ma_plain_oom;
        marks += "-";
      }
    }
    ma_expect_outcome(r, c, msgs, err, marks, "1572864");
  }
}

// The lock is recursive: an output routine that allocates through the
// library works even on the path where it is entered with the lock held.
int ma_allocations_in_routine;
extern "C" int ma_allocating_output(const char *format, va_list args) {
  if (ma_lock.owner.load() == ma_os_thread_id()) {
    void *p = MA_malloc(8, 90, "routine.c", 0);
    MA_CHILD_CHECK(p != nullptr);
    MA_free(p, 91, "routine.c");
    ++ma_allocations_in_routine;
  }
  return ma_test_output(format, args);
}

TEST(FailedGulp, OutputRoutineMayAllocateUnderTheLock) {
  auto r = ma_run_child([] {
    ma_start(1, false);
    MA_set_output(ma_allocating_output);
    ma_os_inject_failure(MA_OS_COMMIT, ma_no_memory, 0, 1);
    while (MA_malloc(49999, 77, "exhaust.c", 0))
      ;
    MA_CHILD_CHECK(ma_allocations_in_routine == 3);
    MA_CHILD_CHECK(ma_lock.owner.load() == 0 && ma_lock.depth == 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, std::string(ma_gulp_lines) +
                        "memory used so far = 256kB\n"
                        "allocation of 50000 bytes failed in exhaust.c at "
                        "line 77: Insufficient virtual memory (that means "
                        "swap, not virtual swap).\n"
                        "memory used so far = 256kB\n");
}

TEST(FailedLargeBlock, ReportsFootprintFiguresAndOutcome) {
  // 100,000 bytes go to bucket 22 (110,000): the footprint is what the system
  // was asked for.
  ASSERT_EQ(ma_large_footprint(110000, true), ma_is_i386 ? 110048u : 110096u);
  ASSERT_EQ(ma_large_footprint(110000, false), ma_is_i386 ? 110008u : 110016u);
  const std::string err =
      " ___Insufficient Virtual Memory (that means swap, not virtual swap)___ "
      "Location: 0\n"
      " Memory used so far =     1.500Mb\n"
      " Aligned bytes requested: 100000ld (   0.10Mb)\n"
      " Arena size being allocated to satisfy request: 0ld (   0.00Mb)\n"
      " Swap reportedly available: 0ld (   0.00Mb)\n"
      " Memory reportedly available: 0ld (   0.00Mb)\n"
      " Total Memory+Swap reportedly available: 0ld (   0.00)\n"
      " Bp->size = 110000 (   0.10Mb)\n";
  for (auto c : ma_all_cases()) {
    SCOPED_TRACE(ma_case_name(c));
    auto r = ma_run_child([c] {
      ma_start(c.debug, c.output);
      while (MA_get_memory_used() < 6 * MA_GULP)
        MA_CHILD_CHECK(MA_malloc(49999, 1, "fill.c", 0) != nullptr);
      MA_CHILD_CHECK(MA_get_memory_used() == 1572864);
      ma_os_inject_failure(MA_OS_COMMIT, ma_no_memory, 0, 1);
      if (c.exit_on_failure)
        atexit(ma_check_reserve_at_exit);
      MA_CHILD_CHECK(MA_malloc(100000, 9, "big.c", c.exit_on_failure) ==
                     nullptr);
      ma_hand_back();
      void *p = MA_malloc(100000, 10, "big.c", 0);
      MA_CHILD_CHECK(p != nullptr && MA_msize(p) == 110000);
      MA_CHILD_CHECK(MA_get_memory_used() ==
                     1572864 + ma_large_footprint(110000, c.debug));
      ma_put("went on\n");
    });
    uint32_t f = ma_large_footprint(110000, c.debug);
    std::string msgs, marks;
    if (c.output) {
      msgs = "Failed to allocate " + std::to_string(f) +
             "ld bytes (107K) (>MA_GULP)\n";
      if (c.debug) {
        msgs += "memory used so far = 1536kB (1Mb  0Gb)\n"
                "allocation of 100000 bytes failed in big.c at line 9: "
                "Insufficient virtual memory (that means swap, not virtual "
                "swap).\n"
                "memory used so far = 1536kB\n";
        marks = "----";
      } else {
        msgs += ma_plain_oom;
        marks = "--";
      }
    }
    ma_expect_outcome(r, c, msgs, err, marks, "1572864");
  }
}

// ---- real exhaustion under an address-space limit ---------------------------

// The limit in force before the test lowered it; restored first thing at
// exit, so that the process's own teardown finds memory again.
#if !defined(_WIN32)
rlimit ma_old_limit;
void ma_lift_limit_at_exit() { setrlimit(RLIMIT_AS, &ma_old_limit); }
#endif

std::string ma_fmt(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
std::string ma_fmt(const char *format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

TEST(RealExhaustion, AddressSpaceLimitSmallAndLargeBlocks) {
  for (bool large : {false, true})
    for (auto c : ma_all_cases()) {
      SCOPED_TRACE(std::string(large ? "large, " : "small, ") +
                   ma_case_name(c));
      const uint32_t size = large ? 10000000 : 49999;
      const uint32_t rounded = large ? 10000000 : 50000;
      const int line = large ? 22 : 21;
      auto r = ma_run_child([&] {
        ma_start(c.debug, c.output);
#if defined(_WIN32)
        // No limit to set: the process commits until VirtualAlloc fails,
        // its 2 GiB of address space spent (untouched pages cost no RAM).
        if (c.exit_on_failure)
          atexit(ma_check_reserve_at_exit);
#else
        rlimit &old = ma_old_limit;
        MA_CHILD_CHECK(getrlimit(RLIMIT_AS, &old) == 0);
        if (c.exit_on_failure) {
          atexit(ma_check_reserve_at_exit);
          atexit(ma_lift_limit_at_exit); // runs first
        }
        rlimit lim = old;
        lim.rlim_cur = ma_vm_size() + (64u << 20);
        if (old.rlim_max != RLIM_INFINITY && lim.rlim_cur > old.rlim_max)
          lim.rlim_cur = old.rlim_max;
        MA_CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
#endif
        void *last = nullptr;
        int n = 0;
        for (;;) {
          void *p = MA_malloc(size, line, "exhaust.c", c.exit_on_failure);
          if (!p)
            break;
          last = p;
          MA_CHILD_CHECK(++n < 100000);
        }
        MA_CHILD_CHECK(n >= 2);
        ma_hand_back();
        // It goes on: other buckets, and a released block of the refused
        // one, are still served under the limit.
        MA_CHILD_CHECK(MA_malloc(8, 30, "exhaust.c", 0) != nullptr);
        MA_CHILD_CHECK(MA_malloc(1000, 31, "exhaust.c", 0) != nullptr);
        MA_free(last, 32, "exhaust.c");
        MA_CHILD_CHECK(MA_malloc(size, 33, "exhaust.c", 0) == last);
#if !defined(_WIN32)
        // And the system serves new blocks again once the limit goes.
        MA_CHILD_CHECK(setrlimit(RLIMIT_AS, &old) == 0);
        MA_CHILD_CHECK(MA_malloc(size, 34, "exhaust.c", 0) != nullptr);
#endif
        ma_put("went on\n");
      });
      ma_handed h = ma_parse_hand_back(r.out);
      ASSERT_GT(h.used, 0u) << r.out << r.err;
      const uint32_t kb = h.used / 1024;
      const double mb = 1048576.0;
      std::string msgs, marks;
      if (c.output) {
        if (large) {
          uint32_t f = ma_large_footprint(10000000, c.debug);
          msgs = ma_fmt("Failed to allocate %uld bytes (%dK) (>MA_GULP)\n", f,
                        (int)(f / 1024));
          marks = "-";
          if (c.debug) {
            msgs += ma_fmt("memory used so far = %dkB (%dMb  %dGb)\n", (int)kb,
                           (int)(h.used / 1048576), (int)(h.used >> 30));
            marks += "-";
          }
        } else {
          msgs = ma_gulp_lines;
          marks = "HHH";
          if (c.debug) {
            msgs += ma_fmt("memory used so far = %dkB\n", (int)kb);
            marks += "-";
          }
        }
        if (c.debug) {
          msgs += ma_fmt("allocation of %d bytes failed in exhaust.c at line "
                         "%d: Insufficient virtual memory (that means swap, "
                         "not virtual swap).\n",
                         (int)rounded, line);
          msgs += ma_fmt("memory used so far = %dkB\n", (int)kb);
          marks += "--";
        } else {
          msgs += ma_plain_oom;
          marks += "-";
        }
      }
      std::string err =
          " ___Insufficient Virtual Memory (that means swap, not virtual "
          "swap)___ Location: 0\n" +
          ma_fmt(" Memory used so far = %9.3fMb\n", h.used / mb) +
          ma_fmt(" Aligned bytes requested: %uld (%7.2fMb)\n", rounded,
                 rounded / mb) +
          " Arena size being allocated to satisfy request: 0ld (   0.00Mb)\n"
          " Swap reportedly available: 0ld (   0.00Mb)\n"
          " Memory reportedly available: 0ld (   0.00Mb)\n"
          " Total Memory+Swap reportedly available: 0ld (   0.00)\n" +
          ma_fmt(" Bp->size = %u (%7.2fMb)\n", rounded, rounded / mb);
      EXPECT_EQ(h.marks, marks);
      ma_expect_outcome(r, c, msgs, err, marks, std::to_string(h.used));
      // Small blocks fail only at a gulp boundary.
      if (!large) {
        EXPECT_EQ(h.used % MA_GULP, 0u);
      }
    }
}

} // namespace
