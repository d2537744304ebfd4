// Engagement: hand the five routines to the hook library, then serve the
// process from the buckets.
#include "ma_alloc.h"

extern "C" void **kyMemSetCallbacks(void **regions, uint32_t region_size) {
  using set_callbacks = int (*)(void *(*)(size_t), void *(*)(size_t, size_t),
                                void *(*)(void *, size_t), void (*)(void *),
                                size_t (*)(void *));
  auto entry = (set_callbacks)ma_os_loaded_module_entry(
      "kyMSVCRTMem.dll", "kyMSVCRTSetMemCallbacks");
  if (!entry)
    return nullptr;
  // A process that forks after engaging must find ma_lock usable in both.
  ma_os_lock_protect_fork(&ma_lock);
  entry(ma_hook_malloc, ma_hook_calloc, ma_hook_realloc, ma_hook_free,
        ma_hook_msize);
  ma_engaged = true;
  ma_heap.foreign_regions = regions;
  ma_heap.foreign_region_size = region_size;
  return regions;
}
