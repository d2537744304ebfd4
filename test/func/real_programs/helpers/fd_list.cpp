// Prints the descriptors this process has open, after five allocations of
// its own (each a heap walk, and a message, with tarn-run's level 2 checks
// and --verbose).
//   fd_list [--gone FILE] [child]
// "child" first runs a copy of itself as a child process, as programs that
// check what a child inherited do; --gone removes FILE and its folder
// before that, so the child cannot open it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  for (int i = 0; i < 5; ++i) {
    void *volatile p = malloc(16 + i);
    free(p);
  }
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "--gone") == 0) {
    std::string file = argv[arg + 1];
    std::string dir = file.substr(0, file.rfind('/'));
    if (unlink(file.c_str()) != 0 || rmdir(dir.c_str()) != 0) {
      perror("fd_list: --gone");
      return 2;
    }
    arg += 2;
  }
  if (arg < argc && strcmp(argv[arg], "child") == 0) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/proc/self/exe", argv[0], (char *)nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  struct rlimit lim;
  int top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                ? (int)lim.rlim_cur
                : 65536;
  printf("open:");
  for (int fd = 0; fd < top; ++fd)
    if (fcntl(fd, F_GETFD) != -1)
      printf(" %d", fd);
  printf("\n");
  return 0;
}
