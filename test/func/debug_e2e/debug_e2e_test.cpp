// End to end: an application linked to the shared bucket build, configured
// by the environment alone, with a leak, an overrun and a write into a
// released block; and the tally program on a long trace against a listing
// taken at the same moment.
#include "ma_debug_test.h"
#include "ma_test.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

struct Run {
  ma_child_result r;
  std::vector<std::pair<std::string, int>> sites;
  std::vector<unsigned long> blocks;
};

Run run(std::vector<std::string> steps, ma_env env) {
  steps.insert(steps.begin(), MA_E2E_PROG);
  Run out;
  out.r = ma_run_program(steps, env);
  for (auto &l : ma_lines(out.r.out)) {
    if (l.rfind("site ", 0) == 0) {
      size_t colon = l.rfind(':');
      out.sites.push_back(
          {l.substr(5, colon - 5), std::stoi(l.substr(colon + 1))});
    } else if (l.rfind("block ", 0) == 0) {
      out.blocks.push_back(strtoul(l.c_str() + 6, nullptr, 16));
    }
  }
  return out;
}

std::string sift_dir() { return ma_build_dir() + "/bin"; }
bool have_sift() {
  return access((sift_dir() + "/ma_sift" + ma_exe_suffix).c_str(), X_OK) == 0;
}

std::string escaped(const std::string &s) {
  return std::regex_replace(s, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

TEST(EndToEnd, LeakReportNamesTheLeakingSite) {
  ASSERT_TRUE(have_sift()) << "ma_sift is not built in " << sift_dir();
  std::string tmp = ma_temp_dir_for_test();
  auto x = run({"leak", "report", "exit"},
               {{"MA_DEBUG", "1"},
                {"PATH", sift_dir() + ma_path_separator + getenv("PATH")},
                {"TMPDIR", tmp}});
  ASSERT_EQ(x.r.status, 0) << x.r.err;
  ASSERT_EQ(x.sites.size(), 1u) << x.r.out;
  EXPECT_EQ(x.r.out.substr(x.r.out.size() - 5), "done\n");
  // The whole of standard error is the report: the released block is not
  // in it, and MA_exit at level 1 finds nothing and prints nothing.
  auto &[file, line] = x.sites[0];
  std::regex report("Leak Report \\{\n(\t[^\n]*\n)*"
                    "\t +1 +100  " +
                    escaped(file + ":" + std::to_string(line)) +
                    "\n\t +1 +100  total[^\n]*\n(\t[^\n]*\n)*\\}\n");
  EXPECT_TRUE(std::regex_match(x.r.err, report)) << x.r.err;
}

TEST(EndToEnd, OverrunByOneBytePastTheBucket) {
  struct {
    const char *name;
    std::vector<std::string> steps;
    ma_env env;
    const char *outcome; // "fatal", "quiet" or "check ok"
  } cases[] = {
      {"level 1 checks every release",
       {"overrun"},
       {{"MA_DEBUG", "1"}},
       "fatal"},
      {"level 2 with release checks",
       {"overrun"},
       {{"MA_DEBUG", "2"}, {"MA_FCHECK", "1"}},
       "fatal"},
      {"level 2 walking every list on release",
       {"overrun"},
       {{"MA_DEBUG", "2"}, {"MA_FCHECK", "3"}},
       "fatal"},
      {"level 2 without release checks",
       {"overrun"},
       {{"MA_DEBUG", "2"}},
       "quiet"},
      {"no debugging", {"overrun"}, {}, "quiet"},
      {"past the request, inside the bucket",
       {"inside"},
       {{"MA_DEBUG", "1"}},
       "quiet"},
      {"inside the bucket, then a check",
       {"inside", "check"},
       {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}},
       "check ok"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto x = run(c.steps, c.env);
    ASSERT_FALSE(x.sites.empty()) << x.r.out << x.r.err;
    std::string outcome = c.outcome;
    if (outcome == "fatal") {
      EXPECT_EQ(x.r.status, 1);
      // 39 reserve allocations, the block's allocation and its release.
      EXPECT_EQ(x.r.err,
                "Trailer damage\n" +
                    ma_fatal_text(x.sites[0].first, x.sites[0].second, 41));
      EXPECT_EQ(x.r.out.find("done"), std::string::npos);
    } else {
      EXPECT_EQ(x.r.status, 0) << x.r.err;
      EXPECT_EQ(x.r.err,
                outcome == "quiet"
                    ? ""
                    : ma_check_ok_text(x.sites[1].first, x.sites[1].second));
    }
  }
}

TEST(EndToEnd, WriteIntoAReleasedBlock) {
  struct {
    const char *name;
    std::vector<std::string> steps;
    ma_env env;
  } cases[] = {
      {"release walks over the free lists",
       {"reuse"},
       {{"MA_DEBUG", "2"}, {"MA_STOMP", ""}, {"MA_FCHECK", "2"}}},
      {"MA_check", {"reuse", "check"}, {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}}},
      {"MA_exit", {"reuse", "exit"}, {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}}},
      {"without stomp", {"reuse", "check", "exit"}, {{"MA_DEBUG", "1"}}},
  };
  for (int k = 0; k < 4; ++k) {
    auto &c = cases[k];
    SCOPED_TRACE(c.name);
    auto x = run(c.steps, c.env);
    ASSERT_FALSE(x.sites.empty() || x.blocks.empty()) << x.r.out << x.r.err;
    // Where the block was allocated (named, not bound: lambdas use them).
    const std::string file = x.sites[0].first;
    const int line = x.sites[0].second;
    unsigned long p = x.blocks[0];
    std::string report = "base " + ma_hex8(p) + ": offset=8\n" +
                         "Free block reused at\n" + ma_hex8(p + 8) +
                         ": '0x12345678 0xdeadbeef 0xdeadbeef 0xdeadbeef '\n";
    // 39 reserve allocations, then two allocations and their releases.
    std::string fatal = ma_fatal_text(file, line, 43);
    auto ok = [&](int l) { return ma_check_ok_text(file, l); };
    if (k == 0) {
      // The block's own release walks first and finds it intact.
      EXPECT_EQ(x.r.status, 1);
      EXPECT_EQ(x.r.err, ok(line + 2) + report + fatal);
    } else if (k == 1) {
      EXPECT_EQ(x.r.status, 1);
      EXPECT_EQ(x.r.err, report + "Memory check failed in '" + file +
                             "' line " + std::to_string(x.sites[1].second) +
                             "\n" + fatal);
    } else if (k == 2) {
      EXPECT_EQ(x.r.status, 0) << x.r.err;
      size_t word = sizeof(void *);
      EXPECT_EQ(x.r.err, report + "Error at record: " +
                             ma_pointer_text(p - 10 * word + 2 * word) + "\n");
      EXPECT_EQ(x.r.out.substr(x.r.out.size() - 5), "done\n");
    } else {
      EXPECT_EQ(x.r.status, 0) << x.r.err;
      EXPECT_EQ(x.r.err, ok(x.sites[1].second));
    }
  }
}

// The text report up to its total line: sites, their blocks and bytes.
std::string tally_table(const std::string &report) {
  size_t total = report.find(" total (");
  if (total == std::string::npos)
    return "no total line in: " + report;
  return report.substr(0, report.find('\n', total) + 1);
}

TEST(EndToEnd, TallyOfTheTraceAgreesWithTheListing) {
  ASSERT_TRUE(have_sift()) << "ma_sift is not built in " << sift_dir();
  std::string home = ma_temp_dir_for_test();
  auto x = run({"churn=10000", "dump=" + home + "/listing"},
               {{"MA_DEBUG", "1"}, {"MA_TRACE", "1"}, {"HOME", home}});
  ASSERT_EQ(x.r.status, 0) << x.r.err;
  std::string trace = ma_read_file(home + "/trace");
  std::string listing = ma_read_file(home + "/listing");
  size_t trace_lines = ma_lines(trace).size();
  EXPECT_GT(trace_lines, 5000u);
  EXPECT_GT(ma_lines(listing).size(), 100u);
  std::string sift = sift_dir() + "/ma_sift";
  auto of_trace = ma_run_program({sift, home + "/trace"});
  auto of_listing = ma_run_program({sift, home + "/listing"});
  ASSERT_EQ(of_trace.status, 0) << of_trace.err;
  ASSERT_EQ(of_listing.status, 0) << of_listing.err;
  EXPECT_EQ(tally_table(of_trace.out), tally_table(of_listing.out));
  // Every free line met the alloc line of its block, and no block was
  // handed out twice.
  EXPECT_NE(of_trace.out.find("free lines without a live block: 0\n"),
            std::string::npos)
      << of_trace.out;
  EXPECT_NE(of_trace.out.find("alloc lines over a live block: 0\n"),
            std::string::npos)
      << of_trace.out;
}

} // namespace
