// Debug configuration: MA_init reads the environment once per process; the
// triggers and MA_trap.
#include "ma_alloc.h"
#include "ma_debug.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
constinit ma_relaxed<bool> ma_init_complete{false};
constinit ma_relaxed<uintptr_t> ma_init_thread{0};
constinit std::atomic<bool> ma_init_claimed{false};
constexpr size_t MA_TRACE_PATH = 100; // terminator included

void ma_open_trace(const char *trace_value) {
  const char *home = getenv("HOME");
  if (!home) {
    ma_cfg.trace_file = nullptr;
    ma_cfg.trace = 0;
    return;
  }
  char path[MA_TRACE_PATH];
  size_t n = strlen(home);
  FILE *f = nullptr;
  // A HOME that leaves no room for "/trace" gives no trace file.
  if (n + sizeof "/trace" <= sizeof path) {
    memcpy(path, home, n);
    memcpy(path + n, "/trace", sizeof "/trace");
    f = fopen(path, "w");
  }
  if (f) {
    fputs("Kludge", f);
    rewind(f);
  }
  ma_cfg.trace_file = f;
  ma_cfg.trace = ma_parse_number(trace_value);
}

bool ma_env_number(const char *name, int *out) {
  const char *v = getenv(name);
  if (v)
    *out = ma_parse_number(v);
  return v != nullptr;
}
} // namespace

int ma_parse_number(const char *text) {
  // Digits past 2,147,483,647 saturate there instead of wrapping.
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX)
      value = INT_MAX;
  }
  return (int)value;
}

bool ma_init_finished() { return ma_init_complete; }

extern "C" void MA_init(void) {
  if (ma_init_complete)
    return;
  if (ma_init_claimed.exchange(true)) {
    // Another thread is reading the settings; its own allocations come back
    // here and go on, every other thread waits until it has finished.
    if (ma_init_thread != ma_os_thread_id())
      while (!ma_init_complete)
        ma_os_yield();
    return;
  }
  ma_init_thread = ma_os_thread_id();
  ma_init_done = true;
  int saved_errno = errno;

  int v;
  ma_cheap.on = ma_env_number("MA_C_HEAP", &v) && v != 0;
  ma_cheap.exits = ma_env_number("MA_EXIT_ON_FAILURE", &v) && v != 0;
  ma_cheap.verbose = ma_env_number("MA_VERBOSE", &v) && v != 0;
  if (ma_env_number("MA_DEBUG", &v))
    ma_cfg.debug = v;
  if (ma_cfg.debug != 0) {
    if (const char *t = getenv("MA_TRACE"))
      ma_open_trace(t);
    if (ma_env_number("MA_SCATTER", &v))
      ma_cfg.scatter = v < 1 ? 1 : v;
    if (ma_env_number("MA_ACHECK", &v))
      ma_cfg.chkalloc = v;
    if (ma_env_number("MA_FCHECK", &v))
      ma_cfg.chkfree = v;
    if (getenv("MA_TSTART"))
      ma_cfg.trace_start = true;
    if (getenv("MA_STOMP"))
      ma_cfg.stomp = true;
    if (ma_env_number("MA_START", &v))
      ma_cfg.start_op = v < 0 ? 0 : v;
    if (ma_env_number("MA_STOP", &v))
      ma_cfg.stop_op = v;
    if (ma_env_number("MA_LINE", &v))
      ma_cfg.trap_line = v;
    if (const char *f = getenv("MA_FILE"))
      ma_cfg.trap_file = f;
  }
  errno = saved_errno;
  ma_make_reserve();
  ma_init_complete = true;
}

// ---- triggers
// ----------------------------------------------------------------

__attribute__((noinline)) void MA_trap() {
  ma_lock_drop();
  ma_print("MA_trap called\n");
  ma_lock_take();
  asm volatile("" ::: "memory"); // keeps the call a real one
}

// MA_trap reports without the lock, and the operation that fired it is not
// counted yet: another thread's operation meanwhile finds the same count.
// Guarded by ma_lock, so the trigger fires once.
static constinit bool ma_stop_fired = false;

void ma_trigger_stop_check() {
  int stop = ma_cfg.stop_op;
  if (stop > 0 && !ma_stop_fired && (int)ma_operation_count() == stop) {
    ma_stop_fired = true;
    MA_trap();
  }
}

void ma_trigger_file_check(const char *file, int line) {
  const char *trap = ma_cfg.trap_file;
  if (!trap || !file)
    return;
  int want = ma_cfg.trap_line;
  if ((want == 0 || want == line) && strcmp(file, trap) == 0)
    MA_trap();
}

void ma_trigger_start_check() {
  int start = ma_cfg.start_op;
  if (start > 0 && (int)ma_operation_count() >= start) {
    ma_cfg.start_op = 0;
    ma_cfg.debug = 2;
    if (ma_cfg.trace_start)
      ma_cfg.trace = 1;
  }
}
