// libtarn_glue: preloaded by tarn-run after the hook library and libTarn.
// At load it installs an output routine, engages the bucket allocator with
// the hook's bootstrap region as the foreign region, and at exit (also when
// the library itself ends the process) closes the run with MA_exit and the
// reports tarn-run was asked for.
//
// The preload is inherited, so a program reached through wrapper scripts
// (each exec keeps the process) and the program's own child processes run
// engaged too. Only the process tarn-run started, whatever image it ends up
// running, closes the run and reports; its descendants stay quiet, and write
// no trace of their own, which would truncate the started process's trace
// file.
#include "tarn.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
  dev_t out_dev = 0; // what out_fd was opened on, to notice a reused number
  ino_t out_ino = 0;
  bool out_known = false;
  pid_t owner = 0; // the started process; 0 in a descendant
  bool ended = false;
  bool stats = false;
  bool leaks = false;
  bool had_preload = false;
  char leak_file[PATH_MAX] = "";
  char bin_dir[PATH_MAX] = "";
  char preload[8192] = "";
  void *regions[2] = {nullptr, nullptr};
};
ma_glue_state ma_glue;

// Writes only while out_fd is still the file it was opened on: a program
// may close standard error (many do at exit) and the number may come back
// as one of its own files.
void ma_glue_write(const char *text, size_t len) {
  int saved = errno;
  struct stat st;
  if (ma_glue.out_known &&
      (fstat(ma_glue.out_fd, &st) != 0 || st.st_dev != ma_glue.out_dev ||
       st.st_ino != ma_glue.out_ino)) {
    errno = saved;
    return;
  }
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

// Messages go to a private copy of `fd`, numbered high and closed on exec,
// so the program closing or reusing its own numbers does not take it.
void ma_glue_use_output(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  if (copy < 0)
    copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0)
    return;
  struct stat st;
  if (fstat(copy, &st) != 0) {
    close(copy);
    return;
  }
  ma_glue.out_fd = copy;
  ma_glue.out_dev = st.st_dev;
  ma_glue.out_ino = st.st_ino;
  ma_glue.out_known = true;
}

void ma_glue_copy(const char *name, char *dst, size_t cap) {
  const char *v = getenv(name);
  size_t n = v ? strlen(v) : 0;
  if (n >= cap)
    n = cap - 1;
  memcpy(dst, v ? v : "", n);
  dst[n] = '\0';
}

// tarn-run's orders stay in the environment: the started process may exec
// another image (a wrapper script's program), which reads them again.
void ma_glue_take_orders() {
  const char *pid = getenv("TARN_RUN_PID");
  if (!pid) { // preloaded by hand: standard error, close the run at exit
    ma_glue.owner = getpid();
    ma_glue_use_output(2);
    return;
  }
  if (atol(pid) == (long)getpid()) {
    ma_glue.owner = getpid();
    ma_glue.stats = getenv("TARN_RUN_STATS") != nullptr;
    ma_glue.leaks = getenv("TARN_RUN_LEAKS") != nullptr;
    ma_glue_copy("TARN_RUN_LEAKS", ma_glue.leak_file, sizeof ma_glue.leak_file);
    ma_glue_copy("TARN_RUN_BIN", ma_glue.bin_dir, sizeof ma_glue.bin_dir);
    ma_glue.had_preload = getenv("TARN_RUN_PRELOAD") != nullptr;
    ma_glue_copy("TARN_RUN_PRELOAD", ma_glue.preload, sizeof ma_glue.preload);
  } else {
    unsetenv("MA_TRACE"); // read by MA_init, which runs after engagement
  }
  if (const char *output = getenv("TARN_RUN_OUTPUT")) {
    int fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ma_glue_use_output(fd);
      close(fd);
      return;
    }
    char msg[PATH_MAX + 128];
    snprintf(msg, sizeof msg, "tarn-run: cannot open %s: %s\n", output,
             strerror(errno));
    ma_glue_say(msg);
  }
  ma_glue_use_output(2);
}

// The report runs "ma_sift" through the shell: tarn-run's own folder goes
// first on PATH, and the shell and ma_sift run without our preload. The
// program has ended; it sees none of this.
void ma_glue_prepare_tally() {
  if (ma_glue.had_preload)
    setenv("LD_PRELOAD", ma_glue.preload, 1);
  else
    unsetenv("LD_PRELOAD");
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
    return; // a fork of the started process: it stays quiet
  ma_glue.ended = true;
  // MA_exit prints the statistics itself above level 1.
  int level = MA_var_debug_get ? MA_var_debug_get() : 0;
  MA_exit();
  if (ma_glue.stats && level <= 1)
    MA_stats();
  if (ma_glue.leaks) {
    ma_glue_prepare_tally();
    MA_leak_report(ma_glue.leak_file[0] ? ma_glue.leak_file : nullptr);
  }
}

// As early as a constructor of ours can run, so that little of the
// program's start-up is served by the bootstrap region.
__attribute__((constructor(101))) void ma_glue_start() {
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
  if (ma_glue.owner)
    atexit(ma_glue_end);
}

} // namespace
