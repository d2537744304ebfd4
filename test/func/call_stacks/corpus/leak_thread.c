// Leak: a buffer made in a worker thread.
#include <pthread.h>
#include <stdlib.h>

void *volatile kept;

__attribute__((noinline)) void *worker(void *arg) {
  kept = malloc(300); // ALLOC
  return arg;
}

int main(void) {
  pthread_t t;
  pthread_create(&t, NULL, worker, NULL);
  pthread_join(t, NULL);
  return 0;
}
