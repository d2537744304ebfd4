// A debug allocation's record and a debug release's checks, inline where
// the paths make them: as calls, the steps cost a tenth of a debug
// allocation in moving arguments and saving registers.
#ifndef MA_RECORD_H
#define MA_RECORD_H

#include "ma_alloc.h"
#include "ma_debug.h"

// A block being handed out in debug mode: its header's record of the
// request, then the fills the settings ask for. Returns the payload.
// `Rare`: ma_cfg.rare as the caller read it; without it no setting beyond
// level 1's own is tested.
template <bool Rare = true>
[[gnu::always_inline]] inline void *
ma_record_block(ma_block_header *h, uint32_t requested, const char *file,
                int line, ma_block_kind kind) {
  const uint32_t size = ma_bucket_sizes[h->link];
  h->requested = requested;
  kind = ma_record_site(h, file, line, kind);
  void *payload = h + 1;
  if (Rare && ma_cfg.stomp)
    ma_fill32(payload, size, MA_ALLOC_FILL);
  if (kind != MA_KIND_NONE)
    ma_slack_fill(payload, requested, size);
  return payload;
}

// ma_record_allocation's body (ma_alloc.h), for the table's allocation.
template <bool Rare = true>
[[gnu::always_inline]] inline void *
ma_record_allocation_inline(const char *file, ma_block_header *h,
                            uint32_t rounded, uint32_t requested, int line,
                            ma_block_kind kind) MA_REQUIRES(ma_lock) {
  if (Rare) {
    ma_trigger_stop();
    ma_trigger_file(file, line);
    ma_trigger_start();
  }
  ma_heap.alloc_ops = ma_heap.alloc_ops + 1;

  ma_bucket &bucket = ma_buckets[h->link];
  MA_ASSERT(ma_lock_mine() && bucket.free_count != 0);
  ++bucket.in_use;
  --bucket.free_count;
  ++bucket.allocs;
  if (bucket.in_use > bucket.max_all)
    bucket.max_all = bucket.in_use;
  bucket.total_allocated += rounded;

  ma_alloc_list_push(bucket.alloc_list, h);

  void *payload = ma_record_block<Rare>(h, requested, file, line, kind);
  if (!Rare)
    return payload;
  if (ma_cfg.debug == 2) {
    int mode = ma_cfg.chkalloc;
    if (mode == 2)
      ma_periodic_check(true, false, file, line);
    else if (mode == 3)
      ma_periodic_check(true, true, file, line);
  }
  // The call-stack source's own blocks are no part of the program's trace.
  if (!ma_site.internal)
    ma_trace_alloc(payload, requested, line, file);
  return payload;
}

// A faulty release's report, naming the release's site and the block's
// (h: null when the header cannot be trusted; `address`: a pointer that is
// no block's start). Drops ma_lock and ends the process.
[[noreturn]] void ma_release_fault(const char *format, const char *file,
                                   int line, ma_block_header *h,
                                   const void *address = nullptr)
    MA_RELEASE(ma_lock);

// ma_free_debug's body (ma_alloc.h), also for the hook routines' release.
// `Rare`: ma_cfg.rare as read at the start; without it no setting beyond
// level 1's own checks is tested. `Fetched`: the caller has asked for the
// trailer's and the slack's lines already.
template <bool Rare, bool Fetched = false>
[[gnu::always_inline]] inline void
ma_free_debug_as(void *block, int line, const char *file, ma_block_kind kind)
    MA_RELEASE(ma_lock) {
  auto *h = (ma_block_header *)block - 1;
  if (Rare) {
    ma_trigger_stop();
    ma_trigger_start();
  }
  if (h->magic != MA_HEADER_MAGIC) {
    ma_release_fault("Magic number in freed memory is incorect. %s line %d\n",
                     file, line, nullptr, block);
  }
  if (h->link >= ma_bucket_count) {
    if (h->link == MA_LARGE_LINK)
      return ma_large_release_debug(h, line, file, kind);
    ma_release_fault("Freeing damaged memory in %s line %d\n", file, line, h);
  }
  // The lines the checks and the unlinking read next, fetched together
  // rather than one after the other: the trailer, the guarded slack and the
  // list neighbours are each far from the header.
  ma_bucket &bucket = ma_buckets[h->link];
  if (!Fetched) {
    __builtin_prefetch((char *)block + bucket.size);
    __builtin_prefetch((char *)block + h->requested);
  }
  __builtin_prefetch((void *)h->list_prev, 1);
  __builtin_prefetch((void *)h->list_next, 1);
  if (Rare)
    ma_trigger_file(h->file, (int)h->line);
  if (h->state == MA_STATE_FREED) {
    ma_release_fault("Freeing memory twice in %s line %d\n", file, line, h);
  }
  ma_check_family(h, kind, line, file);
  ma_heap.free_ops = ma_heap.free_ops + 1;
  if (Rare && !ma_site.internal)
    ma_trace_free(block, (int)h->line, h->file);
  ma_set_release_stack(h, ma_site.stack);

  // Level 2 is rare: without it the damage check is the release's own.
  const int debug = Rare ? (int)ma_cfg.debug : 1,
            mode = Rare ? (int)ma_cfg.chkfree : 0;
  if (debug != 2 || mode == 1) {
    if (const char *damage = ma_block_damage(h, bucket.size, false)) {
      ma_print_damage(h, bucket.size, damage, true);
      ma_fatal_block(h, true);
    }
  } else if (mode == 2) {
    ma_periodic_check(false, true, file, line);
  } else if (mode == 3) {
    ma_periodic_check(true, true, file, line);
  }
  if (Rare && ma_cfg.stomp && h->line != 0)
    ma_fill32(block, bucket.size, MA_FREE_FILL);

  MA_ASSERT(ma_lock_mine());
  MA_ASSERT(h->list_prev
                ? ma_header_of_node(h->list_prev)->list_next == ma_node_of(h)
                : bucket.alloc_list == (void *)ma_node_of(h));
  MA_ASSERT(!h->list_next ||
            ma_header_of_node(h->list_next)->list_prev == ma_node_of(h));
  MA_ASSERT(bucket.in_use != 0);
  ma_alloc_list_unlink(bucket.alloc_list, h);

  --bucket.in_use;
  ++bucket.frees;
  if (++bucket.free_count > bucket.max_free)
    bucket.max_free = bucket.free_count;

  ma_push(bucket, (ma_plain_header *)h);
  ma_lock_drop();
}

#endif
