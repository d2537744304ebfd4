// Scenarios that used to hang a program under tarn-run: each ends by itself,
// printing one line of figures (the caller sets the time limit; forked
// children set their own).
//   stream-child N  a single-threaded parent forks N times; each child starts
//                   a thread that opens, writes and closes a stream and
//                   allocates, joins it and leaves with exit()
//   fork-storm N    a single-threaded parent forks N times while a fast
//                   timer's handler forks as well (often while the parent is
//                   inside fork()); every child allocates and checks its blocks
//   oom-threads T M T threads allocate under an address-space limit M MiB
//                   above the present size until a request fails; prints
//                   how many requests failed and how many of those left an
//                   errno other than ENOMEM, and "end of run" from an exit
//                   handler
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A forked child that hangs would outlive the run: each gets a limit too.
constexpr unsigned child_limit_s = 60;

void *stream_thread(void *) {
  FILE *f = fopen("/dev/null", "w");
  if (!f)
    return (void *)1;
  void *p = malloc(1000);
  fprintf(f, "%p\n", p);
  free(p);
  fclose(f);
  return nullptr;
}

int stream_child(int forks) {
  int failed = 0;
  for (int i = 0; i < forks; ++i) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(child_limit_s);
      pthread_t t;
      void *res = (void *)1;
      if (pthread_create(&t, nullptr, stream_thread, nullptr) == 0)
        pthread_join(t, &res);
      exit(res == nullptr ? 0 : 1);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) ||
        WEXITSTATUS(st) != 0)
      ++failed;
  }
  printf("forks=%d failed=%d\n", forks, failed);
  return 0;
}

// Blocks of a few sizes, filled and checked: a child whose heap was left
// half changed by the fork fails here or in the allocator's own checks.
bool churn_and_check(unsigned seed) {
  void *blocks[16];
  for (int i = 0; i < 16; ++i) {
    size_t n = 8 + (seed + (unsigned)i * 97) % 3000;
    blocks[i] = malloc(n);
    if (!blocks[i])
      return false;
    memset(blocks[i], i, n);
  }
  bool ok = true;
  for (int i = 0; i < 16; ++i) {
    ok = ok && ((unsigned char *)blocks[i])[7] == (unsigned char)i;
    free(blocks[i]);
  }
  return ok;
}

std::atomic<int> handler_forks{0}, handler_failed{0};
// One handler fork per fork of the main loop at most: a storm of signals
// must not starve the loop when forks are slow (a loaded machine).
std::atomic<bool> handler_may_fork{false};
// Set while the main loop is inside fork(): a handler fork then nests.
std::atomic<bool> in_fork{false};
std::atomic<int> nested_forks{0};

void forking_handler(int) {
  if (!handler_may_fork.exchange(false))
    return;
  int saved = errno;
  if (in_fork.load())
    nested_forks.fetch_add(1);
  pid_t pid = fork();
  if (pid == 0)
    _exit(churn_and_check((unsigned)getpid()) ? 0 : 1);
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  handler_forks.fetch_add(1);
  if (pid < 0 || r != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    handler_failed.fetch_add(1);
  errno = saved;
}

int fork_storm(int forks) {
  struct sigaction sa = {};
  sa.sa_handler = forking_handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  // A timer of the process, not a thread: the parent stays single-threaded.
  timer_t timer;
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGUSR1;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
    return 3;
  struct itimerspec its = {};
  its.it_value.tv_nsec = 100000;
  its.it_interval.tv_nsec = 100000;
  timer_settime(timer, 0, &its, nullptr);
  int failed = 0;
  for (int i = 0; i < forks; ++i) {
    handler_may_fork = true;
    in_fork = true;
    pid_t pid = fork();
    if (pid == 0)
      _exit(churn_and_check((unsigned)i) ? 0 : 1);
    in_fork = false;
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (pid < 0 || r != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
      ++failed;
  }
  timer_delete(timer);
  signal(SIGUSR1, SIG_IGN);
  bool self_ok = churn_and_check(7);
  printf("forks=%d failed=%d handler failed=%d heap %s\n", forks, failed,
         handler_failed.load(), self_ok ? "ok" : "bad");
  fprintf(stderr, "handler forks: %d, inside a fork: %d\n",
          handler_forks.load(), nested_forks.load());
  return 0;
}

// Each thread keeps what it gets, in a chain through the blocks themselves,
// until a request fails; then it releases them and goes on allocating.
std::atomic<int> exhausted{0}, failures{0}, not_enomem{0};
pthread_barrier_t start_line;

// Null with ENOMEM is what a C caller is promised; anything else is counted.
void *counted_malloc(size_t n) {
  errno = 0;
  void *p = malloc(n);
  if (!p) {
    int e = errno;
    failures.fetch_add(1);
    if (e != ENOMEM)
      not_enomem.fetch_add(1);
  }
  return p;
}

// Straight to the descriptor: runs once whichever thread ends the process.
void say_end_of_run() {
  const char text[] = "end of run\n";
  ssize_t w = write(1, text, sizeof text - 1);
  (void)w;
}

void *oom_thread(void *arg) {
  unsigned seed = (unsigned)(uintptr_t)arg;
  void *chain = nullptr;
  pthread_barrier_wait(&start_line);
  for (;;) {
    seed = seed * 1103515245 + 12345;
    size_t n = 16 + (seed >> 8) % 70000;
    void *p = counted_malloc(n);
    if (!p)
      break;
    *(void **)p = chain;
    chain = p;
  }
  exhausted.fetch_add(1);
  while (chain) {
    void *next = *(void **)chain;
    free(chain);
    chain = next;
  }
  // The heap keeps changing for a while: a process ending at the first
  // failure runs its end-of-run work meanwhile.
  for (int i = 0; i < 20000; ++i)
    free(counted_malloc(16 + (size_t)(i % 4000)));
  return nullptr;
}

long vm_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0;
  if (f) {
    if (fscanf(f, "%ld", &pages) != 1)
      pages = 0;
    fclose(f);
  }
  return pages * sysconf(_SC_PAGESIZE);
}

int oom_threads(int threads, int mib) {
  pthread_t t[64];
  if (threads < 1 || threads > 64)
    return 2;
  atexit(say_end_of_run);
  pthread_barrier_init(&start_line, nullptr, (unsigned)threads);
  // The threads' stacks are made before the limit is set.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  for (int i = 0; i < threads; ++i)
    pthread_create(&t[i], &attr, oom_thread, (void *)(uintptr_t)(i + 1));
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = (rlim_t)vm_bytes() + ((rlim_t)mib << 20);
  setrlimit(RLIMIT_AS, &rl);
  for (int i = 0; i < threads; ++i)
    pthread_join(t[i], nullptr);
  printf("threads=%d exhausted=%d failures=%d not ENOMEM=%d\n", threads,
         exhausted.load(), failures.load(), not_enomem.load());
  fflush(stdout);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  int n = atoi(argv[2]);
  if (strcmp(argv[1], "stream-child") == 0)
    return stream_child(n);
  if (strcmp(argv[1], "fork-storm") == 0)
    return fork_storm(n);
  if (strcmp(argv[1], "oom-threads") == 0 && argc > 3)
    return oom_threads(n, atoi(argv[3]));
  return 2;
}
