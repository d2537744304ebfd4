// A fork() taken while another thread holds an allocator lock leaves the
// child with a lock nobody will release: these runs hang if the hook
// library's bootstrap lock (or libTarn's) is not kept across fork, or is
// taken in the wrong order against the C library's stream-list lock. Each
// scenario runs many times; a hung run is ended by the run's time limit and
// fails as killed by a signal.
#include "hook_support.h"

#include <gtest/gtest.h>

namespace {

constexpr int runs = 15;
constexpr int hang_limit_s = 60;

struct launch {
  const char *name;
  std::vector<std::string> tarn_options; // empty: the hook library alone
};

const launch launches[] = {
    {"hook library alone", {}},
    {"tarn-run, plain", {"--debug", "0"}},
    {"tarn-run, debug", {"--debug", "1"}},
};

ma_child_result run_with(const launch &l,
                         const std::vector<std::string> &args) {
  return l.tarn_options.empty()
             ? run_hooked(args, "", {}, hang_limit_s)
             : run_tarn(l.tarn_options, args, "", {}, hang_limit_s);
}

void expect_clean(const ma_child_result &r, const std::string &out) {
  EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
  // Forked children stay quiet: only the started process closes the run.
  EXPECT_EQ(r.err, "");
}

// Eight threads allocate, resize and release (aligned blocks too) while four
// others fork; every child allocates and ends with exit().
TEST(HookFork, ForkWhileThreadsAllocate) {
  for (const launch &l : launches) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < runs && !HasFailure(); ++i)
      expect_clean(run_with(l, {"fork-stress", "8", "4", "40"}),
                   "forks=160 failed=0\n");
  }
}

// Readers hold their stream's lock while getline grows its buffer, one
// thread flushes every stream (holding the list lock, waiting for stream
// locks), one forks. Children allocate and leave with _exit.
TEST(HookFork, ForkWhileStreamsAreFlushedAndLongLinesRead) {
  std::string dir = ma_temp_dir_for_test();
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += std::string(i % 3 == 0 ? 40000 : 300, (char)('a' + i % 26)) + "\n";
  ma_write_file(dir + "/lines", text);
  for (const launch &l : launches) {
    SCOPED_TRACE(l.name);
    for (int i = 0; i < runs && !HasFailure(); ++i)
      expect_clean(
          run_with(l, {"getline-stress", dir + "/lines", "4", "40", "20"}),
          "forks=40 failed=0 readers failed=0\n");
  }
}

// Four threads each release a block from a thread_local destructor and
// another from a key destructor; at exit the main thread's thread_local
// destructor and a library destructor (after the glue has closed the run)
// release and allocate again. "busy": a detached thread allocates on while
// the process ends under it (not with the debug layer, whose end-of-run
// walk wants a quiet heap).
TEST(HookFork, ThreadLocalDestructorsRelease) {
  const std::string out = "thread destructors run: 8\nlate free done\n";
  expect_clean(run_hooked({"tls", "busy"}), out);
  expect_clean(run_tarn({"--debug", "0"}, {"tls", "busy"}), out);
  expect_clean(run_tarn({"--debug", "1"}, {"tls"}), out);
  expect_clean(run_tarn({"--debug", "1", "--stomp"}, {"tls"}), out);
}

} // namespace
