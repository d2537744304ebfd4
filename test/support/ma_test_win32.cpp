// Test support on Windows, where there is no fork(). A scenario runs in a
// process of its own as follows: the test program starts itself again with a
// filter naming the running test alone, and with MA_TEST_REPLAY naming a file
// that says which ma_run_child call of the test is the scenario and what
// every earlier call (and every scratch folder) of the test gave. The child
// runs the test from its start; earlier calls return their recorded results,
// so the test takes the same path up to the scenario's call, which then runs
// `body` with its output captured, exactly where fork() would have.
//
// So a test's code between its scenarios must be deterministic given their
// results (true of every test here); a test that takes another path in the
// child reaches the wrong call, and its checks see the difference.
#include "ma_test.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <io.h>
#include <sstream>

namespace {

int ma_msg_fd = -1;

// ---- the replay record -----------------------------------------------------

struct ma_event {
  bool is_dir = false;
  std::string dir;
  ma_child_result result;
};

// The events of the running test, in the order they happened.
struct ma_test_log {
  std::string test; // the test they belong to
  std::vector<ma_event> events;
};

ma_test_log &ma_log() {
  static ma_test_log log;
  return log;
}

std::string ma_current_test() {
  const ::testing::TestInfo *t =
      ::testing::UnitTest::GetInstance()->current_test_info();
  return t ? std::string(t->test_suite_name()) + "." + t->name() : "";
}

// The log restarts with every test.
ma_test_log &ma_log_for_test() {
  ma_test_log &log = ma_log();
  std::string now = ma_current_test();
  if (log.test != now) {
    log.test = now;
    log.events.clear();
  }
  return log;
}

// In a child: what to replay, and where the scenario's output goes.
struct ma_replay {
  bool active = false;
  size_t target = 0; // index among the test's events of the scenario
  size_t next = 0;   // events consumed so far
  std::string out, err, msgs;
  std::vector<ma_event> events;
};

void ma_put(std::ostream &o, const std::string &s) {
  o << s.size() << ' ' << s << '\n';
}
std::string ma_get(std::istream &i) {
  size_t n = 0;
  i >> n;
  i.get();
  std::string s(n, '\0');
  i.read(s.data(), (std::streamsize)n);
  i.get();
  return s;
}

ma_replay ma_load_replay() {
  ma_replay r;
  const char *path = getenv("MA_TEST_REPLAY");
  if (!path || !*path)
    return r;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fprintf(stderr, "cannot read the replay file %s\n", path);
    _exit(91);
  }
  r.active = true;
  size_t count = 0;
  f >> r.target >> count;
  f.get();
  r.out = ma_get(f);
  r.err = ma_get(f);
  r.msgs = ma_get(f);
  for (size_t i = 0; i < count; ++i) {
    ma_event e;
    int is_dir = 0, exited = 0;
    f >> is_dir;
    f.get();
    e.is_dir = is_dir != 0;
    if (e.is_dir) {
      e.dir = ma_get(f);
    } else {
      f >> exited >> e.result.status;
      f.get();
      e.result.exited = exited != 0;
      e.result.out = ma_get(f);
      e.result.err = ma_get(f);
      e.result.msgs = ma_get(f);
    }
    r.events.push_back(e);
  }
  // The replay's variable is no part of the scenario's environment.
  _putenv("MA_TEST_REPLAY=");
  return r;
}

ma_replay &ma_child() {
  static ma_replay r = ma_load_replay();
  return r;
}

// A child's next recorded event, which must be of the kind asked for.
const ma_event &ma_replayed(bool is_dir) {
  ma_replay &r = ma_child();
  if (r.next >= r.events.size() || r.events[r.next].is_dir != is_dir) {
    fprintf(stderr, "the test took another path in its scenario process\n");
    _exit(92);
  }
  return r.events[r.next++];
}

// ---- processes
// ---------------------------------------------------------------

std::string ma_text_of(const std::string &path) {
  // Text mode: what the child wrote through text-mode streams reads back
  // with LF line ends, as on Linux.
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string ma_scratch_file(const char *what) {
  char dir[MAX_PATH], name[MAX_PATH];
  if (!GetTempPathA(sizeof dir, dir) || !GetTempFileNameA(dir, what, 0, name)) {
    fprintf(stderr, "no scratch file: error %lu\n", GetLastError());
    abort();
  }
  return name;
}

HANDLE ma_inheritable(const std::string &path, bool write) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open %s: error %lu\n", path.c_str(),
            GetLastError());
    abort();
  }
  return h;
}

// The rules by which the C runtime splits a command line into argv.
std::string ma_quote(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
    return arg;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"')
      q.append(slashes * 2 + 1, '\\');
    else
      q.append(slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

// The environment block of a child: this process's, less the library's
// variables, plus `env`.
std::string ma_env_block(const ma_env &env, const ma_env &extra) {
  std::vector<std::string> vars;
  char *block = GetEnvironmentStringsA();
  for (const char *p = block; *p; p += strlen(p) + 1) {
    std::string v = p;
    std::string name = v.substr(0, v.find('=', 1));
    bool drop = false;
    for (const ma_variable &lib : ma_variables)
      drop |= _stricmp(name.c_str(), lib.name) == 0;
    for (auto &[k, unused] : env)
      drop |= _stricmp(name.c_str(), k.c_str()) == 0;
    for (auto &[k, unused] : extra)
      drop |= _stricmp(name.c_str(), k.c_str()) == 0;
    if (!drop)
      vars.push_back(v);
  }
  FreeEnvironmentStringsA(block);
  for (const ma_env *e : {&env, &extra})
    for (auto &[k, v] : *e)
      if (v != "\x01unset")
        vars.push_back(k + "=" + v);
  std::string out;
  for (auto &v : vars)
    out += v + '\0';
  return out + '\0';
}

// Starts `command` with the given standard handles and environment, waits
// at most timeout_s, and says how it ended. An exception that ended the
// process (an exit code with the error bits set) counts as a signal would.
void ma_start_and_wait(const std::string &command, HANDLE in, HANDLE out,
                       HANDLE err, const std::string &env, int timeout_s,
                       ma_child_result &r) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi;
  std::string line = command;
  fflush(nullptr);
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                      const_cast<char *>(env.c_str()), nullptr, &si, &pi)) {
    r.exited = true;
    r.status = 127;
    r.err = "cannot start " + command + ": error " +
            std::to_string(GetLastError()) + "\n";
    return;
  }
  CloseHandle(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, (DWORD)timeout_s * 1000) ==
      WAIT_TIMEOUT) {
    TerminateProcess(pi.hProcess, 0xC0000102);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  r.exited = (code & 0xC0000000) != 0xC0000000;
  r.status = (int)code;
}

HANDLE ma_null(bool write) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA("NUL", write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

std::string ma_self() {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, sizeof path);
  return path;
}

// In the scenario's process: output to the parent's files, then the body.
[[noreturn]] void ma_run_scenario(const std::function<void()> &body,
                                  const ma_env &env) {
  ma_replay &rp = ma_child();
  fflush(nullptr);
  int out = _open(rp.out.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
  int err = _open(rp.err.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
  ma_msg_fd = _open(rp.msgs.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY);
  if (out < 0 || err < 0 || ma_msg_fd < 0)
    _exit(93);
  _dup2(out, 1);
  _dup2(err, 2);
  SetStdHandle(STD_OUTPUT_HANDLE, (HANDLE)_get_osfhandle(1));
  SetStdHandle(STD_ERROR_HANDLE, (HANDLE)_get_osfhandle(2));
  // "NAME=" removes a variable through the C runtime, so an empty one (a
  // switch such as MA_STOMP) cannot be made here: the parent put those in
  // this process's environment block, and they are left as they are.
  auto empty_in_env = [&](const char *name) {
    for (auto &[k, v] : env)
      if (v.empty() && _stricmp(k.c_str(), name) == 0)
        return true;
    return false;
  };
  for (const ma_variable &lib : ma_variables)
    if (!empty_in_env(lib.name))
      _putenv((std::string(lib.name) + "=").c_str());
  for (auto &[k, v] : env)
    if (!v.empty())
      _putenv((k + "=" + (v == "\x01unset" ? "" : v)).c_str());
  body();
  fflush(nullptr);
  _exit(0);
}

} // namespace

void ma_test_write_messages(const char *text, size_t len) {
  if (ma_msg_fd >= 0)
    (void)_write(ma_msg_fd, text, (unsigned)len);
}

ma_child_result ma_run_child(const std::function<void()> &body,
                             const ma_env &env, int timeout_s) {
  ma_replay &rp = ma_child();
  if (rp.active) {
    if (rp.next == rp.target)
      ma_run_scenario(body, env);
    return ma_replayed(false).result;
  }
  ma_test_log &log = ma_log_for_test();
  std::string out = ma_scratch_file("mao"), err = ma_scratch_file("mae"),
              msgs = ma_scratch_file("mam"), replay = ma_scratch_file("mar");
  {
    std::ofstream f(replay, std::ios::binary);
    f << log.events.size() << ' ' << log.events.size() << '\n';
    ma_put(f, out);
    ma_put(f, err);
    ma_put(f, msgs);
    for (const ma_event &e : log.events) {
      f << (e.is_dir ? 1 : 0) << '\n';
      if (e.is_dir) {
        ma_put(f, e.dir);
      } else {
        f << (e.result.exited ? 1 : 0) << ' ' << e.result.status << '\n';
        ma_put(f, e.result.out);
        ma_put(f, e.result.err);
        ma_put(f, e.result.msgs);
      }
    }
  }
  std::string command = ma_quote(ma_self()) + " " +
                        ma_quote("--gtest_filter=" + log.test) +
                        " --gtest_also_run_disabled_tests";
  ma_env empty = {{"MA_TEST_REPLAY", replay}};
  for (auto &[k, v] : env)
    if (v.empty())
      empty.push_back({k, v});
  HANDLE in = ma_null(false), sink = ma_null(true);
  ma_child_result r;
  ma_start_and_wait(command, in, sink, sink, ma_env_block({}, empty), timeout_s,
                    r);
  CloseHandle(in);
  CloseHandle(sink);
  r.out = ma_text_of(out);
  r.err += ma_text_of(err);
  r.msgs = ma_read_file(msgs);
  for (auto &f : {out, err, msgs, replay})
    DeleteFileA(f.c_str());
  ma_event e;
  e.result = r;
  log.events.push_back(e);
  return r;
}

ma_child_result ma_run_program(const std::vector<std::string> &argv,
                               const ma_env &env, const std::string &stdin_text,
                               int timeout_s) {
  if (ma_child().active)
    return ma_replayed(false).result;
  ma_test_log &log = ma_log_for_test();
  std::string in = ma_scratch_file("mai"), out = ma_scratch_file("mao"),
              err = ma_scratch_file("mae");
  {
    std::ofstream f(in, std::ios::binary);
    f << stdin_text;
  }
  std::string command;
  for (auto &a : argv)
    command += (command.empty() ? "" : " ") + ma_quote(a);
  HANDLE hin = ma_inheritable(in, false), hout = ma_inheritable(out, true),
         herr = ma_inheritable(err, true);
  ma_child_result r;
  ma_start_and_wait(command, hin, hout, herr, ma_env_block(env, {}), timeout_s,
                    r);
  CloseHandle(hin);
  CloseHandle(hout);
  CloseHandle(herr);
  r.out = ma_text_of(out);
  r.err += ma_text_of(err);
  for (auto &f : {in, out, err})
    DeleteFileA(f.c_str());
  ma_event e;
  e.result = r;
  log.events.push_back(e);
  return r;
}

namespace {
std::vector<std::string> &ma_scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void ma_remove_tree(const std::string &dir) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = fd.cFileName;
      if (name == "." || name == "..")
        continue;
      std::string path = dir + "\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        ma_remove_tree(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryA(dir.c_str());
}

// At the test program's exit its folders go, unless a test failed.
void ma_remove_scratch_dirs() {
  if (::testing::UnitTest::GetInstance()->Failed())
    return;
  for (const std::string &dir : ma_scratch_dirs())
    ma_remove_tree(dir);
}
} // namespace

std::string ma_temp_dir_for_test() {
  if (ma_child().active)
    return ma_replayed(true).dir;
  std::string dir;
  for (int attempt = 0;; ++attempt) {
    std::string name = ma_scratch_file("mad");
    DeleteFileA(name.c_str());
    if (CreateDirectoryA(name.c_str(), nullptr)) {
      dir = name;
      break;
    }
    if (attempt > 100)
      abort();
  }
  if (ma_scratch_dirs().empty())
    atexit(ma_remove_scratch_dirs);
  ma_scratch_dirs().push_back(dir);
  ma_event e;
  e.is_dir = true;
  e.dir = dir;
  ma_log_for_test().events.push_back(e);
  return dir;
}

// The handles a process holds stand for its open descriptors.
int ma_open_fds() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return (int)n;
}

// Reserved and committed address space, walked region by region.
size_t ma_vm_size() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (char *p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
    if (mbi.State != MEM_FREE)
      total += mbi.RegionSize;
    char *next = (char *)mbi.BaseAddress + mbi.RegionSize;
    if (next <= p)
      break;
    p = next;
  }
  return total;
}

// Windows has no descriptor limit to set: the scenarios that need one are
// Linux's alone.
void ma_limit_fds(int) {
  fprintf(stderr, "ma_limit_fds: no descriptor limit on Windows\n");
  _exit(94);
}
void ma_unlimit_fds() {}
