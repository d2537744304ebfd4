// The trace file and the listings: record formats, the conditions of each
// record, the listing order and tagging, and what the run-time triggers leave
// in the trace.
#include "ma_bucket_test.h"
#include "ma_debug_test.h"

#include <cstring>
#include <regex>

namespace {

const char *const OOM_FILE = "Base/Memory/bucket/ma_oom.cpp";

// A trace file that holds nothing yet: opened by MA_init at level 0.
ma_env fresh_trace(const std::string &home) {
  return {{"MA_TRACE", "0"}, {"HOME", home}};
}

// Messages go to the capture and into the trace file, so the trace shows
// where a message fell between the records.
extern "C" int ma_into_trace(const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  if (FILE *f = ma_cfg.trace_file) {
    vfprintf(f, format, again);
    fflush(f);
  }
  va_end(again);
  return ma_test_output(format, args);
}

TEST(TraceRecords, AllocAndFreeLines) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(1);
        MA_init();
        MA_CHILD_CHECK(MA_trace(1) == 1);
        void *p = MA_malloc(10, 12, "a.c", 0);
        MA_free(p, 40, "b.c");
        // Fields wider than their columns push the next ones on.
        void *q = MA_malloc(1234567, 123456, "wide.c", 0);
        MA_free(q, 1, "x.c");
        void *z = MA_malloc(0, 7, "zero.c", 0);
        ma_put("p", p);
        ma_put("q", q);
        ma_put("z", z);
      },
      fresh_trace(home));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  std::string expected = ma_alloc_rec(v["p"], 10, 12, "a.c") +
                         ma_free_rec(v["p"], 12, "a.c") +
                         ma_alloc_rec(v["q"], 1234567, 123456, "wide.c") +
                         ma_free_rec(v["q"], 123456, "wide.c") +
                         ma_alloc_rec(v["z"], 0, 7, "zero.c");
  // The first record overwrites the placeholder word completely.
  std::string trace = ma_read_file(home + "/trace");
  EXPECT_EQ(trace, expected);
  if (ma_is_i386) {
    // The reference layout: exactly eight digits, fixed columns.
    std::regex line("alloc   0x[0-9a-f]{8} 10     12   a\\.c");
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(std::regex_match(ma_lines(trace)[0], line))
        << ma_lines(trace)[0];
  }
}

TEST(TraceRecords, PlaceholderStaysUntilOverwrittenFromTheFirstByte) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        ma_engage_debug(1);
        MA_init();
        fflush(ma_cfg.trace_file);
        MA_CHILD_CHECK(ma_read_file(home + "/trace") == "Kludge");
        MA_trace(1);
        MA_comment("ab"); // shorter than the placeholder
      },
      fresh_trace(home));
  ASSERT_EQ(r.status, 0) << r.err;
  // The file was rewound, not truncated: the rest of the word remains. On
  // Windows the text stream's line break is CR LF, one byte more of it.
#if defined(_WIN32)
  EXPECT_EQ(ma_read_file(home + "/trace"), "ab\nge");
#else
  EXPECT_EQ(ma_read_file(home + "/trace"), "ab\ndge");
#endif
}

TEST(TraceRecords, ReserveAllocationsComeFirst) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(1);
        void *p = MA_malloc(100, 5, "app.c", 0); // runs MA_init first
        ma_put("p", p);
      },
      {{"MA_TRACE", "1"}, {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = ma_lines(ma_read_file(home + "/trace"));
  ASSERT_EQ(lines.size(), 40u);
  std::regex rec("alloc   0x[0-9a-f]{8,16} (\\d+) +(\\d+) +(.*)");
  std::string reserve_line;
  for (int i = 0; i < 39; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, rec)) << lines[i];
    EXPECT_EQ(std::stoul(m[1]), ma_buckets[i / 3].size) << i;
    EXPECT_EQ(m[3], OOM_FILE);
    if (i == 0)
      reserve_line = m[2];
    EXPECT_EQ(m[2], reserve_line); // one call site
  }
  EXPECT_EQ(lines[39] + "\n",
            ma_alloc_rec(ma_values(r.out)["p"], 100, 5, "app.c"));
}

TEST(TraceRecords, GrowthTracesTheNewBlockBeforeTheOldOnesRelease) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(1);
        MA_init();
        MA_trace(1);
        void *p = MA_malloc(100, 5, "r.c", 0);
        // Within the bucket's 128 bytes nothing is traced.
        MA_CHILD_CHECK(MA_realloc(p, 128, 6, "g.c", 0) == p);
        MA_CHILD_CHECK(MA_realloc(p, 10, 7, "g.c", 0) == p);
        void *q = MA_realloc(p, 129, 8, "g.c", 0);
        ma_put("p", p);
        ma_put("q", q);
      },
      fresh_trace(home));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  // The new block records the rounded size; the old one's release names
  // its own allocation site.
  EXPECT_EQ(ma_read_file(home + "/trace"),
            ma_alloc_rec(v["p"], 100, 5, "r.c") +
                ma_alloc_rec(v["q"], 136, 8, "g.c") +
                ma_free_rec(v["p"], 5, "r.c"));
}

TEST(TraceControl, LevelDecidesWhichRecordsAreWritten) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(1);
        MA_init();
        MA_CHILD_CHECK(ma_cfg.trace == 0);
        void *a = MA_malloc(16, 1, "t0.c", 0); // level 0: not traced
        MA_comment("c0");
        MA_dump_tally_directive("d0"); // only at level 0
        MA_CHILD_CHECK(MA_trace(3) == 3 && ma_cfg.trace == 3);
        void *b = MA_malloc(16, 2, "t3.c", 0);
        MA_comment("50% of %s done");
        MA_dump_tally_directive("d3");
        MA_CHILD_CHECK(MA_trace(-2) == -2); // any non-zero level records
        MA_free(b, 3, "x.c");
        MA_CHILD_CHECK(MA_trace(0) == 0);
        MA_free(a, 4, "x.c");
        MA_comment("c00");
        MA_dump_tally_directive("d00");
        ma_put("b", b);
      },
      fresh_trace(home));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  EXPECT_EQ(ma_read_file(home + "/trace"),
            "tally  0x0 0 0 d0\n" + ma_alloc_rec(v["b"], 16, 2, "t3.c") +
                "50% of %s done\n" + ma_free_rec(v["b"], 2, "t3.c") +
                "tally  0x0 0 0 d00\n");
}

TEST(TraceControl, WithoutTraceFileNothingIsRecorded) {
  auto r = ma_run_child(
      [] {
        ma_engage_debug(1);
        MA_init();
        MA_CHILD_CHECK(ma_cfg.trace_file == nullptr);
        MA_CHILD_CHECK(MA_trace(3) == 0 && ma_cfg.trace == 0);
        MA_comment("c");
        MA_dump_tally_directive("d");
        MA_dump_alloc_list(1, nullptr); // no stream results
        MA_free(MA_malloc(16, 1, "a.c", 0), 2, "a.c");
      },
      {{"MA_TRACE", "1"}, {"HOME", "\x01unset"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.msgs, "");
}

TEST(TraceControl, TallyDirectiveNeedsANonZeroLevel) {
  struct {
    int debug;
    const char *expected;
  } cases[] = {{1, "tally  0x0 0 0 here\n"},
               {2, "tally  0x0 0 0 here\n"},
               {-1, "tally  0x0 0 0 here\n"}, // non-zero, not positive
               {0, "Kludge"}};
  for (auto c : cases) {
    std::string home = ma_temp_dir_for_test();
    auto r = ma_run_child(
        [&] {
          ma_engage_debug(1);
          MA_init();
          // Only the directive runs after this: no block meets the level.
          MA_var_debug_set(c.debug);
          MA_dump_tally_directive("here");
        },
        fresh_trace(home));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ma_read_file(home + "/trace"), c.expected) << c.debug;
  }
}

// ---- listings
// ----------------------------------------------------------------

struct Listed {
  long size, line;
  std::string file;
};

// Fields of alloc lines, with the addresses of the scenario's blocks.
std::vector<Listed> listed(const std::string &text) {
  std::vector<Listed> out;
  std::regex rec("alloc   0x[0-9a-f]{8,16} (\\d+) +(\\d+) +(.*)");
  for (auto &l : ma_lines(text)) {
    std::smatch m;
    if (!std::regex_match(l, m, rec))
      return {{-1, -1, l}};
    out.push_back({std::stol(m[1]), std::stol(m[2]), m[3]});
  }
  return out;
}

void scenario_blocks(void *out[5]) {
  out[0] = MA_malloc(100, 1, "x.c", 0);     // bucket 8
  out[1] = MA_malloc(20, 2, "y.c", 0);      // bucket 2
  out[2] = MA_malloc(120, 3, "z.c", 0);     // bucket 8
  out[3] = MA_calloc(3, 5, 4, "w.c", 0);    // bucket 2, records 24
  void *e = MA_malloc(100, 5, "r.c", 0);    // bucket 8, then grown
  out[4] = MA_realloc(e, 129, 6, "g.c", 0); // bucket 9, records 136
}

TEST(Listings, BucketOrderNewestFirstAndUntaggedOnly) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        ma_engage_debug(1);
        MA_init();
        MA_tag_allocated(); // the reserve is the baseline
        void *b[5];
        scenario_blocks(b);
        FILE *only_new = fopen((home + "/new").c_str(), "w");
        FILE *all = fopen((home + "/all").c_str(), "w");
        MA_dump_alloc_list(0, only_new);
        MA_dump_alloc_list(1, all);
        MA_dump_alloc_list(1, nullptr); // into the trace file, level 0
        fclose(only_new);
        fclose(all);
        for (int i = 0; i < 5; ++i)
          ma_put(("b" + std::to_string(i)).c_str(), b[i]);
      },
      fresh_trace(home));
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  EXPECT_EQ(ma_read_file(home + "/new"),
            ma_alloc_rec(v["b3"], 24, 4, "w.c") +
                ma_alloc_rec(v["b1"], 20, 2, "y.c") +
                ma_alloc_rec(v["b2"], 120, 3, "z.c") +
                ma_alloc_rec(v["b0"], 100, 1, "x.c") +
                ma_alloc_rec(v["b4"], 136, 6, "g.c"));
  // Every live block: in each bucket the newest first, so the scenario's
  // blocks come before the reserve's three of the same bucket.
  std::vector<Listed> expected;
  for (uint32_t b = 0; b <= 12; ++b) {
    if (b == 2)
      expected.insert(expected.end(), {{24, 4, "w.c"}, {20, 2, "y.c"}});
    if (b == 8)
      expected.insert(expected.end(), {{120, 3, "z.c"}, {100, 1, "x.c"}});
    if (b == 9)
      expected.push_back({136, 6, "g.c"});
    for (int k = 0; k < 3; ++k)
      expected.push_back({(long)ma_buckets[b].size, -2, OOM_FILE});
  }
  std::string all = ma_read_file(home + "/all");
  auto got = listed(all);
  ASSERT_EQ(got.size(), expected.size()) << all;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size, expected[i].size) << i;
    EXPECT_EQ(got[i].file, expected[i].file) << i;
    if (expected[i].line != -2) {
      EXPECT_EQ(got[i].line, expected[i].line) << i;
    }
  }
  EXPECT_EQ(ma_read_file(home + "/trace"), all);
}

#if !defined(_WIN32) // open_memstream is the GNU C library's
TEST(Listings, TaggingMarksWhatIsLiveNow) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    void *a = MA_malloc(100, 1, "a.c", 0);
    void *b = MA_malloc(100, 2, "b.c", 0);
    MA_tag_allocated();
    char *text = nullptr;
    size_t len = 0;
    FILE *s = open_memstream(&text, &len);
    MA_dump_alloc_list(0, s);
    fflush(s);
    MA_CHILD_CHECK(len == 0);
    // Released and handed out again at the same address: no longer tagged.
    MA_free(a, 3, "a.c");
    void *c = MA_malloc(90, 4, "c.c", 0);
    MA_CHILD_CHECK(c == a);
    MA_dump_alloc_list(0, s);
    fclose(s);
    MA_CHILD_CHECK(std::string(text) ==
                   ma_alloc_rec((unsigned long)c, 90, 4, "c.c"));
    MA_CHILD_CHECK(ma_hdr(b)->flags == MA_TAGGED && ma_hdr(c)->flags == 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Listings, NothingBelowLevelOne) {
  struct {
    int level;
  } cases[] = {{0}, {-1}};
  for (auto c : cases) {
    auto r = ma_run_child([&] {
      ma_engage_debug(c.level);
      MA_init();
      MA_malloc(100, 1, "a.c", 0);
      MA_tag_allocated();
      char *text = nullptr;
      size_t len = 0;
      FILE *s = open_memstream(&text, &len);
      MA_dump_alloc_list(1, s);
      fflush(s);
      MA_CHILD_CHECK(len == 0);
      if (c.level < 0) {
        // The blocks have the debug layout; tagging did not touch them.
        MA_var_debug_set(1);
        MA_dump_alloc_list(0, s);
        fflush(s);
        MA_CHILD_CHECK(len > 0 && ma_lines(text).size() == 40);
      }
      fclose(s);
    });
    EXPECT_EQ(r.status, 0) << c.level << r.err;
  }
}
#endif

// ---- the triggers in the trace
// ---------------------------------------------------

TEST(TriggersInTrace, StartWithTraceStartBeginsTheRecords) {
  std::string home = ma_temp_dir_for_test();
  // 39 reserve operations, then a (finds 39), b (40); the release of a
  // finds 41 and is the first operation recorded.
  auto r = ma_run_child(
      [&] {
        ma_engage_debug(0);
        MA_init();
        void *a = MA_malloc(16, 1, "a.c", 0);
        MA_malloc(16, 2, "b.c", 0);
        fflush(ma_cfg.trace_file);
        MA_CHILD_CHECK(ma_read_file(home + "/trace") == "Kludge");
        MA_CHILD_CHECK(MA_var_debug_get() == 1);
        MA_free(a, 3, "x.c");
        MA_CHILD_CHECK(MA_var_debug_get() == 2 && ma_cfg.trace == 1);
        void *c = MA_malloc(16, 4, "c.c", 0);
        ma_put("a", a);
        ma_put("c", c);
      },
      {{"MA_DEBUG", "1"},
       {"MA_START", "41"},
       {"MA_TSTART", ""},
       {"MA_TRACE", "0"},
       {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  EXPECT_EQ(ma_read_file(home + "/trace"),
            ma_free_rec(v["a"], 1, "a.c") + ma_alloc_rec(v["c"], 16, 4, "c.c"));
}

TEST(TriggersInTrace, StartWithoutTraceStartRecordsNothing) {
  std::string home = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        for (int i = 0; i < 5; ++i)
          MA_free(MA_malloc(16, i, "a.c", 0), 9, "a.c");
        MA_CHILD_CHECK(MA_var_debug_get() == 2 && ma_cfg.trace == 0);
      },
      {{"MA_DEBUG", "1"},
       {"MA_START", "42"},
       {"MA_TRACE", "0"},
       {"HOME", home}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ma_read_file(home + "/trace"), "Kludge");
}

// The trap stops nothing: its message falls just before the record of the
// operation that fired it, and that operation goes on.
TEST(TriggersInTrace, TrapMessageComesBeforeTheOperationsRecord) {
  struct {
    const char *name;
    ma_env env;
    std::string (*expected)(std::map<std::string, unsigned long> &);
  } cases[] = {
      {"stop on an allocation",
       {{"MA_STOP", "40"}},
       [](std::map<std::string, unsigned long> &v) {
         return ma_alloc_rec(v["a"], 16, 7, "hot.c") + "MA_trap called\n" +
                ma_alloc_rec(v["b"], 24, 8, "hot.c") +
                ma_alloc_rec(v["c"], 32, 7, "cold.c") +
                ma_free_rec(v["a"], 7, "hot.c") +
                ma_free_rec(v["b"], 8, "hot.c") +
                ma_free_rec(v["c"], 7, "cold.c");
       }},
      {"stop on a release",
       {{"MA_STOP", "43"}},
       [](std::map<std::string, unsigned long> &v) {
         return ma_alloc_rec(v["a"], 16, 7, "hot.c") +
                ma_alloc_rec(v["b"], 24, 8, "hot.c") +
                ma_alloc_rec(v["c"], 32, 7, "cold.c") +
                ma_free_rec(v["a"], 7, "hot.c") + "MA_trap called\n" +
                ma_free_rec(v["b"], 8, "hot.c") +
                ma_free_rec(v["c"], 7, "cold.c");
       }},
      {"file and line: the allocation site, also on release",
       {{"MA_FILE", "hot.c"}, {"MA_LINE", "7"}},
       [](std::map<std::string, unsigned long> &v) {
         return "MA_trap called\n" + ma_alloc_rec(v["a"], 16, 7, "hot.c") +
                ma_alloc_rec(v["b"], 24, 8, "hot.c") +
                ma_alloc_rec(v["c"], 32, 7, "cold.c") + "MA_trap called\n" +
                ma_free_rec(v["a"], 7, "hot.c") +
                ma_free_rec(v["b"], 8, "hot.c") +
                ma_free_rec(v["c"], 7, "cold.c");
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = ma_temp_dir_for_test();
    ma_env env = c.env;
    env.insert(env.end(),
               {{"MA_DEBUG", "1"}, {"MA_TRACE", "0"}, {"HOME", home}});
    auto r = ma_run_child(
        [] {
          MA_set_output(ma_into_trace);
          ma_engage();
          MA_init(); // 39 operations
          MA_trace(1);
          void *a = MA_malloc(16, 7, "hot.c", 0);  // finds 39
          void *b = MA_malloc(24, 8, "hot.c", 0);  // 40
          void *c = MA_malloc(32, 7, "cold.c", 0); // 41
          MA_free(a, 7, "hot.c");                  // 42
          MA_free(b, 1, "rel.c");                  // 43
          MA_free(c, 7, "hot.c");                  // 44
          ma_put("a", a);
          ma_put("b", b);
          ma_put("c", c);
        },
        env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = ma_values(r.out);
    std::string trace = ma_read_file(home + "/trace");
    EXPECT_EQ(trace, c.expected(v));
    // What went into the trace went through the output routine too.
    std::string traps;
    for (size_t at = trace.find("MA_trap"); at != std::string::npos;
         at = trace.find("MA_trap", at + 1))
      traps += "MA_trap called\n";
    EXPECT_EQ(r.msgs, traps);
  }
}

} // namespace
