// Bad and huge requests through the C heap of a program under tarn-run (the
// hook library preloaded, the bucket allocator engaged and initialised):
// sizes from SIZE_MAX downwards, around 2^32 and 2^31, and around the
// largest bucket, through malloc, calloc, realloc, reallocarray and the
// aligned forms, in plain and debug mode. Each runs in a process of its own.
// A request is served whole (a block usable to its last byte, a cleared one
// zero there) or refused with null and ENOMEM, a refused resize keeping the
// old block; the process goes on. A refusal that reaches libTarn comes after
// its one-line report; with --exit-on-failure that report ends the process
// with status 1 instead. Whether the system maps a block of 2^32 bytes or
// more depends on the machine, so those may go either way; none may give a
// smaller block, and none may crash.
#include "ma_test.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// SERVED: a block; OR_REPORTED: a block, or a refusal after libTarn's
// report; REFUSED: null and ENOMEM from the hook library, no report;
// REPORTED: null and ENOMEM after libTarn's report (no system maps it).
enum outcome { SERVED, OR_REPORTED, REFUSED, REPORTED, EINVAL_NULL, NOT_HERE };

struct Case {
  std::vector<std::string> args;
  outcome on64, on32; // x86-64 and i386, where size_t is 32 bits
};

constexpr bool wide = sizeof(size_t) == 8;

std::string num(unsigned long long v) { return std::to_string(v); }

const unsigned long long SMAX = SIZE_MAX;
const unsigned long long G4 = 1ull << 32;
const unsigned long long G2 = 1ull << 31;
const unsigned long long T1 = 1ull << 40;
unsigned long long slack(unsigned long long align) {
  return 2 * sizeof(void *) + align - 1;
}

std::vector<Case> cases() {
  return {
      // malloc: SIZE_MAX downwards, 2^40, around 2^32 and 2^31, around the
      // largest bucket
      {{"malloc", num(SMAX)}, REPORTED, REPORTED},
      {{"malloc", num(SMAX - 1)}, REPORTED, REPORTED},
      {{"malloc", num(SMAX - 16)}, REPORTED, REPORTED},
      {{"malloc", num(SMAX - 4095)}, REPORTED, REPORTED},
      {{"malloc", num(SMAX / 2)}, REPORTED, OR_REPORTED},
      {{"malloc", num(T1)}, OR_REPORTED, NOT_HERE},
      {{"malloc", num(G4 + 1)}, OR_REPORTED, NOT_HERE},
      {{"malloc", num(G4)}, OR_REPORTED, NOT_HERE},
      {{"malloc", num(G4 - 1)}, OR_REPORTED, REPORTED},
      {{"malloc", num(G4 - 7)}, OR_REPORTED, REPORTED}, // rounding passes 2^32
      {{"malloc", num(G4 - 8)}, OR_REPORTED, REPORTED},
      {{"malloc", num(G2)}, SERVED, OR_REPORTED},
      {{"malloc", "300000001"}, SERVED, SERVED},
      {{"malloc", "300000000"}, SERVED, SERVED}, // the largest bucket
      // calloc: products past size_t, past 32 bits, and each factor alone
      {{"calloc", num(SMAX), "2"}, REFUSED, REFUSED},
      {{"calloc", "2", num(SMAX)}, REFUSED, REFUSED},
      {{"calloc", num(SMAX / 2 + 1), "2"}, REFUSED, REFUSED},
      {{"calloc", "1", num(SMAX)}, REPORTED, REPORTED},
      {{"calloc", "1", num(SMAX - 16)}, REPORTED, REPORTED},
      {{"calloc", "1", num(T1)}, OR_REPORTED, NOT_HERE},
      {{"calloc", "65536", "65536"}, OR_REPORTED, REFUSED},
      {{"calloc", "65537", "65535"}, OR_REPORTED, REPORTED}, // SIZE_MAX on i386
      {{"calloc", num(G4), "1"}, OR_REPORTED, NOT_HERE},
      {{"calloc", "1", num(G4 - 1)}, OR_REPORTED, REPORTED},
      {{"calloc", "3", "2147483648"}, OR_REPORTED, REFUSED},
      {{"calloc", "1", num(G2)}, SERVED, OR_REPORTED},
      {{"calloc", "1", "300000001"}, SERVED, SERVED},
      {{"calloc", "7", "42857142"}, SERVED, SERVED}, // rounded: 300,000,008
      {{"calloc", "1", "300000000"}, SERVED, SERVED},
      {{"calloc", "0", num(SMAX)}, SERVED, SERVED},
      // realloc of a live block, and of none
      {{"realloc", num(SMAX)}, REPORTED, REPORTED},
      {{"realloc", num(SMAX - 16)}, REPORTED, REPORTED},
      {{"realloc", num(T1)}, OR_REPORTED, NOT_HERE},
      {{"realloc", num(G4)}, OR_REPORTED, NOT_HERE},
      {{"realloc", num(G4 - 1)}, OR_REPORTED, REPORTED},
      {{"realloc", num(G2)}, SERVED, OR_REPORTED},
      {{"realloc", "300000001"}, SERVED, SERVED},
      {{"realloc", "300000000"}, SERVED, SERVED},
      {{"reallocarray", num(SMAX), "2"}, REFUSED, REFUSED},
      {{"reallocarray", "65536", "65536"}, OR_REPORTED, REFUSED},
      {{"reallocarray", num(G4), "1"}, OR_REPORTED, NOT_HERE},
      {{"reallocarray", "1", num(G4 - 1)}, OR_REPORTED, REPORTED},
      {{"reallocarray", "1", "300000001"}, SERVED, SERVED},
      {{"realloc-aligned", num(SMAX)}, REPORTED, REPORTED},
      {{"realloc-aligned", "300000001"}, SERVED, SERVED},
      // the aligned forms: the alignment's slack added to a huge size
      {{"posix_memalign", "16", num(SMAX)}, REPORTED, REFUSED},
      {{"posix_memalign", "4096", num(SMAX)}, REFUSED, REFUSED},
      // The slack is two words and the alignment less one.
      {{"posix_memalign", "4096", num(SMAX - slack(4096) + 1)},
       REFUSED,
       REFUSED},
      {{"posix_memalign", "4096", num(SMAX - slack(4096))}, REPORTED, REPORTED},
      {{"posix_memalign", "4096", num(SMAX - 8192)}, REPORTED, REPORTED},
      {{"posix_memalign", "4096", num(G4 - 4096)}, OR_REPORTED, NOT_HERE},
      {{"posix_memalign", "4096", "300000001"}, SERVED, SERVED},
      {{"aligned_alloc", "64", num(SMAX)}, REFUSED, REFUSED},
      {{"aligned_alloc", "64", num(G4)}, OR_REPORTED, NOT_HERE},
      {{"aligned_alloc", "64", num(G4 - 64)}, OR_REPORTED, REFUSED},
      {{"aligned_alloc", "64", num(G2)}, SERVED, OR_REPORTED},
      {{"memalign", "4096", num(SMAX)}, REFUSED, REFUSED},
      {{"memalign", "1048576", num(SMAX - 1048576)}, REFUSED, REFUSED},
      {{"memalign", "1048576", num(G4 - 1048576)}, OR_REPORTED, REFUSED},
      {{"memalign", "1048576", "300000001"}, SERVED, SERVED},
      {{"valloc", num(SMAX)}, REFUSED, REFUSED},
      {{"valloc", num(G4)}, OR_REPORTED, NOT_HERE},
      {{"valloc", "300000001"}, SERVED, SERVED},
      {{"pvalloc", num(SMAX)}, REFUSED, REFUSED},
      {{"pvalloc", num(SMAX - 4094)}, REFUSED, REFUSED},
      {{"pvalloc", num(SMAX - 8192)}, REPORTED, REPORTED},
      {{"pvalloc", num(G4 - 4096)}, OR_REPORTED, REFUSED},
      {{"pvalloc", "300000001"}, SERVED, SERVED},
      // alignments that are not one
      {{"posix_memalign", "24", "16"}, EINVAL_NULL, EINVAL_NULL},
      {{"aligned_alloc", "3", "16"}, EINVAL_NULL, EINVAL_NULL},
  };
}

std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (auto &a : v)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

bool starts(const std::string &s, const std::string &p) {
  return s.compare(0, p.size(), p) == 0;
}

// libTarn's one-line report of a request it cannot meet, at the probe's own
// line (the call stack's site under tarn-run).
void expect_report(const std::string &err, bool debug) {
  auto lines = ma_lines(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  if (!debug)
    EXPECT_EQ(lines[0], "ERROR: Internal memory allocation error.");
  else
    EXPECT_TRUE(starts(lines[0], "Bucket request of ") &&
                lines[0].find(" too large! in ") != std::string::npos &&
                lines[0].find("cheap_probe.cpp line ") != std::string::npos)
        << lines[0];
}

TEST(CHeapBadInput, ServedWholeOrRefusedNeverASmallerBlock) {
  const std::string run = ma_tool("tarn-run");
  struct Config {
    const char *name;
    std::vector<std::string> options;
    bool debug, exits;
  } configs[] = {{"plain", {}, false, false},
                 {"debug", {"--debug", "1", "--stomp"}, true, false},
                 {"plain, exit on failure", {"--exit-on-failure"}, false, true},
                 {"debug, exit on failure",
                  {"--debug", "1", "--exit-on-failure"},
                  true,
                  true}};
  int tried = 0, nulls = 0, reported = 0, ends = 0, blocks = 0;
  for (auto &cfg : configs) {
    for (const Case &c : cases()) {
      outcome want = wide ? c.on64 : c.on32;
      if (want == NOT_HERE)
        continue;
      SCOPED_TRACE(std::string(cfg.name) + ": " + joined(c.args));
      std::vector<std::string> argv = {run};
      argv.insert(argv.end(), cfg.options.begin(), cfg.options.end());
      argv.push_back("--");
      argv.push_back(CHEAP_PROBE);
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = ma_run_program(argv);
      ++tried;
      ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "\n" << r.err;
      EXPECT_EQ(r.out.find("SMALL"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("DAMAGED"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("DIRTY"), std::string::npos) << r.out;
      bool resize = starts(c.args[0], "realloc");
      std::string refused =
          std::string("null ENOMEM") + (resize ? " intact" : "") + "\nusable\n";
      bool served = r.out == "block ok\nusable\n";
      if (want == SERVED || (want == OR_REPORTED && served)) {
        ++blocks;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "block ok\nusable\n");
        EXPECT_EQ(r.err, "");
      } else if (want == REFUSED) {
        ++nulls;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, "");
      } else if (want == EINVAL_NULL) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "null errno 22\nusable\n");
      } else if (cfg.exits) { // REPORTED, or OR_REPORTED and not served
        ++ends;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        expect_report(r.err, cfg.debug);
      } else {
        ++reported;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, refused);
        expect_report(r.err, cfg.debug);
      }
    }
  }
  printf("cheap bad input: %d requests tried, %d served in full, %d refused "
         "by the hook library, %d refused after the library's report, %d "
         "ended the process with --exit-on-failure\n",
         tried, blocks, nulls, reported, ends);
}

} // namespace
