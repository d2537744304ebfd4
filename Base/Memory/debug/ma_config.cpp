// Debug configuration: MA_init reads the environment once per process; the
// triggers and MA_trap.
#include "ma_debug.h"
#include "ma_variables.h"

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

// Sets the field of `var` from `value` (null: unset).
void ma_apply_variable(const ma_variable &var, const char *value) {
  int n = 0;
  if (value &&
      (var.read == ma_var_read::number || var.read == ma_var_read::on_off)) {
    n = ma_parse_number(value);
    if (n < var.least)
      n = var.least;
  }
  switch (var.field) {
  case ma_var_field::cheap_on:
    ma_cheap.on = n != 0;
    break;
  case ma_var_field::cheap_exits:
    ma_cheap.exits = n != 0;
    break;
  case ma_var_field::cheap_verbose:
    ma_cheap.verbose = n != 0;
    break;
  case ma_var_field::debug:
    ma_cfg.debug = n;
    break;
  case ma_var_field::trace:
    ma_open_trace(value);
    break;
  case ma_var_field::scatter:
    ma_cfg.scatter = n;
    break;
  case ma_var_field::chkalloc:
    ma_cfg.chkalloc = n;
    break;
  case ma_var_field::chkfree:
    ma_cfg.chkfree = n;
    break;
  case ma_var_field::trace_start:
    ma_cfg.trace_start = true;
    break;
  case ma_var_field::stomp:
    ma_cfg.stomp = true;
    break;
  case ma_var_field::start_op:
    ma_cfg.start_op = n;
    break;
  case ma_var_field::stop_op:
    ma_cfg.stop_op = n;
    break;
  case ma_var_field::trap_line:
    ma_cfg.trap_line = n;
    break;
  case ma_var_field::trap_file:
    ma_cfg.trap_file = value;
    break;
  }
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

// A thread that forks while holding ma_lock does not wait: the reader may be
// waiting for that lock (the reserve), and would never finish.
void ma_init_before_fork() {
  if (!ma_init_claimed.load() || ma_init_complete ||
      ma_init_thread == ma_os_thread_id() || ma_lock_mine())
    return;
  while (!ma_init_complete)
    ma_os_yield();
}

// Reached only by a fork that began as another thread claimed the reading.
void ma_init_after_fork() {
  if (ma_init_claimed.load() && !ma_init_complete &&
      ma_init_thread != ma_os_thread_id())
    ma_init_claimed.store(false);
}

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

  // In the table's order: MA_DEBUG is read before the variables that only
  // count with a debug level.
  for (const ma_variable &var : ma_variables) {
    if (var.debug_only && ma_cfg.debug == 0)
      continue;
    const char *value = getenv(var.name);
    if (value || var.read == ma_var_read::on_off)
      ma_apply_variable(var, value);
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
