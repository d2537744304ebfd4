// Control: every block released, nothing to report.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  char *a = malloc(100), *b = strdup("text");
  a = realloc(a, 5000);
  snprintf(a, 5000, "%s", b);
  free(b);
  free(a);
  free(NULL);
  return 0;
}
