// Test support: every scenario that touches process-wide state (engagement,
// MA_init, the environment, an exit) runs in a child process of its own.
#ifndef MA_TEST_H
#define MA_TEST_H

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ma_variables.h"

struct ma_child_result {
  bool exited = false; // ended through exit/_exit (else: a signal)
  int status = -1;     // exit status, or the signal number
  std::string out;     // standard output
  std::string err;     // standard error
  std::string msgs;    // what went through ma_test_output
};

using ma_env = std::vector<std::pair<std::string, std::string>>;

// PATH's separator on this system.
#if defined(_WIN32)
inline constexpr const char *ma_path_separator = ";";
#else
inline constexpr const char *ma_path_separator = ":";
#endif

// Programs' file-name suffix on this system.
#if defined(_WIN32)
inline constexpr const char *ma_exe_suffix = ".exe";
#else
inline constexpr const char *ma_exe_suffix = "";
#endif

// Forks; the child clears the library's variables (ma_variables, whatever
// the shell that runs the tests has set), sets `env` (a value of
// "\x01unset" removes the variable), runs `body`, flushes stdio and exits 0.
// Its output is captured in files. On Windows, which has no fork, the test
// program runs itself again for this one test, replaying what earlier
// scenarios of the test gave, and runs `body` where this call stands.
ma_child_result ma_run_child(const std::function<void()> &body,
                             const ma_env &env = {}, int timeout_s = 120);

// Runs a program with `argv`, without the library's variables and with
// `env`, standard input from `stdin_text`; captures its output and error.
ma_child_result ma_run_program(const std::vector<std::string> &argv,
                               const ma_env &env = {},
                               const std::string &stdin_text = "",
                               int timeout_s = 300);

// An output routine for MA_set_output that records every message in
// ma_child_result::msgs (formatting into a stack buffer: it never allocates).
extern "C" int ma_test_output(const char *format, va_list args);
// Per system: appends to the scenario's message file, when it has one.
void ma_test_write_messages(const char *text, size_t len);

// The build folder and the source folder (set by CTest), and helpers.
std::string ma_build_dir();
std::string ma_tool(const std::string &name); // the build's bin/<name>
std::string ma_source_dir();
std::string ma_read_file(const std::string &path);
void ma_write_file(const std::string &path, const std::string &text);
// A fresh empty folder, removed when the test program ends well.
std::string ma_temp_dir_for_test();
std::vector<std::string> ma_lines(const std::string &text);
// Texts the library prints: an address as %p shows it, and a walk's success
// line "MA_CHECK OK in '<file>' line <line>".
std::string ma_pointer_text(unsigned long v);
// What %p puts before the digits: "0x" here, nothing in Windows' C runtimes
// (eight upper-case digits there).
#if defined(_WIN32)
inline constexpr const char *ma_pointer_prefix = "";
#else
inline constexpr const char *ma_pointer_prefix = "0x";
#endif
std::string ma_check_ok_text(const std::string &file, int line);

// What a process holds, for scenarios that must keep nothing: its open
// descriptors and its address-space size in bytes.
int ma_open_fds();
size_t ma_vm_size();

// Leaves exactly `spare` descriptors free: the soft limit goes just above the
// highest open one and every free number below it is taken by a filler.
// ma_unlimit_fds closes the fillers and puts the limit back. In a child.
void ma_limit_fds(int spare);
void ma_unlimit_fds();

// Built with a sanitizer, whose runtime maps memory and opens files of its own
// (real limits on those cannot be set under it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool ma_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool ma_sanitized = true;
#else
inline constexpr bool ma_sanitized = false;
#endif
#else
inline constexpr bool ma_sanitized = false;
#endif

#if defined(_WIN32)
// The few POSIX calls the tests use, in the C runtime's terms.
#include <direct.h>
#include <stdlib.h>
inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name))
    return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
inline int mkdir(const char *path, int) { return _mkdir(path); }
#include <malloc.h>
inline size_t malloc_usable_size(void *p) { return _msize(p); }
#endif

// A scenario's end: non-zero status says which check failed in the child.
#define MA_CHILD_CHECK(cond)                                                   \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      fflush(stderr);                                                          \
      _exit(90);                                                               \
    }                                                                          \
  } while (0)

#endif
