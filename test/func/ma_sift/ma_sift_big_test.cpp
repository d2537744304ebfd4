// Ten million trace lines: ma_sift streams them. Its peak resident set
// stays within a bound that holds no trace (a few live blocks, a read
// buffer), in the text report as in the HTML page.
#include "ma_sift_check.h"
#include "ma_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The bound on ma_sift's peak resident set. The trace is ~450 MB; a tally
// that kept per-line data would pass this many times over. It includes the
// test process's pages that the forked child counted before its exec.
constexpr long MA_SIFT_RSS_BOUND_KIB = 16 * 1024;

constexpr long PAIRS = 5000000; // alloc/free pairs: 10,000,000 lines
constexpr int LEAKS = 16;       // blocks that stay
constexpr int MARKS = 10;       // tally directives along the way

// Writes the trace; returns its line count.
uint64_t write_trace(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f)
    return 0;
  uint64_t lines = 0;
  for (int i = 0; i < LEAKS; ++i, ++lines)
    fprintf(f, "alloc   0x%08" PRIx64 " %-6d %-4d %s\n",
            (uint64_t)0x7f0000000000ull + 16u * (unsigned)i, 100 + i, i,
            "src/leaky file.c");
  const char *files[4] = {"src/a.c", "src/some dir/b.cpp", "c.c", "lib/d.c"};
  for (long i = 0; i < PAIRS; ++i) {
    uint64_t a = 0x7f1000000000ull + (uint64_t)(i % 64) * 32;
    int line = (int)(i % 50);
    const char *file = files[i % 4];
    fprintf(f, "alloc   0x%08" PRIx64 " %-6d %-4d %s\n", a, (int)(i % 1000),
            line, file);
    fprintf(f, "free    0x%08" PRIx64 " %-6d %-4d %s\n", a, 0, line, file);
    lines += 2;
    if (i % (PAIRS / MARKS) == 0) {
      fprintf(f, "tally  0x0 0 0 step %ld\n", i);
      ++lines;
    }
  }
  return fclose(f) == 0 ? lines : 0;
}

struct measured {
  int status = -1;
  long maxrss_kib = 0;
  std::string out;
};

// Runs ma_sift as the library does (input file as standard input) and
// takes the child's peak resident set from wait4.
measured run_measured(const std::vector<std::string> &args,
                      const std::string &input, const std::string &out_path) {
  measured m;
  int in = open(input.c_str(), O_RDONLY);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0)
    return m;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    alarm(300);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in);
  close(out);
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  m.maxrss_kib = ru.ru_maxrss;
  m.out = ma_read_file(out_path);
  return m;
}

TEST(ten_million_lines, streamed_within_the_memory_bound) {
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  std::string trace = dir + "/trace";
  uint64_t lines = write_trace(trace);
  ASSERT_GE(lines, 10000000u);

  std::string expected = "    blocks        bytes  site\n";
  char buf[256];
  for (int i = LEAKS - 1; i >= 0; --i) {
    snprintf(buf, sizeof buf, "%10d %12d  src/leaky file.c:%d\n", 1, 100 + i,
             i);
    expected += buf;
  }
  snprintf(buf, sizeof buf,
           "%10d %12d  total (%d sites)\n"
           "lines read: %" PRIu64 " (alloc %ld, free %ld, skipped %d)\n"
           "free lines without a live block: 0\n"
           "alloc lines over a live block: 0\n",
           LEAKS, LEAKS * 100 + LEAKS * (LEAKS - 1) / 2, LEAKS, lines,
           PAIRS + LEAKS, PAIRS, MARKS);
  expected += buf;

  measured text = run_measured({"ma_sift"}, trace, dir + "/text");
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, expected);
  EXPECT_GT(text.maxrss_kib, 0);
  // A sanitizer's runtime adds memory of its own: the bound is the program's.
  if (!ma_sanitized) {
    EXPECT_LT(text.maxrss_kib, MA_SIFT_RSS_BOUND_KIB);
  }

  measured html = run_measured({"ma_sift", "--html", dir + "/page.html"}, trace,
                               dir + "/html-out");
  EXPECT_EQ(html.status, 0);
  if (!ma_sanitized) {
    EXPECT_LT(html.maxrss_kib, MA_SIFT_RSS_BOUND_KIB);
  }
  std::string page = ma_read_file(dir + "/page.html");
  sift_view from_page, from_text;
  ASSERT_TRUE(sift_parse_html(page, from_page));
  ASSERT_TRUE(sift_parse_text(text.out, from_text));
  EXPECT_EQ(from_page, from_text);
  auto chart = sift_attributes(page, sift_find_id(page, "chart-bytes"));
  EXPECT_LE(sift_u(chart, "data-points"), 1000u);
  EXPECT_EQ(sift_table_rows(page, "marks", "mark-tally").size(), (size_t)MARKS);

  printf("ma_sift peak RSS over %" PRIu64
         " lines: text %ld KiB, html %ld KiB\n",
         lines, text.maxrss_kib, html.maxrss_kib);
}

} // namespace
