// libkyMSVCRTMem: the allocator-hook library. Preloaded, it takes over the
// process's C heap entry points. Until kyMSVCRTSetMemCallbacks hands it five
// routines it serves requests from a bootstrap region of its own; after that
// malloc, calloc, realloc, free and malloc_usable_size go to the routines
// unchanged, and the aligned and array forms are built on top of them.
//
// Everything here may run before any constructor and inside the dynamic
// loader's first requests: state is constant-initialised, no libstdc++
// runtime, no stdio, and errno is touched only to report ENOMEM (or EINVAL)
// on failure. The one TLS block (errno's address and the caller's frame) is
// initial-exec and constant-initialised, and the bootstrap path never uses it.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#if defined(_WIN32)
// A DLL that a program links in place of the C runtime's heap: it exports
// malloc, calloc, realloc, free and _msize, and has no fork to survive.
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define MA_HOOK_API extern "C" __declspec(dllexport)
#else
#define MA_HOOK_API extern "C" __attribute__((visibility("default")))
#define MA_HOOK_CXX __attribute__((visibility("default")))
#endif

#if !defined(_WIN32)
// glibc's lock over its list of streams (held by fflush(NULL), taken by fork).
extern "C" void _IO_list_lock(void);
extern "C" void _IO_list_unlock(void);
extern "C" void _IO_list_resetlock(void);
#endif

namespace {

using ma_word = uintptr_t;

// ---- the bootstrap region
// ----------------------------------------------------
//
// One region of MA_BOOT_REGION bytes, reserved at the first request and
// committed page by page as the kernel sees fit. Every block has a 16-byte
// header whose last 32-bit word is the block's usable size, so the region can
// be registered as a foreign region: the allocator that takes over reads that
// word and nothing else. Sizes come in classes (16-byte steps up to 128, then
// four per power of two); a released block goes on its class's free list and
// is reused for that class only. Memory is never returned to the system.

constexpr size_t MA_BOOT_REGION = 64u << 20;
constexpr size_t MA_BOOT_HEADER = 16;
constexpr uint32_t MA_BOOT_LIVE = 0x6B794C56;
constexpr uint32_t MA_BOOT_FREE = 0x6B794646;
constexpr unsigned MA_BOOT_SMALL = 8; // classes 16, 32, ..., 128
constexpr unsigned MA_BOOT_CLASSES = MA_BOOT_SMALL + 4 * 19;

struct ma_boot_header {
  uint32_t cls;
  uint32_t tag; // MA_BOOT_LIVE or MA_BOOT_FREE
  uint32_t spare;
  uint32_t usable; // the word just before the block
};
static_assert(sizeof(ma_boot_header) == MA_BOOT_HEADER);

struct ma_boot_state {
  std::atomic<int> lock;
  std::atomic<char *> base; // set once; read without the lock by releases
  char *cursor;
  void *free_list[MA_BOOT_CLASSES];
};
constinit ma_boot_state ma_boot{};

size_t ma_class_size(unsigned cls) {
  if (cls < MA_BOOT_SMALL)
    return 16 * (size_t)(cls + 1);
  unsigned k = cls - MA_BOOT_SMALL;
  size_t base = (size_t)128 << (k / 4);
  return base + (k % 4 + 1) * (base / 4);
}

// Callers have checked n against the region size.
unsigned ma_class_of(size_t n) {
  if (n <= 128)
    return n == 0 ? 0 : (unsigned)((n + 15) / 16 - 1);
  unsigned g = (unsigned)(8 * sizeof(size_t) - 1) -
               (unsigned)__builtin_clzl((unsigned long)((n - 1) >> 7));
  size_t base = (size_t)128 << g, step = base / 4;
  unsigned s = (unsigned)((n - base + step - 1) / step) - 1;
  return MA_BOOT_SMALL + 4 * g + s;
}

// A spinlock: it needs no initialisation and holds for a few instructions
// only. fork() takes it (see the fork handlers below), so a child never
// inherits it held.
void ma_boot_lock() {
  int spins = 0;
  while (ma_boot.lock.exchange(1, std::memory_order_acquire) != 0) {
    while (ma_boot.lock.load(std::memory_order_relaxed) != 0) {
      if (++spins < 64)
        __builtin_ia32_pause();
      else
#if defined(_WIN32)
        SwitchToThread();
#else
        sched_yield();
#endif
    }
  }
}
void ma_boot_unlock() { ma_boot.lock.store(0, std::memory_order_release); }

// With the lock held. The mapping is made once; errno is left alone.
bool ma_boot_reserve() {
  if (ma_boot.base.load(std::memory_order_relaxed))
    return true;
  int saved = errno;
#if defined(_WIN32)
  // Committed whole: untouched pages cost no memory, only commit charge.
  DWORD last = GetLastError();
  void *p = VirtualAlloc(nullptr, MA_BOOT_REGION, MEM_RESERVE | MEM_COMMIT,
                         PAGE_READWRITE);
  SetLastError(last);
  errno = saved;
  if (!p)
    return false;
#else
  void *p = mmap(nullptr, MA_BOOT_REGION, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  errno = saved;
  if (p == MAP_FAILED)
    return false;
#endif
  ma_boot.cursor = (char *)p;
  ma_boot.base.store((char *)p, std::memory_order_release);
  return true;
}

bool ma_in_boot(const void *p) {
  const char *b = ma_boot.base.load(std::memory_order_acquire);
  return b && (const char *)p >= b + MA_BOOT_HEADER &&
         (const char *)p < b + MA_BOOT_REGION;
}

ma_boot_header *ma_boot_header_of(void *p) {
  return (ma_boot_header *)((char *)p - MA_BOOT_HEADER);
}

// *fresh tells whether the block comes untouched from the mapping (zero).
void *ma_boot_malloc(size_t n, bool *fresh) {
  if (n > MA_BOOT_REGION - MA_BOOT_HEADER) {
    errno = ENOMEM;
    return nullptr;
  }
  unsigned cls = ma_class_of(n);
  size_t usable = ma_class_size(cls);
  void *p = nullptr;
  ma_boot_lock();
  if (ma_boot.free_list[cls]) {
    p = ma_boot.free_list[cls];
    ma_boot.free_list[cls] = *(void **)p;
    *fresh = false;
  } else if (ma_boot_reserve() &&
             (size_t)(ma_boot.base.load(std::memory_order_relaxed) +
                      MA_BOOT_REGION - ma_boot.cursor) >=
                 MA_BOOT_HEADER + usable) {
    p = ma_boot.cursor + MA_BOOT_HEADER;
    ma_boot.cursor += MA_BOOT_HEADER + usable;
    *fresh = true;
  }
  if (p) {
    ma_boot_header *h = ma_boot_header_of(p);
    h->cls = cls;
    h->tag = MA_BOOT_LIVE;
    h->usable = (uint32_t)usable;
  }
  ma_boot_unlock();
  if (!p)
    errno = ENOMEM;
  return p;
}

// Pointers that are not live blocks of the region (the dynamic loader's own
// early blocks, a second release) are left alone: nothing here can tell
// their size, and leaving them is the one harmless answer.
void ma_boot_free(void *p) {
  if (!ma_in_boot(p))
    return;
  ma_boot_header *h = ma_boot_header_of(p);
  ma_boot_lock();
  if (h->tag == MA_BOOT_LIVE && h->cls < MA_BOOT_CLASSES) {
    h->tag = MA_BOOT_FREE;
    *(void **)p = ma_boot.free_list[h->cls];
    ma_boot.free_list[h->cls] = p;
  }
  ma_boot_unlock();
}

size_t ma_boot_usable(void *p) {
  if (!ma_in_boot(p))
    return 0;
  ma_boot_header *h = ma_boot_header_of(p);
  return h->tag == MA_BOOT_LIVE ? h->usable : 0;
}

// realloc(p, 0) keeps p, as the allocator that takes over does.
void *ma_boot_realloc(void *p, size_t n) {
  bool fresh;
  if (!p)
    return ma_boot_malloc(n, &fresh);
  size_t old = ma_boot_usable(p);
  if (old == 0) {
    errno = ENOMEM; // not ours: its size is unknown, so it cannot be moved
    return nullptr;
  }
  if (n <= old)
    return p;
  void *q = ma_boot_malloc(n, &fresh);
  if (!q)
    return nullptr;
  memcpy(q, p, old);
  ma_boot_free(p);
  return q;
}

// ---- the routines handed over
// --------------------------------------------------

struct ma_routines {
  void *(*malloc_fn)(size_t);
  void *(*calloc_fn)(size_t, size_t);
  void *(*realloc_fn)(void *, size_t);
  void (*free_fn)(void *);
  size_t (*msize_fn)(void *);
};

// A later call hands the routines over again: each call fills a fresh slot
// and publishes it whole, so a thread never sees a mix of two sets.
constexpr unsigned MA_ROUTINE_SLOTS = 8;
constinit ma_routines ma_routine_slots[MA_ROUTINE_SLOTS]{};
constinit std::atomic<unsigned> ma_routine_calls{0};
constinit std::atomic<const ma_routines *> ma_active{nullptr};

inline const ma_routines *ma_current() {
  return ma_active.load(std::memory_order_acquire);
}

// This thread's errno, found once per thread. Asking the C library on every
// call (through its PLT) cost more than the handed-over routine's own fast
// path. Only reached once routines are handed over, long after the static
// TLS block exists; a forked child's thread keeps its parent thread's block.
#if defined(_WIN32)
// The C runtime's errno is a call already; a thread_local here would be
// emulated through the heap this library serves.
[[gnu::always_inline]] inline int *ma_errno() { return &errno; }
[[gnu::always_inline]] inline void ma_note_caller(ma_word) {}
#else
// The two words of each thread that every handed-over request uses, in one
// initial-exec block, so that a request finds both from one offset:
//   errno_at: this thread's errno, found at its first request;
//   caller_frame: where the current request entered this library, the
//     canonical frame address of the exported routine (the caller's stack
//     pointer after the call, its return address in the word below).
//     Written at every handed-over request, read and cleared by tarn-run's
//     glue, which reuses the stack it recorded last for the same frame
//     instead of unwinding again.
struct ma_thread_words {
  int *errno_at;
  ma_word caller_frame;
};
[[gnu::tls_model(
    "initial-exec")]] constinit thread_local ma_thread_words ma_words{};

// Apart, so that the requests' own path keeps no register for the call.
[[gnu::noinline, gnu::cold]] int *ma_errno_first() {
  return ma_words.errno_at = &errno;
}

[[gnu::always_inline]] inline int *ma_errno() {
  int *e = ma_words.errno_at;
  if (__builtin_expect(e == nullptr, 0))
    e = ma_errno_first();
  return e;
}

// Always inlined into the exported routine, so the frame is that routine's.
#define ma_note_caller(cfa) (ma_words.caller_frame = (cfa))
#endif
#define MA_CALLER_FRAME ((ma_word)__builtin_dwarf_cfa())

// Calls a handed-over routine keeping errno as it was; a routine that hands
// back no block (a null result) sets ENOMEM. Routines may change errno (one
// that opens its trace file does).
template <typename Call>
[[gnu::always_inline]] inline auto ma_keeping_errno(Call call) {
  int *e = ma_errno();
  int saved = *e;
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    *e = saved;
  } else {
    auto r = call();
    if constexpr (std::is_pointer_v<decltype(r)>)
      *e = r ? saved : ENOMEM;
    else
      *e = saved;
    return r;
  }
}

// The current malloc/free/size routines, bootstrap or handed over. Inlined
// into malloc and free, whose whole cost is this when routines are set.
[[gnu::always_inline]] inline void *ma_cur_malloc(size_t n) {
  if (const ma_routines *rt = ma_current()) [[likely]] {
    ma_note_caller(MA_CALLER_FRAME);
    return ma_keeping_errno([&] { return rt->malloc_fn(n); });
  }
  bool fresh;
  return ma_boot_malloc(n, &fresh);
}

[[gnu::always_inline]] inline void ma_cur_free(void *p) {
  if (const ma_routines *rt = ma_current()) [[likely]] {
    ma_note_caller(MA_CALLER_FRAME);
    return ma_keeping_errno([&] { rt->free_fn(p); });
  }
  ma_boot_free(p);
}

// The routines for the C++ operators, handed over apart from the five (an
// allocator that does not tell new from malloc hands none): `array` tells
// new[] and delete[] from new and delete.
struct ma_cxx_routines {
  void *(*new_fn)(size_t, int array);
  void (*delete_fn)(void *, int array);
};
#if !defined(_WIN32)
constinit ma_cxx_routines ma_cxx_slots[MA_ROUTINE_SLOTS]{};
constinit std::atomic<unsigned> ma_cxx_calls{0};
#endif
constinit std::atomic<const ma_cxx_routines *> ma_cxx_active{nullptr};

// How a block is asked for: the C heap, or one of the two operator families.
enum ma_how : int { MA_HOW_C = 0, MA_HOW_NEW = 1, MA_HOW_ARRAY = 2 };

// Without C++ routines the operators are served as malloc and free are.
[[gnu::always_inline]] inline void *ma_cur_alloc(size_t n, ma_how how) {
  if (how != MA_HOW_C)
    if (const ma_cxx_routines *c =
            ma_cxx_active.load(std::memory_order_acquire)) {
      ma_note_caller(MA_CALLER_FRAME);
      return ma_keeping_errno(
          [&] { return c->new_fn(n, how == MA_HOW_ARRAY); });
    }
  return ma_cur_malloc(n);
}

[[gnu::always_inline]] inline void ma_cur_release(void *p, ma_how how) {
  if (how != MA_HOW_C)
    if (const ma_cxx_routines *c =
            ma_cxx_active.load(std::memory_order_acquire)) {
      ma_note_caller(MA_CALLER_FRAME);
      return ma_keeping_errno([&] { c->delete_fn(p, how == MA_HOW_ARRAY); });
    }
  ma_cur_free(p);
}

size_t ma_cur_usable(void *p) {
  if (const ma_routines *rt = ma_current())
    return ma_keeping_errno([&] { return rt->msize_fn(p); });
  return ma_boot_usable(p);
}

// ---- aligned blocks
// ----------------------------------------------------------------
//
// An alignment above what malloc gives is met by over-allocating through the
// current malloc routine and handing out an aligned pointer q inside that
// block. The two words just before q record it:
//
//   q[-2]  the original block's address
//   q[-1]  MA_ALIGNED_MARK
//
// free, realloc and malloc_usable_size look at q[-1] of every pointer. The
// mark cannot be mistaken for what lies there before an ordinary block:
//   - a libTarn block in plain mode: its `state` word, MA_STATE_ALLOCATED
//     (0xF0E1D2C3) or MA_STATE_FREED; the mark is neither;
//   - a libTarn block in debug mode: its `user` word, the payload address
//     itself, which is aligned (even); the mark is odd;
//   - a bootstrap block: its usable size, a multiple of 16, in the 32-bit
//     word at q-4 (the high half of the word on x86-64); the mark's 32 bits
//     there are odd.
// A side table would need allocation and a lock of its own on every free;
// the mark costs one load.
constexpr ma_word MA_ALIGNED_MARK = sizeof(ma_word) == 8
                                        ? (ma_word)0xA5F00D1B7C3E9A55ull
                                        : (ma_word)0x7C3E9A55u;
static_assert((MA_ALIGNED_MARK & 1) &&
              (sizeof(ma_word) == 4 || ((uint64_t)MA_ALIGNED_MARK >> 32) & 1));

// What every malloc routine here gives: 16 bytes on x86-64, 8 on i386 (the
// libTarn placements); the bootstrap region gives 16 on both.
constexpr size_t MA_NATURAL = 2 * sizeof(void *);

inline bool ma_is_aligned_block(void *q) {
  return ((ma_word *)q)[-1] == MA_ALIGNED_MARK;
}
inline void *ma_original_of(void *q) { return (void *)((ma_word *)q)[-2]; }

#if !defined(_WIN32)
// align: a power of two. Null with errno ENOMEM on failure.
void *ma_aligned_alloc(size_t align, size_t size, ma_how how = MA_HOW_C) {
  if (align <= MA_NATURAL) {
    void *p = ma_cur_alloc(size, how);
    if (!p || ((ma_word)p & (align - 1)) == 0)
      return p;
    ma_cur_release(p, how); // a routine that does not give its usual alignment
  }
  size_t extra = 2 * sizeof(ma_word) + align - 1;
  if (size > SIZE_MAX - extra) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = ma_cur_alloc(size + extra, how);
  if (!p)
    return nullptr;
  ma_word q =
      ((ma_word)p + 2 * sizeof(ma_word) + align - 1) & ~(ma_word)(align - 1);
  ((ma_word *)q)[-1] = MA_ALIGNED_MARK;
  ((ma_word *)q)[-2] = (ma_word)p;
  return (void *)q;
}

#endif

size_t ma_aligned_usable(void *q) {
  void *p = ma_original_of(q);
  size_t whole = ma_cur_usable(p);
  size_t lead = (size_t)((char *)q - (char *)p);
  return whole > lead ? whole - lead : 0;
}

// The data moves to an ordinary block; alignment is not kept (as realloc
// never promises it).
void *ma_aligned_realloc(void *q, size_t n) {
  size_t old = ma_aligned_usable(q);
  void *r = ma_cur_malloc(n);
  if (!r)
    return nullptr;
  memcpy(r, q, old < n ? old : n);
  ma_cur_free(ma_original_of(q));
  return r;
}

inline bool ma_power_of_two(size_t x) { return x && !(x & (x - 1)); }

#if !defined(_WIN32)
size_t ma_page_size() { return (size_t)getpagesize(); }

// ---- fork
// ---------------------------------------------------------------------------
//
// The bootstrap lock is held across fork() so that the child never inherits
// it held or the free lists half changed.
//
// Lock order, outermost first: the C library's stream-list lock, libTarn's
// lock (its prepare handler, registered later, runs before this one), the
// bootstrap lock. A thread inside fflush(NULL) holds the list lock and waits
// for a stream whose holder may be allocating, so the list lock is taken
// first, as the C library does for its own allocator; taking it in the other
// order deadlocks. With a single thread nobody can hold it against us, and
// the C library neither takes nor resets it in that fork: we leave it alone,
// or the child would inherit it held.
//
// Signals are blocked from the prepare to the end of the parent's or the
// child's handler: a handler that forks (allowed in a single-threaded
// program) then runs once the lock is free again, never while this thread
// holds it for the fork in progress.

// What the fork in progress changed, for its parent and child handlers;
// written and read with the bootstrap lock held.
struct ma_fork_state {
  sigset_t mask;  // the forking thread's signal mask before the prepare
  bool list_held; // the prepare took the stream-list lock
};
constinit ma_fork_state ma_fork{};

void ma_fork_prepare() {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool list = !__libc_single_threaded;
  if (list)
    _IO_list_lock();
  ma_boot_lock();
  ma_fork = {old, list};
}
void ma_fork_parent() {
  ma_fork_state f = ma_fork;
  ma_boot_unlock();
  if (f.list_held)
    _IO_list_unlock();
  pthread_sigmask(SIG_SETMASK, &f.mask, nullptr);
}
// The C library resets the list lock only after a fork with several
// threads; ours is given up in every child.
void ma_fork_child() {
  ma_fork_state f = ma_fork;
  ma_boot_unlock();
  if (f.list_held)
    _IO_list_resetlock();
  pthread_sigmask(SIG_SETMASK, &f.mask, nullptr);
}

// The handlers are registered at load; allocation does not depend on this
// having run, only fork() does, and no thread can fork before it.
__attribute__((constructor(101))) void ma_hook_load() {
  int saved = errno;
  pthread_atfork(ma_fork_prepare, ma_fork_parent, ma_fork_child);
  errno = saved;
}
#endif

} // namespace

// ---- exported
// ---------------------------------------------------------------------

// Hands the five routines over; from then on the C heap calls go to them.
// Returns 1, or 0 (and changes nothing) when a routine is missing.
MA_HOOK_API int kyMSVCRTSetMemCallbacks(void *(*malloc_fn)(size_t),
                                        void *(*calloc_fn)(size_t, size_t),
                                        void *(*realloc_fn)(void *, size_t),
                                        void (*free_fn)(void *),
                                        size_t (*msize_fn)(void *)) {
  if (!malloc_fn || !calloc_fn || !realloc_fn || !free_fn || !msize_fn)
    return 0;
  unsigned slot = ma_routine_calls.fetch_add(1) % MA_ROUTINE_SLOTS;
  ma_routines *rt = &ma_routine_slots[slot];
  *rt = {malloc_fn, calloc_fn, realloc_fn, free_fn, msize_fn};
  ma_active.store(rt, std::memory_order_release);
  return 1;
}

// The bootstrap region, to be registered as the one foreign region of the
// allocator that takes over: base and size in bytes. Every block handed out
// before kyMSVCRTSetMemCallbacks lies inside it, and the 32-bit word before
// each holds its usable size. Reserves the region if no request has yet;
// *base is null and *size 0 if that fails.
MA_HOOK_API void kyMSVCRTForeignRegion(void **base, uint32_t *size) {
  ma_boot_lock();
  bool ok = ma_boot_reserve();
  void *b = ma_boot.base.load(std::memory_order_relaxed);
  ma_boot_unlock();
  if (base)
    *base = ok ? b : nullptr;
  if (size)
    *size = ok ? (uint32_t)MA_BOOT_REGION : 0;
}

#if !defined(_WIN32)
// This thread's word that holds the frame the current request entered by
// (see ma_thread_words); tarn-run's glue asks once per thread.
MA_HOOK_API uintptr_t *kyMSVCRTCallerFrame(void) {
  return &ma_words.caller_frame;
}

// Hands over the routines for the C++ operators (after the five); 0 when
// one is missing. The DLL takes no C++ operators, so it has no such entry.
MA_HOOK_API int kyMSVCRTSetCxxCallbacks(void *(*new_fn)(size_t, int),
                                        void (*delete_fn)(void *, int)) {
  if (!new_fn || !delete_fn)
    return 0;
  unsigned slot = ma_cxx_calls.fetch_add(1) % MA_ROUTINE_SLOTS;
  ma_cxx_routines *c = &ma_cxx_slots[slot];
  *c = {new_fn, delete_fn};
  ma_cxx_active.store(c, std::memory_order_release);
  return 1;
}
#endif

MA_HOOK_API void *malloc(size_t n) { return ma_cur_malloc(n); }

MA_HOOK_API void free(void *p) {
  if (p && ma_is_aligned_block(p))
    p = ma_original_of(p);
  ma_cur_free(p);
}

MA_HOOK_API void *calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (const ma_routines *rt = ma_current()) {
    ma_note_caller(MA_CALLER_FRAME);
    return ma_keeping_errno([&] { return rt->calloc_fn(count, size); });
  }
  bool fresh;
  void *p = ma_boot_malloc(total, &fresh);
  if (p && !fresh)
    memset(p, 0, total);
  return p;
}

MA_HOOK_API void *realloc(void *p, size_t n) {
  if (p && ma_is_aligned_block(p))
    return ma_aligned_realloc(p, n);
  if (const ma_routines *rt = ma_current()) {
    ma_note_caller(MA_CALLER_FRAME);
    return ma_keeping_errno([&] { return rt->realloc_fn(p, n); });
  }
  return ma_boot_realloc(p, n);
}

#if defined(_WIN32)
// The C runtime's name for a block's usable size. The aligned forms below
// are POSIX's; a Windows program has no use for them.
// The C runtime's headers declare it imported; here it is defined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
MA_HOOK_API size_t _msize(void *p) {
  if (!p)
    return 0;
  return ma_cur_usable(p);
}
#pragma GCC diagnostic pop
#else
MA_HOOK_API size_t malloc_usable_size(void *p) {
  if (!p)
    return 0;
  if (ma_is_aligned_block(p))
    return ma_aligned_usable(p);
  return ma_cur_usable(p);
}

MA_HOOK_API void *reallocarray(void *p, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

// Reports its error as the result; errno and *out stay as they were.
MA_HOOK_API int posix_memalign(void **out, size_t align, size_t size) {
  if (!ma_power_of_two(align) || align % sizeof(void *) != 0)
    return EINVAL;
  int saved = errno;
  void *p = ma_aligned_alloc(align, size);
  errno = saved;
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}

MA_HOOK_API void *aligned_alloc(size_t align, size_t size) {
  if (!ma_power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return ma_aligned_alloc(align, size);
}

// An alignment that is not a power of two is rounded up to one; 0 means any.
MA_HOOK_API void *memalign(size_t align, size_t size) {
  if (align == 0)
    align = 1;
  if (!ma_power_of_two(align)) {
    if (align > SIZE_MAX / 2 + 1) {
      errno = EINVAL;
      return nullptr;
    }
    align = (size_t)1 << (8 * sizeof(size_t) - __builtin_clzl(align));
  }
  return ma_aligned_alloc(align, size);
}

MA_HOOK_API void *valloc(size_t size) {
  return ma_aligned_alloc(ma_page_size(), size);
}

// The size is rounded up to whole pages; 0 gives one page.
MA_HOOK_API void *pvalloc(size_t size) {
  size_t page = ma_page_size();
  if (size > SIZE_MAX - (page - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t rounded = size ? (size + page - 1) & ~(page - 1) : page;
  return ma_aligned_alloc(page, rounded);
}

// ---- the C++ operators
// -------------------------------------------------------------
//
// Every form of operator new and delete, so that the allocator that takes
// over sees each block's family and can name a release by the wrong one.
// Aligned forms are made as aligned_alloc's, through the family's routine.

namespace {

// The throwing forms fail as the C++ runtime's own do: the new-handler is
// called while one is installed, then std::bad_alloc is thrown. Both come
// from the C++ runtime, looked up at the first failure (a program that calls
// operator new has it loaded); this library does not link it.
template <typename Alloc> void *ma_new_or_throw(Alloc alloc) {
  for (;;) {
    if (void *p = alloc())
      return p;
    using handler = void (*)();
    auto get = (handler(*)())dlsym(RTLD_DEFAULT, "_ZSt15get_new_handlerv");
    handler h = get ? get() : nullptr;
    if (!h) {
      if (auto raise =
              (void (*)())dlsym(RTLD_DEFAULT, "_ZSt17__throw_bad_allocv"))
        raise();
      abort();
    }
    h();
  }
}

inline void *ma_new_aligned(size_t n, std::align_val_t align, ma_how how) {
  size_t a = (size_t)align;
  if (!ma_power_of_two(a)) {
    errno = EINVAL;
    return nullptr;
  }
  return ma_aligned_alloc(a, n, how);
}

inline void ma_delete(void *p, ma_how how) {
  if (!p)
    return;
  if (ma_is_aligned_block(p))
    p = ma_original_of(p);
  ma_cur_release(p, how);
}

} // namespace

MA_HOOK_CXX void *operator new(size_t n) {
  return ma_new_or_throw([&] { return ma_cur_alloc(n, MA_HOW_NEW); });
}
MA_HOOK_CXX void *operator new[](size_t n) {
  return ma_new_or_throw([&] { return ma_cur_alloc(n, MA_HOW_ARRAY); });
}
MA_HOOK_CXX void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return ma_cur_alloc(n, MA_HOW_NEW);
}
MA_HOOK_CXX void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return ma_cur_alloc(n, MA_HOW_ARRAY);
}
MA_HOOK_CXX void *operator new(size_t n, std::align_val_t a) {
  return ma_new_or_throw([&] { return ma_new_aligned(n, a, MA_HOW_NEW); });
}
MA_HOOK_CXX void *operator new[](size_t n, std::align_val_t a) {
  return ma_new_or_throw([&] { return ma_new_aligned(n, a, MA_HOW_ARRAY); });
}
MA_HOOK_CXX void *operator new(size_t n, std::align_val_t a,
                               const std::nothrow_t &) noexcept {
  return ma_new_aligned(n, a, MA_HOW_NEW);
}
MA_HOOK_CXX void *operator new[](size_t n, std::align_val_t a,
                                 const std::nothrow_t &) noexcept {
  return ma_new_aligned(n, a, MA_HOW_ARRAY);
}

MA_HOOK_CXX void operator delete(void *p) noexcept { ma_delete(p, MA_HOW_NEW); }
MA_HOOK_CXX void operator delete[](void *p) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
MA_HOOK_CXX void operator delete(void *p, size_t) noexcept {
  ma_delete(p, MA_HOW_NEW);
}
MA_HOOK_CXX void operator delete[](void *p, size_t) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
MA_HOOK_CXX void operator delete(void *p, const std::nothrow_t &) noexcept {
  ma_delete(p, MA_HOW_NEW);
}
MA_HOOK_CXX void operator delete[](void *p, const std::nothrow_t &) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
MA_HOOK_CXX void operator delete(void *p, std::align_val_t) noexcept {
  ma_delete(p, MA_HOW_NEW);
}
MA_HOOK_CXX void operator delete[](void *p, std::align_val_t) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
MA_HOOK_CXX void operator delete(void *p, size_t, std::align_val_t) noexcept {
  ma_delete(p, MA_HOW_NEW);
}
MA_HOOK_CXX void operator delete[](void *p, size_t, std::align_val_t) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
MA_HOOK_CXX void operator delete(void *p, std::align_val_t,
                                 const std::nothrow_t &) noexcept {
  ma_delete(p, MA_HOW_NEW);
}
MA_HOOK_CXX void operator delete[](void *p, std::align_val_t,
                                   const std::nothrow_t &) noexcept {
  ma_delete(p, MA_HOW_ARRAY);
}
#endif
