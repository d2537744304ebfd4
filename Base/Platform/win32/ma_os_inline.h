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

#endif
