// Each scenario used to hang (or crash) under tarn-run; every run has a time
// limit, so a hang fails as ended by SIGALRM instead of blocking the suite.
#include "hook_support.h"

#include <gtest/gtest.h>

namespace {

constexpr int hang_limit_s = 60;

struct launch {
  const char *name;
  std::vector<std::string> tarn_options; // empty: the hook library alone
};

const launch tarn_modes[] = {
    {"tarn-run, plain", {"--debug", "0"}},
    {"tarn-run, debug and stomp", {"--debug", "1", "--stomp"}},
    {"tarn-run, level 2, both check modes",
     {"--debug", "2", "--check-alloc", "3", "--check-free", "3", "--scatter",
      "500"}},
};

std::string probe() { return ma_build_dir() + "/test/hook/hang_probe"; }

ma_child_result run_with(const launch &l,
                         const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  ma_env env;
  if (l.tarn_options.empty()) {
    env.push_back({"LD_PRELOAD", hook_library()});
  } else {
    argv.push_back(ma_tool("tarn-run"));
    argv.insert(argv.end(), l.tarn_options.begin(), l.tarn_options.end());
    argv.push_back("--");
  }
  argv.push_back(probe());
  argv.insert(argv.end(), args.begin(), args.end());
  return ma_run_program(argv, env, "", hang_limit_s);
}

// The fork scenarios under every mode and through the hook library alone.
std::vector<launch> fork_launches() {
  std::vector<launch> all{{"hook library alone", {}}};
  all.insert(all.end(), std::begin(tarn_modes), std::end(tarn_modes));
  return all;
}

void expect_ended(const ma_child_result &r, const std::string &out) {
  ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, out);
}

// The parent never had a second thread, so the C library does not reset
// its stream-list lock in the child: a lock the fork handlers left held
// there blocks the child's thread in fopen forever.
TEST(NoHang, SingleThreadedParentsChildStartsAStreamThread) {
  for (const launch &l : fork_launches()) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < 5 && !HasFailure(); ++i)
      expect_ended(run_with(l, {"stream-child", "20"}), "forks=20 failed=0\n");
  }
}

// A timer's handler forks, nearly always while the main loop is inside
// fork() with the handlers' locks taken; every child allocates and checks.
TEST(NoHang, SignalHandlerForksDuringAStormOfForks) {
  for (const launch &l : fork_launches()) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < 3 && !HasFailure(); ++i)
      expect_ended(run_with(l, {"fork-storm", "1000"}),
                   "forks=1000 failed=0 handler failed=0 heap ok\n");
  }
}

// Eight threads exhaust a 200 MiB address-space allowance together. The run
// ends, either with every thread seeing a null result (status 0) or with one
// orderly end at the first failure (status 1), after the failure report;
// never by a signal (the end-of-run walk used to race the other threads)
// and never by the time limit.
TEST(NoHang, ThreadsRunOutOfMemoryTogether) {
  for (const launch &l : tarn_modes) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < 5 && !HasFailure(); ++i) {
      ma_child_result r = run_with(l, {"oom-threads", "8", "200"});
      ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
      if (r.status == 0)
        EXPECT_EQ(r.out, "threads=8 exhausted=8\n");
      else
        EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("nsufficient virtual memory"), std::string::npos)
          << r.err;
    }
  }
}

} // namespace
