/*
 * Runs a scenario in a forked child, or a program by exec, with its output sent to temporary files
 * that the parent reads once the child has ended. Both ways set a time limit and the environment
 * in the child alone, then meet in ma_collect. The rest keeps scratch folders until the test
 * program exits, and reads or limits the process's own resources.
 */
#include "ma_test.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
int ma_msg_fd = -1;

// The child's descriptor shares this file offset and left it at the end of its output, hence the
// rewind. Closes fd.
std::string ma_take_file(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, (size_t)n);
  close(fd);
  return text;
}

int ma_anon_file() {
  char name[] = "/tmp/ma_test_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) {
    perror("mkstemp");
    abort();
  }
  // Without a name the file lasts until its last descriptor closes, so a killed child leaves
  // nothing behind.
  unlink(name);
  return fd;
}

void ma_apply_env(const ma_env &env) {
  // Clearing first keeps the caller's own settings out of the scenario.
  for (const ma_variable &var : ma_variables)
    unsetenv(var.name);
  for (auto &[k, v] : env) {
    // This marker removes a variable; an empty value would leave it set, but empty.
    if (v == "\x01unset")
      unsetenv(k.c_str());
    else
      setenv(k.c_str(), v.c_str(), 1);
  }
}

ma_child_result ma_collect(pid_t pid, int out, int err, int msgs) {
  ma_child_result r;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    // Here status is a signal number: a run past its time limit gives 14, SIGALRM on Linux.
    r.status = WTERMSIG(st);
  }
  r.out = ma_take_file(out);
  r.err = ma_take_file(err);
  if (msgs >= 0)
    r.msgs = ma_take_file(msgs);
  return r;
}
} // namespace

void ma_test_write_messages(const char *text, size_t len) {
  if (ma_msg_fd >= 0) {
    ssize_t w = write(ma_msg_fd, text, len);
    (void)w;
  }
}

ma_child_result ma_run_child(const std::function<void()> &body,
                             const ma_env &env, int timeout_s) {
  // Text still buffered at the fork would be written by both processes.
  fflush(nullptr);
  int out = ma_anon_file(), err = ma_anon_file(), msgs = ma_anon_file();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(err, 2);
    ma_msg_fd = msgs;
    alarm((unsigned)timeout_s);
    ma_apply_env(env);
    body();
    fflush(nullptr);
    // Skips the exit handlers inherited from the test program, hence the flush by hand above.
    _exit(0);
  }
  return ma_collect(pid, out, err, msgs);
}

ma_child_result ma_run_program(const std::vector<std::string> &argv,
                               const ma_env &env, const std::string &stdin_text,
                               int timeout_s) {
  fflush(nullptr);
  int in = ma_anon_file();
  if (!stdin_text.empty() && write(in, stdin_text.data(), stdin_text.size()) !=
                                 (ssize_t)stdin_text.size())
    abort();
  lseek(in, 0, SEEK_SET);
  int out = ma_anon_file(), err = ma_anon_file();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A pending alarm survives exec, so the limit also binds the new program.
    alarm((unsigned)timeout_s);
    ma_apply_env(env);
    std::vector<char *> args;
    for (auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(in);
  return ma_collect(pid, out, err, -1);
}

namespace {
// The test program itself, as against the scenario children it forks.
const pid_t ma_test_program = getpid();

int ma_remove_entry(const char *path, const struct stat *, int, FTW *) {
  remove(path);
  return 0;
}

std::vector<std::string> &ma_scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// At the test program's exit its folders go, unless a test failed: then
// they stay for a look.
void ma_remove_scratch_dirs() {
  // A forked child inherits this handler and must not delete its parent's folders.
  if (getpid() != ma_test_program ||
      ::testing::UnitTest::GetInstance()->Failed())
    return;
  // Contents go before their directory, which must be empty to be removed; links are not followed.
  for (const std::string &dir : ma_scratch_dirs())
    nftw(dir.c_str(), ma_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
} // namespace

std::string ma_temp_dir_for_test() {
  char name[] = "/tmp/ma_test_dir_XXXXXX";
  if (!mkdtemp(name))
    abort();
  if (getpid() == ma_test_program) {
    // This call builds the static list before atexit registers the handler, so the list is
    // destroyed only after the handler has run.
    if (ma_scratch_dirs().empty())
      atexit(ma_remove_scratch_dirs);
    ma_scratch_dirs().push_back(name);
  }
  return name;
}

int ma_open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
  }
  return n - 1; // the listing's own descriptor
}

// Read into a stack buffer: a scenario may call it with the heap at its limit.
size_t ma_vm_size() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char buf[128] = {};
  if (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf - 1);
    // A failed read leaves an empty string, which makes the result 0.
    buf[n > 0 ? n : 0] = 0;
    close(fd);
  }
  return (size_t)strtoull(buf, nullptr, 10) * (size_t)sysconf(_SC_PAGESIZE);
}

namespace {
std::vector<int> ma_fillers;
rlimit ma_fd_limit_before;
} // namespace

void ma_limit_fds(int spare) {
  // The fillers copy a descriptor of our own: standard input may be closed.
  int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  MA_CHILD_CHECK(base >= 0);
  ma_fillers.push_back(base);
  int highest = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      highest = std::max(highest, atoi(e->d_name));
    closedir(d);
  }
  MA_CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &ma_fd_limit_before) == 0);
  rlimit lim = ma_fd_limit_before;
  // With highest 5 and spare 2 the limit is 8: the loop below takes every free number up to 7,
  // then the last two are closed again.
  lim.rlim_cur = (rlim_t)(highest + 1 + spare);
  MA_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
  for (int fd; (fd = fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;)
    ma_fillers.push_back(fd);
  for (int i = 0; i < spare; ++i) {
    close(ma_fillers.back());
    ma_fillers.pop_back();
  }
}

void ma_unlimit_fds() {
  for (int fd : ma_fillers)
    close(fd);
  ma_fillers.clear();
  MA_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &ma_fd_limit_before) == 0);
}
