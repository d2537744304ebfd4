// Bad requests through the C heap of a program under tarn-run (the hook
// library preloaded, the bucket allocator engaged and initialised): sizes
// from SIZE_MAX downwards and around 2^32 through malloc, calloc, realloc,
// reallocarray and the aligned forms. Each runs in a process of its own and
// must either come back null with ENOMEM (a refused resize keeping the old
// block) or, where the request reaches the allocator as a too-large one,
// end the process with status 1 after the library's report: the five hook
// routines pass exit_on_failure 1, and once MA_init has made the reserve
// such a request releases it and ends the process. No request may give a
// block smaller than it asked for, and none may crash.
#include "ma_test.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

enum outcome { NULL_ENOMEM, ENDS, BLOCK, EINVAL_NULL, NOT_HERE };

struct Case {
  std::vector<std::string> args;
  outcome on64, on32; // x86-64 and i386, where size_t is 32 bits
};

constexpr bool wide = sizeof(size_t) == 8;

std::string num(unsigned long long v) { return std::to_string(v); }

const unsigned long long SMAX = SIZE_MAX;
const unsigned long long G4 = 1ull << 32;
unsigned long long slack(unsigned long long align) {
  return 2 * sizeof(void *) + align - 1;
}

std::vector<Case> cases() {
  return {
      // malloc: SIZE_MAX downwards, around 2^32, around the largest bucket
      {{"malloc", num(SMAX)}, ENDS, ENDS},
      {{"malloc", num(SMAX - 1)}, ENDS, ENDS},
      {{"malloc", num(SMAX - 4095)}, ENDS, ENDS},
      {{"malloc", num(SMAX / 2)}, ENDS, ENDS},
      {{"malloc", num(G4 + 1)}, ENDS, NOT_HERE},
      {{"malloc", num(G4)}, ENDS, NOT_HERE},
      {{"malloc", num(G4 - 1)}, ENDS, ENDS},
      {{"malloc", num(G4 - 7)}, ENDS, ENDS}, // rounding would pass 2^32
      {{"malloc", num(G4 - 8)}, ENDS, ENDS},
      {{"malloc", "300000001"}, ENDS, ENDS},
      {{"malloc", "300000000"}, BLOCK, BLOCK}, // the largest bucket serves it
      // calloc: products past size_t, past 32 bits, and each factor alone
      {{"calloc", num(SMAX), "2"}, NULL_ENOMEM, NULL_ENOMEM},
      {{"calloc", "2", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"calloc", num(SMAX / 2 + 1), "2"}, NULL_ENOMEM, NULL_ENOMEM},
      {{"calloc", "65536", "65536"}, ENDS, NULL_ENOMEM},
      {{"calloc", "65537", "65535"}, ENDS, ENDS}, // SIZE_MAX on i386
      {{"calloc", num(G4), "1"}, ENDS, NOT_HERE},
      {{"calloc", "1", num(G4 - 1)}, ENDS, ENDS},
      {{"calloc", "3", "2147483648"}, ENDS, NULL_ENOMEM},
      {{"calloc", "0", num(SMAX)}, BLOCK, BLOCK},
      // realloc of a live block, and of none
      {{"realloc", num(SMAX)}, ENDS, ENDS},
      {{"realloc", num(G4)}, ENDS, NOT_HERE},
      {{"realloc", num(G4 - 1)}, ENDS, ENDS},
      {{"realloc", "300000001"}, ENDS, ENDS},
      {{"reallocarray", num(SMAX), "2"}, NULL_ENOMEM, NULL_ENOMEM},
      {{"reallocarray", "65536", "65536"}, ENDS, NULL_ENOMEM},
      {{"reallocarray", num(G4), "1"}, ENDS, NOT_HERE},
      {{"reallocarray", "1", num(G4 - 1)}, ENDS, ENDS},
      {{"realloc-aligned", num(SMAX)}, ENDS, ENDS},
      // the aligned forms: the alignment's slack added to a huge size
      {{"posix_memalign", "16", num(SMAX)}, ENDS, NULL_ENOMEM},
      {{"posix_memalign", "4096", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      // The slack is two words and the alignment less one.
      {{"posix_memalign", "4096", num(SMAX - slack(4096) + 1)},
       NULL_ENOMEM,
       NULL_ENOMEM},
      {{"posix_memalign", "4096", num(SMAX - slack(4096))}, ENDS, ENDS},
      {{"posix_memalign", "4096", num(SMAX - 8192)}, ENDS, ENDS},
      {{"posix_memalign", "4096", num(G4 - 4096)}, ENDS, NOT_HERE},
      {{"aligned_alloc", "64", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"aligned_alloc", "64", num(G4)}, ENDS, NOT_HERE},
      {{"aligned_alloc", "64", num(G4 - 64)}, ENDS, NULL_ENOMEM},
      {{"memalign", "4096", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"memalign", "1048576", num(SMAX - 1048576)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"memalign", "1048576", num(G4 - 1048576)}, ENDS, NULL_ENOMEM},
      {{"valloc", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"valloc", num(G4)}, ENDS, NOT_HERE},
      {{"pvalloc", num(SMAX)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"pvalloc", num(SMAX - 4094)}, NULL_ENOMEM, NULL_ENOMEM},
      {{"pvalloc", num(SMAX - 8192)}, ENDS, ENDS},
      {{"pvalloc", num(G4 - 4096)}, ENDS, NULL_ENOMEM},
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

TEST(CHeapBadInput, FailsCleanlyOrEndsTheProcessNeverASmallerBlock) {
  const std::string run = ma_tool("tarn-run");
  struct Config {
    const char *name;
    std::vector<std::string> options;
  } configs[] = {{"plain", {}}, {"debug", {"--debug", "1", "--stomp"}}};
  int tried = 0, nulls = 0, ends = 0, blocks = 0;
  std::string ending;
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
      bool resize = starts(c.args[0], "realloc");
      switch (want) {
      case NULL_ENOMEM:
        ++nulls;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("null ENOMEM") +
                             (resize ? " intact" : "") + "\nusable\n");
        EXPECT_EQ(r.err, "");
        break;
      case EINVAL_NULL:
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "null errno 22\nusable\n");
        break;
      case BLOCK:
        ++blocks;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "block ok\nusable\n");
        break;
      case ENDS: {
        ++ends;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        // The too-large report, and nothing else, went to standard error.
        auto lines = ma_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        if (cfg.options.empty())
          EXPECT_EQ(lines[0], "ERROR: Internal memory allocation error.");
        else
          EXPECT_TRUE(starts(lines[0], "Bucket request of ") &&
                      lines[0].find(" too large! in ") != std::string::npos &&
                      lines[0].find("cheap_probe.cpp line ") !=
                          std::string::npos)
              << lines[0];
        if (cfg.options.empty())
          ending += "  " + joined(c.args) + "\n";
        break;
      }
      default:
        break;
      }
    }
  }
  printf("cheap bad input: %d requests tried, %d refused with ENOMEM, %d "
         "ended the process with status 1, %d served in full\n",
         tried, nulls, ends, blocks);
  printf("requests that end the process:\n%s", ending.c_str());
}

} // namespace
