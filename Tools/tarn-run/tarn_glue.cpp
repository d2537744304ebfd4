// libtarn_glue: preloaded by tarn-run after the hook library and libTarn.
// At load it installs an output routine, engages the bucket allocator with
// the hook's bootstrap region as the foreign region, and at exit (also when
// the library itself ends the process) closes the run with MA_exit and the
// reports tarn-run was asked for.
//
// It reads its orders from variables that tarn-run sets and removes them at
// once, and gives LD_PRELOAD back its value from before tarn-run, so the
// program sees its environment as it would without us, apart from the MA_
// settings, and its own child processes run without the allocator.
#include "tarn.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Weak: the glue must not fail to load, only report, when the others are
// missing.
extern "C" {
MA_output_routine MA_set_output(MA_output_routine) __attribute__((weak));
void **kyMemSetCallbacks(void **, uint32_t) __attribute__((weak));
void MA_exit(void) __attribute__((weak));
void MA_stats(void) __attribute__((weak));
void MA_leak_report(const char *) __attribute__((weak));
int MA_var_debug_get(void) __attribute__((weak));
void kyMSVCRTForeignRegion(void **base, uint32_t *size) __attribute__((weak));
}

namespace {

struct ma_glue_state {
  int out_fd = 2;
  pid_t owner = 0; // the process tarn-run started; its forks stay quiet
  bool engaged = false;
  bool ended = false;
  bool stats = false;
  bool leaks = false;
  char leak_file[PATH_MAX] = "";
  char bin_dir[PATH_MAX] = "";
  void *regions[2] = {nullptr, nullptr};
};
ma_glue_state ma_glue;

void ma_glue_write(const char *text, size_t len) {
  int saved = errno;
  while (len > 0) {
    ssize_t w = write(ma_glue.out_fd, text, len);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    text += w;
    len -= (size_t)w;
  }
  errno = saved;
}

void ma_glue_say(const char *text) { ma_glue_write(text, strlen(text)); }

// Formats into a stack buffer and writes it whole: no stdio, no allocation
// for the library's messages (it may call this with its lock held).
int ma_glue_output(const char *format, va_list args) {
  char buf[4096];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0)
    return n;
  ma_glue_write(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
  return n;
}

// Takes a tarn-run variable into `dst` and removes it from the environment.
bool ma_glue_take(const char *name, char *dst, size_t cap) {
  const char *v = getenv(name);
  if (!v)
    return false;
  if (dst) {
    size_t n = strlen(v);
    if (n >= cap)
      n = cap - 1;
    memcpy(dst, v, n);
    dst[n] = '\0';
  }
  unsetenv(name);
  return true;
}

void ma_glue_take_orders() {
  if (!getenv("TARN_RUN_BIN"))
    return; // preloaded by hand: defaults only
  ma_glue_take("TARN_RUN_BIN", ma_glue.bin_dir, sizeof ma_glue.bin_dir);
  ma_glue.stats = ma_glue_take("TARN_RUN_STATS", nullptr, 0);
  ma_glue.leaks = ma_glue_take("TARN_RUN_LEAKS", ma_glue.leak_file,
                               sizeof ma_glue.leak_file);
  static char output[PATH_MAX];
  if (ma_glue_take("TARN_RUN_OUTPUT", output, sizeof output)) {
    int fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ma_glue.out_fd = fd;
    } else {
      char msg[PATH_MAX + 128];
      snprintf(msg, sizeof msg, "tarn-run: cannot open %s: %s\n", output,
               strerror(errno));
      ma_glue_say(msg);
    }
  }
  static char preload[8192];
  if (ma_glue_take("TARN_RUN_PRELOAD", preload, sizeof preload))
    setenv("LD_PRELOAD", preload, 1);
  else
    unsetenv("LD_PRELOAD");
}

// The report runs "ma_sift" through the shell: tarn-run's own folder goes
// first on PATH, now that the program has ended and cannot see it.
void ma_glue_path_for_tally() {
  if (!ma_glue.bin_dir[0])
    return;
  const char *old = getenv("PATH");
  if (!old)
    old = "/usr/bin:/bin";
  size_t n = strlen(ma_glue.bin_dir) + 1 + strlen(old) + 1;
  char *path = (char *)malloc(n);
  if (!path)
    return;
  snprintf(path, n, "%s:%s", ma_glue.bin_dir, old);
  setenv("PATH", path, 1);
  free(path);
}

void ma_glue_end() {
  if (ma_glue.ended || getpid() != ma_glue.owner)
    return;
  ma_glue.ended = true;
  // MA_exit prints the statistics itself above level 1.
  int level = MA_var_debug_get ? MA_var_debug_get() : 0;
  MA_exit();
  if (ma_glue.stats && level <= 1)
    MA_stats();
  if (ma_glue.leaks) {
    ma_glue_path_for_tally();
    MA_leak_report(ma_glue.leak_file[0] ? ma_glue.leak_file : nullptr);
  }
}

// As early as a constructor of ours can run, so that little of the
// program's start-up is served by the bootstrap region.
__attribute__((constructor(101))) void ma_glue_start() {
  ma_glue.owner = getpid();
  ma_glue_take_orders();
  if (!MA_set_output || !kyMemSetCallbacks || !MA_exit || !MA_stats ||
      !MA_leak_report || !kyMSVCRTForeignRegion) {
    ma_glue_say("tarn-run: libTarn or libkyMSVCRTMem is not loaded; the "
                "allocator is not engaged\n");
    return;
  }
  MA_set_output(ma_glue_output);
  uint32_t size = 0;
  kyMSVCRTForeignRegion(&ma_glue.regions[0], &size);
  if (!kyMemSetCallbacks(ma_glue.regions, size)) {
    ma_glue_say("tarn-run: the allocator could not be engaged\n");
    return;
  }
  ma_glue.engaged = true;
  atexit(ma_glue_end);
}

} // namespace
