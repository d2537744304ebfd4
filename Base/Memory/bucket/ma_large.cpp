// Blocks above the largest bucket, for the C heap of a program that tarn-run
// runs (the hook routines send them here; MA_malloc called directly keeps
// its too-large report). Each block is a mapping of its own: resized in
// place where the address space allows, else moved with its contents, and
// returned to the system on release. The bucket table and its figures know
// nothing of them; MA_stats prints their own counts below the table.
//
// In debug mode they carry the debug header and a trailer right after the
// caller's size, sit on a live list of their own (ma_large.live) that the
// checks, listings and leak report walk, and are traced and checked on
// release like bucket blocks. The fill patterns are not written: a new block
// is fresh zeroed memory, never a reused one, and a released block's payload
// is unmapped, so any later access faults at once.
#include "ma_alloc.h"
#include "ma_debug.h"

constinit ma_large_state ma_large{};

namespace {

// Bytes from the mapping's start to the payload: extent and header, the
// payload placed as bucket blocks are.
constexpr size_t ma_large_offset(bool debug) {
  size_t head =
      sizeof(ma_large_extent) + (debug ? MA_DEBUG_HEADER : MA_PLAIN_HEADER);
  return (head + MA_PLACEMENT - 1) & ~(MA_PLACEMENT - 1);
}

// The mapping a block of `size` bytes needs; 0 when that cannot be counted.
size_t ma_large_mapping(size_t size, bool debug) {
  size_t page = ma_os_page_size();
  size_t fixed = ma_large_offset(debug) +
                 (debug ? sizeof(ma_block_trailer) : 0) + page - 1;
  if (size > SIZE_MAX - fixed)
    return 0;
  return (size + fixed) & ~(page - 1);
}

// The block's header, and the extent before it, in the current mode.
ma_plain_header *ma_large_header(void *block, bool debug) {
  return (ma_plain_header *)((char *)block -
                             (debug ? MA_DEBUG_HEADER : MA_PLAIN_HEADER));
}

void ma_large_count_bytes(size_t was, size_t now) {
  size_t total = ma_large.bytes.fetch_add(now - was) + (now - was);
  size_t peak = ma_large.peak_bytes.load();
  while (total > peak &&
         !ma_large.peak_bytes.compare_exchange_weak(peak, total))
    ;
}

// The library's report of a request it cannot meet (the too-large one: it
// names the size and the site), then the caller's rule on failure.
void *ma_large_refused(size_t size, int line, const char *file,
                       int exit_on_failure) {
  return ma_too_large_or_end(size > UINT32_MAX ? UINT32_MAX : (uint32_t)size,
                             line, file, exit_on_failure);
}

// ---- debug mode (ma_lock held) --------------------------------------------

void ma_large_link(ma_block_header *h) MA_REQUIRES(ma_lock) {
  ma_alloc_list_push(ma_large.live, h);
}

void ma_large_unlink(ma_block_header *h) MA_REQUIRES(ma_lock) {
  ma_alloc_list_unlink(ma_large.live, h);
}

// The allocation's bookkeeping: as for a bucket block, without the bucket.
void *ma_large_record(ma_block_header *h, size_t size, int line,
                      const char *file, ma_block_kind kind)
    MA_REQUIRES(ma_lock) {
  ma_trigger_stop();
  ma_trigger_file(file, line);
  ma_trigger_start();
  ma_heap.alloc_ops = ma_heap.alloc_ops + 1;
  h->link = MA_LARGE_LINK;
  h->state = MA_STATE_ALLOCATED;
  kind = ma_record_site(h, file, line, kind);
  h->requested = size;
  h->magic = MA_HEADER_MAGIC;
  h->user = (ma_word)(h + 1);
  ma_large_link(h);
  ma_trailer_write(h, size, {ma_node_of(h), MA_TRAILER_MAGIC});
  if (ma_cfg.debug == 2) {
    int mode = ma_cfg.chkalloc;
    if (mode == 2 || mode == 3)
      ma_periodic_check(true, mode == 3, file, line);
  }
  ma_trace_alloc(h + 1, size, line, file);
  return h + 1;
}

[[noreturn]] void ma_fatal_large(ma_block_header *h, const char *format,
                                 const char *file, int line) {
  {
    ma_unlocked_messages unlocked(true);
    ma_print(format, file, line);
  }
  ma_fatal_block(h, true);
}

// The release's checks, for a release and for a resize: a block released
// twice, by another family (a release's kind; a resize passes none), a
// damaged header or trailer end the run as for bucket blocks. The
// block's own trailer is checked in every check mode (it costs nothing);
// the modes' heap walks run as they do on a bucket block's release.
void ma_large_check_release(ma_block_header *h, int line, const char *file,
                            ma_block_kind kind) MA_REQUIRES(ma_lock) {
  if (!ma_header_intact(h))
    ma_fatal_large(h, "Freeing damaged memory in %s line %d\n", file, line);
  ma_trigger_file(h->file, (int)h->line);
  if (h->state == MA_STATE_FREED)
    ma_fatal_large(h, "Freeing memory twice in %s line %d\n", file, line);
  ma_check_family(h, kind, line, file);
  if (const char *damage = ma_block_damage(h, h->requested, false)) {
    {
      ma_unlocked_messages unlocked(true);
      ma_print("%s", damage);
    }
    ma_fatal_block(h, true);
  }
  int mode = ma_cfg.chkfree;
  if (ma_cfg.debug == 2 && (mode == 2 || mode == 3))
    ma_periodic_check(mode == 3, true, file, line);
  ma_heap.free_ops = ma_heap.free_ops + 1;
}

// A released block's first page (its header) stays mapped for a while, so
// that a second release finds it released and is reported instead of
// faulting; the oldest kept page goes back to the system.
constexpr size_t MA_KEPT_PAGES = 4096;
constinit char *ma_kept[MA_KEPT_PAGES];
constinit size_t ma_kept_next = 0;

void ma_large_unmap_keeping_header(ma_large_extent *x) {
  size_t page = ma_os_page_size();
  char *base = x->base;
  if (x->mapped > page)
    ma_os_uncommit(base + page, x->mapped - page);
  char *&slot = ma_kept[ma_kept_next++ % MA_KEPT_PAGES];
  if (slot)
    ma_os_uncommit(slot, page);
  slot = base;
}

} // namespace

void *ma_large_alloc(size_t size, int line, const char *file,
                     int exit_on_failure, ma_block_kind kind) {
  const bool debug = ma_cfg.debug != 0;
  size_t mapped = ma_large_mapping(size, debug);
  void *base;
  if (!mapped || ma_os_commit(mapped, &base) != 0)
    return ma_large_refused(size, line, file, exit_on_failure);
  char *payload = (char *)base + ma_large_offset(debug);
  ma_plain_header *h = ma_large_header(payload, debug);
  *ma_large_extent_of(h) = {(char *)base, mapped, size};
  ++ma_large.made;
  ma_large_count_bytes(0, size);
  if (!debug) {
    h->link = MA_LARGE_LINK;
    h->state = MA_STATE_ALLOCATED;
    return payload;
  }
  ma_lock_take();
  ma_books_settle_for_table();
  void *p = ma_large_record((ma_block_header *)h, size, line, file, kind);
  ma_lock_drop();
  return p;
}

void ma_large_release(ma_plain_header *h) {
  ma_large_extent x = *ma_large_extent_of(h);
  ++ma_large.released;
  ma_large.bytes -= x.size;
  ma_os_uncommit(x.base, x.mapped);
}

void ma_large_release_debug(ma_block_header *h, int line, const char *file,
                            ma_block_kind kind) {
  ma_large_check_release(h, line, file, kind);
  ma_trace_free(h + 1, (int)h->line, h->file);
  ma_large_unlink(h);
  h->state = MA_STATE_FREED;
  ma_large_extent *x = ma_large_extent_of(h);
  ++ma_large.released;
  ma_large.bytes -= x->size;
  ma_large_unmap_keeping_header(x);
  ma_lock_drop();
}

// Takes ma_lock in debug mode only: unchecked by the analysis.
void *ma_large_resize(void *block, size_t size, int line, const char *file,
                      int exit_on_failure, ma_block_kind kind) MA_NO_TSA {
  const bool debug = ma_cfg.debug != 0;
  ma_plain_header *h = ma_large_header(block, debug);
  ma_large_extent *x = ma_large_extent_of(h);
  if (debug) {
    ma_lock_take();
    ma_books_settle_for_table();
    ma_large_check_release((ma_block_header *)h, line, file, MA_KIND_NONE);
    ma_large_unlink((ma_block_header *)h);
  }
  size_t mapped = ma_large_mapping(size, debug);
  void *base = x->base;
  if (!mapped || (mapped != x->mapped &&
                  ma_os_recommit(x->base, x->mapped, mapped, &base) != 0)) {
    // Refused: the block stays as it was.
    if (debug) {
      ma_large_link((ma_block_header *)h);
      ma_heap.free_ops = ma_heap.free_ops - 1;
      ma_lock_drop();
    }
    return ma_large_refused(size, line, file, exit_on_failure);
  }
  char *payload = (char *)base + ma_large_offset(debug);
  h = ma_large_header(payload, debug);
  x = ma_large_extent_of(h);
  ma_large_count_bytes(x->size, size);
  *x = {(char *)base, mapped, size};
  if (!debug)
    return payload;
  // Traced as a release of the old block and an allocation of the new one,
  // in that order: the new one may lie at the same address.
  auto *d = (ma_block_header *)h;
  ma_trace_free(block, (int)d->line, d->file);
  void *p = ma_large_record(d, size, line, file, kind);
  ma_lock_drop();
  return p;
}

size_t ma_large_usable(void *block) {
  return ma_large_extent_of(ma_large_header(block, ma_cfg.debug != 0))->size;
}
