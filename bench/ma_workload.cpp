// ma_workload CASE [SCALE]: one allocation workload over the ordinary C heap
// (malloc, free, realloc), so that any allocator can be measured under it by
// preloading. Built with -fno-builtin: the compiler must not pair up or drop
// the heap calls, and every block is written when it is handed out and read
// when it is given back.
//
// Prints one line:
//   case=NAME ops=N ns_per_op=X maxrss_kb=K check=C
// ns_per_op is the timed stretch's wall time over the operations of one
// thread (a threaded case's threads each do N operations at once); maxrss_kb
// is the process's peak resident memory (VmHWM: a launcher that execs the
// program does not count). SCALE (default 1) multiplies the
// operation counts; the test suite runs with a tiny one.
#include "ma_bench_rng.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

double ma_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// The first and last byte of every block handed out are written, and the
// first is read back before the block goes.
inline void ma_touch(char *p, size_t n, uint32_t v) {
  p[0] = (char)v;
  p[n - 1] = (char)v;
}

std::atomic<uint64_t> ma_check{0};

void ma_die(const char *what) {
  fprintf(stderr, "ma_workload: %s\n", what);
  exit(1);
}

char *ma_get(size_t n, uint32_t v) {
  char *p = (char *)malloc(n);
  if (!p)
    ma_die("out of memory");
  ma_touch(p, n, v);
  return p;
}

// ---- cases -----------------------------------------------------------------

double ma_pair(uint64_t ops) {
  uint64_t sum = 0;
  double t0 = ma_now();
  for (uint64_t i = 0; i < ops; ++i) {
    char *p = ma_get(64, (uint32_t)i);
    sum += (unsigned char)p[0];
    free(p);
  }
  double t = ma_now() - t0;
  ma_check += sum;
  return t;
}

// A working set of `slots` blocks of sizes lo..hi; each operation releases a
// block chosen at random and puts a new one of a new random size there.
struct ma_working_set {
  size_t lo, hi, slots;
  uint64_t ops;
  uint64_t seed;
  pthread_barrier_t *start = nullptr;
  double elapsed = 0;
};

void *ma_run_working_set(void *arg) {
  auto *w = (ma_working_set *)arg;
  ma_rng rng(w->seed);
  char **slot = (char **)malloc(w->slots * sizeof(char *));
  size_t *len = (size_t *)malloc(w->slots * sizeof(size_t));
  if (!slot || !len)
    ma_die("out of memory");
  for (size_t i = 0; i < w->slots; ++i) {
    len[i] = rng.size(w->lo, w->hi);
    slot[i] = ma_get(len[i], (uint32_t)i);
  }
  uint64_t sum = 0;
  // A short untimed warm-up, so the timed stretch sees the steady state.
  uint64_t warm = w->slots;
  if (w->start)
    pthread_barrier_wait(w->start);
  double t0 = 0;
  for (uint64_t i = 0; i < warm + w->ops; ++i) {
    if (i == warm)
      t0 = ma_now();
    size_t k = rng.next() % w->slots;
    sum += (unsigned char)slot[k][0];
    free(slot[k]);
    len[k] = rng.size(w->lo, w->hi);
    slot[k] = ma_get(len[k], (uint32_t)i);
  }
  w->elapsed = ma_now() - t0;
  for (size_t i = 0; i < w->slots; ++i) {
    sum += (unsigned char)slot[i][len[i] - 1];
    free(slot[i]);
  }
  free(slot);
  free(len);
  ma_check += sum;
  return nullptr;
}

// Each thread on its own working set of 10,000 blocks of 8..1,024 bytes;
// the timed stretch runs from the common start to the last thread's end.
double ma_threads(int n, uint64_t ops) {
  pthread_barrier_t start;
  pthread_barrier_init(&start, nullptr, (unsigned)n + 1);
  ma_working_set w[8];
  pthread_t tid[8];
  for (int i = 0; i < n; ++i) {
    w[i] = {8, 1024, 10000, ops, (uint64_t)i + 1};
    w[i].start = &start;
    if (pthread_create(&tid[i], nullptr, ma_run_working_set, &w[i]))
      ma_die("cannot start a thread");
  }
  pthread_barrier_wait(&start);
  double t0 = ma_now();
  for (int i = 0; i < n; ++i)
    pthread_join(tid[i], nullptr);
  double t = ma_now() - t0;
  pthread_barrier_destroy(&start);
  return t;
}

// Producer and consumer: blocks of 8..1,024 bytes made by one thread and
// released by the other, passed through a single-producer ring.
constexpr size_t MA_RING = 1024;
struct ma_ring {
  std::atomic<uint64_t> head{0}; // written by the producer
  char pad1[56];
  std::atomic<uint64_t> tail{0}; // written by the consumer
  char pad2[56];
  char *item[MA_RING];
  uint64_t ops;
  uint64_t seed = 7;
  pthread_barrier_t *start = nullptr;
};

void *ma_consume(void *arg) {
  auto *r = (ma_ring *)arg;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < r->ops; ++i) {
    while (r->head.load(std::memory_order_acquire) == i)
      __builtin_ia32_pause();
    char *p = r->item[i % MA_RING];
    sum += (unsigned char)p[0];
    free(p);
    r->tail.store(i + 1, std::memory_order_release);
  }
  ma_check += sum;
  return nullptr;
}

void *ma_produce(void *arg) {
  auto *r = (ma_ring *)arg;
  ma_rng rng(r->seed);
  if (r->start)
    pthread_barrier_wait(r->start);
  for (uint64_t i = 0; i < r->ops; ++i) {
    while (i - r->tail.load(std::memory_order_acquire) >= MA_RING)
      __builtin_ia32_pause();
    r->item[i % MA_RING] = ma_get(rng.size(8, 1024), (uint32_t)i);
    r->head.store(i + 1, std::memory_order_release);
  }
  return nullptr;
}

// `pairs` producers, each with its own consumer; the timed stretch runs
// from the common start to the last consumer's end.
double ma_producer_consumer(uint64_t ops, int pairs) {
  pthread_barrier_t start;
  pthread_barrier_init(&start, nullptr, (unsigned)pairs + 1);
  ma_ring *r[4];
  pthread_t producer[4], consumer[4];
  for (int i = 0; i < pairs; ++i) {
    r[i] = new ma_ring;
    r[i]->ops = ops;
    r[i]->seed = 7 + (uint64_t)i;
    r[i]->start = &start;
    if (pthread_create(&consumer[i], nullptr, ma_consume, r[i]) ||
        pthread_create(&producer[i], nullptr, ma_produce, r[i]))
      ma_die("cannot start a thread");
  }
  pthread_barrier_wait(&start);
  double t0 = ma_now();
  for (int i = 0; i < pairs; ++i) {
    pthread_join(producer[i], nullptr);
    pthread_join(consumer[i], nullptr);
  }
  double t = ma_now() - t0;
  for (int i = 0; i < pairs; ++i)
    delete r[i];
  pthread_barrier_destroy(&start);
  return t;
}

// Four buffers grown in turn from 16 bytes, doubling or by 16 bytes, until
// they would pass `limit`; then released and started again. One operation
// is one realloc (or the release and fresh start).
double ma_realloc_growth(uint64_t ops, bool doubling, size_t limit) {
  char *buf[4];
  size_t len[4];
  for (int i = 0; i < 4; ++i) {
    len[i] = 16;
    buf[i] = ma_get(16, (uint32_t)i);
  }
  uint64_t sum = 0;
  double t0 = ma_now();
  for (uint64_t i = 0; i < ops; ++i) {
    int k = (int)(i & 3);
    size_t n = doubling ? len[k] * 2 : len[k] + 16;
    if (n > limit) {
      sum += (unsigned char)buf[k][len[k] - 1];
      free(buf[k]);
      n = 16;
      buf[k] = ma_get(n, (uint32_t)i);
    } else {
      char *p = (char *)realloc(buf[k], n);
      if (!p)
        ma_die("out of memory");
      sum += (unsigned char)p[0];
      buf[k] = p;
      ma_touch(p, n, (uint32_t)i);
    }
    len[k] = n;
  }
  double t = ma_now() - t0;
  for (int i = 0; i < 4; ++i)
    free(buf[i]);
  ma_check += sum;
  return t;
}

// Peak resident memory of this process image in KiB, -1 if unknown.
long ma_peak_rss_kb() {
  char buf[4096];
  int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0)
    return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return -1;
  buf[n] = '\0';
  const char *hwm = strstr(buf, "VmHWM:");
  return hwm ? atol(hwm + 6) : -1;
}

struct ma_case {
  const char *name;
  uint64_t ops; // at scale 1
};

const ma_case ma_cases[] = {
    {"pair64", 20000000},       {"ws1k", 5000000},
    {"ws64k", 500000},          {"ws1k_t1", 500000},
    {"ws1k_t2", 500000},        {"ws1k_t4", 500000},
    {"ws1k_t8", 500000},        {"prodcons", 500000},
    {"prodcons4", 500000},      {"realloc_double", 500000},
    {"realloc_add16", 4000000},
};

double ma_run(const char *name, uint64_t ops) {
  if (!strcmp(name, "pair64"))
    return ma_pair(ops);
  if (!strcmp(name, "ws1k") || !strcmp(name, "ws64k")) {
    ma_working_set w{8, name[2] == '1' ? 1024u : 65536u, 10000, ops, 1};
    ma_run_working_set(&w);
    return w.elapsed;
  }
  if (!strncmp(name, "ws1k_t", 6))
    return ma_threads(atoi(name + 6), ops);
  if (!strcmp(name, "prodcons"))
    return ma_producer_consumer(ops, 1);
  if (!strcmp(name, "prodcons4"))
    return ma_producer_consumer(ops, 4);
  if (!strcmp(name, "realloc_double"))
    return ma_realloc_growth(ops, true, 1 << 16);
  if (!strcmp(name, "realloc_add16"))
    return ma_realloc_growth(ops, false, 1 << 16);
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: ma_workload CASE [SCALE]\ncases:");
    for (const ma_case &c : ma_cases)
      fprintf(stderr, " %s", c.name);
    fprintf(stderr, "\n");
    return 2;
  }
  double scale = argc == 3 ? atof(argv[2]) : 1.0;
  for (const ma_case &c : ma_cases) {
    if (strcmp(c.name, argv[1]) != 0)
      continue;
    uint64_t ops = (uint64_t)((double)c.ops * scale);
    if (ops < 16)
      ops = 16;
    double t = ma_run(c.name, ops);
    printf("case=%s ops=%llu ns_per_op=%.2f maxrss_kb=%ld check=%llu\n", c.name,
           (unsigned long long)ops, t / (double)ops, ma_peak_rss_kb(),
           (unsigned long long)ma_check.load());
    return 0;
  }
  fprintf(stderr, "ma_workload: unknown case '%s'\n", argv[1]);
  return 2;
}
