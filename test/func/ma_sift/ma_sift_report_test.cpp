// The text report of the ma_sift program, byte for byte, and its command
// line. Each case runs the program as the library does: input on stdin.
#include "ma_sift_check.h"
#include "ma_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct report_case {
  const char *name;
  std::string input;
  std::string expected;
};

void PrintTo(const report_case &c, std::ostream *os) { *os << c.name; }

std::string counts(int lines, int alloc, int free, int skipped,
                   int unmatched = 0, int replaced = 0) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "lines read: %d (alloc %d, free %d, skipped %d)\n"
           "free lines without a live block: %d\n"
           "alloc lines over a live block: %d\n",
           lines, alloc, free, skipped, unmatched, replaced);
  return buf;
}

const std::string head = "    blocks        bytes  site\n";

const std::vector<report_case> report_cases = {
    {"empty input", "",
     head + "         0            0  total (0 sites)\n" + counts(0, 0, 0, 0)},
    // What MA_leak_report hands over: alloc lines only, newest first.
    {"leak report input",
     "alloc   0x0804c0a8 10     12   a.c\n"
     "alloc   0x0804c1b0 300    40   b.c\n"
     "alloc   0x0804c2b8 20     12   a.c\n",
     head +
         "         1          300  b.c:40\n"
         "         2           30  a.c:12\n"
         "         3          330  total (2 sites)\n" +
         counts(3, 3, 0, 0)},
    // Equal bytes: by file (bytewise), then by line as a number.
    {"ties by file then line",
     "alloc   0x00001000 8      10   b.c\n"
     "alloc   0x00001010 8      9    b.c\n"
     "alloc   0x00001020 8      99   a.c\n"
     "alloc   0x00001030 8      1    B.c\n",
     head +
         "         1            8  B.c:1\n"
         "         1            8  a.c:99\n"
         "         1            8  b.c:9\n"
         "         1            8  b.c:10\n"
         "         4           32  total (4 sites)\n" +
         counts(4, 4, 0, 0)},
    // A whole trace: a free names the allocation site and cancels the
    // block at its address; a grown block's new alloc line comes first.
    {"trace with frees",
     "alloc   0x00001000 100    5    m.c\n"
     "alloc   0x00001080 50     6    m.c\n"
     "free    0x00001000 0      5    m.c\n"
     "alloc   0x00002000 200    7    m.c\n"
     "free    0x00001080 0      6    m.c\n"
     "alloc   0x00001000 64     5    m.c\n",
     head +
         "         1          200  m.c:7\n"
         "         1           64  m.c:5\n"
         "         2          264  total (2 sites)\n" +
         counts(6, 4, 2, 0)},
    {"everything freed",
     "alloc   0x00001000 100    5    m.c\nfree    0x00001000 0      5    m.c\n",
     head + "         0            0  total (0 sites)\n" + counts(2, 1, 1, 0)},
    // Lines that are not blocks are skipped and counted; a free of an
    // address with no live block is counted as unmatched.
    {"unknown lines",
     "Kludge\n"
     "tally  0x0 0 0 after start-up\n"
     "Doing MA_CHECK in line 10 in 'x.c'\n"
     "MA_CHECK OK in 'x.c' line 10\n"
     "Checkit failed 10 x.c\n"
     "a comment by MA_comment\n"
     "\n"
     "allocator warmed up\n"
     "alloc   garbage\n"
     "free    0x00005000 0      1    gone.c\n"
     "alloc   0x00001000 1      1    x.c\n",
     head +
         "         1            1  x.c:1\n"
         "         1            1  total (1 sites)\n" +
         counts(11, 1, 1, 9, 1)},
    // "%-4d %s": after the padded line field one blank, then the file as
    // written, blanks and all.
    {"file names with blanks",
     "alloc   0x00001000 10     3    my file.c\n"
     "alloc   0x00001010 20     3     leading blank.c\n"
     "alloc   0x00001020 30     12345 wide line.c\n"
     "alloc   0x00001030 40     7    trailing blank \n"
     "alloc   0x00001040 5      8    \n",
     head +
         "         1           40  trailing blank :7\n"
         "         1           30  wide line.c:12345\n"
         "         1           20   leading blank.c:3\n"
         "         1           10  my file.c:3\n"
         "         1            5  :8\n"
         "         5          105  total (5 sites)\n" +
         counts(5, 5, 0, 0)},
    // On x86-64 "%08lx" prints a pointer with more than eight digits;
    // addresses that differ only above bit 32 are different blocks.
    {"64-bit addresses",
     "alloc   0x7f12345678a0 100    1    a.c\n"
     "alloc   0x00345678a0 7      2    a.c\n"
     "alloc   0x1000345678a0 9      3    a.c\n"
     "free    0x7f12345678a0 0      1    a.c\n"
     "free    0X1000345678A0 0      3    a.c\n",
     head +
         "         1            7  a.c:2\n"
         "         1            7  total (1 sites)\n" +
         counts(5, 3, 2, 0)},
    // A second alloc line at a live address (tracing was off at a
    // release, or a listing went into the trace) replaces the first.
    {"alloc over a live block",
     "alloc   0x00001000 100    1    a.c\n"
     "alloc   0x00001000 30     2    b.c\n",
     head +
         "         1           30  b.c:2\n"
         "         1           30  total (1 sites)\n" +
         counts(2, 2, 0, 0, 0, 1)},
    // "%d" of a 32-bit size beyond 2^31 - 1 reads negative; wider fields
    // push the columns out.
    {"negative and wide figures",
     "alloc   0x00001000 -2147483648 -1   neg.c\n"
     "alloc   0x00001010 4294967295 2147483647 max.c\n",
     head +
         "         1   4294967295  max.c:2147483647\n"
         "         1   2147483648  neg.c:-1\n"
         "         2   6442450943  total (2 sites)\n" +
         counts(2, 2, 0, 0)},
    // A trace written in text mode on Windows, and a last line without a
    // line break.
    {"CRLF and unterminated last line",
     "alloc   0x00001000 10     1    a.c\r\nalloc   0x00001010 10     1    a.c",
     head +
         "         2           20  a.c:1\n"
         "         2           20  total (1 sites)\n" +
         counts(2, 2, 0, 0)},
    // Lines that start like records but break the format.
    {"malformed records",
     "alloc   0x 10 1 a.c\n"
     "alloc   0x00001000\n"
     "alloc   0x00001000 10\n"
     "alloc   0x00001000 ten  1    a.c\n"
     "alloc   0x00001000 10     1x   a.c\n"
     "alloc   0x00001000 99999999999 1    a.c\n"
     "alloc   0x00001000 10     99999999999 a.c\n"
     "alloc   0x10000000000000000 10     1    a.c\n"
     "alloc   1000 10     1    a.c\n"
     "free    0xzz 0      1    a.c\n"
     "alloc   0x00001000 10     1\n",
     head +
         "         1           10  :1\n"
         "         1           10  total (1 sites)\n" +
         counts(11, 1, 0, 10)},
};

class text_report : public testing::TestWithParam<report_case> {};

TEST_P(text_report, prints_exactly) {
  const report_case &c = GetParam();
  ma_child_result r = ma_run_program({"ma_sift"}, {}, c.input);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, text_report, testing::ValuesIn(report_cases),
                         [](const auto &info) {
                           std::string n = info.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch))
                               ch = '_';
                           return n;
                         });

// A file named as argument reads like standard input.
TEST(text_report_input, file_argument_and_dash) {
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  std::string trace = "alloc   0x00001000 10     1    a.c\n";
  ma_write_file(dir + "/trace", trace);
  ma_child_result from_stdin = ma_run_program({"ma_sift"}, {}, trace);
  ma_child_result from_file = ma_run_program({"ma_sift", dir + "/trace"});
  ma_child_result from_dash = ma_run_program({"ma_sift", "-"}, {}, trace);
  ma_child_result after_dashes =
      ma_run_program({"ma_sift", "--", dir + "/trace"});
  EXPECT_EQ(from_file.status, 0);
  EXPECT_EQ(from_file.out, from_stdin.out);
  EXPECT_EQ(from_dash.out, from_stdin.out);
  EXPECT_EQ(after_dashes.out, from_stdin.out);
}

// Each ends with status 2.
struct usage_case {
  const char *name;
  std::vector<std::string> args;
  const char *err_start; // the first line on standard error
};

TEST(command_line, help_explains_and_succeeds) {
  ma_child_result r = ma_run_program({"ma_sift", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: ma_sift [--json] [TRACE]\n", 0), 0u) << r.out;
  for (const char *word : {"--json", "--html", "cancels", "Exit status"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(command_line, bad_usage_and_unreadable_input_exit_2) {
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  const std::string trace = "alloc   0x1 1 1 a.c\n";
  ma_write_file(dir + "/trace", trace);
  const std::vector<usage_case> cases = {
    {"unknown option",
     {"--frobnicate"},
     "ma_sift: unknown option --frobnicate\n"},
    {"two inputs", {"a", "b"}, "ma_sift: more than one input: b\n"},
    {"html without a name", {"--html"}, "ma_sift: --html needs a file name\n"},
    {"json and html",
     {"--json", "--html", dir + "/x.html"},
     "ma_sift: --json and --html exclude each other\n"},
    {"missing input", {dir + "/nothing"}, "ma_sift: cannot open "},
#if defined(_WIN32) // a folder cannot even be opened as a file there
    {"directory as input", {dir}, "ma_sift: cannot open "},
#else
    {"directory as input", {dir}, "ma_sift: cannot read "},
#endif
    {"unwritable page",
     {"--html", dir + "/no/such/dir.html"},
     "ma_sift: cannot write "},
    {"page over its input",
     {"--html", dir + "/trace", dir + "/trace"},
     "ma_sift: "},
  };
  for (const usage_case &c : cases) {
    std::vector<std::string> argv = {"ma_sift"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ma_child_result r = ma_run_program(argv, {}, trace);
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.name << ": " << r.err;
  }
  struct stat st;
  EXPECT_NE(stat((dir + "/x.html").c_str(), &st), 0) << "no page on bad usage";
  EXPECT_EQ(ma_read_file(dir + "/trace"), trace) << "the input is kept";
}

#if !defined(_WIN32) // a full device and sh are Linux's
// A full output is an error of its own (not bad usage).
TEST(command_line, full_output_exits_1) {
  ma_child_result r = ma_run_program({"sh", "-c", "ma_sift >/dev/full"}, {},
                                     "alloc   0x1 1 1 a.c\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ma_sift: cannot write standard output", 0), 0u)
      << r.err;
}
#endif

} // namespace
