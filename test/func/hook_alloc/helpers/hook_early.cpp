// A library the probe links: its constructor allocates before the glue
// engages the allocator (libraries the program needs start before the
// preloaded ones), and its destructor releases a block after the glue has
// closed the run at exit.
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

extern "C" {
__attribute__((visibility("default"))) void *hook_early_blocks[3];
__attribute__((visibility("default"))) size_t hook_early_usable[3];
__attribute__((visibility("default"))) int hook_early_late_free;
}

namespace {
void *ma_late_block;

__attribute__((constructor)) void ma_early_start() {
  hook_early_blocks[0] = malloc(40);
  hook_early_blocks[1] = memalign(256, 100);
  hook_early_blocks[2] = calloc(10, 30);
  for (int i = 0; i < 3; ++i) {
    hook_early_usable[i] = malloc_usable_size(hook_early_blocks[i]);
    memset(hook_early_blocks[i], 'a' + i, 40);
  }
  ma_late_block = malloc(3000);
}

__attribute__((destructor)) void ma_early_end() {
  if (!hook_early_late_free)
    return;
  free(ma_late_block);
  void *p = malloc(64);
  free(p);
  const char done[] = "late free done\n";
  ssize_t w = write(1, done, sizeof done - 1);
  (void)w;
}
} // namespace
