// Prints the descriptors this process has open, after five free(NULL)
// calls that the debugging layer reports. With "child" it first runs a copy of
// itself as a child process, as programs that check what a child inherited do.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  void *volatile none = nullptr;
  for (int i = 0; i < 5; ++i)
    free(none);
  if (argc > 1 && strcmp(argv[1], "child") == 0) {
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
