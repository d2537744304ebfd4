// tarn_stress: many threads allocate, fill with a per-block cookie, verify
// and release blocks of mixed sizes, a quarter of the steps handing blocks
// through a shared array so that other threads release them; the threads
// are torn down and made anew every round. Afterwards, in debug mode, every
// bucket's counters must agree with its lists and only the blocks the run
// keeps may be live; no library message other than a heap walk's success
// may appear.
//
//   tarn_stress --api ma|c [--threads N] [--rounds R] [--steps S] [--keep K]
//               [--seed X] [--traps N]
//
// --api ma calls the MA_ entry points (the program is linked against
// libTarn and engages the allocator itself); --api c calls malloc and its
// companions and expects the allocator to be engaged already (tarn-run).
// The library's figures are read from the process's own export table, so
// both forms check the same way. With --traps N the stop trigger's report
// is expected exactly N times. The last line is a summary; the exit
// status is 0 only when nothing was wrong.
#include "tarn.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#ifdef TARN_STRESS_LINKED
extern "C" int ma_stub_calls; // the stand-in hook library: engagement only
#endif

namespace {

// ---- the library, found in the process -----------------------------------

struct tarn_api {
  void *(*ma_malloc)(uint32_t, int, const char *, int);
  void *(*ma_calloc)(uint32_t, uint32_t, int, const char *, int);
  void *(*ma_realloc)(void *, uint32_t, int, const char *, int);
  void (*ma_free)(void *, int, const char *);
  MA_output_routine (*set_output)(MA_output_routine);
  void **(*set_callbacks)(void **, uint32_t);
  int (*debug_get)();
  void (*check)(int, const char *);
  ma_bucket *buckets;
} lib;

template <typename F>
void find(F &fn, const char *name, std::type_identity_t<F> linked) {
  fn = linked ? linked : (F)dlsym(RTLD_DEFAULT, name);
  if (!fn) {
    fprintf(stderr, "tarn_stress: %s is not in the process\n", name);
    exit(3);
  }
}

// The debug layout, in words: a header's first word is `link` (a free
// block's next free header), its second `state`; a list node is the
// header's third word and the next node follows it.
constexpr uintptr_t STATE_ALLOCATED = 0xF0E1D2C3, STATE_FREED = 0xB45A9678;
constexpr uint32_t BUCKETS = 50;

// ---- messages ------------------------------------------------------------

bool use_c = false; // the C heap (tarn-run) instead of the MA_ entry points

std::atomic<uint64_t> walks{0}, reports{0}, null_frees{0}, traps{0};
long expect_traps = -1; // --traps N: the stop trigger's report, N times
std::atomic<bool> counting{true};
std::mutex report_mutex;
std::string first_reports; // the first few, for the summary

int stress_output(const char *format, va_list args) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (!counting.load())
    return n;
  if (strncmp(buf, "MA_CHECK OK in ", 15) == 0) {
    walks.fetch_add(1);
    return n;
  }
  // The C library releases null pointers now and then; debug mode says so,
  // and that is no fault.
  if (use_c && strncmp(buf, "Free of NULL in ", 16) == 0) {
    null_frees.fetch_add(1);
    return n;
  }
  if (expect_traps >= 0 && strcmp(buf, "MA_trap called\n") == 0) {
    traps.fetch_add(1);
    return n;
  }
  reports.fetch_add(1);
  std::lock_guard<std::mutex> hold(report_mutex);
  if (first_reports.size() < 2000)
    first_reports += buf;
  return n;
}

// ---- blocks --------------------------------------------------------------

// A block starts with its size and cookie (8 bytes, the smallest request);
// every further byte is derived from the cookie, so any thread can verify a
// block it did not make.
inline uint8_t fill_byte(uint32_t cookie, uint32_t i) {
  return (uint8_t)((cookie >> ((i & 3) * 8)) ^ (i * 131u));
}

void fill(void *p, uint32_t size, uint32_t cookie) {
  auto *b = (uint8_t *)p;
  memcpy(b, &size, 4);
  memcpy(b + 4, &cookie, 4);
  for (uint32_t i = 8; i < size; ++i)
    b[i] = fill_byte(cookie, i);
}

std::atomic<uint64_t> damaged{0};

bool intact(const void *p, uint32_t max_size, uint32_t *size_out) {
  auto *b = (const uint8_t *)p;
  uint32_t size, cookie;
  memcpy(&size, b, 4);
  memcpy(&cookie, b + 4, 4);
  bool ok = size >= 8 && size <= max_size;
  for (uint32_t i = 8; ok && i < size; ++i)
    ok = b[i] == fill_byte(cookie, i);
  *size_out = size;
  return ok;
}

// Returns the block's size, or 0 (and counts it) when it is not intact.
uint32_t verify(void *p, uint32_t max_size) {
  uint32_t size;
  if (!intact(p, max_size, &size)) {
    if (damaged.fetch_add(1) < 5)
      fprintf(stderr, "tarn_stress: block %p damaged (size word %u)\n", p,
              size);
    return 0;
  }
  return size;
}

struct rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Mostly 8 to 128 bytes; one request in a hundred a hundred times larger.
uint32_t pick_size(rng &r) {
  uint32_t s = 8 + r.below(121);
  return r.below(100) == 0 ? s * 100 : s;
}
constexpr uint32_t MAX_SIZE = 128 * 100 * 2; // a grown block at most doubles

// ---- the two ways in -----------------------------------------------------

void *do_malloc(uint32_t n) {
  return use_c ? malloc(n) : lib.ma_malloc(n, __LINE__, __FILE__, 0);
}
void *do_calloc(uint32_t count, uint32_t n) {
  return use_c ? calloc(count, n)
               : lib.ma_calloc(count, n, __LINE__, __FILE__, 0);
}
void *do_realloc(void *p, uint32_t n) {
  return use_c ? realloc(p, n) : lib.ma_realloc(p, n, __LINE__, __FILE__, 0);
}
void do_free(void *p) {
  if (use_c)
    free(p);
  else
    lib.ma_free(p, __LINE__, __FILE__);
}

// ---- the run -------------------------------------------------------------

struct settings {
  unsigned threads = 8, rounds = 4, steps = 20000, keep = 100;
  uint64_t seed = 1;
} cfg;

constexpr unsigned LOCAL = 64, SHARED = 1024;
std::atomic<void *> shared_slots[SHARED];
std::atomic<uint64_t> operations{0}, failures{0}, swaps{0};

void *new_block(rng &r, uint32_t cookie, uint32_t at_least = 0) {
  uint32_t size = std::max(pick_size(r), at_least);
  void *p;
  if (r.below(20) == 0 && size >= 16) {
    // calloc: the block must arrive zeroed, whatever it held before.
    uint32_t count = size / 8;
    p = do_calloc(count, 8);
    size = count * 8;
    if (p)
      for (uint32_t i = 0; i < size; ++i)
        if (((uint8_t *)p)[i] != 0) {
          damaged.fetch_add(1);
          fprintf(stderr, "tarn_stress: calloc block %p not zero\n", p);
          break;
        }
  } else {
    p = do_malloc(size);
  }
  if (!p) {
    failures.fetch_add(1);
    return nullptr;
  }
  fill(p, size, cookie);
  return p;
}

void worker(unsigned round, unsigned t) {
  rng r{cfg.seed * 0x9E3779B97F4A7C15ull + round * 7919u + t * 104729u + 1};
  void *local[LOCAL] = {};
  uint32_t cookie = (round << 20) ^ (t << 12);
  uint64_t ops = 0, swapped = 0;
  for (unsigned step = 0; step < cfg.steps; ++step) {
    unsigned i = r.below(LOCAL);
    if (r.below(4) == 0) {
      // A quarter of the steps trade blocks with the other threads.
      if (local[i] && !verify(local[i], MAX_SIZE))
        local[i] = nullptr;
      local[i] = shared_slots[r.below(SHARED)].exchange(local[i]);
      ++swapped;
      continue;
    }
    if (!local[i]) {
      local[i] = new_block(r, ++cookie);
      ++ops;
      continue;
    }
    uint32_t size = verify(local[i], MAX_SIZE);
    if (size && r.below(16) == 0) {
      // Growth keeps the contents; the copy is then re-cookied.
      uint32_t grown = std::min<uint32_t>(size * 2, MAX_SIZE);
      void *q = do_realloc(local[i], grown);
      ++ops;
      if (!q) {
        failures.fetch_add(1);
        continue;
      }
      auto *b = (uint8_t *)q;
      uint32_t c;
      memcpy(&c, b + 4, 4);
      for (uint32_t k = 8; k < size; ++k)
        if (b[k] != fill_byte(c, k)) {
          damaged.fetch_add(1);
          fprintf(stderr, "tarn_stress: realloc lost contents of %p\n", q);
          break;
        }
      fill(q, grown, ++cookie);
      local[i] = q;
      continue;
    }
    do_free(local[i]);
    ++ops;
    local[i] = nullptr;
  }
  // A thread leaves nothing behind when it ends.
  for (void *&p : local)
    if (p) {
      if (verify(p, MAX_SIZE))
        do_free(p);
      ++ops;
    }
  operations.fetch_add(ops);
  swaps.fetch_add(swapped);
}

// Live and free blocks per bucket, walked as the lists stand, against the
// counters. Returns the number of live blocks, or -1 after reporting;
// *ours receives how many of them hold an intact block of this run.
long check_lists(const char *when, long *ours) {
  long live = 0;
  *ours = 0;
  bool ok = true;
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const ma_bucket &k = lib.buckets[b];
    uint32_t nfree = 0, nlive = 0;
    for (auto *h = (uintptr_t *)k.free_list; h; h = (uintptr_t *)h[0]) {
      ok &= h[1] == STATE_FREED;
      if (++nfree > 100000000)
        break;
    }
    for (auto *node = (uintptr_t *)k.alloc_list; node;
         node = (uintptr_t *)node[1]) {
      auto *h = (uintptr_t *)node - 2;
      ok &= h[1] == STATE_ALLOCATED;
      // Only a block of 9 bytes or more carries a pattern to recognise it by;
      // the kept ones are at least 16.
      uint32_t size;
      if (k.size >= 9 && intact(h + 10, k.size, &size) && size >= 9)
        ++*ours;
      if (++nlive > 100000000)
        break;
    }
    if (nfree != k.free_count || nlive != k.in_use) {
      fprintf(stderr,
              "tarn_stress: %s: bucket %u has %u free and %u live blocks, "
              "counted %u and %u\n",
              when, b, nfree, nlive, k.free_count, k.in_use);
      ok = false;
    }
    live += nlive;
  }
  if (!ok) {
    fprintf(stderr, "tarn_stress: %s: the lists do not hold\n", when);
    return -1;
  }
  return live;
}

bool parse(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> unsigned long long {
      if (i + 1 >= argc) {
        fprintf(stderr, "tarn_stress: %s needs a value\n", a.c_str());
        exit(2);
      }
      return strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--api") {
      std::string v = i + 1 < argc ? argv[++i] : "";
      if (v != "ma" && v != "c")
        return false;
      use_c = v == "c";
    } else if (a == "--threads")
      cfg.threads = (unsigned)value();
    else if (a == "--rounds")
      cfg.rounds = (unsigned)value();
    else if (a == "--steps")
      cfg.steps = (unsigned)value();
    else if (a == "--keep")
      cfg.keep = (unsigned)value();
    else if (a == "--seed")
      cfg.seed = value();
    else if (a == "--traps")
      expect_traps = (long)value();
    else
      return false;
  }
  return cfg.threads > 0;
}

} // namespace

int main(int argc, char **argv) {
  if (!parse(argc, argv)) {
    fprintf(stderr, "usage: tarn_stress --api ma|c [--threads N] [--rounds R] "
                    "[--steps S] [--keep K] [--seed X] [--traps N]\n");
    return 2;
  }
#ifdef TARN_STRESS_LINKED
#define TARN_LINKED(x) x
#else
#define TARN_LINKED(x) nullptr
#endif
  find(lib.ma_malloc, "MA_malloc", TARN_LINKED(&MA_malloc));
  find(lib.ma_calloc, "MA_calloc", TARN_LINKED(&MA_calloc));
  find(lib.ma_realloc, "MA_realloc", TARN_LINKED(&MA_realloc));
  find(lib.ma_free, "MA_free", TARN_LINKED(&MA_free));
  find(lib.set_output, "MA_set_output", TARN_LINKED(&MA_set_output));
  find(lib.set_callbacks, "kyMemSetCallbacks", TARN_LINKED(&kyMemSetCallbacks));
  find(lib.debug_get, "MA_var_debug_get", TARN_LINKED(&MA_var_debug_get));
  find(lib.check, "MA_check", TARN_LINKED(&MA_check));
  find(lib.buckets, "ma_buckets", TARN_LINKED(&ma_buckets[0]));
  if (use_c == TARN_STRESS_LINKED_FORM) {
    fprintf(stderr, "tarn_stress: this build is for --api %s\n",
            use_c ? "ma" : "c");
    return 2;
  }

  lib.set_output(stress_output);
  if (!use_c) {
    static void *no_regions[] = {nullptr};
    bool engaged = lib.set_callbacks(no_regions, 0) != nullptr;
#ifdef TARN_STRESS_LINKED
    engaged &= ma_stub_calls == 1;
#endif
    if (!engaged) {
      fprintf(stderr, "tarn_stress: the allocator could not be engaged\n");
      return 3;
    }
  }
  // The blocks the run keeps from start to end; the first allocation also
  // runs MA_init, which fixes the level.
  std::vector<void *> kept;
  rng r{cfg.seed};
  for (unsigned i = 0; i < cfg.keep; ++i)
    if (void *p = new_block(r, 0xC0DE0000u + i, 16))
      kept.push_back(p);
  const bool debug = lib.debug_get() != 0;
  long ours_before = 0, ours_after = 0;
  long live_before = debug ? check_lists("start", &ours_before) : 0;

  for (unsigned round = 0; round < cfg.rounds; ++round) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < cfg.threads; ++t)
      pool.emplace_back(worker, round, t);
    for (auto &th : pool)
      th.join();
  }
  uint64_t drained = 0;
  for (auto &slot : shared_slots)
    if (void *p = slot.exchange(nullptr)) {
      if (verify(p, MAX_SIZE))
        do_free(p);
      ++drained;
    }
  operations.fetch_add(drained);
  for (void *p : kept)
    if (!verify(p, MAX_SIZE))
      fprintf(stderr, "tarn_stress: a kept block was damaged\n");

  bool ok =
      damaged.load() == 0 && failures.load() == 0 && kept.size() == cfg.keep;
  long live_after = 0;
  if (debug) {
    lib.check(__LINE__, __FILE__);
    live_after = check_lists("end", &ours_after);
    // Of this run's blocks only the kept ones are live. Linked, nothing else
    // changed either (the 39 reserve blocks stay); under tarn-run the C
    // library keeps blocks of its own for the threads it has seen.
    bool same = use_c ? live_after >= live_before : live_after == live_before;
    if (live_after < 0 || live_before < 0 || !same ||
        ours_after != (long)cfg.keep || ours_before != (long)cfg.keep) {
      fprintf(stderr,
              "tarn_stress: %ld live blocks at the end (%ld of this run), "
              "%ld at the start (%ld)\n",
              live_after, ours_after, live_before, ours_before);
      ok = false;
    }
  }
  counting.store(false);
  for (void *p : kept)
    do_free(p);
  ok &= reports.load() == 0;
  if (expect_traps >= 0 && traps.load() != (uint64_t)expect_traps) {
    fprintf(stderr, "tarn_stress: the stop trigger reported %llu times\n",
            (unsigned long long)traps.load());
    ok = false;
  }
  if (reports.load())
    fprintf(stderr, "tarn_stress: library reports:\n%s", first_reports.c_str());
  printf(
      "tarn_stress: api %s, debug %d, %u threads x %u rounds x %u steps: "
      "%llu operations, %llu swaps, %llu heap walks, %llu reports, "
      "%llu null releases, %llu damaged, %llu failed, %ld live at the "
      "end (%ld at the start, %ld of this run): %s\n",
      use_c ? "c" : "ma", lib.debug_get(), cfg.threads, cfg.rounds, cfg.steps,
      (unsigned long long)operations.load(), (unsigned long long)swaps.load(),
      (unsigned long long)walks.load(), (unsigned long long)reports.load(),
      (unsigned long long)null_frees.load(), (unsigned long long)damaged.load(),
      (unsigned long long)failures.load(), live_after, live_before, ours_after,
      ok ? "ok" : "FAILED");
  fflush(stdout);
  return ok ? 0 : 1;
}
