// POSIX backend (Linux, glibc): the inline part of the contract.
#ifndef MA_OS_INLINE_POSIX_H
#define MA_OS_INLINE_POSIX_H

#include <cstdint>
#include <sys/single_threaded.h>

// The thread pointer (the C library's thread descriptor, what pthread_self
// returns) is one register read.
inline uintptr_t ma_os_thread_id() {
  return (uintptr_t)__builtin_thread_pointer();
}
// True while the process has only ever had this one thread (a forked child
// starts afresh).
inline bool ma_os_single_threaded() { return __libc_single_threaded; }
// ma_os_single_threaded() tells a process that has had a second thread.
constexpr bool ma_os_tells_threads = true;

// Initial-exec: the library is linked or preloaded, never opened late, and
// this way an access is one segment-relative load.
#define MA_OS_THREAD_LOCAL_DECLARE(T, name)                                    \
  extern constinit thread_local T name##_of_thread                             \
      [[gnu::tls_model("initial-exec")]];                                      \
  inline T &name() { return name##_of_thread; }
#define MA_OS_THREAD_LOCAL_DEFINE(T, name)                                     \
  constinit thread_local T name##_of_thread                                    \
      [[gnu::tls_model("initial-exec")]]{};

#endif
