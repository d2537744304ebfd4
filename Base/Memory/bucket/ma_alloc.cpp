// The slow paths of allocation, release and resize: new blocks, the debug
// bookkeeping of each allocation and release, and the resize rules.
#include "ma_alloc.h"

#include "ma_debug.h"
#include "ma_record.h"

#include <utility>

// A faulty release names the program's line that made it. The hook routine
// captured its stack without looking it up (lookups make blocks of their
// own, which would take the very block being released from its list); it
// is looked up now, without the lock, just before the fatal stop.
// A release of an address that is no block's start (`address`) names the
// live block it points into, when call stacks tell where that was made.
void ma_release_fault(const char *format, const char *file, int line,
                      ma_block_header *h, const void *address) {
  ma_block_sites sites = ma_block_sites_of(h);
  if (!h)
    sites = {0, "unknown", 0, 0};
  ma_block_header *around = address ? ma_live_block_around(address) : nullptr;
  size_t offset = 0, size = 0;
  if (around) {
    sites = ma_block_sites_of(around);
    offset = (size_t)((const char *)address - (const char *)(around + 1));
    size = around->requested;
  }
  ma_lock_drop();
  // The look-up's own requests pass through the hook routines, which clear
  // this thread's site on their way out: the operation's stack is kept.
  const MA_site_source *source = ma_site_source;
  ma_site_state operation = ma_site;
  if (source && operation.stack)
    source->site(operation.stack, &file, &line);
  ma_site = operation;
  ma_print(format, file, line);
  if (around)
    ma_print("The address is %lu bytes inside a live block of %lu bytes\n",
             (unsigned long)offset, (unsigned long)size);
  ma_fatal_sites(sites, false);
}

// The pattern in 32-bit units, written 32 bytes a step (vector stores).
void ma_fill32(void *payload, uint32_t size, uint32_t pattern) {
  const uint64_t pair = (uint64_t)pattern << 32 | pattern;
  const uint64_t block[4] = {pair, pair, pair, pair};
  char *p = (char *)payload;
  uint32_t bytes = size & ~3u, i = 0;
  for (; bytes - i >= sizeof block; i += sizeof block)
    memcpy(p + i, block, sizeof block);
  for (; i < bytes; i += 4)
    memcpy(p + i, &pattern, 4);
}

void ma_fatal_family_mismatch(ma_block_header *h, ma_block_kind kind, int line,
                              const char *file) {
  const ma_block_kind made = ma_kind_of(h);
  char format[80];
  snprintf(format, sizeof format, "Freeing %s memory with %s in %%s line %%d\n",
           made == MA_KIND_ARRAY ? "new[]"
           : made == MA_KIND_NEW ? "new"
                                 : "malloc",
           kind == MA_KIND_ARRAY ? "delete[]"
           : kind == MA_KIND_NEW ? "delete"
                                 : "free");
  ma_release_fault(format, file, line, h);
}

// ---- new blocks ------------------------------------------------------------

char *ma_gulp_carve(size_t f, char *&cursor, char *&end) {
  if ((uintptr_t)cursor + f <= (uintptr_t)end) {
    char *block = cursor;
    cursor += f;
    return block;
  }
  void *gulp;
  if (int code = ma_os_commit_kept(MA_GULP, &gulp)) {
    ma_report_gulp_failure(code);
    return nullptr;
  }
  ma_heap.wasted = ma_heap.wasted + (uint32_t)(end - cursor);
  ma_heap.memory_used = ma_heap.memory_used + MA_GULP;
  cursor = (char *)gulp + f;
  end = (char *)gulp + MA_GULP;
  return (char *)gulp;
}

namespace {
// The rest of an ended thread's own gulp, for the next thread that needs
// one: threads that come and go share their rests instead of each opening a
// gulp.
constinit char *ma_spare_cursor MA_GUARDED_BY(ma_lock) = nullptr;
constinit char *ma_spare_end MA_GUARDED_BY(ma_lock) = nullptr;
} // namespace

void ma_own_gulp_open(char *&cursor, char *&end) {
  cursor = ma_spare_cursor;
  end = ma_spare_end;
  ma_spare_cursor = ma_spare_end = nullptr;
}

void ma_own_gulp_close(char *&cursor, char *&end) {
  if (end - cursor > ma_spare_end - ma_spare_cursor) {
    std::swap(cursor, ma_spare_cursor);
    std::swap(end, ma_spare_end);
  }
  ma_heap.wasted = ma_heap.wasted + (uint32_t)(end - cursor);
  cursor = end = nullptr;
}

namespace {
// A new debug block's fixed words; it is born free.
void ma_make_debug_block(char *block, uint32_t b) MA_REQUIRES(ma_lock) {
  auto *h = (ma_block_header *)block;
  h->magic = MA_HEADER_MAGIC;
  h->user = (ma_word)(h + 1);
  h->file = nullptr;
  h->line = 0;
  ma_trailer_write(h, ma_bucket_sizes[b], {ma_node_of(h), MA_TRAILER_MAGIC});
  ++ma_buckets[b].frees;
  ++ma_buckets[b].free_count;
}
} // namespace

ma_run ma_gulp_run(uint32_t b, uint32_t most, char *&cursor, char *&end) {
  const bool debug = ma_cfg.debug != 0;
  const size_t f = ma_footprint(ma_bucket_sizes[b], debug);
  const size_t room = (size_t)(end - cursor) / f;
  ma_run run{cursor, (uint32_t)(room < most ? room : most), f};
  cursor += run.n * f;
  if (debug)
    for (uint32_t i = 0; i < run.n; ++i) {
      ma_make_debug_block(run.first + i * f, b);
      ((ma_plain_header *)(run.first + i * f))->link = b;
    }
  return run;
}

ma_plain_header *ma_refill(uint32_t b) {
  return ma_refill_from(b, ma_heap.gulp_cursor, ma_heap.gulp_end);
}

ma_plain_header *ma_refill_from(uint32_t b, char *&cursor, char *&end) {
  if (!ma_init_finished()) {
    ma_lock_drop();
    MA_init();
    ma_lock_take();
  }
  const uint32_t s = ma_buckets[b].size;
  if (s >= MA_SMALL_LIMIT) {
    // Borrow a free block of one of the next three buckets; it stays theirs.
    for (uint32_t i = b; i < b + 4 && i < ma_bucket_count; ++i) {
      if (auto *h = (ma_plain_header *)ma_buckets[i].free_list) {
        ma_pop(ma_buckets[i], h, i);
        return h;
      }
    }
  }
  const bool debug = ma_cfg.debug != 0;
  const size_t f = ma_footprint(s, debug);
  char *block;
  if (s < MA_SMALL_LIMIT) {
    if (!(block = ma_gulp_carve(f, cursor, end)))
      return nullptr;
  } else {
    void *region;
    if (ma_os_commit(f, &region)) {
      ma_report_large_failure(f);
      return nullptr;
    }
    ma_heap.memory_used = ma_heap.memory_used + (uint32_t)f;
    block = (char *)region;
  }
  if (debug)
    ma_make_debug_block(block, b);
  auto *h = (ma_plain_header *)block;
  h->link = b;
  return h;
}

// ---- debug bookkeeping -----------------------------------------------------

void *ma_record_allocation(const char *file, ma_block_header *h,
                           uint32_t rounded, uint32_t requested, int line,
                           ma_block_kind kind) {
  return ma_record_allocation_inline(file, h, rounded, requested, line, kind);
}

void ma_free_null(int line, const char *file) {
  if (ma_cfg.debug != 0)
    ma_print("Free of NULL in %s line %d\n", file, line);
}

void ma_free_debug(void *block, int line, const char *file,
                   ma_block_kind kind) {
  if (ma_cfg.rare)
    return ma_free_debug_as<true>(block, line, file, kind);
  ma_free_debug_as<false>(block, line, file, kind);
}

// ---- other allocation entry points ------------------------------------------

void *ma_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure, ma_block_kind kind) {
  if (!ma_engaged)
    return calloc(count, size);
  // Each element counts at its rounded size. The product is formed wide: a
  // product past 32 bits is refused as too large, never wrapped into a
  // smaller block. A program's calloc (a block with a kind) asks for the
  // product itself, so that its slack starts where the program's bytes end.
  if (!ma_heap.program_kinds)
    kind = MA_KIND_NONE;
  uint64_t element = kind != MA_KIND_NONE ? size : ((uint64_t)size + 7) & ~7ull;
  uint64_t total = (uint64_t)count * element;
  if (total > MA_MAX_REQUEST)
    return ma_too_large_or_end(total > UINT32_MAX ? UINT32_MAX
                                                  : (uint32_t)total,
                               line, file, exit_on_failure);
  void *p = ma_malloc((uint32_t)total, line, file, exit_on_failure, kind);
  if (p && total)
    memset(p, 0, (size_t)total);
  return p;
}

void *ma_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file) {
  uint64_t r = ((uint64_t)size + 7) & ~(uint64_t)7;
  ma_lock_take();
  ma_books_settle_any();
  // This thread's cached blocks count as its buckets' free blocks.
  const bool cached = ma_cfg.debug == 0;
  uint32_t i = 0;
  while (i < ma_bucket_count &&
         (ma_buckets[i].size < r ||
          (!ma_buckets[i].free_list && !(cached && ma_cache_give_back_one(i)))))
    ++i;
  if (i == ma_bucket_count) {
    ma_lock_drop();
    if (capacity_out)
      *capacity_out = 0;
    return nullptr;
  }
  if (capacity_out)
    *capacity_out = (int)ma_buckets[i].size;
  // The list is not empty: the common path pops, records and unlocks.
  return ma_malloc_held(i, size, line, file, 0);
}

// ---- resize and size query -------------------------------------------------

namespace {
inline ma_word ma_link_of(void *block) {
  return ma_cfg.debug != 0 ? ((ma_block_header *)block - 1)->link
                           : ((ma_plain_header *)block - 1)->link;
}
} // namespace

namespace {
// The resize path calls allocation and release at several steps; one
// out-of-line copy of each serves them all.
[[gnu::noinline]] void *ma_malloc_once(uint32_t size, int line,
                                       const char *file, int exit_on_failure,
                                       ma_block_kind kind) {
  return ma_malloc(size, line, file, exit_on_failure, kind);
}
[[gnu::noinline]] void ma_free_once(void *block, int line, const char *file) {
  ma_free(block, line, file);
}

// A program's block resized within its bucket: the guard is checked before
// a growth could take its bytes in (the trailer, far off and cold, is left
// to the release), then follows the new size. Without the lock (the block
// is the caller's): the new guard is written before the new size is stored,
// and where it meets the old one it writes the same bytes, so a walk of
// another thread always finds the guard of the size it reads.
void ma_resize_in_place(void *block, uint32_t size) {
  auto *h = (ma_block_header *)block - 1;
  uint32_t capacity = ma_buckets[h->link].size;
  if (!ma_header_intact(h) || h->state != MA_STATE_ALLOCATED ||
      ma_kind_of(h) == MA_KIND_NONE)
    return;
  if (h->requested < capacity && !ma_slack_intact(h, capacity)) {
    ma_print_damage(h, capacity, MA_SLACK_DAMAGE, false);
    ma_fatal_block(h, false);
  }
  ma_slack_fill(block, size, capacity);
  __atomic_store_n(&h->requested, (ma_word)size, __ATOMIC_RELEASE);
}
} // namespace

void *ma_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure, ma_block_kind kind) {
  if (!ma_engaged)
    return realloc(block, size);
  if (!ma_heap.program_kinds)
    kind = MA_KIND_NONE;
  if (!block)
    return ma_malloc_once(size, line, file, exit_on_failure, kind);
  if (ma_in_foreign_region(block)) {
    uint32_t old = (uint32_t)ma_msize(block);
    void *fresh = ma_malloc_once(size, line, file, exit_on_failure, kind);
    if (!fresh)
      return nullptr;
    // The copy stays within the new block even when the owner recorded more.
    uint32_t room = ma_buckets[ma_link_of(fresh)].size;
    memcpy(fresh, block, old < room ? old : room);
    return fresh;
  }
  ma_word link = ma_link_of(block);
  if (link >= ma_bucket_count) {
    if (link == MA_LARGE_LINK)
      return ma_large_resize(block, size, line, file, exit_on_failure, kind);
    // Not a live block (released, or damaged): the table is never indexed
    // with it. Debug mode names the fault through the release checks.
    if (ma_cfg.debug != 0)
      ma_free_once(block, 1, "realloc");
    return nullptr;
  }
  uint32_t capacity = ma_buckets[link].size;
  // The rounded size goes on to MA_malloc, and so into its too-large
  // report; the caller's stands in only where rounding would leave 32 bits.
  if (size > UINT32_MAX - 7)
    return ma_too_large_or_end(size, line, file, exit_on_failure);
  uint32_t r = ma_round(size);
  if (r <= capacity) {
    if (kind != MA_KIND_NONE && ma_cfg.debug != 0)
      ma_resize_in_place(block, size);
    return block;
  }
  // A program's block records the size it asked for; MA_realloc's, the
  // rounded size.
  void *fresh = ma_malloc_once(kind != MA_KIND_NONE ? size : r, line, file,
                               exit_on_failure, kind);
  if (!fresh)
    return nullptr;
  memcpy(fresh, block, capacity);
  ma_free_once(block, 1, "realloc");
  return fresh;
}

size_t ma_usable_size(void *block) {
  if (ma_cfg.debug != 0 && !ma_in_foreign_region(block)) {
    auto *h = (ma_block_header *)block - 1;
    if (ma_header_intact(h) && h->link < ma_bucket_count &&
        ma_kind_of(h) != MA_KIND_NONE)
      return h->requested;
  }
  return ma_msize(block);
}

size_t ma_msize(void *block) {
  if (ma_in_foreign_region(block)) {
    uint32_t size;
    memcpy(&size, (char *)block - sizeof size, sizeof size);
    return size;
  }
  if (ma_cfg.debug == 0) {
    ma_word link = ((ma_plain_header *)block - 1)->link;
    if (link == MA_LARGE_LINK)
      return ma_large_usable(block);
    return link < ma_bucket_count ? ma_buckets[link].size : 0;
  }
  auto *h = (ma_block_header *)block - 1;
  if (h->magic != MA_HEADER_MAGIC) {
    ma_print("Magic number in msize memory is incorect!\n");
    ma_fatal(0, "unknown", false);
  }
  if (h->link == MA_LARGE_LINK && h->state == MA_STATE_ALLOCATED)
    return ma_large_usable(block);
  if (h->link >= ma_bucket_count) {
    ma_print("Requested msize of damaged memoryl\n");
    ma_fatal_block(h, false);
  }
  return ma_buckets[h->link].size;
}
