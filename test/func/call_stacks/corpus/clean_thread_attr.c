// Clean control: each thread's first request is made inside the C
// library's pthread_getattr_np, which allocates while it holds the thread's
// own lock.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>

static void *run(void *arg) {
  pthread_attr_t attr;
  (void)arg;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return NULL;
  pthread_attr_destroy(&attr);
  return malloc(10);
}

int main(void) {
  for (int i = 0; i < 4; ++i) {
    pthread_t t;
    void *kept = NULL;
    if (pthread_create(&t, NULL, run, NULL) != 0 || pthread_join(t, &kept))
      return 1;
    free(kept);
  }
  return 0;
}
