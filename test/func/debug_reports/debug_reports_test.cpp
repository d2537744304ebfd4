// End-of-run reports: the statistics table, and the leak report through a
// stand-in tally program and through the real one.
#include "ma_bucket_test.h"
#include "ma_debug_test.h"

#include <cstring>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- statistics
// ----------------------------------------------------------------

std::string right(long v, int width) {
  std::string s = std::to_string(v);
  return std::string(s.size() < (size_t)width ? width - s.size() : 0, ' ') + s;
}

struct Row {
  uint32_t allocs = 0, frees = 0, max_all = 0, max_free = 0, total = 0;
};

// The whole table from its expected rows and figures.
std::string stats_text(const Row (&rows)[50], uint32_t alloc_ops,
                       uint32_t free_ops, const std::string &efficiency,
                       unsigned long wasted) {
  std::string s =
      "Bucket Allocs  Frees MaxAll MaxFree TotalAllocated Average    Size\n";
  for (int i = 0; i < 50; ++i) {
    const Row &r = rows[i];
    s += right(i, 4) + right(r.allocs, 9) + right(r.frees, 7) +
         right(r.max_all, 7) + right(r.max_free, 7) + right(r.total, 13) +
         right(r.total / (r.allocs ? r.allocs : 1), 10) +
         right(ma_bucket_sizes[i], 9) + "\n";
  }
  s += "Tot " + right(alloc_ops, 9) + right(free_ops, 7) + "\n";
  s += "Memory efficiency " + efficiency + "\n";
  return s + "Total wasted due to size problems " + std::to_string(wasted) +
         "\n";
}

std::string efficiency_of(const Row (&rows)[50]) {
  uint32_t used = 0, handed = 0;
  for (int i = 0; i < 50; ++i) {
    used += rows[i].total;
    handed += ma_bucket_sizes[i] * rows[i].allocs;
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%f", (double)(int32_t)used / (int32_t)handed);
  return buf;
}

// MA_init before engagement takes the reserve from the C runtime, so the
// table holds the scenario's own figures alone.
TEST(Stats, SingleAllocationRow) {
  auto r = ma_run_child(
      [] {
        MA_set_output(ma_test_output);
        MA_init();
        ma_engage();
        MA_malloc(100, 1, "a.c", 0);
        MA_stats();
      },
      {{"MA_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  Row rows[50];
  rows[8] = {1, 1, 1, 0, 104};
  EXPECT_EQ(r.msgs, stats_text(rows, 1, 0, "0.812500", 0));
  EXPECT_NE(r.msgs.find("\n   8        1      1      1      0          104"
                        "       104      128\n"),
            std::string::npos);
}

// With the reserve counted: three blocks of each of buckets 0-12, each at
// its bucket's size; then the scenario's rows and a gulp's wasted rest.
TEST(Stats, ReserveScenarioAndWaste) {
  auto r = ma_run_child([] {
    ma_engage_debug(1);
    MA_init();
    MA_malloc(513, 1, "a.c", 0);           // bucket 13: 520
    void *b = MA_malloc(521, 2, "a.c", 0); //            528
    MA_malloc(537, 3, "a.c", 0);           //            544
    MA_free(b, 4, "a.c");
    MA_malloc(100000, 5, "a.c", 0); // bucket 22
    unsigned long n = 0;
    const size_t f = ma_footprint(50000, true);
    while ((size_t)(ma_heap.gulp_end - ma_heap.gulp_cursor) >= f) {
      MA_malloc(50000, 6, "a.c", 0);
      ++n;
    }
    ma_put("rest", ma_heap.gulp_end - ma_heap.gulp_cursor);
    MA_malloc(50000, 7, "a.c", 0); // opens a new gulp
    ma_put("n", n + 1);
    MA_stats();
  });
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  Row rows[50];
  for (int b = 0; b <= 12; ++b)
    rows[b] = {3, 3, 3, 0, 3 * ma_bucket_sizes[b]};
  rows[13] = {3, 4, 3, 1, 1592}; // average 530
  rows[22] = {1, 1, 1, 0, 100000};
  uint32_t n = (uint32_t)v["n"];
  rows[21] = {n, n, n, 0, 50000 * n};
  ASSERT_GT(v["rest"], 0u);
  EXPECT_EQ(r.msgs,
            stats_text(rows, 39 + 4 + n, 1, efficiency_of(rows), v["rest"]));
}

// Without debugging no counter moves but the wasted rest of a gulp.
TEST(Stats, PlainRunCountsOnlyWaste) {
  auto r = ma_run_child([] {
    ma_engage_debug(0);
    const size_t f = ma_footprint(50000, false);
    MA_malloc(50000, 1, "a.c", 0);
    while ((size_t)(ma_heap.gulp_end - ma_heap.gulp_cursor) >= f)
      MA_malloc(50000, 1, "a.c", 0);
    ma_put("rest", ma_heap.gulp_end - ma_heap.gulp_cursor);
    MA_free(MA_malloc(50000, 1, "a.c", 0), 2, "a.c");
    MA_stats();
  });
  ASSERT_EQ(r.status, 0) << r.err;
  Row rows[50];
  unsigned long rest = ma_values(r.out)["rest"];
  ASSERT_GT(rest, 0u);
  // 0 / 0: not a number.
  EXPECT_EQ(r.msgs, stats_text(rows, 0, 0, "nan", rest));
}

// ---- the leak report
// -------------------------------------------------------------

std::string path_with(const std::string &dir) {
  const char *path = getenv("PATH");
#if defined(_WIN32)
  return dir + ";" + (path ? path : "");
#else
  return dir + ":" + (path ? path : "/usr/bin:/bin");
#endif
}

// A scenario whose untagged live blocks are b (bucket 3) and a (bucket 8).
void leaky_scenario(const char *report_file) {
  ma_engage_debug(1);
  MA_init();
  MA_tag_allocated();
  void *a = MA_malloc(100, 12, "leak.c", 0);
  void *b = MA_malloc(30, 13, "leak2.c", 0);
  MA_free(MA_malloc(40, 14, "gone.c", 0), 15, "gone.c");
  ma_put("a", a);
  ma_put("b", b);
  MA_leak_report(report_file);
}

#if !defined(_WIN32) // its stand-in tally program is a shell script
TEST(LeakReport, FramesTheTallyOutputLineByLine) {
  std::string piece997(997, '7'), piece998(998, '8'), long2500(2500, 'x');
  struct {
    const char *name;
    std::string script;
    std::string body; // between the framing lines
  } cases[] = {
      {"two lines", "printf 'one\\ntwo\\n'\n", "\tone\n\ttwo\n"},
      {"empty output", "exit 0\n", ""},
      {"last line without newline", "printf 'one\\nlast'\n", "\tone\n\tlast"},
      {"a failing tally program", "echo partial; exit 3\n", "\tpartial\n"},
      // At most 998 characters per piece, each piece with its own tab.
      {"long lines",
       "printf '%0997d\\n' 0 | tr 0 7\nprintf '%0998d\\n' 0 | tr 0 8\n"
       "printf '%02500d\\n' 0 | tr 0 x\n",
       "\t" + piece997 + "\n\t" + piece998 + "\t\n\t" +
           long2500.substr(0, 998) + "\t" + long2500.substr(0, 998) + "\t" +
           long2500.substr(0, 504) + "\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = ma_temp_dir_for_test();
    ma_write_tally(dir, c.script);
    auto r = ma_run_child([] { leaky_scenario(nullptr); },
                          {{"PATH", path_with(dir)}, {"TMPDIR", dir}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, "Leak Report {\n" + c.body + "}\n");
  }
}
#endif

#if !defined(_WIN32) // its stand-in tally program is a shell script
TEST(LeakReport, DestinationFile) {
  std::string dir = ma_temp_dir_for_test();
  ma_write_tally(dir, "printf 'one\\ntwo\\n'\n");
  const std::string report = "Leak Report {\n\tone\n\ttwo\n}\n";
  struct {
    const char *name;
    std::string file;
    const char *before; // nullptr: no such file
    bool appended;
  } cases[] = {
      {"existing report keeps its text", dir + "/old", "earlier\n", true},
      {"new report file", dir + "/new", nullptr, true},
      {"cannot be opened: through the output routine", dir + "/no/such/file",
       nullptr, false},
      {"a directory: through the output routine", dir, nullptr, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before)
      ma_write_file(c.file, c.before);
    auto r = ma_run_child([&] { leaky_scenario(c.file.c_str()); },
                          {{"PATH", path_with(dir)}, {"TMPDIR", dir}});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.appended) {
      EXPECT_EQ(r.msgs, "");
      EXPECT_EQ(ma_read_file(c.file),
                std::string(c.before ? c.before : "") + report);
    } else {
      EXPECT_EQ(r.msgs, report);
    }
  }
}
#endif

#if !defined(_WIN32) // its stand-in tally program is a shell script
// What the tally program receives: the untagged live blocks as alloc lines,
// on its standard input, from a file leaktestXXXXXX in the temporary
// directory, made only for the owner and left in place.
TEST(LeakReport, TallyInputIsAKeptPrivateTemporaryFile) {
  std::string dir = ma_temp_dir_for_test(), tmp = dir + "/tmp";
  mkdir(tmp.c_str(), 0700);
  ma_write_tally(dir, "readlink /proc/$$/fd/0 >> '" + dir + "/inputs'\ncat\n");
  auto r = ma_run_child(
      [] {
        leaky_scenario(nullptr);
        MA_leak_report(nullptr); // a second report, a second file
      },
      {{"PATH", path_with(dir)}, {"TMPDIR", tmp}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = ma_values(r.out);
  std::string listing = ma_alloc_rec(v["b"], 30, 13, "leak2.c") +
                        ma_alloc_rec(v["a"], 100, 12, "leak.c");
  std::string framed = "Leak Report {\n\t" +
                       ma_alloc_rec(v["b"], 30, 13, "leak2.c") + "\t" +
                       ma_alloc_rec(v["a"], 100, 12, "leak.c") + "}\n";
  EXPECT_EQ(r.msgs, framed + framed);
  auto inputs = ma_lines(ma_read_file(dir + "/inputs"));
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_NE(inputs[0], inputs[1]);
  std::regex name(std::regex_replace(tmp, std::regex("[.]"), "\\.") +
                  "/leaktest[A-Za-z0-9]{6}");
  for (auto &in : inputs) {
    EXPECT_TRUE(std::regex_match(in, name)) << in;
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0) << in << " was removed";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ma_read_file(in), listing);
  }
}
#endif

std::vector<std::string> leaktest_files(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "leaktest", 8) == 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

#if !defined(_WIN32) // its stand-in tally program is a shell script
// TMPDIR absent or empty means /tmp.
TEST(LeakReport, DefaultTemporaryDirectory) {
  for (const char *tmpdir : {"\x01unset", ""}) {
    SCOPED_TRACE(*tmpdir ? "unset" : "empty");
    std::string dir = ma_temp_dir_for_test();
    ma_write_tally(dir, "readlink /proc/$$/fd/0\n");
    auto r = ma_run_child([] { leaky_scenario(nullptr); },
                          {{"PATH", path_with(dir)}, {"TMPDIR", tmpdir}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::regex framed(
        "Leak Report \\{\n\t(/tmp/leaktest[A-Za-z0-9]{6})\n\\}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.msgs, m, framed)) << r.msgs;
    unlink(m[1].str().c_str());
  }
}
#endif

#if !defined(_WIN32) // its stand-in tally program is a shell script
TEST(LeakReport, AtLevelZeroTheTallyGetsAnEmptyFile) {
  std::string dir = ma_temp_dir_for_test();
  ma_write_tally(dir, "wc -c\n");
  auto r = ma_run_child(
      [] {
        ma_engage_debug(0);
        MA_malloc(100, 12, "leak.c", 0);
        MA_leak_report(nullptr);
      },
      {{"PATH", path_with(dir)}, {"TMPDIR", dir}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.msgs, "Leak Report {\n\t0\n}\n");
}
#endif

// Nothing at all is written when the temporary file cannot be made or the
// tally program cannot be started.
TEST(LeakReport, NoOutputWhenTempFileOrTallyProgramIsMissing) {
  std::string dir = ma_temp_dir_for_test(), empty = ma_temp_dir_for_test();
  ma_write_tally(dir, "echo ran\n");
  struct {
    const char *name;
    ma_env env;
    bool temp_made;
  } cases[] = {
      {"no temporary directory",
       {{"PATH", path_with(dir)}, {"TMPDIR", dir + "/missing"}},
       false},
      {"no tally program on PATH",
       {{"PATH", empty + ":/usr/bin:/bin"}, {"TMPDIR", empty}},
       true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = dir + "/report";
    for (std::string d : {dir, empty})
      for (auto &f : leaktest_files(d))
        unlink((d + "/" + f).c_str());
    auto r = ma_run_child(
        [&] {
          leaky_scenario(report.c_str());
          leaky_scenario(nullptr);
        },
        c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.msgs, "");
    EXPECT_EQ(r.err, "");
    struct stat st;
    EXPECT_NE(stat(report.c_str(), &st), 0) << "report file made";
    // The temporary file stays where it was made.
    EXPECT_EQ(leaktest_files(empty).size(), c.temp_made ? 2u : 0u);
  }
}

// The real tally program, where it has been built.
TEST(LeakReport, RealTallyProgramNamesTheLeakingSites) {
  std::string bin = ma_build_dir() + "/bin";
  ASSERT_EQ(access((bin + "/ma_sift" + ma_exe_suffix).c_str(), X_OK), 0)
      << "ma_sift is not built in " << bin;
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child([] { leaky_scenario(nullptr); },
                        {{"PATH", path_with(bin)}, {"TMPDIR", dir}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.msgs.rfind("Leak Report {\n", 0), 0u) << r.msgs;
  ASSERT_GE(r.msgs.size(), 16u);
  EXPECT_EQ(r.msgs.substr(r.msgs.size() - 3), "\n}\n") << r.msgs;
  auto lines = ma_lines(r.msgs);
  for (size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i][0], '\t') << lines[i];
  // Largest first: 100 bytes at leak.c:12, then 30 at leak2.c:13; the
  // released block is not a leak.
  std::regex sites(
      "[\\s\\S]*\n\t +1 +100  leak\\.c:12\n\t +1 +30  leak2\\.c:13\n"
      "\t +2 +130  total[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(r.msgs, sites)) << r.msgs;
  EXPECT_EQ(r.msgs.find("gone.c"), std::string::npos);
}

} // namespace
