// One bad request through the C heap per run, for a program under tarn-run:
//   cheap_probe FUNCTION ARG...
// FUNCTION is malloc, calloc, realloc, reallocarray, posix_memalign,
// aligned_alloc, memalign, valloc, pvalloc or realloc-aligned (an aligned
// block resized). Prints what came back: "null ENOMEM" (and, for a resize,
// whether the old block kept its contents), "null errno N", or
// "block ok" / "block SMALL" for a block whose usable size does or does not
// cover the request (" DIRTY" after it when its last byte cannot be written,
// or a cleared block is not zero); then "usable" once an ordinary request
// afterwards worked.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

namespace {

size_t arg(char **argv, int i) { return (size_t)strtoull(argv[i], nullptr, 0); }

// What the request asked for, in bytes; SIZE_MAX when the product overflows.
size_t product(size_t a, size_t b) {
  size_t n;
  return __builtin_mul_overflow(a, b, &n) ? SIZE_MAX : n;
}

void report(void *p, size_t wanted, int err) {
  if (!p) {
    if (err == ENOMEM)
      printf("null ENOMEM");
    else
      printf("null errno %d", err);
  } else {
    printf(malloc_usable_size(p) >= wanted ? "block ok" : "block SMALL");
  }
}

// A block is usable to its last byte; a cleared one reads zero there.
bool usable_to_the_end(void *p, size_t wanted, bool cleared) {
  if (!p || wanted == 0)
    return true;
  volatile char *c = (volatile char *)p;
  bool ok = !cleared || (c[0] == 0 && c[wanted - 1] == 0);
  c[0] = 1;
  c[wanted - 1] = 1;
  return ok && c[wanted - 1] == 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  // Engaged and initialised: the first block of the program's own.
  free(malloc(1));
  const std::string f = argv[1];
  char *old = nullptr;
  void *p = nullptr;
  size_t wanted = 0;
  int err = 0;
  errno = 0;
  if (f == "malloc") {
    wanted = arg(argv, 2);
    p = malloc(wanted);
  } else if (f == "calloc" && argc == 4) {
    wanted = product(arg(argv, 2), arg(argv, 3));
    p = calloc(arg(argv, 2), arg(argv, 3));
  } else if (f == "realloc" || f == "reallocarray" || f == "realloc-aligned") {
    if (f == "realloc-aligned") {
      if (posix_memalign((void **)&old, 4096, 100) != 0)
        return 3;
    } else {
      old = (char *)malloc(100);
    }
    memset(old, 0x6B, 100);
    errno = 0;
    if (f == "reallocarray" && argc == 4) {
      wanted = product(arg(argv, 2), arg(argv, 3));
      p = reallocarray(old, arg(argv, 2), arg(argv, 3));
    } else {
      wanted = arg(argv, 2);
      p = realloc(old, wanted);
    }
  } else if (f == "posix_memalign" && argc == 4) {
    wanted = arg(argv, 3);
    err = posix_memalign(&p, arg(argv, 2), wanted);
    errno = err;
  } else if (f == "aligned_alloc" && argc == 4) {
    wanted = arg(argv, 3);
    p = aligned_alloc(arg(argv, 2), wanted);
  } else if (f == "memalign" && argc == 4) {
    wanted = arg(argv, 3);
    p = memalign(arg(argv, 2), wanted);
  } else if (f == "valloc") {
    wanted = arg(argv, 2);
    p = valloc(wanted);
  } else if (f == "pvalloc") {
    wanted = arg(argv, 2);
    p = pvalloc(wanted);
  } else {
    return 2;
  }
  err = errno;
  report(p, wanted, err);
  if (!usable_to_the_end(p, wanted, f == "calloc"))
    printf(" DIRTY");
  if (!p && old) {
    // A refused resize leaves the old block as it was.
    bool intact = true;
    for (int i = 0; i < 100; ++i)
      intact &= old[i] == 0x6B;
    printf(intact ? " intact" : " DAMAGED");
    free(old);
  }
  free(p);
  printf("\n");
  void *q = malloc(1000);
  memset(q, 1, 1000);
  free(q);
  printf("usable\n");
  return 0;
}
