// The probe program of the hook and tarn-run tests. It runs preloaded with
// the hook library alone, or under tarn-run, and prints what it sees.
//
//   hook_probe [--engage plain|debug] SCENARIO [args]
//
// --engage hands the hook library a stand-in allocator of this program (the
// fake below), which keeps the word before each block as libTarn does in its
// plain or debug layout and treats the hook's bootstrap region as foreign.
//
// Scenarios: table (cases on standard input), foreign, early, ctor, tls,
// fork-stress T F N, getline-stress FILE G F N, env, exit N, signal N,
// leak, huge, absurd, exec ARGS, spawn ARGS.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
extern void *hook_early_blocks[3];
extern size_t hook_early_usable[3];
extern int hook_early_late_free;
}

namespace {

using word = uintptr_t;

// ---- the hook library's entries, found in the process
// ------------------------

using set_callbacks_fn = int (*)(void *(*)(size_t), void *(*)(size_t, size_t),
                                 void *(*)(void *, size_t), void (*)(void *),
                                 size_t (*)(void *));
using foreign_region_fn = void (*)(void **, uint32_t *);

void *entry(const char *name) { return dlsym(RTLD_DEFAULT, name); }

struct region {
  char *base = nullptr;
  uint32_t size = 0;
  bool holds(const void *p) const {
    return base && (const char *)p >= base && (const char *)p < base + size;
  }
};

region hook_region() {
  region r;
  auto fn = (foreign_region_fn)entry("kyMSVCRTForeignRegion");
  if (fn) {
    void *b = nullptr;
    fn(&b, &r.size);
    r.base = (char *)b;
  }
  return r;
}

// ---- the stand-in allocator
// --------------------------------------------------
//
// Bump allocation from a mapping of its own; blocks are never reused, so a
// release of anything but a live block start is caught. The words before a
// payload: [-3] capacity, [-2] link (plain) or header magic (debug), [-1]
// state (plain) or the payload address (debug).

constexpr word STATE_ALLOCATED = 0xF0E1D2C3;
constexpr word STATE_FREED = 0xB45A9678;
constexpr word HEADER_MAGIC = 0x0E2C4A68;
constexpr size_t PLACE = 2 * sizeof(void *);
constexpr size_t HEADER = (3 * sizeof(word) + PLACE - 1) & ~(PLACE - 1);

struct fake_state {
  std::atomic<int> lock{0};
  bool debug = false;
  char *cursor = nullptr, *end = nullptr;
  region foreign;
  std::atomic<long> live{0}, bad{0}, foreign_frees{0}, foreign_reallocs{0},
      foreign_sizes{0};
};
fake_state fake;

void fake_lock() {
  while (fake.lock.exchange(1, std::memory_order_acquire))
    sched_yield();
}
void fake_unlock() { fake.lock.store(0, std::memory_order_release); }

word *words(void *p) { return (word *)p; }

bool fake_is_live(void *p) {
  return fake.debug ? words(p)[-1] == (word)p && words(p)[-2] == HEADER_MAGIC
                    : words(p)[-1] == STATE_ALLOCATED;
}

void *fake_malloc(size_t n) {
  errno = ERANGE; // as a routine that opens its trace file might
  if (n > 300000000)
    return nullptr; // above libTarn's largest bucket
  size_t cap = n < 8 ? 8 : (n + 7) & ~(size_t)7;
  fake_lock();
  char *p = fake.cursor + HEADER;
  if (p + cap > fake.end) {
    fake_unlock();
    return nullptr;
  }
  fake.cursor = p + ((cap + PLACE - 1) & ~(PLACE - 1));
  fake_unlock();
  words(p)[-3] = cap;
  words(p)[-2] = fake.debug ? HEADER_MAGIC : 7;
  words(p)[-1] = fake.debug ? (word)p : STATE_ALLOCATED;
  fake.live++;
  return p;
}

void fake_release(void *p) {
  if (!fake_is_live(p)) {
    fake.bad++;
    return;
  }
  words(p)[-1] = fake.debug ? 0 : STATE_FREED;
  fake.live--;
}

void fake_free(void *p) {
  errno = ERANGE;
  if (!p)
    return;
  if (fake.foreign.holds(p)) {
    fake.foreign_frees++;
    return;
  }
  fake_release(p);
}

size_t fake_msize(void *p) {
  errno = ERANGE;
  if (fake.foreign.holds(p)) {
    fake.foreign_sizes++;
    return ((uint32_t *)p)[-1];
  }
  if (!fake_is_live(p)) {
    fake.bad++;
    return 0;
  }
  return words(p)[-3];
}

void *fake_calloc(size_t count, size_t size) {
  errno = ERANGE;
  size_t total;
  if (__builtin_mul_overflow(count, size, &total))
    return nullptr;
  void *p = fake_malloc(total);
  if (p)
    memset(p, 0, total);
  return p;
}

void *fake_realloc(void *p, size_t n) {
  errno = ERANGE;
  if (!p) {
    return fake_malloc(n);
  }
  size_t old;
  bool foreign = fake.foreign.holds(p);
  if (foreign) {
    fake.foreign_reallocs++;
    old = ((uint32_t *)p)[-1];
  } else {
    if (!fake_is_live(p)) {
      fake.bad++;
      return nullptr;
    }
    old = words(p)[-3];
    if (n <= old)
      return p;
  }
  void *q = fake_malloc(n);
  if (!q)
    return nullptr;
  memcpy(q, p, old < n ? old : n);
  if (!foreign)
    fake_release(p);
  return q;
}

bool engage_fake(bool debug) {
  auto set = (set_callbacks_fn)entry("kyMSVCRTSetMemCallbacks");
  if (!set)
    return false;
  size_t size = sizeof(void *) == 8 ? (size_t)1 << 30 : (size_t)256 << 20;
  void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED)
    return false;
  fake.debug = debug;
  fake.cursor = (char *)m;
  fake.end = (char *)m + size;
  fake.foreign = hook_region();
  return set(fake_malloc, fake_calloc, fake_realloc, fake_free, fake_msize) ==
         1;
}

// ---- number expressions of the table ---------------------------------------
// A base (a number, max, page, ptr, 4G, null) followed by +K, -K, *K or /K.

size_t page() { return (size_t)sysconf(_SC_PAGESIZE); }

bool parse_size(const std::string &s, size_t *out) {
  size_t i = 0, v;
  auto number = [&](size_t *n) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      return false;
    *n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      *n = *n * 10 + (size_t)(s[i++] - '0');
    return true;
  };
  auto word_is = [&](const char *w) {
    size_t n = strlen(w);
    if (s.compare(i, n, w) != 0)
      return false;
    i += n;
    return true;
  };
  if (word_is("max"))
    v = SIZE_MAX;
  else if (word_is("page"))
    v = page();
  else if (word_is("ptr"))
    v = sizeof(void *);
  else if (word_is("4G"))
    v = (size_t)((uint64_t)1 << 32); // only used on 64-bit builds
  else if (word_is("null"))
    v = 0;
  else if (!number(&v))
    return false;
  while (i < s.size()) {
    char op = s[i++];
    size_t k;
    if (!number(&k))
      return false;
    if (op == '+')
      v += k;
    else if (op == '-')
      v -= k;
    else if (op == '*')
      v *= k;
    else if (op == '/')
      v /= k;
    else
      return false;
  }
  *out = v;
  return true;
}

const char *errno_name(int e) {
  switch (e) {
  case 0:
    return "0";
  case ENOMEM:
    return "ENOMEM";
  case EINVAL:
    return "EINVAL";
  case EDOM:
    return "kept";
  default:
    return "other";
  }
}

// ---- the table
// ------------------------------------------------------------------

size_t natural() { return 2 * sizeof(void *); }

// The checks made on every block a case gets: its alignment, its usable
// size, that it can be written whole, that growing it keeps the data, and
// that errno stays as it was throughout.
std::string check_block(void *p, size_t align, size_t size, bool zero,
                        size_t keep = 0, unsigned char keep_byte = 0) {
  if (errno != EDOM)
    return std::string("bad: errno=") + errno_name(errno);
  if ((word)p % align != 0)
    return "bad: misaligned";
  if (malloc_usable_size(p) < size)
    return "bad: usable size";
  unsigned char *b = (unsigned char *)p;
  for (size_t i = 0; i < keep; ++i)
    if (b[i] != keep_byte)
      return "bad: data not kept";
  if (zero)
    for (size_t i = 0; i < size; ++i)
      if (b[i] != 0)
        return "bad: not zero";
  memset(p, 0x5A, size);
  void *r = realloc(p, size * 2 + 24);
  if (!r)
    return "bad: growth failed";
  if ((word)r % natural() != 0)
    return "bad: growth misaligned";
  for (size_t i = 0; i < size; ++i)
    if (((unsigned char *)r)[i] != 0x5A)
      return "bad: growth lost data";
  free(r);
  if (errno != EDOM)
    return std::string("bad: errno after free=") + errno_name(errno);
  return "ok";
}

std::string null_result(void *p) {
  if (p)
    return "bad: not null";
  return std::string("null errno=") + errno_name(errno);
}

size_t pow2_at_least(size_t a) {
  if (a > SIZE_MAX / 2 + 1)
    return 1; // no such alignment; the case expects a refusal
  size_t r = 1;
  while (r < a)
    r <<= 1;
  return r;
}

std::string run_case(const std::vector<std::string> &t) {
  std::vector<size_t> a;
  for (size_t i = 1; i < t.size() && !(t[0] == "repeat" && i > 1); ++i) {
    size_t v;
    if (!parse_size(t[i], &v))
      return "bad case";
    a.push_back(v);
  }
  auto want = [&](size_t n) { return t.size() == n + 1; };
  const std::string &fn = t[0];
  // A case that gets a block is made twice: the first block goes through
  // check_block (which releases it after growing it), the second is
  // released at once, so the release of the block as handed out is tried.
  auto twice = [&](auto make, size_t align, size_t size, bool zero,
                   const char *prefix = "") -> std::string {
    errno = EDOM;
    void *p = make();
    if (!p)
      return null_result(p);
    std::string r = check_block(p, align, size, zero);
    if (r != "ok")
      return prefix + r;
    errno = EDOM;
    p = make();
    if (!p)
      return prefix + std::string("bad: second block");
    memset(p, 0x77, size);
    free(p);
    if (errno != EDOM)
      return prefix + std::string("bad: errno after free=") + errno_name(errno);
    return prefix + r;
  };
  if (fn == "malloc" && want(1))
    return twice([&] { return malloc(a[0]); }, natural(), a[0], false);
  if (fn == "calloc" && want(2)) {
    // A released block is dirty: calloc must clear one it reuses.
    size_t dirty = a[0] * a[1] < 65536 ? a[0] * a[1] : 1;
    auto make = [&] {
      void *d = malloc(dirty);
      memset(d, 0xEE, dirty);
      __asm__ volatile("" : : "r"(d) : "memory"); // the fill must happen
      free(d);
      errno = EDOM;
      return calloc(a[0], a[1]);
    };
    return twice(make, natural(), a[0] * a[1], true);
  }
  if ((fn == "realloc" && want(2)) || (fn == "reallocarray" && want(3))) {
    void *p = t[1] == "null" ? nullptr : malloc(a[0]);
    if (p)
      memset(p, 0x33, a[0]);
    errno = EDOM;
    size_t n = fn == "realloc" ? a[1] : a[1] * a[2];
    void *r = fn == "realloc" ? realloc(p, a[1]) : reallocarray(p, a[1], a[2]);
    if (!r) {
      std::string s = null_result(r);
      if (p) {
        for (size_t i = 0; i < a[0]; ++i)
          if (((unsigned char *)p)[i] != 0x33)
            return s + " old=damaged";
        s += " old=intact";
        free(p);
      }
      return s;
    }
    size_t kept = p ? (a[0] < n ? a[0] : n) : 0;
    return check_block(r, natural(), n, false, kept, 0x33);
  }
  if (fn == "posix_memalign" && want(2)) {
    errno = EDOM;
    void *p = (void *)&errno; // a sentinel that must stay
    void *sentinel = p;
    int ret = posix_memalign(&p, a[0], a[1]);
    if (ret != 0)
      return std::string("ret=") + errno_name(ret) +
             " errno=" + errno_name(errno) +
             (p == sentinel ? " ptr=kept" : " ptr=changed");
    free(p);
    auto make = [&] {
      void *q = nullptr;
      return posix_memalign(&q, a[0], a[1]) == 0 ? q : nullptr;
    };
    return twice(make, a[0], a[1], false, "ret=0 ");
  }
  if ((fn == "aligned_alloc" || fn == "memalign") && want(2)) {
    auto make = [&] {
      return fn == "memalign" ? memalign(a[0], a[1])
                              : aligned_alloc(a[0], a[1]);
    };
    return twice(make, pow2_at_least(a[0]), a[1], false);
  }
  if (fn == "valloc" && want(1))
    return twice([&] { return valloc(a[0]); }, page(), a[0], false);
  if (fn == "pvalloc" && want(1)) {
    size_t whole = a[0] ? (a[0] + page() - 1) / page() * page() : page();
    return twice([&] { return pvalloc(a[0]); }, page(), whole, false);
  }
  // An aligned block resized: the data moves, the block it came from goes.
  if (fn == "realloc_aligned" && want(3)) {
    void *q = memalign(a[0], a[1]);
    if (!q)
      return "bad: memalign failed";
    memset(q, 0x44, a[1]);
    errno = EDOM;
    void *r = realloc(q, a[2]);
    if (!r)
      return null_result(r);
    size_t kept = a[1] < a[2] ? a[1] : a[2];
    return check_block(r, natural(), a[2], false, kept, 0x44);
  }
  // A case run many times: the blocks it releases must really go back, or
  // the bootstrap region runs out.
  if (fn == "repeat" && t.size() > 2) {
    std::vector<std::string> sub(t.begin() + 2, t.end());
    std::string r;
    for (size_t k = 0; k < a[0]; ++k)
      if ((r = run_case(sub)).find("ok") == std::string::npos)
        break;
    return r;
  }
  errno = EDOM;
  if (fn == "usable_null" && want(0))
    return malloc_usable_size(nullptr) == 0 ? "ok" : "bad: not 0";
  if (fn == "free_null" && want(0)) {
    free(nullptr);
    return std::string("errno=") + errno_name(errno);
  }
  return "bad case";
}

int scenario_table() {
  printf("table\n");
  fflush(stdout);
  // All input first: the stream's buffer is not a block of any case.
  std::vector<std::vector<std::string>> cases;
  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    std::vector<std::string> t;
    for (char *tok = strtok(line, " "); tok; tok = strtok(nullptr, " "))
      t.push_back(tok);
    if (!t.empty())
      cases.push_back(t);
  }
  long live0 = fake.live, bad0 = fake.bad;
  for (auto &t : cases) {
    std::string in;
    for (auto &s : t)
      in += (in.empty() ? "" : " ") + s;
    long bad = fake.bad;
    std::string r = run_case(t);
    if (fake.bad != bad)
      r += " (bad release)";
    printf("%s: %s\n", in.c_str(), r.c_str());
  }
  if (fake.cursor)
    printf("fake live=%ld bad=%ld\n", fake.live - live0, fake.bad - bad0);
  return 0;
}

// ---- blocks from before the engagement ------------------------------------

int scenario_foreign(bool debug) {
  region r = hook_region();
  struct blk {
    const char *name;
    void *p;
    size_t usable;
  } b[] = {{"malloc", malloc(40), 0},
           {"calloc", calloc(10, 100), 0},
           {"memalign", memalign(256, 100), 0},
           {"posix_memalign", nullptr, 0},
           {"large", malloc(100000), 0}};
  if (posix_memalign(&b[3].p, 64, 24) != 0)
    return 3;
  for (auto &x : b) {
    x.usable = malloc_usable_size(x.p);
    memset(x.p, 0x61, 40);
  }
  if (!engage_fake(debug)) {
    printf("cannot engage\n");
    return 3;
  }
  for (auto &x : b) {
    errno = EDOM;
    bool same = malloc_usable_size(x.p) == x.usable;
    printf("%s: in region %s, usable size %s\n", x.name,
           r.holds(x.p) ? "yes" : "no", same ? "kept" : "changed");
  }
  // Resized after the engagement: the data is copied into a new block.
  void *n0 = realloc(b[0].p, 100);
  void *n2 = realloc(b[2].p, 1000);
  bool copied = n0 && n2 && !r.holds(n0) && !r.holds(n2);
  for (int i = 0; i < 40 && copied; ++i)
    copied = ((char *)n0)[i] == 0x61 && ((char *)n2)[i] == 0x61;
  printf("resized: %s\n", copied ? "copied to new blocks" : "bad");
  // Released after the engagement: left alone, untouched.
  free(b[1].p);
  free(b[3].p);
  free(b[4].p);
  bool untouched = true;
  for (int k : {1, 3, 4})
    for (int i = 0; i < 40; ++i)
      untouched &= ((char *)b[k].p)[i] == 0x61;
  printf("released: %s\n", untouched ? "left alone" : "changed");
  free(n0);
  free(n2);
  printf("foreign frees=%ld reallocs=%ld sizes=%ld bad=%ld\n",
         (long)fake.foreign_frees, (long)fake.foreign_reallocs,
         (long)fake.foreign_sizes, (long)fake.bad);
  return 0;
}

// The blocks the linked library made in its constructor (before the glue
// ran), used and released after the engagement.
int scenario_early() {
  region r = hook_region();
  for (int i = 0; i < 3; ++i) {
    bool in = r.holds(hook_early_blocks[i]);
    bool same =
        malloc_usable_size(hook_early_blocks[i]) == hook_early_usable[i];
    printf("early %d: in region %s, usable size %s\n", i, in ? "yes" : "no",
           same ? "kept" : "changed");
  }
  void *g = realloc(hook_early_blocks[0], 500);
  bool kept = g != nullptr;
  for (int i = 0; i < 40 && kept; ++i)
    kept = ((char *)g)[i] == 'a';
  printf("resized: %s\n", kept ? "data kept" : "bad");
  free(g);
  free(hook_early_blocks[1]);
  free(hook_early_blocks[2]);
  void *p = malloc(100);
  printf("new block in region: %s\n", r.holds(p) ? "yes" : "no");
  free(p);
  return 0;
}

// ---- allocation before main
// --------------------------------------------------

char *ma_ctor_text;
void *ma_ctor_aligned;
__attribute__((constructor)) void ma_probe_start() {
  ma_ctor_text = strdup("made before main");
  ma_ctor_aligned = aligned_alloc(128, 256);
}

int scenario_ctor() {
  printf("%s; aligned %s\n", ma_ctor_text ? ma_ctor_text : "(null)",
         ma_ctor_aligned && (word)ma_ctor_aligned % 128 == 0 ? "yes" : "no");
  free(ma_ctor_text);
  free(ma_ctor_aligned);
  return 0;
}

// ---- thread-local destructors
// ------------------------------------------------

std::atomic<int> dtors_run{0};
pthread_key_t tls_key;

struct tls_holder {
  void *block = nullptr;
  ~tls_holder() {
    free(block);
    void *p = malloc(32); // allocation during teardown too
    free(p);
    dtors_run++;
  }
};
thread_local tls_holder tls_block;

void key_dtor(void *p) {
  free(p);
  dtors_run++;
}

void *tls_thread(void *) {
  tls_block.block = malloc(200);
  pthread_setspecific(tls_key, malloc(300));
  return nullptr;
}

// Keeps allocating until the process ends under it.
void *busy_thread(void *) {
  for (;;) {
    void *p = malloc(64);
    void *q = memalign(64, 80);
    free(p);
    free(q);
  }
  return nullptr;
}

int scenario_tls(bool busy) {
  pthread_key_create(&tls_key, key_dtor);
  pthread_t t[4];
  for (auto &x : t)
    pthread_create(&x, nullptr, tls_thread, nullptr);
  for (auto &x : t)
    pthread_join(x, nullptr);
  printf("thread destructors run: %d\n", dtors_run.load());
  tls_block.block = malloc(100); // the main thread's, released at exit
  if (busy) {
    pthread_t t;
    pthread_create(&t, nullptr, busy_thread, nullptr);
    pthread_detach(t);
  }
  hook_early_late_free = 1;
  fflush(stdout);
  return 0;
}

// ---- fork while other threads allocate --------------------------------------

std::atomic<bool> stop_flag{false};

void churn(unsigned seed, int rounds) {
  void *slots[64] = {};
  for (int i = 0; rounds < 0 ? !stop_flag.load() : i < rounds; ++i) {
    seed = seed * 1103515245 + 12345;
    unsigned k = (seed >> 8) % 64, kind = (seed >> 16) % 8;
    size_t n = 1 + (seed >> 4) % 5000;
    free(slots[k]);
    if (kind == 0)
      slots[k] = memalign(64 << (seed % 4), n);
    else if (kind == 1)
      slots[k] = realloc(nullptr, n);
    else if (kind == 2 && slots[(k + 1) % 64]) {
      slots[k] = realloc(slots[(k + 1) % 64], n);
      slots[(k + 1) % 64] = nullptr;
    } else
      slots[k] = malloc(n);
    if (slots[k])
      memset(slots[k], 1, n < 64 ? n : 64);
  }
  for (void *p : slots)
    free(p);
}

void *churn_thread(void *arg) {
  churn((unsigned)(word)arg, -1);
  return nullptr;
}

struct fork_args {
  int forks;
  int failed;
  bool quick_exit;
};

void *fork_thread(void *arg) {
  auto *fa = (fork_args *)arg;
  for (int i = 0; i < fa->forks; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      churn((unsigned)i, 200);
      if (fa->quick_exit)
        _exit(0);
      exit(0);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) ||
        WEXITSTATUS(st) != 0)
      fa->failed++;
  }
  return nullptr;
}

int scenario_fork(int threads, int forkers, int forks) {
  fflush(stdout);
  std::vector<pthread_t> t((size_t)threads), f((size_t)forkers);
  std::vector<fork_args> fa((size_t)forkers, fork_args{forks, 0, false});
  for (int i = 0; i < threads; ++i)
    pthread_create(&t[(size_t)i], nullptr, churn_thread, (void *)(word)(i + 1));
  for (int i = 0; i < forkers; ++i)
    pthread_create(&f[(size_t)i], nullptr, fork_thread, &fa[(size_t)i]);
  int failed = 0;
  for (int i = 0; i < forkers; ++i) {
    pthread_join(f[(size_t)i], nullptr);
    failed += fa[(size_t)i].failed;
  }
  stop_flag = true;
  for (auto &x : t)
    pthread_join(x, nullptr);
  printf("forks=%d failed=%d\n", forkers * forks, failed);
  return 0;
}

// ---- fork while streams are flushed and long lines read ------------------

const char *lines_file;
int getline_rounds;

void *reader_thread(void *) {
  for (int r = 0; r < getline_rounds; ++r) {
    FILE *f = fopen(lines_file, "r");
    if (!f)
      return (void *)1;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
    }
    free(line);
    fclose(f);
  }
  return nullptr;
}

void *flusher_thread(void *) {
  while (!stop_flag.load())
    fflush(nullptr);
  return nullptr;
}

int scenario_getline(const char *file, int readers, int forks, int rounds) {
  lines_file = file;
  getline_rounds = rounds;
  fflush(stdout);
  std::vector<pthread_t> r((size_t)readers);
  for (auto &x : r)
    pthread_create(&x, nullptr, reader_thread, nullptr);
  pthread_t fl;
  pthread_create(&fl, nullptr, flusher_thread, nullptr);
  // Children may not touch streams other threads held at the fork.
  fork_args fa{forks, 0, true};
  pthread_t fk;
  pthread_create(&fk, nullptr, fork_thread, &fa);
  pthread_join(fk, nullptr);
  int bad = 0;
  for (auto &x : r) {
    void *res;
    pthread_join(x, &res);
    bad += res != nullptr;
  }
  stop_flag = true;
  pthread_join(fl, nullptr);
  printf("forks=%d failed=%d readers failed=%d\n", forks, fa.failed, bad);
  return 0;
}

// ---- what tarn-run set up
// ------------------------------------------------------

int scenario_env() {
  const char *vars[] = {"MA_DEBUG",  "MA_TRACE",  "MA_TSTART",  "MA_STOMP",
                        "MA_ACHECK", "MA_FCHECK", "MA_SCATTER", "MA_START",
                        "MA_STOP",   "MA_FILE",   "MA_LINE"};
  for (const char *v : vars)
    if (const char *s = getenv(v))
      printf("%s=%s\n", v, s);
  const char *pre = getenv("LD_PRELOAD");
  printf("LD_PRELOAD %s\n", pre ? pre : "(unset)");
  printf("PATH %s\n", getenv("PATH") ? getenv("PATH") : "(unset)");
  auto used = (uint32_t(*)())entry("MA_get_memory_used");
  void *p = malloc(100);
  printf("engaged: %s\n", used && used() > 0 ? "yes" : "no");
  free(p);
  return 0;
}

// A block never released, for the leak report. It escapes, so the compiler
// cannot drop the request.
void *volatile ma_leaked;
int scenario_leak() {
  ma_leaked = malloc(777);
  memset(ma_leaked, 1, 777);
  printf("leaked\n");
  return 0;
}

// A request whose size does not fit in 32 bits must not be truncated: it
// is served whole or refused. "absurd" asks for more than any system maps.
int scenario_huge(bool absurd) {
  volatile size_t n = absurd                ? SIZE_MAX - 4096
                      : sizeof(size_t) == 8 ? (size_t)((uint64_t)1 << 32) + 16
                                            : SIZE_MAX;
  void *p = malloc(n);
  printf("%s\n", !p                           ? "refused"
                 : malloc_usable_size(p) >= n ? "served"
                                              : "SMALL");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int i = 1;
  bool debug_layout = false, engage = false;
  if (i + 1 < argc && strcmp(argv[i], "--engage") == 0) {
    engage = true;
    debug_layout = strcmp(argv[i + 1], "debug") == 0;
    i += 2;
  }
  if (i >= argc)
    return 2;
  std::string s = argv[i];
  if (s == "foreign")
    return scenario_foreign(debug_layout);
  if (engage && !engage_fake(debug_layout)) {
    printf("cannot engage\n");
    return 3;
  }
  auto arg = [&](int k) { return i + k < argc ? atoi(argv[i + k]) : 0; };
  if (s == "table")
    return scenario_table();
  if (s == "early")
    return scenario_early();
  if (s == "ctor")
    return scenario_ctor();
  if (s == "tls")
    return scenario_tls(i + 1 < argc && strcmp(argv[i + 1], "busy") == 0);
  if (s == "fork-stress")
    return scenario_fork(arg(1), arg(2), arg(3));
  if (s == "getline-stress" && i + 4 < argc)
    return scenario_getline(argv[i + 1], arg(2), arg(3), arg(4));
  if (s == "env")
    return scenario_env();
  if (s == "exit")
    return arg(1);
  if (s == "signal") {
    fflush(stdout);
    raise(arg(1));
    return 0;
  }
  if (s == "leak")
    return scenario_leak();
  // exec ARGS: this program again with ARGS, in this process.
  // spawn ARGS: the same in a child process; reports the child's status.
  if ((s == "exec" || s == "spawn") && i + 1 < argc) {
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + i + 1, argv + argc);
    args.push_back(nullptr);
    fflush(stdout);
    pid_t pid = s == "exec" ? 0 : fork();
    if (pid == 0) {
      execv(argv[0], args.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    printf("child status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
  }
  if (s == "huge" || s == "absurd")
    return scenario_huge(s == "absurd");
  return 2;
}
