// A debug allocation's record, inline where the allocation paths make it:
// as calls, the two steps cost a tenth of a debug allocation in moving
// arguments and saving registers.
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

#endif
