// Win32 backend: the inline part of the contract. Kept free of <windows.h>,
// which would bring its macros into every file of the core.
#ifndef MA_OS_INLINE_WIN32_H
#define MA_OS_INLINE_WIN32_H

#include <cstdint>

// The thread's own environment block, whose address the thread-information
// block keeps at a fixed offset of the segment the OS points at it: one load.
inline uintptr_t ma_os_thread_id() {
  uintptr_t self;
#if defined(__x86_64__)
  __asm__("movq %%gs:0x30, %0" : "=r"(self));
#else
  __asm__("movl %%fs:0x18, %0" : "=r"(self));
#endif
  return self;
}
// Windows gives no cheap answer, and a process may have threads of the
// system's own (the loader's, a thread pool's) it never started: always
// assume others exist.
inline bool ma_os_single_threaded() { return false; }
// ma_os_single_threaded() cannot tell a process that has had a second
// thread.
constexpr bool ma_os_tells_threads = false;

// The compiler's thread_local is emulated here: its first use on a thread
// allocates through malloc, and its storage is released before the
// thread-exit call runs. The loader's own per-thread storage has neither
// fault: a module's variables placed in its .tls section are copied for each
// thread before the thread runs and freed after its last notice. The
// thread's block of them is the module's entry in the table the
// thread-information block points at.
extern "C" char _tls_start;          // the runtime's start of .tls
extern "C" unsigned long _tls_index; // the module's entry, set by the loader
inline char *ma_os_tls_block() {
  char **table;
#if defined(__x86_64__)
  __asm__("movq %%gs:0x58, %0" : "=r"(table));
#else
  __asm__("movl %%fs:0x2c, %0" : "=r"(table));
#endif
  return table[_tls_index];
}
#define MA_OS_THREAD_LOCAL_DECLARE(T, name)                                    \
  extern T name##_template;                                                    \
  inline T &name() {                                                           \
    return *reinterpret_cast<T *>(                                             \
        ma_os_tls_block() +                                                    \
        (reinterpret_cast<char *>(&name##_template) - &_tls_start));           \
  }
#define MA_OS_THREAD_LOCAL_DEFINE(T, name)                                     \
  [[gnu::section(".tls$MA")]] constinit T name##_template{};

#endif
