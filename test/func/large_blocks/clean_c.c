/* A C program with no heap fault: stdio, strings, a growing buffer, a
   sorted table, the environment, the locale, a child's output. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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
  FILE *child = popen("echo child", "r");
  char line[64] = "";
  if (child) {
    if (!fgets(line, sizeof line, child))
      line[0] = '\0';
    pclose(child);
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
