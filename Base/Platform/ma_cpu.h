// What the processor, not the OS, provides: kept apart from the OS backends
// so that a backend for another OS on the same processor shares it.
#ifndef MA_CPU_H
#define MA_CPU_H

// A spin-wait hint: lets a sibling hardware thread run and saves power while
// a waiter looks at a lock again and again.
inline void ma_cpu_pause() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

#endif
