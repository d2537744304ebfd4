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
#include "common/ma_variables.h"
#include "tarn.h"
#include "tarn_stack.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

// Weak: the glue must not fail to load, only report, when the others are
// missing.
extern "C" {
MA_output_routine MA_set_output(MA_output_routine) __attribute__((weak));
void **kyMemSetCallbacks(void **, uint32_t) __attribute__((weak));
void kyMemSetSiteSource(const MA_site_source *) __attribute__((weak));
void MA_exit(void) __attribute__((weak));
void MA_stats(void) __attribute__((weak));
void MA_leak_report(const char *) __attribute__((weak));
void MA_init(void) __attribute__((weak));
void MA_tag_allocated(void) __attribute__((weak));
void MA_dump_alloc_list(int, FILE *) __attribute__((weak));
void kyMSVCRTForeignRegion(void **base, uint32_t *size) __attribute__((weak));
}

namespace {

// The exit status of a run that leaked more blocks than --fail-on-leaks
// allows.
constexpr int MA_GLUE_LEAK_STATUS = 100;

struct ma_glue_state {
  int out_fd = 2;
  dev_t out_dev = 0; // what out_fd was opened on, to notice a reused number
  ino_t out_ino = 0;
  bool out_known = false;
  // With --output the file is opened for each message and closed again: a
  // descriptor held for the life of the process shows in the program's own
  // table (programs that list theirs, or check what a child inherited, see
  // it), and every engaged descendant would hold one too.
  char out_name[PATH_MAX] = "";
  pid_t owner = 0; // the started process; 0 in a descendant
  bool ended = false;
  bool stats = false;
  bool leaks = false;
  int fail_on_leaks = -1;     // blocks allowed before the run fails; -1: off
  FILE *count_file = nullptr; // opened before the baseline: never counted
  char count_buffer[4096] = {};
  bool had_preload = false;
  char leak_file[PATH_MAX] = "";
  char bin_dir[PATH_MAX] = "";
  char preload[8192] = "";
  void *regions[2] = {nullptr, nullptr};
};
constinit ma_glue_state ma_glue; // before any constructor runs

// Without --output, writes only while out_fd is still the file it was
// opened on: a program may close standard error (many do at exit) and the
// number may come back as one of its own files.
void ma_glue_write(const char *text, size_t len) {
  int saved = errno;
  int fd = ma_glue.out_fd;
  bool opened = ma_glue.out_name[0] != '\0';
  if (opened) {
    fd =
        open(ma_glue.out_name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      errno = saved;
      return;
    }
  } else {
    struct stat st;
    if (ma_glue.out_known &&
        (fstat(fd, &st) != 0 || st.st_dev != ma_glue.out_dev ||
         st.st_ino != ma_glue.out_ino)) {
      errno = saved;
      return;
    }
  }
  while (len > 0) {
    ssize_t w = write(fd, text, len);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      break;
    text += w;
    len -= (size_t)w;
  }
  if (opened)
    close(fd);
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
    if (const char *n = getenv("TARN_RUN_FAIL_ON_LEAKS"))
      ma_glue.fail_on_leaks = atoi(n);
    ma_glue_copy("TARN_RUN_LEAKS", ma_glue.leak_file, sizeof ma_glue.leak_file);
    ma_glue_copy("TARN_RUN_BIN", ma_glue.bin_dir, sizeof ma_glue.bin_dir);
    ma_glue.had_preload = getenv("TARN_RUN_PRELOAD") != nullptr;
    ma_glue_copy("TARN_RUN_PRELOAD", ma_glue.preload, sizeof ma_glue.preload);
  } else {
    unsetenv("MA_TRACE"); // read by MA_init, which runs after engagement
  }
  if (const char *output = getenv("TARN_RUN_OUTPUT")) {
    int fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    int error = errno;
    if (fd >= 0)
      close(fd);
    // A child that cannot reach the file (it runs as another user, or the
    // folder is gone) keeps its messages off the program's standard error:
    // each is tried on the file, and dropped if it cannot be written.
    if ((fd >= 0 || !ma_glue.owner) &&
        strlen(output) < sizeof ma_glue.out_name) {
      memcpy(ma_glue.out_name, output, strlen(output) + 1);
      return;
    }
    char msg[PATH_MAX + 128];
    snprintf(msg, sizeof msg, "tarn-run: cannot open %s: %s\n", output,
             strerror(error));
    ma_glue_say(msg);
  }
  ma_glue_use_output(2);
}

// The report runs "ma_sift" through the shell: tarn-run's own folder goes
// first on PATH, and the shell and ma_sift run without our preload. The
// program has ended; it sees none of this.
// The tally's environment is copied to static storage before the runtime's
// blocks are released (that clears the environment and frees the strings
// setenv made), and without setenv, which would take blocks from the heap
// just before the leak report lists the heap.
constexpr size_t MA_GLUE_ENV_SLOTS = 4096;
constinit char *ma_glue_env[MA_GLUE_ENV_SLOTS] = {};
constinit char ma_glue_env_text[256 * 1024] = {};

void ma_glue_prepare_tally() {
  size_t n = 0, used = 0;
  auto add = [&](std::initializer_list<const char *> parts) {
    size_t len = 0;
    for (const char *p : parts)
      len += strlen(p);
    if (n + 1 >= MA_GLUE_ENV_SLOTS || used + len + 1 > sizeof ma_glue_env_text)
      return;
    char *d = ma_glue_env_text + used;
    for (const char *p : parts) {
      size_t l = strlen(p);
      memcpy(ma_glue_env_text + used, p, l);
      used += l;
    }
    ma_glue_env_text[used++] = '\0';
    ma_glue_env[n++] = d;
  };
  const char *path = getenv("PATH");
  if (!path)
    path = "/usr/bin:/bin";
  if (ma_glue.bin_dir[0])
    add({"PATH=", ma_glue.bin_dir, ":", path});
  else
    add({"PATH=", path});
  for (char **e = environ; e && *e; ++e)
    if (strncmp(*e, "PATH=", 5) != 0 && strncmp(*e, "LD_PRELOAD=", 11) != 0)
      add({*e});
  if (ma_glue.had_preload)
    add({"LD_PRELOAD=", ma_glue.preload});
  ma_glue_env[n] = nullptr;
}

// The C library and the C++ runtime keep a few blocks for the life of the
// process (stream buffers, locale data, the exception pool). As memory
// debuggers do, they are asked to release them before the leak report, so
// that it lists what the program itself kept.
// Looked up at start: a failed look-up at exit would itself leave blocks.
using ma_glue_freeres = void (*)();
constinit ma_glue_freeres ma_glue_freeres_fns[2] = {};

void ma_glue_find_runtime_release() {
  static const char *const names[] = {"__libc_freeres",
                                      "_ZN9__gnu_cxx9__freeresEv"};
  for (int i = 0; i < 2; ++i)
    ma_glue_freeres_fns[i] = (ma_glue_freeres)dlsym(RTLD_DEFAULT, names[i]);
  dlerror();
}

void ma_glue_release_runtime() {
  for (ma_glue_freeres f : ma_glue_freeres_fns)
    if (f)
      f();
}

// The blocks the leak report lists: the untagged live debug blocks whose
// stacks are not suppressed, one alloc line each (their frames follow them
// on lines of their own).
long ma_glue_leaked_blocks() {
  FILE *f = ma_glue.count_file;
  if (!f)
    return 0;
  MA_dump_alloc_list(0, f);
  rewind(f);
  long blocks = 0;
  char line[64];
  bool at_start = true;
  while (fgets(line, sizeof line, f)) {
    if (at_start && strncmp(line, "alloc ", 6) == 0)
      ++blocks;
    at_start = strchr(line, '\n') != nullptr;
  }
  return blocks;
}

void ma_glue_end(int status, void *) {
  if (ma_glue.ended || getpid() != ma_glue.owner)
    return; // a fork of the started process: it stays quiet
  ma_glue.ended = true;
  // Serving the C heap, MA_exit leaves the statistics to this: they are
  // printed when asked for, at every level.
  MA_exit();
  if (ma_glue.stats)
    MA_stats();
  if (ma_glue.leaks) {
    ma_glue_prepare_tally();
    ma_glue_release_runtime();
    environ = ma_glue_env;
    MA_leak_report(ma_glue.leak_file[0] ? ma_glue.leak_file : nullptr);
  }
  // The leak gate: a run that would end well fails when it leaked. This
  // handler was registered first, so it runs last; only the streams' final
  // flush remains to be done.
  if (status == 0 && ma_glue.fail_on_leaks >= 0 &&
      ma_glue_leaked_blocks() > ma_glue.fail_on_leaks) {
    fflush(nullptr);
    _exit(MA_GLUE_LEAK_STATUS);
  }
}

// As early as a constructor of ours can run, so that little of the
// program's start-up is served by the bootstrap region.
__attribute__((constructor(101))) void ma_glue_start() {
  ma_glue_take_orders();
  if (!MA_set_output || !kyMemSetCallbacks || !MA_exit || !MA_stats ||
      !MA_leak_report || !MA_dump_alloc_list || !kyMSVCRTForeignRegion) {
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
  // In debug mode the hook routines' blocks carry the program's own sites
  // (the level may also rise later, at operation MA_START).
  const char *level = getenv(ma_variable_name("MA_DEBUG")),
             *start = getenv(ma_variable_name("MA_START"));
  if (kyMemSetSiteSource && ((level && atoi(level) > 0) || start))
    if (const MA_site_source *source = ma_glue_site_source())
      kyMemSetSiteSource(source);
  // The library's own emergency reserve is no leak of the program's: it is
  // made now and tagged, so the leak report lists what the program keeps.
  ma_glue_find_runtime_release();
  if (ma_glue.fail_on_leaks >= 0 && (ma_glue.count_file = tmpfile()))
    setvbuf(ma_glue.count_file, ma_glue.count_buffer, _IOFBF,
            sizeof ma_glue.count_buffer);
  if (MA_init && MA_tag_allocated) {
    MA_init();
    MA_tag_allocated();
  }
  if (ma_glue.owner)
    on_exit(ma_glue_end, nullptr); // hands over the exit status
}

} // namespace
