// The bucket build's exported entry points: one-line forwarders over the
// core, and the five routines that take the place of the C runtime's heap.
#include "ma_alloc.h"
#include "ma_books.h"
#include "ma_record.h"

// ---- the one slow path of allocation, and of release --------------------
//
// Whatever the inline fast path does not finish starts again here from the
// request itself: the fast path hands over nothing it found, so there is one
// algorithm, and the lock is taken here, never half-way outside. (The sited
// hook routines below take these paths' own bodies for a request they have
// tested already, the lock included.)

void *ma_malloc_slow(uint32_t size, int line, const char *file,
                     int exit_on_failure, ma_block_kind kind) {
  if (!ma_engaged)
    return malloc(size);
  if (size > MA_MAX_REQUEST)
    return ma_too_large_or_end(size, line, file, exit_on_failure);
  uint32_t r = ma_round(size);
  uint32_t b = ma_bucket_for(r);
  // Plain mode with threads: the cache's empty list refills from the table.
  if (ma_cfg.debug == 0 && b < MA_FIRST_LARGE && !ma_os_single_threaded())
    return ma_cache_fill(b, size, line, file, exit_on_failure, kind);
  // Debug mode with threads: each thread's own books.
  if (ma_cfg.debug != 0 && !ma_os_single_threaded())
    return ma_malloc_books(b, size, line, file, exit_on_failure, kind);
  ma_lock_take();
  return ma_malloc_held(b, size, line, file, exit_on_failure, kind);
}

namespace {
// ma_malloc_held's body, also for the hook routines' debug allocation.
[[gnu::always_inline]] inline void *
ma_malloc_held_inline(uint32_t b, uint32_t size, int line, const char *file,
                      int exit_on_failure, ma_block_kind kind)
    MA_RELEASE(ma_lock) {
  uint32_t r = ma_round(size);
  ma_bucket &bucket = ma_buckets[b];
  auto *h = (ma_plain_header *)bucket.free_list;
  const bool refilled = !h;
  if (h) {
    ma_pop(bucket, h, b);
  } else {
    h = ma_refill(b);
    if (!h) {
      ma_lock_drop();
      return ma_malloc_failed_or_end(r, b, line, file, exit_on_failure);
    }
  }
  h->state = MA_STATE_ALLOCATED;
  // Read now: the refill may just have run MA_init, which sets the level.
  void *payload = h + 1;
  if (ma_cfg.debug != 0)
    payload = ma_cfg.rare
                  ? ma_record_allocation_inline<true>(
                        file, (ma_block_header *)h, r, size, line, kind)
                  : ma_record_allocation_inline<false>(
                        file, (ma_block_header *)h, r, size, line, kind);
  ma_lock_drop();
  if (refilled)
    ma_os_kept_settle();
  return payload;
}
} // namespace

void *ma_malloc_held(uint32_t b, uint32_t size, int line, const char *file,
                     int exit_on_failure, ma_block_kind kind) {
  return ma_malloc_held_inline(b, size, line, file, exit_on_failure, kind);
}

namespace {
// The plain release of a block that is not a live bucket block: a block
// above the largest bucket goes back to the system, anything else (released
// twice, or never ours) is left alone, so that it reaches no free list.
void ma_free_not_live(void *block) MA_REQUIRES(ma_lock) {
  auto *h = (ma_plain_header *)block - 1;
  if (h->link == MA_LARGE_LINK && h->state == MA_STATE_ALLOCATED)
    ma_large_release(h);
}
} // namespace

void ma_free_slow(void *block, int line, const char *file, ma_block_kind kind) {
  if (!ma_engaged)
    return free(block);
  if (!block)
    return ma_free_null(line, file);
  if (ma_foreign_block(block))
    return;
  if (ma_cfg.debug != 0 && !ma_os_single_threaded())
    return ma_free_books(block, line, file, kind);
  ma_lock_take();
  if (ma_cfg.debug != 0)
    return ma_free_debug(block, line, file, kind);
  if (!ma_push_plain(block))
    ma_free_not_live(block);
  ma_lock_drop();
}

// ---- exported
// ----------------------------------------------------------------

extern "C" {

void *MA_malloc(uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_malloc(size, line, file, exit_on_failure);
}
void *MA_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_calloc(count, size, line, file, exit_on_failure);
}
void *MA_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file) {
  return ma_malloc_from_freelist(size, capacity_out, line, file);
}
void MA_free(void *block, int line, const char *file) {
  ma_free(block, line, file);
}
void *MA_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure) {
  return ma_realloc(block, size, line, file, exit_on_failure);
}
uint32_t MA_msize(void *block) {
  size_t n = ma_msize(block);
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

MA_output_routine MA_set_output(MA_output_routine routine) {
  ma_output = routine;
  return routine;
}

uint32_t MA_get_memory_used(void) { return ma_heap.memory_used; }

} // extern "C"

// ---- the five routines that take the place of the C heap ------------------
//
// Each passes its call site, MA_HOOK_SITE, to the code it calls: the place
// where the site of a C-heap request is decided.
#define MA_HOOK_SITE __LINE__, __FILE__

// The C runtime hands sizes as size_t: one that does not fit in 32 bits is a
// too-large request (the largest 32-bit value is one), never truncated.
namespace {
inline uint32_t ma_narrow(size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

// What the routines do beyond the bucket allocator's common path, out of
// line. Under tarn-run (MA_C_HEAP) they keep the C heap's contract: a
// request above the largest bucket is served by a mapping of its own, and
// the library's rules stay for a program that engages the allocator itself.
// Every allocation passes MA_EXIT_BY_CONTRACT, which lets the contract decide
// on a refusal whether the run ends (ma_release_reserve).
MA_SLOW_PATH void *ma_hook_large(size_t size, int line, const char *file,
                                 ma_block_kind kind) {
  if (!ma_cheap.on)
    return ma_malloc(ma_narrow(size), line, file, 1, kind);
  return ma_large_alloc(size, line, file, MA_EXIT_BY_CONTRACT, kind);
}

MA_SLOW_PATH void *ma_hook_large_calloc(size_t count, size_t size, int line,
                                        const char *file) {
  size_t total;
  bool overflow = __builtin_mul_overflow(count, size, &total);
  if (count == 0 || size == 0)
    return ma_calloc(0, 0, line, file, MA_EXIT_BY_CONTRACT, MA_KIND_MALLOC);
  if (ma_cheap.on) // a fresh mapping is zero-filled
    return ma_large_alloc(overflow ? SIZE_MAX : total, line, file,
                          MA_EXIT_BY_CONTRACT, MA_KIND_MALLOC);
  if (count > UINT32_MAX || size > UINT32_MAX)
    return ma_malloc(UINT32_MAX, line, file, 1);
  return ma_calloc((uint32_t)count, (uint32_t)size, line, file, 1,
                   MA_KIND_MALLOC);
}

MA_SLOW_PATH void *ma_hook_large_realloc(void *block, size_t size, int line,
                                         const char *file) {
  if (!ma_cheap.on)
    return ma_realloc(block, ma_narrow(size), line, file, 1, MA_KIND_MALLOC);
  if (!block)
    return ma_large_alloc(size, line, file, MA_EXIT_BY_CONTRACT,
                          MA_KIND_MALLOC);
  // A large block is resized by the core's resize path; a bucket block or a
  // foreign one moves to a new large block.
  size_t old = ma_usable_size(block);
  bool large = !ma_in_foreign_region(block) &&
               (ma_cfg.debug != 0
                    ? ((ma_block_header *)block - 1)->link
                    : ((ma_plain_header *)block - 1)->link) == MA_LARGE_LINK;
  if (large)
    return ma_large_resize(block, size, line, file, MA_EXIT_BY_CONTRACT,
                           MA_KIND_MALLOC);
  void *fresh =
      ma_large_alloc(size, line, file, MA_EXIT_BY_CONTRACT, MA_KIND_MALLOC);
  if (!fresh)
    return nullptr;
  memcpy(fresh, block, old < size ? old : size);
  ma_free(block, line, file); // realloc's own release: any family
  return fresh;
}

// free(NULL) does nothing in C; MA_free of null reports it in debug mode.
MA_SLOW_PATH void ma_hook_free_null(int line, const char *file) {
  if (!ma_cheap.on)
    ma_free(nullptr, line, file);
}
} // namespace

// In debug mode with a site source registered (tarn-run's glue), the block
// is charged to the program's line instead of the routine's own; the source
// runs here, before the lock is taken. Inline: the routines that ask are the
// hook's out-of-line paths already, and a call of its own cost a tenth of
// the capture.
struct ma_hook_site {
  int line;
  const char *file;
  bool asked = false;
  [[gnu::always_inline]] ma_hook_site(int l, const char *f,
                                      bool release = false)
      : line(l), file(f) {
    if (ma_cfg.debug == 0) [[likely]]
      return;
    if (const MA_site_source *source = ma_site_source)
      ask(source, release);
  }
  // The source the caller found registered in debug mode.
  [[gnu::always_inline]] ma_hook_site(const MA_site_source *source, int l,
                                      const char *f, bool release = false)
      : line(l), file(f) {
    ask(source, release);
  }
  [[gnu::always_inline]] void ask(const MA_site_source *source, bool release) {
    const MA_site at = source->capture(release);
    const bool internal = at.stack == MA_SITE_INTERNAL;
    ma_site = {internal ? 0 : at.stack, internal};
    if (at.file) {
      file = at.file;
      line = at.line;
    }
    asked = true;
  }
  ~ma_hook_site() {
    if (asked)
      ma_site = {};
  }
};

namespace {
// The lines a debug release reads first, asked for before the stack is
// captured, so that they arrive while it runs: the header (the program has
// touched only the payload), the trailer, the guarded slack and, under
// threads, the block's slot in this thread's live set (which needs no word
// of the header, so it is asked for first). Only words that the block's own
// allocation wrote are read here; the list words that other releases change
// are fetched under the lock (ma_free_debug). A block of ours only.
inline void ma_debug_release_prefetch(void *block) {
  auto *h = (ma_block_header *)block - 1;
  if (ma_books_active)
    ma_live_prefetch(ma_tbooks(), ma_node_of(h));
  __builtin_prefetch(&h->magic);
  ma_word link = h->link;
  if (link < ma_bucket_count) {
    __builtin_prefetch((char *)block + ma_bucket_sizes[link]);
    __builtin_prefetch((char *)block + h->requested);
  }
}

// Debug mode with a site source: the routines below, asking for the site.
// Apart, so that the common path keeps no site in memory and needs no frame.
inline const MA_site_source *ma_hook_sited() {
  return ma_cfg.debug != 0 ? (const MA_site_source *)ma_site_source : nullptr;
}

// Debug mode never takes the inline fast path: these take the slow paths'
// own debug steps straight away (ma_malloc_slow and ma_free_slow for what
// they do not test themselves). The caller found debug mode on, and the
// level changes between zero and non-zero only before the first block, so
// it is not asked again.
MA_SLOW_PATH void *ma_hook_malloc_sited(size_t size, ma_block_kind kind,
                                        const MA_site_source *source) {
  ma_hook_site at(source, MA_HOOK_SITE);
  if (size > MA_MAX_REQUEST)
    return ma_hook_large(size, at.line, at.file, kind);
  // ma_malloc_slow's own debug paths, reached without its tests again: the
  // thread's books, or for the only thread the table under the lock with
  // no call between here and the record.
  if (ma_engaged) [[likely]] {
    const uint32_t b = ma_bucket_for(ma_round((uint32_t)size));
    if (!ma_os_single_threaded())
      return ma_malloc_books(b, (uint32_t)size, at.line, at.file,
                             MA_EXIT_BY_CONTRACT, kind);
    ma_lock_take();
    return ma_malloc_held_inline(b, (uint32_t)size, at.line, at.file,
                                 MA_EXIT_BY_CONTRACT, kind);
  }
  return ma_malloc_slow((uint32_t)size, at.line, at.file, MA_EXIT_BY_CONTRACT,
                        kind);
}
MA_SLOW_PATH void ma_hook_free_sited(void *block, ma_block_kind kind,
                                     const MA_site_source *source) {
  const bool ours = block && ma_engaged && !ma_foreign_block(block);
  if (ours)
    ma_debug_release_prefetch(block);
  ma_hook_site at(source, MA_HOOK_SITE, true);
  // A block of ours: ma_free_slow's own debug paths, reached without its
  // tests again (the thread's books, or for the only thread the table under
  // the lock with no call between here and the checks).
  if (!ours) [[unlikely]]
    return ma_free_slow(block, at.line, at.file, kind);
  if (!ma_os_single_threaded())
    return ma_free_books(block, at.line, at.file, kind);
  ma_lock_take();
  if (ma_cfg.rare) [[unlikely]]
    return ma_free_debug(block, at.line, at.file, kind);
  ma_free_debug_as<false, true>(block, at.line, at.file, kind);
}
} // namespace

void *ma_hook_malloc(size_t size) {
  if (const MA_site_source *source = ma_hook_sited()) [[unlikely]]
    return ma_hook_malloc_sited(size, MA_KIND_MALLOC, source);
  if (size > MA_MAX_REQUEST) [[unlikely]]
    return ma_hook_large(size, MA_HOOK_SITE, MA_KIND_MALLOC);
  return ma_malloc((uint32_t)size, MA_HOOK_SITE, MA_EXIT_BY_CONTRACT,
                   MA_KIND_MALLOC);
}
void *ma_hook_calloc(size_t count, size_t size) {
  ma_hook_site at(MA_HOOK_SITE);
  // The core counts each element at its rounded size (the product itself
  // for a block with a kind, which is never more).
  if (count > UINT32_MAX || size > UINT32_MAX ||
      (uint64_t)count * (((uint64_t)size + 7) & ~(uint64_t)7) > MA_MAX_REQUEST)
      [[unlikely]]
    return ma_hook_large_calloc(count, size, at.line, at.file);
  return ma_calloc((uint32_t)count, (uint32_t)size, at.line, at.file,
                   MA_EXIT_BY_CONTRACT, MA_KIND_MALLOC);
}
void *ma_hook_realloc(void *block, size_t size) {
  ma_hook_site at(MA_HOOK_SITE);
  if (size > MA_MAX_REQUEST) [[unlikely]]
    return ma_hook_large_realloc(block, size, at.line, at.file);
  return ma_realloc(block, (uint32_t)size, at.line, at.file,
                    MA_EXIT_BY_CONTRACT, MA_KIND_MALLOC);
}
void ma_hook_free(void *block) {
  if (!block) [[unlikely]]
    return ma_hook_free_null(MA_HOOK_SITE);
  if (const MA_site_source *source = ma_hook_sited()) [[unlikely]]
    return ma_hook_free_sited(block, MA_KIND_MALLOC, source);
  ma_free(block, MA_HOOK_SITE, MA_KIND_MALLOC);
}
size_t ma_hook_msize(void *block) { return ma_usable_size(block); }
// The C++ operators' routines. A refused new is null here, as a refused
// malloc is; the hook library's operator then calls the new-handler and
// throws, or returns null for the nothrow forms.
void *ma_hook_new(size_t size, int array) {
  ma_block_kind kind = array ? MA_KIND_ARRAY : MA_KIND_NEW;
  if (const MA_site_source *source = ma_hook_sited()) [[unlikely]]
    return ma_hook_malloc_sited(size, kind, source);
  if (size > MA_MAX_REQUEST) [[unlikely]]
    return ma_hook_large(size, MA_HOOK_SITE, kind);
  return ma_malloc((uint32_t)size, MA_HOOK_SITE, MA_EXIT_BY_CONTRACT, kind);
}
void ma_hook_delete(void *block, int array) {
  ma_block_kind kind = array ? MA_KIND_ARRAY : MA_KIND_NEW;
  if (const MA_site_source *source = ma_hook_sited()) [[unlikely]]
    return ma_hook_free_sited(block, kind, source);
  ma_free(block, MA_HOOK_SITE, kind);
}
