/* C heap faults for the slack guard, one per run: `faults_c CASE`. Built
 * with -g -O1 like a user's program; keep() hides each block from the
 * optimiser so that no allocation or write is folded away. */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *keep(void *p) {
  __asm__ volatile("" : "+r"(p) : : "memory");
  return p;
}

static char *block(size_t n) { return keep(malloc(n)); }

int main(int argc, char **argv) {
  const char *c = argc > 1 ? argv[1] : "";
  if (strcmp(c, "one-past-request") == 0) { /* 100 bytes in the 128 bucket */
    char *p = block(100);
    memset(p, 'a', 100);
    p[100] = 0;
    free(keep(p));
  } else if (strcmp(c, "last-guarded-byte") == 0) { /* 100..119 guarded */
    char *p = block(100);
    p[119] = 0x55;
    free(keep(p));
  } else if (strcmp(c, "past-the-guard") == 0) { /* neither guard nor trailer */
    char *p = block(100);
    p[120] = 0x55;
    free(keep(p));
  } else if (strcmp(c, "live-at-exit") == 0) { /* found by the walks */
    char *p = block(100);
    p[103] = 0;
    free(keep(block(20))); /* an allocation after the write */
  } else if (strcmp(c, "past-bucket") == 0) { /* exact bucket size */
    char *p = block(128);
    p[128] = 0x55; /* odd: never the low byte of the list node it hits */
    free(keep(p));
  } else if (strcmp(c, "calloc") == 0) {
    char *p = keep(calloc(100, 1));
    p[100] = 0;
    free(keep(p));
  } else if (strcmp(c, "realloc-moved") == 0) {
    char *p = keep(realloc(block(100), 200));
    memset(p, 'b', 200);
    p[200] = 0;
    free(keep(p));
  } else if (strcmp(c, "realloc-shrunk") == 0) {
    char *p = block(100), *q = keep(realloc(p, 20));
    printf(q == p ? "in place\n" : "moved\n");
    q[20] = 0;
    free(keep(q));
  } else if (strcmp(c, "overrun-then-grown") == 0) { /* before it is hidden */
    char *p = block(100);
    p[100] = 0;
    keep(realloc(keep(p), 120));
  } else if (strcmp(c, "clean") == 0) {
    /* Every byte asked for, and no more: malloc, calloc, growth and
     * shrinking in place, a move, the usable size, an exact bucket. */
    char *p = block(100);
    memset(p, 1, 100);
    char *g = keep(realloc(p, 120)); /* the 128-byte bucket holds it */
    printf(g == p ? "grown in place\n" : "moved\n");
    memset(g, 2, 120);
    g = keep(realloc(g, 10));
    memset(g, 3, 10);
    g = keep(realloc(g, 1000));
    memset(g, 4, 1000);
    free(keep(g));
    char *u = block(100);
    size_t n = malloc_usable_size(u);
    memset(u, 5, n);
    printf("usable %zu\n", n);
    free(keep(u));
    char *z = keep(calloc(3, 5));
    memset(z, 6, 15);
    free(keep(z));
    char *e = block(128);
    memset(e, 7, 128);
    free(keep(e));
    void *a = NULL;
    if (posix_memalign(&a, 64, 100) == 0) {
      memset(a, 8, 100);
      free(keep(a));
    }
    char *s = keep(strdup("a string"));
    free(keep(s));
  } else {
    return 2;
  }
  return 0;
}
