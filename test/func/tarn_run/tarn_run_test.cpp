// tarn-run: how options become the library's environment variables, what
// the started program sees, exit statuses, refusals, and whole runs that end
// with the statistics and a leak report.
#include "hook_support.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

const char *const plain_path = "/usr/local/bin:/usr/bin:/bin";

// A clean environment: no preloads and a PATH without the build's tools
// (every child starts without the library's variables).
ma_env clean_env(ma_env extra = {}) {
  ma_env e;
  e.push_back({"LD_PRELOAD", "\x01unset"});
  e.push_back({"PATH", plain_path});
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

ma_child_result tarn(const std::vector<std::string> &args,
                     const ma_env &env = clean_env()) {
  std::vector<std::string> argv{ma_tool("tarn-run")};
  argv.insert(argv.end(), args.begin(), args.end());
  return ma_run_program(argv, env);
}

TEST(TarnRun, HelpListsEveryOption) {
  ma_child_result r = tarn({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: tarn-run [options] -- program [args]\n", 0),
            0u);
  for (const char *opt :
       {"--debug N", "--trace", "--trace-start", "--stomp", "--check-alloc N",
        "--check-free N", "--scatter N", "--start N", "--stop N",
        "--trap FILE[:LINE]", "--stats", "--leaks[=FILE]", "--output FILE",
        "--help"})
    EXPECT_NE(r.out.find(std::string("\n  ") + opt + " "), std::string::npos)
        << opt;
  EXPECT_NE(r.out.find("$HOME/trace"), std::string::npos);
}

struct mapping_case {
  std::vector<std::string> options;
  ma_env env;            // set before tarn-run starts
  const char *variables; // what the program sees, in the probe's order
};

// Options that need the debugging layer turn it on at level 1 unless a
// level is given (by --debug or by MA_DEBUG itself).
const mapping_case mappings[] = {
    {{}, {}, ""},
    {{"--debug", "3"}, {}, "MA_DEBUG=3\n"},
    {{"--debug=3"}, {}, "MA_DEBUG=3\n"},
    {{"--trace"}, {}, "MA_DEBUG=1\nMA_TRACE=1\n"},
    {{"--debug", "0", "--trace"}, {}, "MA_DEBUG=0\nMA_TRACE=1\n"},
    {{"--trace"}, {{"MA_DEBUG", "2"}}, "MA_DEBUG=2\nMA_TRACE=1\n"},
    {{"--stomp", "--trace-start"}, {}, "MA_DEBUG=1\nMA_TSTART=1\nMA_STOMP=1\n"},
    {{"--check-alloc", "2", "--check-free=3", "--scatter", "5"},
     {},
     "MA_DEBUG=1\nMA_ACHECK=2\nMA_FCHECK=3\nMA_SCATTER=5\n"},
    {{"--start", "50", "--stop", "100"},
     {},
     "MA_DEBUG=1\nMA_START=50\nMA_STOP=100\n"},
    {{"--trap", "Base/x.cpp:42"},
     {},
     "MA_DEBUG=1\nMA_FILE=Base/x.cpp\nMA_LINE=42\n"},
    {{"--trap=x.cpp"}, {}, "MA_DEBUG=1\nMA_FILE=x.cpp\n"},
    {{"--trap", "a:b.cpp"}, {}, "MA_DEBUG=1\nMA_FILE=a:b.cpp\n"},
    {{"--stats"}, {}, "MA_DEBUG=1\n"},
    {{"--debug", "0", "--stats"}, {}, "MA_DEBUG=0\n"},
    // Variables set directly pass through untouched.
    {{},
     {{"MA_STOP", "7"}, {"MA_FILE", "y.cpp"}},
     "MA_STOP=7\nMA_FILE=y.cpp\n"},
};

std::string canonical(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : path;
}

// What tarn-run preloads, then what was there before.
std::string our_preload(const std::string &before = "") {
  std::string lib = ma_build_dir() + "/lib/";
  std::string p = canonical(lib + "libkyMSVCRTMem.so") + ":" +
                  canonical(lib + "bucket/libTarn.so") + ":" +
                  canonical(lib + "libtarn_glue.so");
  return before.empty() ? p : p + ":" + before;
}

// The program sees the variables, its own PATH, the preload (which its
// children inherit), and runs engaged.
TEST(TarnRun, OptionsBecomeTheLibrarysVariables) {
  for (const mapping_case &m : mappings) {
    std::string shown;
    for (auto &o : m.options)
      shown += o + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = m.options;
    args.insert(args.end(), {"--", hook_probe(), "env"});
    ma_child_result r = tarn(args, clean_env(m.env));
    EXPECT_EQ(r.out, std::string(m.variables) + "LD_PRELOAD " + our_preload() +
                         "\nPATH " + plain_path + "\nengaged: yes\n");
    EXPECT_EQ(r.status, 0);
  }
}

// A preload of the caller's own comes after ours.
TEST(TarnRun, CallersPreloadKept) {
  for (std::string before :
       {std::string(""), ma_build_dir() + "/test/hook/libhook_early.so"}) {
    SCOPED_TRACE(before);
    ma_child_result r =
        tarn({"--", hook_probe(), "env"}, clean_env({{"LD_PRELOAD", before}}));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "LD_PRELOAD " + our_preload(before));
  }
}

TEST(TarnRun, ExitStatusIsTheProgramsOwn) {
  for (const char *code : {"0", "3", "255"}) {
    ma_child_result r = tarn({"--", hook_probe(), "exit", code});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, atoi(code));
    EXPECT_EQ(r.err, "");
  }
  ma_child_result r =
      tarn({"--debug", "1", "--", hook_probe(), "signal", "15"});
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.status, 15);
  // The program is found on PATH too, and the first non-option starts it.
  r = tarn({"--debug", "0", "true"});
  EXPECT_EQ(r.status, 0);
  r = tarn({"false"});
  EXPECT_EQ(r.status, 1);
}

TEST(TarnRun, ProgramThatCannotStart) {
  std::string dir = ma_temp_dir_for_test();
  ma_write_file(dir + "/not-executable", "#!/bin/sh\n");
  chmod((dir + "/not-executable").c_str(), 0644);
  struct {
    std::string program, reason;
  } cases[] = {
      {"/nonexistent/prog", "No such file or directory"},
      {"no-such-program-anywhere", "No such file or directory"},
      {dir + "/not-executable", "Permission denied"},
  };
  for (auto &c : cases) {
    ma_child_result r = tarn({"--debug", "1", "--", c.program, "arg"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tarn-run: cannot run " + c.program + ": " + c.reason + "\n");
  }
}

TEST(TarnRun, BadOptions) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "no program given"},
      {{"--"}, "no program given"},
      {{"--debug", "1"}, "no program given"},
      {{"--bogus", "--", "true"}, "unknown option '--bogus'"},
      {{"-x", "true"}, "unknown option '-x'"},
      {{"--debug"}, "option '--debug' needs a value"},
      {{"--debug", "x", "--", "true"},
       "option '--debug' needs a number, not 'x'"},
      {{"--stop=-1", "--", "true"}, "option '--stop' needs a number, not '-1'"},
      {{"--scatter=", "--", "true"},
       "option '--scatter' needs a number, not ''"},
      {{"--stomp=1", "--", "true"}, "option '--stomp' takes no value"},
      {{"--trap", ":5", "--", "true"},
       "option '--trap' needs FILE[:LINE], not ':5'"},
      {{"--leaks=", "--", "true"}, "option '--leaks=' needs a file name"},
      {{"--output", "/nonexistent/out", "--", "true"},
       "cannot open /nonexistent/out: No such file or directory"},
  };
  for (auto &c : cases) {
    std::string shown;
    for (auto &a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    ma_child_result r = tarn(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("tarn-run: ") + c.message +
                         "\nTry 'tarn-run --help'.\n");
  }
}

// ---- whole runs
// -----------------------------------------------------------------

// The statistics table: header, one row per bucket, totals, efficiency,
// waste. Returns the lines after it.
std::vector<std::string> expect_stats(const std::vector<std::string> &lines) {
  static const std::regex row(" {0,3}[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ "
                              "+[0-9]+ +[0-9]+ *[0-9]+");
  EXPECT_GE(lines.size(), 54u);
  if (lines.size() < 54)
    return {};
  EXPECT_EQ(
      lines[0],
      "Bucket Allocs  Frees MaxAll MaxFree TotalAllocated Average    Size");
  for (size_t i = 1; i <= 50; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  EXPECT_EQ(lines[50].substr(0, 4), "  49");
  EXPECT_EQ(lines[51].substr(0, 4), "Tot ");
  EXPECT_EQ(lines[52].rfind("Memory efficiency ", 0), 0u);
  EXPECT_EQ(lines[53].rfind("Total wasted due to size problems ", 0), 0u);
  return std::vector<std::string>(lines.begin() + 54, lines.end());
}

// "Leak Report {", the tally's lines each after a tab, "}"; the leaked
// 777-byte block is among what the tally counts: at the probe's own line
// of its malloc call, with its stack, and a total of at least that block.
void expect_leak_report(const std::vector<std::string> &lines) {
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Leak Report {");
  EXPECT_EQ(lines.back(), "}");
  bool probe_site = false, probe_frame = false;
  long blocks = 0, bytes = 0;
  std::regex total("\t +([0-9]+) +([0-9]+)  total \\([0-9]+ sites?\\)");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 1), "\t") << lines[i];
    probe_site |=
        lines[i].find("helpers/hook_probe.cpp:") != std::string::npos &&
        lines[i].find('#') == std::string::npos;
    probe_frame |= lines[i].find(" #0 scenario_leak ") != std::string::npos;
    std::smatch m;
    if (std::regex_match(lines[i], m, total)) {
      blocks = std::stol(m[1]);
      bytes = std::stol(m[2]);
    }
  }
  EXPECT_TRUE(probe_site);
  EXPECT_TRUE(probe_frame);
  EXPECT_GE(blocks, 1);
  EXPECT_GE(bytes, 777);
}

// PATH holds no build folder: ma_sift is found because the glue puts
// tarn-run's own folder first for the report.
TEST(TarnRun, StatisticsAndLeakReportAtExit) {
  ma_child_result r =
      tarn({"--debug", "1", "--stats", "--leaks", "--", hook_probe(), "leak"});
  EXPECT_EQ(r.out, "leaked\n");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rest = expect_stats(ma_lines(r.err));
  expect_leak_report(rest);
}

// Level 2: MA_exit prints the table itself, and --stats adds no second one.
TEST(TarnRun, StatisticsOnceAtLevelTwo) {
  ma_child_result r =
      tarn({"--debug", "2", "--stats", "--", hook_probe(), "exit", "0"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> rest = expect_stats(ma_lines(r.err));
  EXPECT_TRUE(rest.empty());
}

// --output takes the messages off standard error; --leaks=FILE appends the
// report to what FILE held. Relative names are taken from the folder
// tarn-run starts in.
TEST(TarnRun, OutputAndLeakFiles) {
  std::string dir = ma_temp_dir_for_test();
  ma_write_file(dir + "/leaks", "earlier text\n");
  ma_env env = clean_env();
  std::vector<std::string> argv{
      ma_tool("tarn-run"), "--debug",  "1",  "--stats",    "--leaks=leaks",
      "--output",          "messages", "--", hook_probe(), "leak"};
  ma_child_result r = ma_run_program(
      {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, argv[0], argv[1],
       argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8], argv[9]},
      env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "leaked\n");
  EXPECT_EQ(r.err, "");
  std::vector<std::string> rest =
      expect_stats(ma_lines(ma_read_file(dir + "/messages")));
  EXPECT_TRUE(rest.empty());
  std::vector<std::string> leaks = ma_lines(ma_read_file(dir + "/leaks"));
  ASSERT_FALSE(leaks.empty());
  EXPECT_EQ(leaks.front(), "earlier text");
  expect_leak_report(std::vector<std::string>(leaks.begin() + 1, leaks.end()));
}

// The trace goes to $HOME/trace; the program's own allocations are in it.
TEST(TarnRun, TraceFileInHome) {
  std::string home = ma_temp_dir_for_test();
  ma_child_result r = tarn({"--trace", "--", hook_probe(), "leak"},
                           clean_env({{"HOME", home}}));
  EXPECT_EQ(r.status, 0);
  std::string trace = ma_read_file(home + "/trace");
  EXPECT_NE(trace.find("alloc   0x"), std::string::npos);
  EXPECT_NE(trace.find(" 777 "), std::string::npos);
}

// A wrapper that execs the program: the run is closed once, by the image
// that ends the process.
TEST(TarnRun, ProgramReachedThroughExec) {
  ma_child_result r = tarn({"--debug", "1", "--stats", "--leaks", "--",
                            hook_probe(), "exec", "leak"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "leaked\n");
  expect_leak_report(expect_stats(ma_lines(r.err)));
}

// Child processes run engaged but quiet (no reports, no trace of their own
// over the started program's), and so do forks that end with exit().
TEST(TarnRun, ChildProcessesStayQuiet) {
  std::string home = ma_temp_dir_for_test();
  ma_child_result r =
      tarn({"--trace", "--stats", "--", hook_probe(), "spawn", "env"},
           clean_env({{"HOME", home}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "MA_DEBUG=1\nLD_PRELOAD " + our_preload() + "\nPATH " +
                       plain_path + "\nengaged: yes\nchild status 0\n");
  EXPECT_TRUE(expect_stats(ma_lines(r.err)).empty());
  // The child's 100-byte request is not in the trace; the parent's lines are.
  std::string trace = ma_read_file(home + "/trace");
  EXPECT_NE(trace.find("alloc   0x"), std::string::npos);
  EXPECT_EQ(trace.find(" 100    "), std::string::npos);

  r = tarn({"--debug", "1", "--stats", "--", hook_probe(), "fork-stress", "2",
            "2", "5"});
  EXPECT_EQ(r.out, "forks=10 failed=0\n");
  EXPECT_TRUE(expect_stats(ma_lines(r.err)).empty());
}

// With --exit-on-failure the library ends the process itself (status 1) on
// a request it cannot meet; the run is still closed with the reports asked
// for, and the blocks live at the stop are not called leaks.
TEST(TarnRun, ReportsAlsoWhenTheLibraryEndsTheProcess) {
  if (sizeof(void *) != 8)
    GTEST_SKIP() << "needs a size beyond 32 bits";
  ma_child_result r = tarn({"--debug", "1", "--stats", "--leaks",
                            "--exit-on-failure", "--", hook_probe(), "absurd"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = ma_lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Bucket request of -1 too large! in ", 0), 0u)
      << lines[0];
  std::vector<std::string> rest =
      expect_stats(std::vector<std::string>(lines.begin() + 1, lines.end()));
  EXPECT_EQ(rest, std::vector<std::string>{
                      "No leak report: the run was stopped at a fault"});
}

} // namespace
