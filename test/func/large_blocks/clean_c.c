/* A C program with no heap fault: stdio, strings, a growing buffer, a
   sorted table, the locale, a child's output through a pipe. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int by_value(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}

int main(void) {
  setlocale(LC_ALL, "C.UTF-8");
  size_t cap = 16, len = 0;
  char *text = malloc(cap);
  for (int i = 0; i < 2000; ++i) {
    char word[32];
    int n = snprintf(word, sizeof word, "w%d ", i * 7 % 1000);
    if (len + (size_t)n + 1 > cap) {
      cap *= 2;
      text = realloc(text, cap);
    }
    memcpy(text + len, word, (size_t)n + 1);
    len += (size_t)n;
  }
  int *values = calloc(1000, sizeof *values);
  for (int i = 0; i < 1000; ++i)
    values[i] = (i * 7919) % 1000;
  qsort(values, 1000, sizeof *values, by_value);
  char *copy = strdup(text);
  /* A child of the same image (another word size could not be engaged). */
  int fds[2];
  char line[64] = "";
  if (pipe(fds) == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      char *note = strdup("child\n");
      ssize_t w = write(fds[1], note, strlen(note));
      free(note);
      _exit(w > 0 ? 0 : 1);
    }
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    if (in && !fgets(line, sizeof line, in))
      line[0] = '\0';
    if (in)
      fclose(in);
    waitpid(pid, NULL, 0);
  }
  time_t t = 0;
  char when[64];
  strftime(when, sizeof when, "%Y", gmtime(&t));
  printf("%zu %d %d %s %s", strlen(copy), values[0], values[999], when, line);
  free(copy);
  free(values);
  free(text);
  free(NULL);
  return 0;
}
