// Blocks above the largest bucket through the C heap of a program under
// tarn-run, and programs with no heap fault under every tarn-run mode. Each
// run is a process of its own; output and status are checked exactly.
#include "ma_test.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// Under tarn-run a block's site is the program's own line (its call stack's
// innermost frame with a source line): the probes' source files, as their
// debug information names them.
const std::string probe_file = "[^ ]*/large_blocks/large_probe\\.cpp";
const std::string clean_file = "/large_blocks/clean_c.c' line ";

ma_child_result tarn(std::vector<std::string> options,
                     const std::vector<std::string> &program,
                     const ma_env &env = {}) {
  std::vector<std::string> argv{ma_tool("tarn-run")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return ma_run_program(argv, env);
}

bool starts(const std::string &s, const std::string &p) {
  return s.rfind(p, 0) == 0;
}

// The statistics table, 54 lines from the first: what follows them.
std::vector<std::string> after_stats(const std::vector<std::string> &lines) {
  auto last = std::find_if(lines.begin(), lines.end(), [](const auto &l) {
    return starts(l, "Total wasted due to size problems ");
  });
  EXPECT_TRUE(
      !lines.empty() && last - lines.begin() == 53 &&
      lines[0] ==
          "Bucket Allocs  Frees MaxAll MaxFree TotalAllocated Average    Size");
  if (last == lines.end())
    return {};
  return {last + 1, lines.end()};
}

const std::vector<std::vector<std::string>> every_mode = {
    {},
    {"--debug", "1"},
    {"--debug", "1", "--stomp"},
    {"--debug", "2", "--check-alloc", "3", "--check-free", "3", "--scatter",
     "50"}};

TEST(LargeBlocks, EveryFormServedInEveryMode) {
  for (const auto &mode : every_mode) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    ma_child_result r = tarn(mode, {LARGE_PROBE, "use"});
    EXPECT_EQ(r.out, "use ok\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// After a 1 GiB block is released, the process's mapped and resident sizes
// drop by it.
TEST(LargeBlocks, MemoryGoesBackToTheSystem) {
  if (sizeof(void *) != 8)
    GTEST_SKIP() << "1 GiB of a 32-bit address space may not be free";
  for (const auto &mode : every_mode) {
    SCOPED_TRACE(::testing::PrintToString(mode));
    ma_child_result r = tarn(mode, {LARGE_PROBE, "return"});
    EXPECT_EQ(r.out, "returned\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Debug mode: one byte past the end and a second release stop the run with
// the library's messages, naming the block's site; the run's leak report
// then says it was stopped instead of listing the live blocks.
TEST(LargeBlocks, FaultsStopTheRunNamingTheBlock) {
  const std::regex site("Memory allocated from " + probe_file + " line [0-9]+");
  const std::regex total("Total memory operations [0-9]+");
  struct Case {
    const char *scenario;
    std::string first;
  } cases[] = {{"overrun", "Trailer damage"},
               {"twice", "Freeing memory twice in "},
               {"stop", "Trailer damage"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario);
    ma_child_result r =
        tarn({"--debug", "1", "--leaks"}, {LARGE_PROBE, c.scenario});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The block's stacks come between its site and the count.
    std::vector<std::string> lines = ma_lines(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_TRUE(starts(lines[0], c.first)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], site)) << lines[1];
    EXPECT_EQ(lines[2], "Stack of this operation:");
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], total)) << r.err;
    EXPECT_EQ(lines.back(), "No leak report: the run was stopped at a fault");
  }
}

// A leaked block is in the leak report with its size and site, in the
// trace, and counted below the statistics table.
TEST(LargeBlocks, LeakedBlockIsReportedTracedAndCounted) {
  std::string home = ma_temp_dir_for_test();
  ma_child_result r = tarn({"--debug", "1", "--trace", "--stats", "--leaks"},
                           {LARGE_PROBE, "leak"}, {{"HOME", home}});
  EXPECT_EQ(r.out, "ended\n");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rest = after_stats(ma_lines(r.err));
  ASSERT_GE(rest.size(), 4u) << r.err;
  EXPECT_EQ(rest[0], "Above the largest bucket: 1 allocs, 0 frees, 300000001 "
                     "bytes in use, peak 300000001 bytes");
  EXPECT_EQ(rest[1], "Leak Report {");
  const std::regex leaked("\t +1 +300000001  " + probe_file + ":[0-9]+");
  EXPECT_TRUE(std::regex_match(rest[3], leaked)) << rest[3];
  EXPECT_EQ(rest.back(), "}");
  std::string trace = ma_read_file(home + "/trace");
  const std::regex alloc("alloc   0x[0-9a-f]+ 300000001 [0-9]+ +" + probe_file +
                         "\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(trace, m, alloc)) << trace.substr(0, 400);
}

// The blocks' releases and resizes are traced: each free line cancels the
// alloc line of its address, so the tally of the whole trace finds every
// free line a live block, and what stays live is the C runtime's few small
// blocks, none of the large ones.
TEST(LargeBlocks, TraceOfResizesAndReleasesBalances) {
  std::string home = ma_temp_dir_for_test();
  ma_child_result r =
      tarn({"--debug", "1", "--trace"}, {LARGE_PROBE, "use"}, {{"HOME", home}});
  EXPECT_EQ(r.out, "use ok\n");
  EXPECT_EQ(r.status, 0);
  std::string trace = home + "/trace";
  EXPECT_NE(ma_read_file(trace).find(" 700000000 "), std::string::npos);
  ma_child_result tally = ma_run_program(
      {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", ma_tool("ma_sift"), trace});
  EXPECT_EQ(tally.status, 0) << tally.err;
  EXPECT_NE(tally.out.find("free lines without a live block: 0\n"),
            std::string::npos)
      << tally.out;
  EXPECT_NE(tally.out.find("alloc lines over a live block: 0\n"),
            std::string::npos)
      << tally.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tally.out, m,
                                std::regex(" +[0-9]+ +([0-9]+)  total \\(")))
      << tally.out;
  EXPECT_LT(std::stol(m[1]), 300000000L) << tally.out;
}

// Programs with no heap fault: under every mode the library says nothing
// but the reports asked for, and the leak report lists no leak.
TEST(CleanPrograms, SayNothingButTheReportsAskedFor) {
  std::vector<std::vector<std::string>> modes = every_mode;
  modes.push_back({"--debug", "2", "--check-alloc", "2", "--check-free", "2"});
  modes.push_back({"--trace"});
  modes.push_back({"--debug", "1", "--stomp", "--stats"});
  modes.push_back({"--debug", "2", "--check-alloc", "3", "--check-free", "3",
                   "--scatter", "20", "--stats", "--leaks"});
  modes.push_back({"--leaks"});
  std::string home = ma_temp_dir_for_test();
  for (const char *program : {CLEAN_C, CLEAN_CPP}) {
    ma_child_result base = ma_run_program({program});
    ASSERT_EQ(base.status, 0);
    for (const auto &mode : modes) {
      SCOPED_TRACE(std::string(program) + " " + ::testing::PrintToString(mode));
      ma_child_result r = tarn(mode, {program}, {{"HOME", home}});
      EXPECT_EQ(r.out, base.out);
      EXPECT_EQ(r.status, 0);
      bool stats = false, leaks = false;
      for (const std::string &o : mode)
        stats |= o == "--stats", leaks |= o == "--leaks";
      std::vector<std::string> lines = ma_lines(r.err);
      if (stats)
        lines = after_stats(lines);
      if (leaks)
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Leak Report {", "\t    blocks        bytes  site",
                             "\t         0            0  total (0 sites)",
                             "\tlines read: 0 (alloc 0, free 0, skipped 0)",
                             "\tfree lines without a live block: 0",
                             "\talloc lines over a live block: 0", "}"}));
      else
        EXPECT_TRUE(lines.empty()) << r.err;
    }
  }
}

// The heap walks' success lines come with --verbose, and never from the
// library's own start-up.
TEST(CleanPrograms, WalkLinesWithVerboseOnly) {
  for (bool verbose : {false, true}) {
    std::vector<std::string> mode = {"--debug", "2", "--check-alloc", "3"};
    if (verbose)
      mode.push_back("--verbose");
    ma_child_result r = tarn(mode, {CLEAN_C});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = ma_lines(r.err);
    if (!verbose) {
      EXPECT_TRUE(lines.empty()) << r.err;
      continue;
    }
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : lines) {
      // The program's own line, or the hook routines' for the requests the
      // call-stack source makes for itself and those before it starts.
      EXPECT_TRUE(starts(l, "MA_CHECK OK in '") &&
                  (l.find(clean_file) != std::string::npos ||
                   starts(l, "MA_CHECK OK in 'Base/Memory/bucket/MA_rtns.cpp' "
                             "line ")))
          << l;
    }
  }
}

} // namespace
