// Configuration: the number parser, MA_init's reading of the environment,
// the accessors and the three triggers.
#include "ma_bucket_test.h"

#include <atomic>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Every test but the parser's runs its scenario through ma_run_child, so settings, buckets and the
// operation count start fresh, and a status of 0 means that each MA_CHILD_CHECK held. A scenario
// passes its variables as the child's environment, engages the allocator, and lets MA_init read
// them, either by a direct call or through the first MA_malloc. Results come back as the child's
// exit status, the messages it printed and the trace file it left in HOME. The trigger tests rest
// on MA_init itself performing 39 operations, so a change to the reserve shifts the numbers they
// use.
TEST(ParseNumber, LeadingDigitsOnly) {
  struct {
    const char *text;
    int value;
  } cases[] = {{"42", 42},
               {"12k", 12},
               {"k12", 0},
               {"-5", 0},
               {" 7", 0},
               {"", 0},
               {"007", 7},
               {"2147483647", 2147483647},
               // Past the 32-bit range the value saturates, never wraps.
               {"2147483648", 2147483647},
               {"99999999999999999999", 2147483647},
               {"4294967296", 2147483647}};
  for (auto c : cases)
    EXPECT_EQ(ma_parse_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(Accessors, StoreUnchangedAndTopBaseAreZero) {
  auto r = ma_run_child([] {
    // These are the values before MA_init has run: checks and debug off, scatter 1.
    MA_CHILD_CHECK(MA_var_debug_get() == 0 && MA_var_scatter_get() == 1);
    MA_CHILD_CHECK(MA_var_chkalloc_get() == 0 && MA_var_chkfree_get() == 0);
    MA_CHILD_CHECK(MA_var_scatter_set(0) == 0 && MA_var_scatter_get() == 0);
    // The setter takes any value as it is, even -3. The lower bound of 1 on scatter applies when
    // MA_init reads MA_SCATTER, as the cases of the next test show.
    MA_CHILD_CHECK(MA_var_scatter_set(-3) == -3 && MA_var_scatter_get() == -3);
    MA_CHILD_CHECK(MA_var_chkalloc_set(9) == 9 && MA_var_chkalloc_get() == 9);
    MA_CHILD_CHECK(MA_var_chkfree_set(-1) == -1 && MA_var_chkfree_get() == -1);
    for (int level : {0, 1, 2, -4}) {
      MA_var_debug_set(level);
      MA_CHILD_CHECK(MA_var_debug_get() == level);
      MA_CHILD_CHECK(MA_var_top_get() == 0 && MA_var_base_get() == 0);
    }
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// One environment and the configuration expected after MA_init. The cases fill it by position, so
// a field added or moved here must be added or moved in each of them.
struct EnvCase {
  const char *name;
  ma_env env;
  int debug, scatter, chkalloc, chkfree, trace;
  bool stomp, trace_start;
  int start_op, stop_op, trap_line;
  const char *trap_file;
};

TEST(Init, ReadsTheEnvironmentOnce) {
  std::string home = ma_temp_dir_for_test();
  // Text goes through the number parser first: "2x" gives debug 2, "-3" gives 0. A start of 0
  // stays 0, while scatter is then raised to 1. MA_STOMP and MA_TSTART count as set even with an
  // empty value. Without HOME the trace level stays 0 although MA_TRACE is 5, unlike a HOME that
  // cannot be written, where the level is kept.
  EnvCase cases[] = {
      {"debug off reads nothing else",
       {{"MA_DEBUG", "0"},
        {"MA_SCATTER", "5"},
        {"MA_STOMP", ""},
        {"MA_STOP", "3"},
        {"MA_TRACE", "1"},
        {"HOME", home}},
       0,
       1,
       0,
       0,
       0,
       false,
       false,
       0,
       0,
       0,
       nullptr},
      {"every variable",
       {{"MA_DEBUG", "2x"},
        {"MA_SCATTER", "7"},
        {"MA_ACHECK", "3"},
        {"MA_FCHECK", "2"},
        {"MA_TSTART", ""},
        {"MA_STOMP", ""},
        {"MA_START", "50"},
        {"MA_STOP", "60"},
        {"MA_LINE", "12"},
        {"MA_FILE", "x.c"}},
       2,
       7,
       3,
       2,
       0,
       true,
       true,
       50,
       60,
       12,
       "x.c"},
      {"scatter below one and negative start",
       {{"MA_DEBUG", "1"}, {"MA_SCATTER", "0"}, {"MA_START", "-3"}},
       1,
       1,
       0,
       0,
       0,
       false,
       false,
       0,
       0,
       0,
       nullptr},
      {"scatter text",
       {{"MA_DEBUG", "1"}, {"MA_SCATTER", "-3"}},
       1,
       1,
       0,
       0,
       0,
       false,
       false,
       0,
       0,
       0,
       nullptr},
      {"trace without HOME",
       {{"MA_DEBUG", "1"}, {"MA_TRACE", "5"}, {"HOME", "\x01unset"}},
       1,
       1,
       0,
       0,
       0,
       false,
       false,
       0,
       0,
       0,
       nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ma_run_child(
        [&] {
          ma_engage();
          MA_init();
          MA_CHILD_CHECK(ma_init_done && ma_init_finished());
          MA_CHILD_CHECK(MA_var_debug_get() == c.debug);
          MA_CHILD_CHECK(MA_var_scatter_get() == c.scatter);
          MA_CHILD_CHECK(MA_var_chkalloc_get() == c.chkalloc);
          MA_CHILD_CHECK(MA_var_chkfree_get() == c.chkfree);
          MA_CHILD_CHECK(ma_cfg.trace == c.trace);
          MA_CHILD_CHECK(ma_cfg.stomp == c.stomp);
          MA_CHILD_CHECK(ma_cfg.trace_start == c.trace_start);
          MA_CHILD_CHECK(ma_cfg.start_op == c.start_op);
          MA_CHILD_CHECK(ma_cfg.stop_op == c.stop_op);
          MA_CHILD_CHECK(ma_cfg.trap_line == c.trap_line);
          const char *tf = ma_cfg.trap_file;
          // Both must be null or both set. This comes before the strcmp, which may not be given a
          // null pointer.
          MA_CHILD_CHECK((tf == nullptr) == (c.trap_file == nullptr));
          MA_CHILD_CHECK(!tf || strcmp(tf, c.trap_file) == 0);
          // No case gets a trace file: the first has debug off, the last has no HOME, and the
          // others do not set MA_TRACE.
          MA_CHILD_CHECK(ma_cfg.trace_file == nullptr);
          // A second call reads nothing and allocates nothing.
          setenv("MA_SCATTER", "99", 1);
          // The memory total and the gulp cursor are taken after the first MA_init, so an
          // allocation made by the second call would show in one of them.
          uint32_t used = MA_get_memory_used();
          char *cursor = ma_heap.gulp_cursor;
          MA_init();
          MA_CHILD_CHECK(MA_var_scatter_get() == c.scatter);
          MA_CHILD_CHECK(ma_heap.gulp_cursor == cursor &&
                         MA_get_memory_used() == used);
        },
        c.env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Only the first case passes this HOME, and it also sets MA_TRACE to 1. A trace file here would
  // mean that MA_TRACE was acted on with debug off.
  struct stat st;
  EXPECT_NE(stat((home + "/trace").c_str(), &st), 0) << "debug 0 opened it";
}

// The field each variable of the table sets, as a number (a pointer's
// presence for the file fields).
long long ma_field_value(ma_var_field f) {
  switch (f) {
  case ma_var_field::cheap_on:
    return ma_cheap.on;
  case ma_var_field::cheap_exits:
    return ma_cheap.exits;
  case ma_var_field::cheap_verbose:
    return ma_cheap.verbose;
  case ma_var_field::debug:
    return ma_cfg.debug;
  case ma_var_field::trace:
    // The 1000 makes an open file visible apart from the level: level 700 with a file gives 1700,
    // and level 0 with a file still differs from level 0 without one.
    return ma_cfg.trace + (ma_cfg.trace_file != nullptr) * 1000;
  case ma_var_field::scatter:
    return ma_cfg.scatter;
  case ma_var_field::chkalloc:
    return ma_cfg.chkalloc;
  case ma_var_field::chkfree:
    return ma_cfg.chkfree;
  case ma_var_field::trace_start:
    return ma_cfg.trace_start;
  case ma_var_field::stomp:
    return ma_cfg.stomp;
  case ma_var_field::start_op:
    return ma_cfg.start_op;
  case ma_var_field::stop_op:
    return ma_cfg.stop_op;
  case ma_var_field::trap_line:
    return ma_cfg.trap_line;
  case ma_var_field::trap_file:
    return ma_cfg.trap_file != nullptr;
  }
  // Reached only for a field with no case above. It would read the same before and after MA_init,
  // so the table test fails for a new variable until its field gets a case.
  return -1;
}

// Each variable of the table, set alone (with a debug level for those read
// only with one), changes its own field and no other.
TEST(Init, EachVariableOfTheTableSetsItsFieldAlone) {
  std::string home = ma_temp_dir_for_test();
  for (const ma_variable &var : ma_variables) {
    SCOPED_TRACE(var.name);
    // The value 700 differs from the defaults of the numeric fields, turns on the flags and serves
    // as a plain text for the file name. HOME is set so that MA_TRACE can open its file.
    ma_env env = {{"HOME", home}, {var.name, "700"}};
    if (var.debug_only)
      env.push_back({"MA_DEBUG", "1"});
    auto r = ma_run_child(
        [&] {
          // The snapshot must precede ma_engage and MA_init, since the test compares each field
          // with its value before the environment was read.
          long long before[std::size(ma_variables)];
          for (size_t i = 0; i < std::size(ma_variables); ++i)
            before[i] = ma_field_value(ma_variables[i].field);
          ma_engage();
          MA_init();
          for (size_t i = 0; i < std::size(ma_variables); ++i) {
            const ma_variable &other = ma_variables[i];
            bool changed = ma_field_value(other.field) != before[i];
            // For MA_SCATTER, run with MA_DEBUG=1, scatter goes from 1 to 700 and debug from 0 to
            // 1. Those two must change, and a change in any other field fails the child.
            bool expected =
                &other == &var ||
                (var.debug_only && other.field == ma_var_field::debug);
            MA_CHILD_CHECK(changed == expected);
          }
        },
        env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(Init, TraceFileHoldsKludgeUntilOverwritten) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage();
        MA_init();
        MA_CHILD_CHECK(ma_cfg.trace_file != nullptr && ma_cfg.trace == 0);
      },
      {{"MA_DEBUG", "1"}, {"MA_TRACE", "0"}, {"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file holds the bare word, with no newline, as long as nothing is traced. The start trigger
  // test below sees it replaced by the first trace line.
  EXPECT_EQ(ma_read_file(home + "/trace"), "Kludge");
}

TEST(Init, UnwritableOrOverlongHomeGivesNoTraceFile) {
  std::string longhome = "/tmp/" + std::string(89, 'h'); // 94 characters
  std::string fits = "/tmp/" + std::string(88, 'h');     // 93: the limit
  // The directory has to exist for the file to be created in it. With "/trace" added, the path is
  // 93 + 6 = 99 characters, or 100 with its terminator.
  mkdir(fits.c_str(), 0700);
  struct {
    std::string home;
    bool opened;
  } cases[] = {{"/nonexistent/dir", false}, {longhome, false}, {fits, true}};
  for (auto &c : cases) {
    auto r = ma_run_child(
        [&] {
          ma_engage();
          MA_init();
          MA_CHILD_CHECK((ma_cfg.trace_file != nullptr) == c.opened);
          // The level is taken whether or not the file opened.
          MA_CHILD_CHECK(ma_cfg.trace == 3);
          // MA_trace answers the new level when a file is open and 0 when there is none.
          MA_CHILD_CHECK(MA_trace(4) == (c.opened ? 4 : 0));
        },
        {{"MA_DEBUG", "1"}, {"MA_TRACE", "3"}, {"HOME", c.home}});
    EXPECT_EQ(r.status, 0) << c.home << r.err;
  }
  // The trace file goes first, because rmdir removes only an empty directory.
  unlink((fits + "/trace").c_str());
  rmdir(fits.c_str());
}

TEST(Triggers, StopFiresOnceAtItsCount) {
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        MA_init(); // 39 operations
        void *p[20];
        // The trigger compares the count found on entry, before the operation adds its own. With
        // the stop at 45, the allocation with i = 6 finds 39 + 6 = 45 and traps. The later
        // allocations and the twenty releases find higher counts, so one message is expected.
        for (int i = 0; i < 20; ++i) // operations 39..58
          p[i] = MA_malloc(16, i, "a.c", 0);
        MA_CHILD_CHECK(ma_operation_count() == 59);
        for (int i = 0; i < 20; ++i)
          MA_free(p[i], 100 + i, "a.c");
      },
      {{"MA_DEBUG", "1"}, {"MA_STOP", "45"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "MA_trap called\n");
  // A release finds the count too.
  auto f = ma_run_child(
      [] {
        // MA_init is not called here: the first MA_malloc runs it, which is why that allocation
        // already finds 39.
        ma_engage_debug(0);
        void *p = MA_malloc(16, 1, "a.c", 0); // count 39 -> 40
        MA_free(p, 2, "a.c");                 // finds 40
        MA_CHILD_CHECK(ma_operation_count() == 41);
      },
      {{"MA_DEBUG", "1"}, {"MA_STOP", "40"}});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.msgs, "MA_trap called\n");
}

TEST(Triggers, FileTriggerMatchesAllocationSite) {
  struct {
    ma_env env;
    int traps;
  } cases[] = {
      {{{"MA_FILE", "hot.c"}}, 4}, // two allocations, their two releases
      {{{"MA_FILE", "hot.c"}, {"MA_LINE", "7"}}, 2},
      {{{"MA_FILE", "HOT.c"}}, 0},
      {{{"MA_LINE", "7"}}, 0}, // without a file the line does nothing
  };
  for (auto &c : cases) {
    ma_env env = c.env;
    env.push_back({"MA_DEBUG", "1"});
    auto r = ma_run_child(
        [] {
          ma_engage_debug(0);
          void *a = MA_malloc(16, 7, "hot.c", 0);
          void *b = MA_malloc(16, 8, "hot.c", 0);
          void *x = MA_malloc(16, 7, "cold.c", 0);
          MA_free(a, 1, "cold.c"); // released elsewhere: the site counts
          MA_free(b, 7, "cold.c");
          MA_free(x, 7, "hot.c");
        },
        env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (int i = 0; i < c.traps; ++i)
      expected += "MA_trap called\n";
    EXPECT_EQ(r.msgs, expected);
  }
}

TEST(Triggers, StartRaisesTheLevelAndStartsTracing) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        MA_init();                   // 39
        for (int i = 0; i < 11; ++i) // 39..49
          MA_malloc(16, i, "a.c", 0);
        MA_CHILD_CHECK(MA_var_debug_get() == 1 && ma_cfg.trace == 0);
        // The twelfth allocation finds 39 + 11 = 50. It raises debug from 1 to 2 and trace from 0
        // to 1, and start_op drops to 0, which disarms the trigger.
        MA_malloc(16, 11, "a.c", 0); // finds 50
        MA_CHILD_CHECK(MA_var_debug_get() == 2 && ma_cfg.trace == 1);
        MA_CHILD_CHECK(ma_cfg.start_op == 0);
      },
      {{"MA_DEBUG", "1"},
       {"MA_START", "50"},
       {"MA_TSTART", ""},
       {"MA_TRACE", "0"},
       {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = ma_lines(ma_read_file(home + "/trace"));
  // One line shows that the allocation that set off the trigger is itself traced, while the eleven
  // before it are not. The assertion also guards the use of lines[0] below.
  ASSERT_EQ(lines.size(), 1u);
  // The block's address differs from run to run, so only the text before it and the size, line and
  // file at the end are compared.
  EXPECT_EQ(lines[0].substr(0, 10), "alloc   0x");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 16), " 16     11   a.c");
}

TEST(Init, OtherThreadsWaitWhileTheFirstInitRuns) {
  // An output routine that blocks inside MA_init (through MA_trap during the
  // reserve's allocations) holds the first MA_init open; another thread's
  // first allocation must not return before MA_init has finished.
  auto r = ma_run_child(
      [] {
        MA_set_output(ma_test_output);
        ma_engage();
        // These are static because neither a member of a local class nor a lambda without captures
        // can use the automatic variables of the enclosing function.
        static std::atomic<int> phase{0};
        static void *other;
        static bool finished_first;
        // Start the other thread once MA_init has begun (first trap).
        struct Hook {
          static int route(const char *f, va_list a) {
            // Only the first message finds phase 0 and waits. It sets phase to 1, which lets the
            // starter create the racer, and goes on once the starter has set 2. Later messages
            // pass straight through.
            if (phase.exchange(1) == 0) {
              while (phase.load() != 2)
                sched_yield();
              for (int i = 0; i < 1000; ++i)
                sched_yield(); // give the other thread time to race
            }
            return ma_test_output(f, a);
          }
        };
        MA_set_output(Hook::route);
        // The starter must exist before this thread allocates. The allocation below runs MA_init,
        // whose first trap waits for phase 2, and nobody else would set it.
        std::thread starter([] {
          while (phase.load() != 1)
            sched_yield();
          std::thread racer([] {
            other = MA_malloc(1000, 1, "r.c", 0);
            // Read straight after MA_malloc returns: false would mean that the racer got its block
            // while MA_init was still running.
            finished_first = ma_init_finished();
          });
          phase = 2;
          racer.join();
        });
        void *mine = MA_malloc(16, 1, "m.c", 0);
        // The starter joins the racer before it ends, so after this join the plain variables other
        // and finished_first can be read without a race.
        starter.join();
        MA_CHILD_CHECK(mine && other && finished_first);
        // The debug header with its magic and line shows that the racer's block came from the
        // configured bucket allocator.
        MA_CHILD_CHECK(ma_hdr(other)->magic == MA_HEADER_MAGIC);
        MA_CHILD_CHECK(ma_hdr(other)->line == 1);
      },
      {{"MA_DEBUG", "1"}, {"MA_STOP", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
