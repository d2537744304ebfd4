// tarn-run --fail-on-leaks: the exit status after the leak report.
#include "ma_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Runs tarn-demo under tarn-run and checks what comes back: the exit status with and without the
// leak gate, and the text of the leak report. Both tests first assert that the two programs exist,
// so a missing build fails them instead of being skipped. One test walks a table of option sets;
// the other compares the report of a run without leaks with that of a run that leaves three
// blocks.
bool ma_runs_here() {
  struct stat st;
  return stat(ma_tool("tarn-run").c_str(), &st) == 0 &&
         stat(ma_tool("tarn-demo").c_str(), &st) == 0;
}

TEST(LeakGate, ExitStatuses) {
  ASSERT_TRUE(ma_runs_here()) << "tarn-run or tarn-demo not built";
  // --leak leaves three blocks, so a limit of 3 passes and a limit of 2 gives 100: the gate fails
  // only above N.
  struct {
    const char *name;
    std::vector<std::string> gate, program;
    int status;
  } cases[] = {
      {"no leak", {"--fail-on-leaks"}, {}, 0},
      {"leaks over the default of 0", {"--fail-on-leaks"}, {"--leak"}, 100},
      {"leaks under N", {"--fail-on-leaks=3"}, {"--leak"}, 0},
      {"leaks over N", {"--fail-on-leaks=2"}, {"--leak"}, 100},
      {"the program's own failure comes first",
       {"--fail-on-leaks"},
       {"--leak", "--no-such-flag"},
       2},
      {"the library ends the process",
       {"--fail-on-leaks"},
       {"--leak", "--overrun"},
       1},
      {"without the gate leaks do not fail", {"--leaks"}, {"--leak"}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {ma_tool("tarn-run")};
    argv.insert(argv.end(), c.gate.begin(), c.gate.end());
    // Ends tarn-run's own options; what follows is the program and its arguments.
    argv.push_back("--");
    argv.push_back(ma_tool("tarn-demo"));
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    auto r = ma_run_program(argv);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// The gate counts what the leak report lists: the program's own blocks, not
// the library's reserve nor the runtime's buffers nor the report's stream.
TEST(LeakGate, ReportListsOnlyTheProgramsBlocks) {
  ASSERT_TRUE(ma_runs_here()) << "tarn-run or tarn-demo not built";
  auto clean = ma_run_program(
      {ma_tool("tarn-run"), "--leaks", "--", ma_tool("tarn-demo")});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // Matched as one string, so no site row can stand between the heading and the zero total.
  EXPECT_NE(clean.err.find("Leak Report {\n"
                           "\t    blocks        bytes  site\n"
                           "\t         0            0  total (0 sites)\n"),
            std::string::npos)
      << clean.err;
  auto leaky = ma_run_program({ma_tool("tarn-run"), "--leaks", "--",
                               ma_tool("tarn-demo"), "--leak", "--sites"});
  ASSERT_EQ(leaky.status, 0) << leaky.err;
  // The site includes its line number: moving that allocation in tarn_demo.cpp breaks this match.
  EXPECT_NE(leaky.err.find("\t         3         3000  "
                           "examples/tarn-demo/tarn_demo.cpp:23\n"
                           "\t         3         3000  total (1 sites)\n"),
            std::string::npos)
      << leaky.err;
}

} // namespace
