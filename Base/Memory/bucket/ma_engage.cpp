// Engagement: hand the five routines to the hook library, then serve the
// process from the buckets.
#include "ma_alloc.h"

namespace {
void ma_after_fork_child() {
  ma_settings_after_fork();
  ma_init_after_fork();
  ma_cache_after_fork();
  ma_books_after_fork_child();
}

// The regions' hull; empty without regions or with regions of no size.
void ma_set_foreign_regions(void **regions, uint32_t size) {
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (void **r = regions; r && size && *r; ++r) {
    uintptr_t a = (uintptr_t)*r, end = a + size < a ? UINTPTR_MAX : a + size;
    lo = a < lo ? a : lo;
    hi = end > hi ? end : hi;
  }
  ma_heap.foreign_region_size = size;
  ma_heap.foreign_regions = regions;
  ma_heap.foreign_lo = hi ? lo : 0;
  ma_heap.foreign_span = hi ? hi - lo : 0;
}
} // namespace

extern "C" void **kyMemSetCallbacks(void **regions, uint32_t region_size) {
  using set_callbacks =
      int (*)(void *(*)(size_t), void *(*)(size_t, size_t),
              void *(*)(void *, size_t), void (*)(void *), size_t (*)(void *));
  auto entry = (set_callbacks)ma_os_loaded_module_entry(
      "kyMSVCRTMem.dll", "kyMSVCRTSetMemCallbacks");
  if (!entry)
    return nullptr;
  // A process that forks after engaging must find ma_lock usable in both,
  // the settings read, and the child's cache registry and debug books
  // holding only the threads it has (every thread's books are taken whole
  // after ma_lock).
  ma_os_protect_fork(&ma_lock, ma_init_before_fork, ma_after_fork_child,
                     ma_books_before_fork, ma_books_after_fork_parent);
  // Regions first, then engagement, then the hand-over: from the moment the
  // hook library has the routines, the C heap's calls arrive here, and a
  // disengaged MA_free would pass them back to the C heap, which is the hook
  // library itself; a foreign block released meanwhile must be known.
  ma_set_foreign_regions(regions, region_size);
  ma_engaged = true;
  entry(ma_hook_malloc, ma_hook_calloc, ma_hook_realloc, ma_hook_free,
        ma_hook_msize);
  // A hook library that also takes the C++ operators gets their routines,
  // so that the debug layer knows how each block was asked for.
  using set_cxx_callbacks =
      int (*)(void *(*)(size_t, int), void (*)(void *, int));
  if (auto cxx = (set_cxx_callbacks)ma_os_loaded_module_entry(
          "kyMSVCRTMem.dll", "kyMSVCRTSetCxxCallbacks")) {
    ma_heap.program_kinds = true; // before the first block of new arrives
    cxx(ma_hook_new, ma_hook_delete);
  }
  return regions;
}

constinit thread_local ma_site_state ma_site{};
ma_relaxed<const MA_site_source *> ma_site_source;

extern "C" void kyMemSetSiteSource(const MA_site_source *source) {
  ma_site_source = source;
}
