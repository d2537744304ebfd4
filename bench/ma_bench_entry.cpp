// Benchmarks of the bucket build's own entry points (MA_malloc, MA_free,
// MA_realloc), called directly as an application module would.
//
//   ma_bench_entry [--tarn-mode=plain|debug|stomp] [benchmark options]
//
// The mode is set through the library's environment before its first
// allocation runs MA_init: plain is debug level 0, debug is level 1, stomp
// is level 1 with the fill patterns. The process engages the allocator with
// the stand-in hook library linked beside it, so the MA_ calls are served
// from the buckets while the process's own C heap (the benchmark library's)
// stays the C library's.
#include "ma_bench_rng.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char ma_file[] = "bench/ma_bench_entry.cpp";

// The MA_ calls live in another shared object and every block is written,
// so nothing can be optimised away. (benchmark::DoNotOptimize on an lvalue
// is not used: with g++ its "+m,r" operand can drop a store made just
// before it.)

// Buckets with a pair benchmark: every small bucket and the large ones up to
// 10,000,000 bytes (the rest would only commit gigabytes).
constexpr int ma_pair_buckets = 33;

// One MA_malloc and MA_free of the largest request of bucket `range(0)`.
void ma_bm_pair(benchmark::State &state) {
  const uint32_t size = ma_buckets[state.range(0)].size;
  for (auto _ : state) {
    char *p = (char *)MA_malloc(size, __LINE__, ma_file, 0);
    p[0] = 1;
    MA_free(p, __LINE__, ma_file);
  }
  state.SetLabel(std::to_string(size) + " bytes");
}
BENCHMARK(ma_bm_pair)->DenseRange(0, ma_pair_buckets - 1);

// A working set of 10,000 blocks of 8..range(0) bytes: each iteration
// releases one chosen at random and allocates a new random size in its place.
void ma_bm_working_set(benchmark::State &state) {
  const uint32_t hi = (uint32_t)state.range(0), n = 10000;
  ma_rng rng(1);
  std::vector<char *> slot(n);
  for (auto &p : slot) {
    p = (char *)MA_malloc(8 + rng.next() % (hi - 7), __LINE__, ma_file, 0);
    p[0] = 1;
  }
  for (auto _ : state) {
    uint32_t k = rng.next() % n;
    MA_free(slot[k], __LINE__, ma_file);
    char *p =
        (char *)MA_malloc(8 + rng.next() % (hi - 7), __LINE__, ma_file, 0);
    p[0] = 1;
    slot[k] = p;
  }
  for (char *p : slot)
    MA_free(p, __LINE__, ma_file);
}
BENCHMARK(ma_bm_working_set)->Arg(1024)->Arg(65536);

// Four buffers grown in turn from 16 bytes, by doubling
// (range(0) 1) or by 16 bytes (range(0) 0) up to 64 KiB, then started anew.
// One iteration is one MA_realloc (or the release and fresh start).
void ma_bm_realloc_growth(benchmark::State &state) {
  const bool doubling = state.range(0) != 0;
  const uint32_t limit = 1u << 16;
  char *buf[4];
  uint32_t len[4];
  for (int i = 0; i < 4; ++i) {
    len[i] = 16;
    buf[i] = (char *)MA_malloc(16, __LINE__, ma_file, 0);
  }
  int k = 0;
  for (auto _ : state) {
    uint32_t n = doubling ? len[k] * 2 : len[k] + 16;
    if (n > limit) {
      MA_free(buf[k], __LINE__, ma_file);
      n = 16;
      buf[k] = (char *)MA_malloc(n, __LINE__, ma_file, 0);
    } else {
      buf[k] = (char *)MA_realloc(buf[k], n, __LINE__, ma_file, 0);
    }
    buf[k][n - 1] = 1;
    len[k] = n;
    k = (k + 1) & 3;
  }
  for (char *p : buf)
    MA_free(p, __LINE__, ma_file);
  state.SetLabel(doubling ? "doubling" : "+16 bytes");
}
BENCHMARK(ma_bm_realloc_growth)->Arg(1)->Arg(0);

// The library's environment for the mode; every other MA_ setting is
// cleared, so the caller's environment cannot change what is measured.
bool ma_set_mode(const char *mode) {
  static const char *const vars[] = {"MA_DEBUG",   "MA_TRACE",  "MA_STOMP",
                                     "MA_SCATTER", "MA_ACHECK", "MA_FCHECK",
                                     "MA_TSTART",  "MA_START",  "MA_STOP",
                                     "MA_LINE",    "MA_FILE"};
  for (const char *v : vars)
    unsetenv(v);
  if (!strcmp(mode, "plain"))
    return true;
  if (!strcmp(mode, "debug") || !strcmp(mode, "stomp")) {
    setenv("MA_DEBUG", "1", 1);
    if (!strcmp(mode, "stomp"))
      setenv("MA_STOMP", "1", 1);
    return true;
  }
  return false;
}

// The library's messages go to standard error, so that a fatal stop says
// why it stopped.
int ma_print_stderr(const char *format, va_list args) {
  return vfprintf(stderr, format, args);
}

} // namespace

int main(int argc, char **argv) {
  const char *mode = "plain";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (!strncmp(argv[i], "--tarn-mode=", 12))
      mode = argv[i] + 12;
    else
      argv[out++] = argv[i];
  }
  argc = out;
  if (!ma_set_mode(mode)) {
    fprintf(stderr, "ma_bench_entry: unknown mode '%s'\n", mode);
    return 2;
  }
  MA_set_output(ma_print_stderr);
  static void *regions[1] = {nullptr}; // no foreign blocks here
  if (!kyMemSetCallbacks(regions, 0)) {
    fprintf(stderr, "ma_bench_entry: the allocator could not be engaged\n");
    return 1;
  }
  MA_init();
  benchmark::AddCustomContext("tarn_mode", mode);
  benchmark::AddCustomContext("tarn_debug", std::to_string(MA_var_debug_get()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
