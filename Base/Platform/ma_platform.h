// The operating-system contract of libTarn: everything the allocator, the
// debug layer and the system build need from the OS, named for the need.
// One backend per OS (posix/, win32/); each gives the few inline calls of
// ma_os_inline.h that the lock's fast path needs. Nothing here knows of
// buckets.
//
// The one error rule: an operation that can fail returns 0 on success or the
// system's error code on failure (never -1), and leaves errno as it found it,
// so that code running inside malloc never disturbs the caller's errno.
#ifndef MA_PLATFORM_H
#define MA_PLATFORM_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include "win32/ma_os_inline.h"
#else
#include "posix/ma_os_inline.h"
#endif

// ---- committed memory (gulps and large blocks) ---------------------------
// Read/write, zero-filled, page-aligned. Never returned to the system,
// except the mappings of blocks above the largest bucket (below).
int ma_os_commit(size_t size, void **out);
// The same, for memory kept for the life of the process (the gulps): the
// backend may carve it from larger reservations of its own and have a
// reservation whose every page is resident made one large page, so that
// more of a large heap is within the TLB's reach at no resident cost.
// Callers serialise their calls.
int ma_os_commit_kept(size_t size, void **out);
// Asks for large pages for those of kept memory's reservations that have
// become whole. It changes the process's mappings, so callers call it
// without their locks held, once the memory they committed is touched. It
// returns at once when no reservation was made since its last call. Any
// thread, any time.
void ma_os_kept_settle();
// The system's page size.
size_t ma_os_page_size();
// Returns `size` bytes from `p` (whole pages of a committed mapping) to the
// system.
int ma_os_uncommit(void *p, size_t size);
// Gives a committed mapping of `old_size` bytes `new_size` bytes: in place
// where the address space allows, else moved (the contents go with it, the
// new part is zero-filled). On failure the mapping stays as it was.
int ma_os_recommit(void *p, size_t old_size, size_t new_size, void **out);

// Text of an error code, ending in a line break as the system's message texts
// do. Returns its length, 0 when the system has no text for the code.
size_t ma_os_error_text(int code, char *buf, size_t cap);

// ---- lock contracts the compiler checks ------------------------------------
// clang's thread-safety analysis (-Wthread-safety); other compilers ignore
// them. A function that takes, drops or needs a lock says so here.
#if defined(__clang__)
#define MA_TSA(x) __attribute__((x))
#else
#define MA_TSA(x)
#endif
#define MA_CAPABILITY(name) MA_TSA(capability(name))
#define MA_GUARDED_BY(lock) MA_TSA(guarded_by(lock))
#define MA_PT_GUARDED_BY(lock) MA_TSA(pt_guarded_by(lock))
#define MA_REQUIRES(...) MA_TSA(requires_capability(__VA_ARGS__))
#define MA_EXCLUDES(...) MA_TSA(locks_excluded(__VA_ARGS__))
#define MA_ACQUIRE(...) MA_TSA(acquire_capability(__VA_ARGS__))
#define MA_RELEASE(...) MA_TSA(release_capability(__VA_ARGS__))
#define MA_TRY_ACQUIRE(...) MA_TSA(try_acquire_capability(__VA_ARGS__))
// For what the analysis cannot follow: a lock dropped or taken on a
// condition, and the walks at quiet points.
#define MA_NO_TSA MA_TSA(no_thread_safety_analysis)

// ---- the recursive lock ----------------------------------------------------
// Statically initialised (all zero): usable before any constructor has run,
// needs no creation step and so cannot be created twice by two first users.
// The uncontended path is one atomic instruction, and none at all while the
// process has a single thread. Every taker writes it, so it fills a cache
// line of its own: nothing that other threads read on their fast paths
// shares its line.
struct alignas(64) MA_CAPABILITY("mutex") ma_os_lock {
  std::atomic<uint32_t> state;  // 0 free, 1 held, 2 held with waiters
  std::atomic<uintptr_t> owner; // holding thread, 0 when free
  uint32_t depth;               // recursion depth of the owner
};

// The backend's inline header gives:
//   uintptr_t ma_os_thread_id(): the running thread, unique among the live
//     threads, in a register read or two (a call would be the most
//     expensive step of the lock's uncontended path);
//   bool ma_os_single_threaded(): true only while no other thread can hold
//     or be waiting for any lock (false where the OS cannot tell).
//   ma_os_tells_threads: whether ma_os_single_threaded() can tell (false:
//     it says false from the start).
//   MA_OS_THREAD_LOCAL_DECLARE(T, name) / MA_OS_THREAD_LOCAL_DEFINE(T, name):
//     a zero-initialised T of each thread, reached as name(), in a load or
//     two. Nothing is allocated for it, not even at a thread's first use
//     (code inside malloc uses it), and it lasts until the thread is gone:
//     after the thread-exit call and every destructor of the thread.

void ma_os_lock_wait(ma_os_lock *lock); // contended acquire
void ma_os_lock_wake(ma_os_lock *lock); // release with waiters
// After fork() the child has one thread: the lock is made anew, never
// unlocked on behalf of a thread that no longer exists.
void ma_os_lock_recreate(ma_os_lock *lock);
// Registers the one set of fork handlers that keeps `lock` and the caller's
// state consistent across fork(). Prepare blocks the forking thread's
// signals (until the parent's or child's handler ends: a handler that forks
// waits for the locks to be free), runs `prepare` (before the locks below),
// then takes the C library's stream-list lock (when other threads exist),
// then `lock`, then runs `held` (for the caller's locks that come after
// `lock`). The parent runs `parent` (to release those), then releases both.
// The child, in this order: re-creates `lock`, leaves the list lock free,
// runs `child` (the only thread, `lock` free; the caller's inner locks are
// its to mend), then unblocks the signals. `held` and `parent` may be null.
// Idempotent: one registration, whatever the number of calls.
void ma_os_protect_fork(ma_os_lock *lock, void (*prepare)(), void (*child)(),
                        void (*held)() = nullptr, void (*parent)() = nullptr);

// Takes the lock, unless another thread holds it: then false, and nothing
// has changed. The caller's fast path stays free of calls.
inline bool ma_os_lock_try_acquire(ma_os_lock *lock)
    MA_TRY_ACQUIRE(true, *lock) MA_NO_TSA {
  uintptr_t self = ma_os_thread_id();
  if (lock->owner.load(std::memory_order_relaxed) == self) {
    ++lock->depth;
    return true;
  }
  if (ma_os_single_threaded()) {
    // Only this thread exists, and it does not hold the lock: no contention.
    lock->state.store(1, std::memory_order_relaxed);
  } else {
    uint32_t expected = 0;
    if (!lock->state.compare_exchange_strong(
            expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
  }
  lock->owner.store(self, std::memory_order_relaxed);
  lock->depth = 1;
  return true;
}

inline void ma_os_lock_acquire(ma_os_lock *lock) MA_ACQUIRE(*lock) MA_NO_TSA {
  if (!ma_os_lock_try_acquire(lock)) [[unlikely]] {
    ma_os_lock_wait(lock);
    lock->owner.store(ma_os_thread_id(), std::memory_order_relaxed);
    lock->depth = 1;
  }
}

// Releases one level of the lock. True when that freed it and a thread waits
// for it: the caller then wakes it with ma_os_lock_wake (apart, so that a
// caller's fast path can end in a tail call).
inline bool ma_os_lock_release_to_waiter(ma_os_lock *lock)
    MA_RELEASE(*lock) MA_NO_TSA {
  if (--lock->depth != 0)
    return false;
  lock->owner.store(0, std::memory_order_relaxed);
  if (ma_os_single_threaded()) {
    lock->state.store(0, std::memory_order_release);
    return false;
  }
  return lock->state.exchange(0, std::memory_order_release) == 2;
}

inline void ma_os_lock_release(ma_os_lock *lock) MA_RELEASE(*lock) MA_NO_TSA {
  if (ma_os_lock_release_to_waiter(lock)) [[unlikely]]
    ma_os_lock_wake(lock);
}

// Takes the lock if it comes free within about `ms` milliseconds; else
// false, and nothing has changed. For work that must not wait forever on a
// thread that may never let go (the end of a run).
bool ma_os_lock_acquire_within(ma_os_lock *lock, unsigned ms)
    MA_TRY_ACQUIRE(true, *lock);

// Gives the processor to another thread (a short wait for a one-off event).
void ma_os_yield();
// Sleeps for about `ms` milliseconds.
void ma_os_sleep_ms(unsigned ms);
// Milliseconds of a clock that never goes back (for bounded waits).
uint64_t ma_os_clock_ms();

// ---- thread lifetime -------------------------------------------------------
// Calls fn(arg) once when the calling thread ends, after the thread's own
// destructors have run; one registration per thread (a later one replaces
// it). Allocates nothing for the first few dozen registrants' slots.
void ma_os_at_thread_exit(void (*fn)(void *), void *arg);

// ---- modules ---------------------------------------------------------------
// An entry of a module that is already loaded; the module is never loaded or
// released here. A name "X.dll" means the shared object "libX.so".
void *ma_os_loaded_module_entry(const char *module, const char *entry);

// ---- mapped views (system build) -------------------------------------------
// A read/write view of `size` bytes backed by swap.
int ma_os_map_swap(size_t size, void **out);
// Creates `path` exclusively (mode 0600), reserves `size` bytes of disk for
// it so the view never faults on a full disk, and maps it read/write with a
// random-access hint. On failure nothing is left behind.
int ma_os_map_new_file(const char *path, size_t size, void **out);
// Unmaps a whole view from its start; the platform remembers its length.
int ma_os_unmap(void *view);
// Removes a file by name.
int ma_os_remove(const char *path);
// Free bytes available to the caller on the volume holding `dir`.
int ma_os_volume_free(const char *dir, uint64_t *out);

// ---- names, files, pipes ---------------------------------------------------
// Replaces the trailing XXXXXX of `templ` in place with letters and digits so
// that it names no existing file.
int ma_os_unique_name(char *templ);
// Like ma_os_unique_name, then creates the file exclusively (mode 0600) and
// opens it for writing.
int ma_os_create_temp_file(char *templ, FILE **out);
// The temporary directory used when the environment names none.
const char *ma_os_default_temp_dir();
// The temporary directory, looked up afresh at every call: TMPDIR when set,
// else ma_os_default_temp_dir(). An empty TMPDIR is used as it is, or, with
// `empty_is_unset`, taken as unset.
const char *ma_os_temp_dir(bool empty_is_unset);
// `arg` as one word of a command for the shell of ma_os_pipe_open: as it is
// when made of plain path characters, else quoted. Its length, or 0 (and
// nothing usable) when it does not fit `cap` or cannot be quoted.
size_t ma_os_shell_quote(const char *arg, char *buf, size_t cap);
// A stream reading the standard output of `command` run by the shell.
int ma_os_pipe_open(const char *command, FILE **out);
int ma_os_pipe_close(FILE *pipe);
// 0 when the shell would find `program`: an executable file in a folder of
// PATH (a name with a slash: that file); else the error code. The shell of
// a pipe starts even when its program is missing, so only this tells.
int ma_os_find_program(const char *program);

// ---- failure seam for tests ------------------------------------------------
// Makes the next `count` calls of one operation fail with `code` after
// `skip` calls have succeeded; count 0 clears it. Costs one load per call.
enum ma_os_op {
  MA_OS_COMMIT,
  MA_OS_MODULE,
  MA_OS_MAP_SWAP,
  MA_OS_MAP_FILE,
  MA_OS_TEMP_FILE,
  MA_OS_PIPE,
  MA_OS_VOLUME,
  MA_OS_OP_COUNT
};
void ma_os_inject_failure(ma_os_op op, int code, int skip, int count);
// Returns the injected error code for this call of `op`, or 0.
int ma_os_injected(ma_os_op op);

// For the backends: keeps errno unchanged across a backend call (the one
// error rule: the result carries the error, errno stays as it was).
struct ma_os_errno_guard {
  int saved = errno;
  ~ma_os_errno_guard() { errno = saved; }
};

#endif // MA_PLATFORM_H
