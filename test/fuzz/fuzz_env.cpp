// Fuzz harness: the environment the library reads. Every chunk of the input
// goes through the number parser, against a reference (the leading decimal
// digits, saturating at 2,147,483,647). Then the input is laid out as the
// library's variables (which are present, and their values) and MA_init
// reads them in a child process of its own; each setting must come out as
// the variables say, the trace file must open exactly when it can, and the
// child must allocate, trace, release and close the run without fault.
#include "ma_alloc.h"
#include "ma_debug.h"
#include "tarn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int ma_stub_calls; // the stand-in hook library

namespace {

[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "fuzz_env: %s\n", what);
  fflush(stderr);
  abort();
}

int reference_number(const std::string &s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      break;
    v = v * 10 + (c - '0');
    if (v > INT_MAX)
      v = INT_MAX;
  }
  return (int)v;
}

const char *const NAMES[] = {
    "MA_DEBUG",  "MA_TRACE", "HOME",     "MA_SCATTER", "MA_ACHECK", "MA_FCHECK",
    "MA_TSTART", "MA_STOMP", "MA_START", "MA_STOP",    "MA_LINE",   "MA_FILE"};
constexpr int VARS = 12;
enum {
  DEBUG,
  TRACE,
  HOME,
  SCATTER,
  ACHECK,
  FCHECK,
  TSTART,
  STOMP,
  START,
  STOP,
  LINE,
  FILE_
};

std::string base_dir; // this run's HOME folders, removed at exit
pid_t owner_pid;

int quiet_output(const char *, va_list) { return 0; }

// In the child: the settings against what the variables say.
void child(const bool *present, const std::string *value,
           const std::string &home) {
  for (int i = 0; i < VARS; ++i)
    unsetenv(NAMES[i]);
  for (int i = 0; i < VARS; ++i)
    if (present[i])
      setenv(NAMES[i], i == HOME ? home.c_str() : value[i].c_str(), 1);
  MA_set_output(quiet_output);
  static void *no_regions[] = {nullptr};
  if (!kyMemSetCallbacks(no_regions, 0) || ma_stub_calls != 1)
    _exit(99);
  MA_init();

  auto num = [&](int i, int dflt) {
    return present[i] ? reference_number(value[i]) : dflt;
  };
  int debug = num(DEBUG, 0);
  bool trace_file = false;
  int trace = 0, scatter = 1, chkalloc = 0, chkfree = 0, start = 0, stop = 0,
      line = 0;
  bool tstart = false, stomp = false;
  if (debug != 0) {
    if (present[TRACE]) {
      trace = present[HOME] ? reference_number(value[TRACE]) : 0;
      trace_file = present[HOME] && home.size() + 6 < 100;
    }
    scatter = present[SCATTER] ? std::max(1, num(SCATTER, 1)) : 1;
    chkalloc = num(ACHECK, 0);
    chkfree = num(FCHECK, 0);
    tstart = present[TSTART];
    stomp = present[STOMP];
    start = std::max(0, num(START, 0));
    stop = num(STOP, 0);
    line = num(LINE, 0);
    // The 39 reserve allocations count as operations: a start trigger at
    // or below 38 has fired during MA_init.
    if (start > 0 && start <= 38) {
      start = 0;
      debug = 2;
      if (tstart)
        trace = 1;
    }
  }
  if (MA_var_debug_get() != debug || MA_var_scatter_get() != scatter ||
      MA_var_chkalloc_get() != chkalloc || MA_var_chkfree_get() != chkfree)
    _exit(10);
  if (ma_cfg.trace != trace || (ma_cfg.trace_file != nullptr) != trace_file)
    _exit(11);
  if (ma_cfg.trace_start != tstart || ma_cfg.stomp != stomp ||
      ma_cfg.start_op != start || ma_cfg.stop_op != stop ||
      ma_cfg.trap_line != line)
    _exit(12);
  const char *trap = ma_cfg.trap_file;
  if (debug != 0 && present[FILE_] != (trap != nullptr))
    _exit(13);
  if (trap && strcmp(trap, value[FILE_].c_str()) != 0)
    _exit(14);
  // The run itself: allocations, a release, tracing, a check, the end.
  for (int i = 0; i < 50; ++i) {
    void *p = MA_malloc((uint32_t)(i * 37), i, "env.c", 0);
    if (!p)
      _exit(15);
    if (i % 3)
      MA_free(p, i, "env.c");
  }
  MA_comment("fuzz");
  MA_exit();
  _exit(0);
}

} // namespace

static int remove_entry(const char *path, const struct stat *, int,
                        struct FTW *) {
  return remove(path);
}
static void remove_base_dir() {
  if (getpid() == owner_pid)
    nftw(base_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char templ[] = "/tmp/tarn_fuzz_env_XXXXXX";
  if (!mkdtemp(templ))
    abort();
  base_dir = templ;
  owner_pid = getpid();
  atexit(remove_base_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  // Chunks separated by line breaks; the first two bytes say which of the
  // twelve variables are present, the chunks after them are their values.
  std::string text((const char *)data + 2, size - 2);
  std::string value[VARS];
  bool present[VARS];
  uint32_t mask = data[0] | data[1] << 8;
  size_t at = 0;
  for (int i = 0; i < VARS; ++i) {
    present[i] = mask >> i & 1;
    size_t end = text.find('\n', at);
    std::string chunk = text.substr(
        at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    value[i] = chunk.substr(0, chunk.find('\0'));
    if (ma_parse_number(value[i].c_str()) != reference_number(value[i]))
      finding("the number parser disagrees with the reference");
  }
  // HOME stays inside this run's folder: letters and digits of its chunk.
  std::string home = base_dir + "/";
  for (char c : value[HOME])
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      home += c;
  if (home.size() > 300)
    home.resize(300);
  if (present[HOME] && home.size() + 6 < 100)
    mkdir(home.c_str(), 0700);

  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    child(present, value, home);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "fuzz_env: the child ended with %s %d\n",
            WIFEXITED(status) ? "status" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    finding("MA_init did not read the environment as it says");
  }
  if (present[HOME]) {
    std::string trace = home + "/trace";
    unlink(trace.c_str());
  }
  return 0;
}
