// Under tarn-run, a program's write of one byte past what it asked for (in
// the bucket's slack or past the bucket) and a release by the wrong family
// (new[] by delete or free, new by delete[] or free, malloc by delete), in
// buckets and above them, are reported with the block's sites and stop the
// run with status 1; the correct pairings, in-place growth and the usable
// size print nothing. A refused new keeps C++'s contract.
#include "ma_test.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The expected messages, with "%P" for an address, "%N" for the operation
// count, "%S" for the stacks of a fatal report and "@" for a site in one of
// the programs ("FILE line N").
std::regex pattern_of(const std::string &expected) {
  std::string re;
  for (size_t i = 0; i < expected.size(); ++i) {
    char ch = expected[i];
    if (expected.compare(i, 2, "%P") == 0) {
      re += "0x[0-9a-f]{8,16}";
      ++i;
    } else if (expected.compare(i, 2, "%N") == 0) {
      re += "[0-9]+";
      ++i;
    } else if (expected.compare(i, 2, "%S") == 0) {
      re += "(Stack of [^\n]+:\n(    #[^\n]+\n)+)*";
      ++i;
    } else if (ch == '@') {
      re += "\\S*/programs/faults\\.c(pp)? line [0-9]+";
    } else {
      if (strchr("\\^$.|?*+()[]{}", ch))
        re += '\\';
      re += ch;
    }
  }
  return std::regex(re);
}

struct Case {
  const char *program; // "c" or "cpp"
  const char *name;
  std::vector<std::string> options; // tarn-run's
  int status;
  const char *out;      // the program's standard output
  const char *messages; // the library's, on standard error
};

// A walk's or a release's report of a slack written into; a fatal stop's
// last two lines.
#define SLACK(offset, requested)                                               \
  "Slack damage\nbase %P: offset=" offset " requested=" requested "\n"
#define STOPPED "Memory allocated from @\n%STotal memory operations %N\n"
// The release stops the run (and the end of the run walks no more).
#define SLACK_STOP(offset, requested) SLACK(offset, requested) STOPPED
// A request no system can meet (the size is the largest 32-bit figure).
#define REFUSED "Bucket request of -1 too large! in @\n"
#define PLAIN_REFUSED "ERROR: Internal memory allocation error.\n"
#define MISMATCH(made, released)                                               \
  "Freeing " made " memory with " released " in @\n" STOPPED

const std::vector<std::string> level1 = {"--debug", "1"};
const std::vector<std::string> stomp = {"--debug", "1", "--stomp"};
const std::vector<std::string> walks = {"--debug", "2",         "--check-alloc",
                                        "2",       "--scatter", "1"};

const Case cases[] = {
    // One byte past the request, inside the slack: at the release, then by
    // the end-of-run walk.
    {"c", "one-past-request", level1, 1, "", SLACK_STOP("100", "100")},
    {"c", "one-past-request", stomp, 1, "", SLACK_STOP("100", "100")},
    {"c", "last-guarded-byte", level1, 1, "", SLACK_STOP("119", "100")},
    // A stray write past the guard and short of the trailer goes unseen.
    {"c", "past-the-guard", level1, 0, "", ""},
    // A live block: the end-of-run walk reports and the run goes on; a
    // walk of the check modes stops it.
    {"c", "live-at-exit", level1, 0, "",
     SLACK("103", "100") "Error at record: %P\nMemory allocated from @\n%S"},
    {"c", "live-at-exit", walks, 1, "", SLACK_STOP("103", "100")},
    // At the exact bucket size the trailer takes the write.
    {"c", "past-bucket", level1, 1, "", "Trailer damage\n" STOPPED},
    // calloc, a moved realloc and an in-place shrink guard what was asked.
    {"c", "calloc", level1, 1, "", SLACK_STOP("100", "100")},
    {"c", "realloc-moved", level1, 1, "", SLACK_STOP("200", "200")},
    {"c", "realloc-shrunk", level1, 1, "in place\n", SLACK_STOP("20", "20")},
    // A growth in place that would take the written byte in reports it.
    {"c", "overrun-then-grown", level1, 1, "", SLACK_STOP("100", "100")},
    {"cpp", "new-one-past", level1, 1, "", SLACK_STOP("100", "100")},
    // Releases by the wrong family.
    {"cpp", "new[]-delete", level1, 1, "", MISMATCH("new[]", "delete")},
    {"cpp", "new[]-free", level1, 1, "", MISMATCH("new[]", "free")},
    {"cpp", "new-delete[]", level1, 1, "", MISMATCH("new", "delete[]")},
    {"cpp", "new-free", level1, 1, "", MISMATCH("new", "free")},
    {"cpp", "malloc-delete", level1, 1, "", MISMATCH("malloc", "delete")},
    {"cpp", "new[]-delete", walks, 1, "", MISMATCH("new[]", "delete")},
    // Blocks above the largest bucket record their family as well.
    {"cpp", "large-new[]-delete", level1, 1, "", MISMATCH("new[]", "delete")},
    {"cpp", "large-new[]-delete", walks, 1, "", MISMATCH("new[]", "delete")},
    {"cpp", "large-new-free", level1, 1, "", MISMATCH("new", "free")},
    {"cpp", "large-malloc-delete[]", level1, 1, "",
     MISMATCH("malloc", "delete[]")},
    // Their trailer lies right after the request.
    {"cpp", "large-new[]-one-past", level1, 1, "", "Trailer damage\n" STOPPED},
    // A refused new throws (after the new-handler, called again until it
    // gives up), a nothrow new is null; the library's report comes first.
    // --exit-on-failure keeps the library's end.
    {"cpp", "new-refused", {}, 0, "bad_alloc\n", PLAIN_REFUSED},
    {"cpp", "new[]-refused", {}, 0, "bad_alloc\n", PLAIN_REFUSED},
    {"cpp", "new-refused", level1, 0, "bad_alloc\n", REFUSED},
    {"cpp", "new[]-refused", stomp, 0, "bad_alloc\n", REFUSED},
    {"cpp", "nothrow-refused", level1, 0, "null\n", REFUSED},
    {"cpp", "nothrow-refused", {}, 0, "null\n", PLAIN_REFUSED},
    {"cpp", "handler-refused", level1, 0, "handler 1, bad_alloc\n",
     REFUSED REFUSED},
    {"cpp", "new-refused", {"--exit-on-failure"}, 1, "", PLAIN_REFUSED},
    {"cpp",
     "new[]-refused",
     {"--debug", "1", "--exit-on-failure"},
     1,
     "",
     REFUSED},
    {"cpp", "nothrow-refused", {"--exit-on-failure"}, 1, "", PLAIN_REFUSED},
    // Clean controls: nothing of the library's, in every mode.
    {"c", "clean", level1, 0, "grown in place\nusable 100\n", ""},
    {"c", "clean", stomp, 0, "grown in place\nusable 100\n", ""},
    {"c", "clean", walks, 0, "grown in place\nusable 100\n", ""},
    {"c", "clean", {}, 0, "grown in place\nusable 128\n", ""},
    {"cpp", "clean", level1, 0, "aligned\n", ""},
    {"cpp", "clean", stomp, 0, "aligned\n", ""},
    {"cpp", "clean", walks, 0, "aligned\n", ""},
    {"cpp", "clean", {}, 0, "aligned\n", ""},
    // Plain mode sees none of it, as before.
    {"c", "one-past-request", {}, 0, "", ""},
    {"cpp", "new[]-delete", {}, 0, "", ""},
    {"cpp", "large-new[]-delete", {}, 0, "", ""},
};

bool ma_runs_here() {
  struct stat st;
  return stat(ma_tool("tarn-run").c_str(), &st) == 0;
}

class ProgramFaults : public testing::TestWithParam<size_t> {};

TEST_P(ProgramFaults, ReportedExactlyOrNotAtAll) {
  ASSERT_TRUE(ma_runs_here()) << "tarn-run not built";
  const Case &c = cases[GetParam()];
  std::vector<std::string> argv = {ma_tool("tarn-run")};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back("--");
  argv.push_back(std::string(c.program) == "c" ? FAULTS_C : FAULTS_CPP);
  argv.push_back(c.name);
  auto r = ma_run_program(argv);
  const std::string &messages = r.err;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_TRUE(std::regex_match(messages, pattern_of(c.messages)))
      << "expected:\n"
      << c.messages << "got:\n"
      << messages;
}

std::string case_name(const testing::TestParamInfo<size_t> &info) {
  const Case &c = cases[info.param];
  std::string name =
      std::string(c.program) + "_" + c.name + "_" + std::to_string(info.param);
  for (char &ch : name)
    if (!isalnum((unsigned char)ch))
      ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramFaults,
                         testing::Range<size_t>(0, std::size(cases)),
                         case_name);

} // namespace
