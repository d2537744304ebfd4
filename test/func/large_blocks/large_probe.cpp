// Blocks above the largest bucket through the C heap, one scenario a run:
//   large_probe SCENARIO
// use      every C-heap form: sizes, contents across resizes (in place and
//          moved, growing and shrinking), calloc's zeros, alignment, release
// overrun  one byte written just past the end of a 300,000,001-byte block,
//          then released
// twice    the same block released twice
// leak     a 300,000,001-byte block kept to the end
// stop     a block kept, then one damaged and released: the run is stopped
// return   VmSize and VmRSS before, with and after a 1 GiB block in use
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t BIG = 300000001;

int fails = 0;
void check(bool ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++fails;
  }
}

bool holds(const char *p, size_t from, size_t to, char c) {
  for (size_t i = from; i < to; i += 4093)
    if (p[i] != c)
      return false;
  return to == from || p[to - 1] == c;
}

int use() {
  // malloc, usable size, the last byte
  auto *p = (char *)malloc(BIG);
  check(p && malloc_usable_size(p) >= BIG, "malloc usable size");
  check(((uintptr_t)p & (2 * sizeof(void *) - 1)) == 0, "malloc alignment");
  memset(p, 'a', BIG);
  // growth (may move), contents kept
  p = (char *)realloc(p, 700000000);
  check(p && malloc_usable_size(p) >= 700000000, "grown usable size");
  check(holds(p, 0, BIG, 'a'), "grown keeps the contents");
  memset(p + BIG, 'b', 700000000 - BIG);
  // shrink below the largest bucket: stays whole up to the new size
  p = (char *)realloc(p, 1000);
  check(p && holds(p, 0, 1000, 'a'), "shrunk keeps the contents");
  free(p);
  // a bucket block grown past the largest bucket, and back
  p = (char *)malloc(100);
  memset(p, 'c', 100);
  p = (char *)realloc(p, BIG);
  check(p && holds(p, 0, 100, 'c'), "bucket block moved to a large one");
  p[BIG - 1] = 'd';
  free(p);
  // calloc: zero to the end, also where the core's rounding would pass
  // the largest bucket
  auto *z = (char *)calloc(7, 42857142);
  check(z && holds(z, 0, 7 * 42857142, 0), "calloc zeroed");
  free(z);
  z = (char *)calloc(BIG, 1);
  check(z && holds(z, 0, BIG, 0), "calloc zeroed");
  free(z);
  // aligned forms
  void *q = nullptr;
  check(posix_memalign(&q, 1 << 20, BIG) == 0 && ((uintptr_t)q & 0xfffff) == 0,
        "posix_memalign");
  memset(q, 'e', BIG);
  check(malloc_usable_size(q) >= BIG, "aligned usable size");
  q = realloc(q, BIG + 4096);
  check(q && holds((char *)q, 0, BIG, 'e'), "aligned resized");
  free(q);
  q = aligned_alloc(4096, BIG);
  check(q && ((uintptr_t)q & 4095) == 0, "aligned_alloc");
  free(q);
  // C++'s new goes the same way
  auto *n = new char[BIG];
  n[BIG - 1] = 1;
  delete[] n;
  free(nullptr);
  printf("%s\n", fails ? "use failed" : "use ok");
  return fails != 0;
}

// The kB figure of one /proc/self/status line.
long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  size_t n = strlen(key);
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, key, n) == 0)
      v = atol(line + n);
  if (f)
    fclose(f);
  return v;
}

int memory_return() {
  const size_t G = (size_t)1 << 30;
  long vm0 = status_kb("VmSize:"), rss0 = status_kb("VmRSS:");
  auto *p = (char *)malloc(G);
  if (!p) {
    printf("refused\n");
    return 1;
  }
  memset(p, 1, G);
  long vm1 = status_kb("VmSize:"), rss1 = status_kb("VmRSS:");
  free(p);
  long vm2 = status_kb("VmSize:"), rss2 = status_kb("VmRSS:");
  const long gk = (long)(G / 1024), slack = 16 * 1024;
  check(vm1 - vm0 >= gk && rss1 - rss0 >= gk - slack, "the block is mapped");
  check(vm1 - vm2 >= gk && rss1 - rss2 >= gk - slack, "it went back");
  printf("%s\n", fails ? "return failed" : "returned");
  return 0;
}

char *volatile kept;

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::string s = argv[1];
  if (s == "use")
    return use();
  if (s == "return")
    return memory_return();
  auto *p = (char *)malloc(BIG);
  if (!p)
    return 3;
  if (s == "overrun") {
    p[BIG] = 'x';
    free(p);
  } else if (s == "twice") {
    free(p);
    free(p);
  } else if (s == "leak") {
    kept = p;
  } else if (s == "stop") {
    kept = (char *)malloc(1000);
    p[BIG + 1] ^= 1;
    free(p);
  } else {
    return 2;
  }
  printf("ended\n");
  return 0;
}
