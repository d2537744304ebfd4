// Each scenario used to hang (or crash) under tarn-run; every run has a time
// limit, so a hang fails as ended by SIGALRM instead of blocking the suite.
#include "hook_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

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

// ---- threads out of memory together -------------------------------------

// The lines of the library's report on a failed request, one kind each.
// Every failing request prints its report's lines in this order, but the
// threads print at once, so the lines of different reports interleave: the
// tests count the kinds instead of reading reports whole.
enum report_line {
  gulp_failed, // the new gulp failed: four lines
  gulp_limit,
  gulp_admin,
  gulp_error,
  large_failed,   // the block above the gulp failed: one line
  large_used,     // its debug line
  used_kb,        // debug: after the gulp lines and after the request's
  request_failed, // debug: the request's file, line and size
  plain_failed,   // plain: the one line
  block_title,    // the standard-error block: eight lines
  block_used,
  block_requested, // the rounded size again
  block_arena,
  block_swap,
  block_memory,
  block_total,
  block_bucket,
  report_line_kinds
};

const std::regex &report_form(int kind) {
  static const std::regex forms[report_line_kinds] = {
      std::regex(R"(Failed to allocate 262144 bytes \(256K\) \(<MA_GULP\))"),
      std::regex(R"(System imposed memory use limit exceeded\.)"),
      std::regex(R"(See your system administrator to increase these limits)"),
      std::regex(R"(System error: Cannot allocate memory)"),
      std::regex(R"(Failed to allocate \d+ld bytes \(\d+K\) \(>MA_GULP\))"),
      std::regex(R"(memory used so far = \d+kB \(\d+Mb  0Gb\))"),
      std::regex(R"(memory used so far = \d+kB)"),
      std::regex(R"(allocation of (\d+) bytes failed in (\S+ at line \d+): )"
                 R"(Insufficient virtual memory \(that means swap, not )"
                 R"(virtual swap\)\.)"),
      std::regex(R"(ERROR: Insufficient virtual memory \(that means swap, )"
                 R"(not virtual swap\)\.)"),
      std::regex(R"( ___Insufficient Virtual Memory \(that means swap, not )"
                 R"(virtual swap\)___ Location: 0)"),
      std::regex(R"( Memory used so far = +\d+\.\d{3}Mb)"),
      std::regex(R"( Aligned bytes requested: (\d+)ld \( *\d+\.\d\dMb\))"),
      std::regex(R"( Arena size being allocated to satisfy request: 0ld )"
                 R"(\(   0\.00Mb\))"),
      std::regex(R"( Swap reportedly available: 0ld \(   0\.00Mb\))"),
      std::regex(R"( Memory reportedly available: 0ld \(   0\.00Mb\))"),
      std::regex(R"( Total Memory\+Swap reportedly available: 0ld )"
                 R"(\(   0\.00\))"),
      std::regex(R"( Bp->size = \d+ \( *\d+\.\d\dMb\))"),
  };
  return forms[kind];
}

struct report_tally {
  int count[report_line_kinds] = {};
  // The sizes the debug line and the block name, each sorted.
  std::vector<long> request_sizes, block_sizes;
  std::set<std::string> request_sites; // "<file> at line <n>"
};

// The one request of the probe that fails is the malloc in counted_malloc:
// the report names it as the program's own site, or, where the site could
// not be found (its look-up may itself find no memory), the hook's own.
void expect_request_sites(const std::set<std::string> &sites) {
  static const std::regex hook_site(R"(\S*MA_rtns\.cpp at line \d+)");
  const std::string file =
      ma_source_dir() + "/test/func/no_hang/helpers/hang_probe.cpp";
  auto lines = ma_lines(ma_read_file(file));
  auto at = std::find(lines.begin(), lines.end(), "  void *p = malloc(n);");
  ASSERT_NE(at, lines.end());
  const std::string probe_site =
      file + " at line " + std::to_string(at - lines.begin() + 1);
  for (const std::string &site : sites)
    EXPECT_TRUE(site == probe_site || std::regex_match(site, hook_site))
        << site;
}

// Every line of `err` must be one of the report's; the kinds are counted.
report_tally tally_reports(const std::string &err) {
  report_tally t;
  for (const std::string &line : ma_lines(err)) {
    std::smatch m;
    int kind = 0;
    while (kind < report_line_kinds &&
           !std::regex_match(line, m, report_form(kind)))
      ++kind;
    EXPECT_LT(kind, report_line_kinds) << "not a line of the report: " << line;
    if (kind == report_line_kinds)
      continue;
    ++t.count[kind];
    if (kind == request_failed) {
      t.request_sizes.push_back(std::stol(m[1]));
      t.request_sites.insert(m[2]);
    }
    if (kind == block_requested)
      t.block_sizes.push_back(std::stol(m[1]));
  }
  std::sort(t.request_sizes.begin(), t.request_sizes.end());
  std::sort(t.block_sizes.begin(), t.block_sizes.end());
  return t;
}

ma_child_result run_out_of_memory(const launch &l, bool exit_on_failure) {
  launch with = l;
  if (exit_on_failure)
    with.tarn_options.insert(with.tarn_options.begin(), "--exit-on-failure");
  return run_with(with, {"oom-threads", "8", "200"});
}

bool debug_mode(const launch &l) { return l.tarn_options[1] != "0"; }

// Each debug run looks up the site of every failed request: slow on i386.
constexpr int oom_runs = 4;

// Eight threads exhaust a 200 MiB address-space allowance together, free
// what they got and go on allocating. Every failed request returns null
// with ENOMEM after its whole report, and the process ends by itself with
// the program's own status: never by a signal (the end-of-run walk used to
// race the other threads) nor by the time limit.
TEST(NoHang, ThreadsRunOutOfMemoryTogether) {
  static const std::regex summary(
      "threads=8 exhausted=8 failures=(\\d+) not ENOMEM=0\nend of run\n");
  for (const launch &l : tarn_modes) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < oom_runs && !HasFailure(); ++i) {
      ma_child_result r = run_out_of_memory(l, false);
      ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.out, m, summary)) << r.out;
      const int n = std::stoi(m[1]); // every thread failed at least once
      EXPECT_GE(n, 8);
      report_tally t = tally_reports(r.err);
      const int gulps = t.count[gulp_failed], large = t.count[large_failed];
      EXPECT_EQ(gulps + large, n);
      for (int k : {gulp_limit, gulp_admin, gulp_error})
        EXPECT_EQ(t.count[k], gulps);
      for (int k = block_title; k <= block_bucket; ++k)
        EXPECT_EQ(t.count[k], n) << "line kind " << k;
      if (debug_mode(l)) {
        EXPECT_EQ(t.count[large_used], large);
        EXPECT_EQ(t.count[used_kb], n + gulps);
        EXPECT_EQ(t.count[request_failed], n);
        EXPECT_EQ(t.request_sizes, t.block_sizes);
        expect_request_sites(t.request_sites);
        EXPECT_EQ(t.count[plain_failed], 0);
      } else {
        EXPECT_EQ(t.count[plain_failed], n);
        for (int k : {large_used, used_kb, request_failed})
          EXPECT_EQ(t.count[k], 0);
      }
    }
  }
}

// With --exit-on-failure the first failed request ends the process once,
// in order: its report whole, the exit handlers once (the program's own
// among them), status 1. Threads that failed at the same moment may have
// begun their reports, so there may be more of each line, but never more
// than reports begun.
TEST(NoHang, ThreadsRunOutOfMemoryTogetherAndTheFirstFailureEndsTheRun) {
  for (const launch &l : tarn_modes) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < oom_runs && !HasFailure(); ++i) {
      ma_child_result r = run_out_of_memory(l, true);
      ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "end of run\n");
      report_tally t = tally_reports(r.err);
      const int begun = t.count[gulp_failed] + t.count[large_failed];
      EXPECT_GE(t.count[block_bucket], 1) << r.err; // the last line
      for (int k = 0; k < report_line_kinds; ++k)
        EXPECT_LE(t.count[k], k == used_kb ? 2 * begun : begun)
            << "line kind " << k << "\n"
            << r.err;
      EXPECT_EQ(t.count[debug_mode(l) ? plain_failed : request_failed], 0);
      expect_request_sites(t.request_sites);
    }
  }
}

} // namespace
