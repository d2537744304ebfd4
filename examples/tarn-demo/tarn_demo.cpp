// A small program with three classic heap faults, each behind its own flag,
// for trying the debugging layer under tarn-run:
//   --leak            keeps three blocks it never releases
//   --overrun         writes one byte past the end of a 128-byte block
//   --use-after-free  writes into a block after releasing it
//   --sites           allocates the leaked blocks through MA_malloc (when the
//                     library is loaded) so the leak report names this file
// Without flags it does some honest work and exits 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {
using ma_malloc_fn = void *(*)(uint32_t, int, const char *, int);

void *leaky_alloc(size_t n, bool sites) {
  static auto named = (ma_malloc_fn)dlsym(RTLD_DEFAULT, "MA_malloc");
  if (sites && named)
    return named((uint32_t)n, __LINE__, __FILE__, 1);
  return malloc(n);
}

void honest_work() {
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i)
    words.push_back("word-" + std::to_string(i * 7919 % 10007));
  size_t total = 0;
  for (auto &w : words)
    total += w.size();
  printf("honest work: %zu words, %zu characters\n", words.size(), total);
}
} // namespace

// The faults below are the point of this program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

int main(int argc, char **argv) {
  bool leak = false, overrun = false, uaf = false, sites = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--leak"))
      leak = true;
    else if (!strcmp(argv[i], "--overrun"))
      overrun = true;
    else if (!strcmp(argv[i], "--use-after-free"))
      uaf = true;
    else if (!strcmp(argv[i], "--sites"))
      sites = true;
    else {
      fprintf(stderr, "usage: tarn-demo [--leak] [--overrun] "
                      "[--use-after-free] [--sites]\n");
      return 2;
    }
  }
  honest_work();
  if (leak) {
    for (int i = 0; i < 3; ++i) {
      auto *p = (char *)leaky_alloc(1000, sites);
      memset(p, 'L', 1000);
    }
    printf("leaked three blocks of 1000 bytes\n");
  }
  if (overrun) {
    // 128 bytes is a whole bucket, so its last byte is the block's last.
    // The byte lands on the trailer's first word, the block's 8-aligned list
    // node: an odd value can never equal that word's low byte.
    auto *p = (volatile char *)malloc(128);
    p[128] = 'Y';
    printf("wrote one byte past a 128-byte block\n");
    free((void *)p);
  }
  if (uaf) {
    auto *p = (volatile int *)malloc(200);
    free((void *)p);
    p[10] = 42;
    printf("wrote into a released block\n");
  }
  return 0;
}
