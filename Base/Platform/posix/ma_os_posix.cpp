// POSIX backend of the platform layer (Linux, glibc).
#include "../common/ma_os_common.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// glibc's lock over its list of streams (taken by fflush(NULL) and fork()).
extern "C" void _IO_list_lock(void);
extern "C" void _IO_list_unlock(void);
extern "C" void _IO_list_resetlock(void);

// ---- committed memory ------------------------------------------------------

namespace {
void *ma_map_rw(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Kept memory comes from reservations of one large page each (2 MiB on
// x86), aligned to it, faulted in page by page as it is touched. A
// reservation whose every page has been touched is advised for large pages,
// so that the kernel's background scan makes it one: more of a large heap
// within the TLB's reach, at no resident cost, since the pages were all
// resident already. A reservation with pages never touched (the middles of
// large blocks that a program leaves alone) is not advised, so it keeps its
// small pages and stays resident only where it is touched. Advice, not the
// synchronous collapse: that copies 2 MiB into a fresh large page in the
// caller's time (about 2 ms each), which a program that grows its heap fast
// pays for every 2 MiB. The callers of ma_os_commit_kept serialise, and a
// fork() happens between their calls; the advice (which changes the
// mapping) is ma_os_kept_settle's, which callers make without their lock.
constexpr size_t MA_OS_RESERVATION = 2u << 20;
// Reservations not yet whole, looked at again after each new one: a ring
// whose oldest entry a new reservation replaces, so the last few of a heap
// that stops growing stay as they are. A settle claims an entry by
// clearing it, so two settles never advise one reservation twice, and a
// fork in the middle of a settle leaves nothing held.
constexpr unsigned MA_OS_PENDING = 32;
struct ma_kept_state {
  char *cursor, *end;
  std::atomic<char *> pending[MA_OS_PENDING];
  std::atomic<uint32_t> made;    // reservations made (written serialised)
  std::atomic<uint32_t> settled; // `made` when a settle last began
};
constinit ma_kept_state ma_kept{};

bool ma_all_resident(char *r, size_t page) {
  unsigned char vec[MA_OS_RESERVATION / 4096];
  const size_t n = MA_OS_RESERVATION / page;
  if (n > sizeof vec || mincore(r, MA_OS_RESERVATION, vec) != 0)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (!(vec[i] & 1))
      return false;
  return true;
}

// A new reservation, or false with errno set.
bool ma_kept_reserve() {
  char *p = (char *)ma_map_rw(2 * MA_OS_RESERVATION);
  if (!p)
    return false;
  char *a = (char *)(((uintptr_t)p + MA_OS_RESERVATION - 1) &
                     ~(uintptr_t)(MA_OS_RESERVATION - 1));
  if (a != p)
    munmap(p, (size_t)(a - p));
  munmap(a + MA_OS_RESERVATION, (size_t)(p + MA_OS_RESERVATION - a));
  const uint32_t made = ma_kept.made.load(std::memory_order_relaxed);
  ma_kept.pending[made % MA_OS_PENDING].store(a, std::memory_order_relaxed);
  ma_kept.made.store(made + 1, std::memory_order_release);
  ma_kept.cursor = a;
  ma_kept.end = a + MA_OS_RESERVATION;
  return true;
}
} // namespace

int ma_os_commit(size_t size, void **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_COMMIT))
    return code;
  void *p = ma_map_rw(size);
  if (!p)
    return errno;
  *out = p;
  return 0;
}

int ma_os_commit_kept(size_t size, void **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_COMMIT))
    return code;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size = (size + page - 1) & ~(page - 1);
  // A reservation's rest too small for the request is given up unused
  // (address space only: it was never touched). Without a reservation the
  // request is a mapping of its own.
  if (size > MA_OS_RESERVATION ||
      ((size_t)(ma_kept.end - ma_kept.cursor) < size && !ma_kept_reserve())) {
    void *p = ma_map_rw(size);
    if (!p)
      return errno;
    *out = p;
  } else {
    *out = ma_kept.cursor;
    ma_kept.cursor += size;
  }
  return 0;
}

void ma_os_kept_settle() {
  // Two plain loads when nothing is due: callers come once per refill.
  const uint32_t made = ma_kept.made.load(std::memory_order_acquire);
  if (ma_kept.settled.load(std::memory_order_relaxed) == made ||
      ma_kept.settled.exchange(made, std::memory_order_relaxed) == made)
    return;
  ma_os_errno_guard keep;
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  for (auto &slot : ma_kept.pending) {
    char *r = slot.load(std::memory_order_relaxed);
    // The one being carved is not whole yet: it is looked at next time.
    if (r && ma_all_resident(r, page) &&
        slot.compare_exchange_strong(r, nullptr))
      madvise(r, MA_OS_RESERVATION, MADV_HUGEPAGE);
  }
}

size_t ma_os_page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

int ma_os_uncommit(void *p, size_t size) {
  ma_os_errno_guard keep;
  return munmap(p, size) == 0 ? 0 : errno;
}

int ma_os_recommit(void *p, size_t old_size, size_t new_size, void **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_COMMIT))
    return code;
  void *q = mremap(p, old_size, new_size, MREMAP_MAYMOVE);
  if (q == MAP_FAILED)
    return errno;
  *out = q;
  return 0;
}

size_t ma_os_error_text(int code, char *buf, size_t cap) {
  ma_os_errno_guard keep;
  if (cap < 2)
    return 0;
  char tmp[256];
  const char *text = strerror_r(code, tmp, sizeof tmp);
  if (!text || !*text)
    return 0;
  size_t n = strlen(text);
  if (n > cap - 2)
    n = cap - 2;
  memcpy(buf, text, n);
  buf[n++] = '\n';
  buf[n] = '\0';
  return n;
}

// ---- the lock
// ----------------------------------------------------------------

static long ma_futex(std::atomic<uint32_t> *word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, value,
                 nullptr, nullptr, 0);
}

void ma_os_lock_wait(ma_os_lock *lock) {
  ma_os_errno_guard keep;
  // Classic three-state futex mutex: after the spin, mark the lock
  // contended, then sleep until a release hands it over.
  if (ma_os_lock_spin(lock))
    return;
  while (lock->state.exchange(2, std::memory_order_acquire) != 0)
    ma_futex(&lock->state, FUTEX_WAIT_PRIVATE, 2);
}

void ma_os_lock_wake(ma_os_lock *lock) {
  ma_os_errno_guard keep;
  ma_futex(&lock->state, FUTEX_WAKE_PRIVATE, 1);
}

void ma_os_yield() { sched_yield(); }

void ma_os_sleep_ms(unsigned ms) {
  ma_os_errno_guard keep;
  struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

uint64_t ma_os_clock_ms() {
  ma_os_errno_guard keep;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

namespace {
constinit std::atomic<ma_os_lock *> ma_fork_lock{nullptr};
constinit std::atomic<void (*)()> ma_fork_prepare_fn{nullptr};
constinit std::atomic<void (*)()> ma_fork_child_fn{nullptr};
constinit std::atomic<void (*)()> ma_fork_held_fn{nullptr};
constinit std::atomic<void (*)()> ma_fork_parent_fn{nullptr};
constinit pthread_once_t ma_fork_once = PTHREAD_ONCE_INIT;
// What the fork in progress changed, for its parent and child handlers;
// written and read with the lock given to ma_os_protect_fork held.
struct ma_fork_state {
  sigset_t mask;  // the forking thread's signal mask before the prepare
  bool list_held; // the prepare took the stream-list lock
};
constinit ma_fork_state ma_fork{};

// Lock order, outermost first: the C library's stream-list lock, then the
// lock given to ma_os_protect_fork (the hook library's prepare, which
// runs after this one, takes its bootstrap lock last). A thread inside
// fflush(NULL) holds the list lock and may wait for a stream whose holder is
// allocating, so the list lock comes first, as the C library orders it for
// its own allocator. With a single thread nobody can hold either lock
// against us, and the C library neither takes nor resets the list lock in
// that fork: we leave it alone, or the child would inherit it held.
//
// Signals are blocked from the prepare to the end of the parent's or the
// child's handler: a handler that forks (allowed in a single-threaded
// program) then runs once the locks are free again, never while this thread
// holds them for the fork in progress.
void ma_fork_prepare() MA_NO_TSA {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  if (void (*prepare)() = ma_fork_prepare_fn.load())
    prepare();
  bool list = !ma_os_single_threaded();
  if (list)
    _IO_list_lock();
  ma_os_lock_acquire(ma_fork_lock.load());
  if (void (*held)() = ma_fork_held_fn.load())
    held();
  ma_fork = {old, list};
}
void ma_fork_parent() MA_NO_TSA {
  ma_fork_state f = ma_fork;
  if (void (*parent)() = ma_fork_parent_fn.load())
    parent();
  ma_os_lock_release(ma_fork_lock.load());
  if (f.list_held)
    _IO_list_unlock();
  pthread_sigmask(SIG_SETMASK, &f.mask, nullptr);
}
// The C library resets the list lock only after a fork with several
// threads; ours is given up in every child. The caller's state is mended
// before a signal handler can reach it.
void ma_fork_child() {
  ma_fork_state f = ma_fork;
  ma_os_lock_recreate(ma_fork_lock.load());
  if (f.list_held)
    _IO_list_resetlock();
  if (void (*child)() = ma_fork_child_fn.load())
    child();
  pthread_sigmask(SIG_SETMASK, &f.mask, nullptr);
}
void ma_fork_register() {
  pthread_atfork(ma_fork_prepare, ma_fork_parent, ma_fork_child);
}
} // namespace

void ma_os_protect_fork(ma_os_lock *lock, void (*prepare)(), void (*child)(),
                        void (*held)(), void (*parent)()) {
  ma_os_errno_guard keep;
  ma_fork_lock.store(lock);
  ma_fork_prepare_fn.store(prepare);
  ma_fork_child_fn.store(child);
  ma_fork_held_fn.store(held);
  ma_fork_parent_fn.store(parent);
  pthread_once(&ma_fork_once, ma_fork_register);
}

// ---- thread lifetime
// -----------------------------------------------------------

namespace {
constinit pthread_once_t ma_exit_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t ma_exit_key{};
constinit std::atomic<void (*)(void *)> ma_exit_fn{nullptr};
void ma_exit_call(void *arg) { ma_exit_fn.load()(arg); }
void ma_exit_key_create() { pthread_key_create(&ma_exit_key, ma_exit_call); }
} // namespace

void ma_os_at_thread_exit(void (*fn)(void *), void *arg) {
  ma_os_errno_guard keep;
  ma_exit_fn.store(fn);
  pthread_once(&ma_exit_once, ma_exit_key_create);
  pthread_setspecific(ma_exit_key, arg);
}

// ---- modules
// -------------------------------------------------------------------

void *ma_os_loaded_module_entry(const char *module, const char *entry) {
  ma_os_errno_guard keep;
  if (ma_os_injected(MA_OS_MODULE))
    return nullptr;
  char name[PATH_MAX];
  size_t n = strlen(module);
  if (n > 4 && strcmp(module + n - 4, ".dll") == 0) {
    if (n - 4 + 7 >= sizeof name)
      return nullptr;
    memcpy(name, "lib", 3);
    memcpy(name + 3, module, n - 4);
    memcpy(name + 3 + n - 4, ".so", 4);
  } else {
    if (n >= sizeof name)
      return nullptr;
    memcpy(name, module, n + 1);
  }
  // RTLD_NOLOAD: only a module the process has already loaded. The handle is
  // kept: the module stays for the life of the process anyway.
  void *handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (!handle)
    return nullptr;
  return dlsym(handle, entry);
}

// ---- names, files, pipes
// ---------------------------------------------------------

namespace {
constinit std::atomic<uint64_t> ma_name_counter{0};

void ma_fill_name(char *x) {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t v = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 30) ^
               ((uint64_t)getpid() << 40) ^
               (ma_name_counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  v ^= v >> 29;
  v *= 0xBF58476D1CE4E5B9ull;
  v ^= v >> 32;
  for (int i = 0; i < 6; ++i) {
    x[i] = alphabet[v % 62];
    v /= 62;
  }
}

} // namespace

int ma_os_unique_name(char *templ) {
  ma_os_errno_guard keep;
  char *x = ma_name_tail(templ);
  if (!x)
    return EINVAL;
  struct stat st;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ma_fill_name(x);
    if (lstat(templ, &st) != 0 && errno == ENOENT)
      return 0;
  }
  return EEXIST;
}

int ma_os_create_temp_file(char *templ, FILE **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_TEMP_FILE))
    return code;
  char *x = ma_name_tail(templ);
  if (!x)
    return EINVAL;
  for (int attempt = 0; attempt < 100; ++attempt) {
    ma_fill_name(x);
    int fd = open(templ, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return errno;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
      int code = errno;
      close(fd);
      unlink(templ);
      return code;
    }
    *out = f;
    return 0;
  }
  return EEXIST;
}

const char *ma_os_default_temp_dir() { return "/tmp"; }

namespace {
bool ma_shell_plain(const char *s) {
  for (; *s; ++s) {
    char c = *s;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' ||
          c == '-' || c == '+' || c == ','))
      return false;
  }
  return true;
}
} // namespace

// Single quotes, each quote inside closed, escaped and reopened.
size_t ma_os_shell_quote(const char *arg, char *buf, size_t cap) {
  size_t n = 0;
  if (ma_shell_plain(arg)) {
    n = strlen(arg);
    if (n + 1 > cap)
      return 0;
    memcpy(buf, arg, n + 1);
    return n;
  }
  if (cap < 3)
    return 0;
  buf[n++] = '\'';
  for (const char *s = arg; *s; ++s) {
    const char *piece = *s == '\'' ? "'\\''" : nullptr;
    size_t len = piece ? 4 : 1;
    if (n + len + 2 > cap)
      return 0;
    if (piece)
      memcpy(buf + n, piece, len);
    else
      buf[n] = *s;
    n += len;
  }
  buf[n++] = '\'';
  buf[n] = '\0';
  return n;
}

int ma_os_pipe_open(const char *command, FILE **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_PIPE))
    return code;
  FILE *p = popen(command, "re");
  if (!p)
    return errno ? errno : ENOMEM;
  *out = p;
  return 0;
}

int ma_os_pipe_close(FILE *pipe) {
  ma_os_errno_guard keep;
  return pclose(pipe) == -1 ? errno : 0;
}

int ma_os_find_program(const char *program) {
  ma_os_errno_guard keep;
  auto runnable = [](const char *file) {
    struct stat st;
    return stat(file, &st) == 0 && S_ISREG(st.st_mode) &&
           access(file, X_OK) == 0;
  };
  if (strchr(program, '/'))
    return runnable(program) ? 0 : ENOENT;
  const char *path = getenv("PATH");
  if (!path)
    return 0; // the shell's own default search: leave it to the shell
  size_t n = strlen(program);
  for (const char *p = path;;) {
    const char *end = strchrnul(p, ':');
    size_t len = (size_t)(end - p);
    char file[PATH_MAX];
    if (len + n + 3 <= sizeof file) {
      if (len == 0) // an empty entry is the current folder
        file[len++] = '.';
      else
        memcpy(file, p, len);
      file[len] = '/';
      memcpy(file + len + 1, program, n + 1);
      if (runnable(file))
        return 0;
    }
    if (!*end)
      return ENOENT;
    p = end + 1;
  }
}

int ma_os_remove(const char *path) {
  ma_os_errno_guard keep;
  return unlink(path) == 0 ? 0 : errno;
}

int ma_os_volume_free(const char *dir, uint64_t *out) {
  ma_os_errno_guard keep;
  *out = 0;
  if (int code = ma_os_injected(MA_OS_VOLUME))
    return code;
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0)
    return errno;
  *out = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
  return 0;
}
