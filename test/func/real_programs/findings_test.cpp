// Faults that real programs showed under tarn-run, each in the smallest
// form that shows it.
#include "ma_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

std::string fd_list() { return ma_build_dir() + "/test/real/fd_list"; }

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// A program that checks which descriptors a child inherited (a language's
// own process tests do) saw one more under tarn-run: the copy of the
// --output file that every engaged process held. With --output, the
// program's descriptor table is its own; messages still reach the file,
// from the started process and from its children.
TEST(RealProgramFindings, OutputFileTakesNoDescriptor) {
  std::string dir = ma_temp_dir_for_test();
  for (const char *how : {"alone", "child"}) {
    std::vector<std::string> args{fd_list()};
    if (std::string(how) == "child")
      args.push_back("child");
    ma_child_result base = ma_run_program(args);
    ASSERT_EQ(base.status, 0) << base.err;
    for (bool walks : {false, true}) {
      const char *level = walks ? "2" : "0";
      SCOPED_TRACE(std::string(how) + ", level " + level);
      std::string out = dir + "/messages-" + how + "-" + level;
      // --stack 0: with stacks on, the unwinder's own pipe (close-on-exec,
      // numbered above 512) is one more entry in the table; see DECISIONS.
      std::vector<std::string> argv{
          ma_tool("tarn-run"), "--debug", level, "--stack", "0",
          "--output",          out};
      if (walks)
        argv.insert(argv.end(), {"--check-alloc", "3", "--verbose"});
      argv.push_back("--");
      argv.insert(argv.end(), args.begin(), args.end());
      ma_child_result r = ma_run_program(argv);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, base.out);
      EXPECT_EQ(r.err, "");
      // A walk's line for each of the program's own five blocks per
      // process, and for the C library's.
      size_t processes = std::string(how) == "child" ? 2 : 1;
      size_t reports = count_of(ma_read_file(out), "MA_CHECK OK in ");
      if (walks)
        EXPECT_GE(reports, 5 * processes);
      else
        EXPECT_EQ(reports, 0u);
    }
  }
}

// A child that cannot open the --output file (Python's process tests run
// children as another user) put "tarn-run: cannot open ..." and then all
// its messages on standard error, which is the program's.
TEST(RealProgramFindings, ChildThatCannotOpenTheOutputStaysOffStderr) {
  ma_child_result base = ma_run_program({fd_list(), "child"});
  ASSERT_EQ(base.status, 0) << base.err;
  // Level 2 with --verbose: the child has messages of its own to place.
  for (const char *level : {"0", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    std::string dir = ma_temp_dir_for_test() + "/messages";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string out = dir + "/out";
    ma_child_result r =
        ma_run_program({ma_tool("tarn-run"), "--debug", level, "--stack", "0",
                        "--check-alloc", "3", "--verbose", "--output", out,
                        "--", fd_list(), "--gone", out, "child"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, base.out);
    EXPECT_EQ(r.err, "");
  }
}

} // namespace
