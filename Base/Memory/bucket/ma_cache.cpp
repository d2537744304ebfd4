// The per-thread caches' slow paths and registry.
#include "ma_alloc.h"

MA_OS_THREAD_LOCAL_DEFINE(ma_thread_cache, ma_tcache)

namespace {

// Every ACTIVE cache, so that the free-block count can see them and a
// thread's exit can unlink its own. Guarded by ma_lock.
constinit ma_thread_cache *ma_cache_registry MA_GUARDED_BY(ma_lock) = nullptr;

void ma_cache_retire(void *arg);

// ma_lock held. The exit notice may allocate (its slot table): the cache is
// JOINING meanwhile, so that allocation goes around it.
void ma_cache_join(ma_thread_cache &c) MA_REQUIRES(ma_lock) {
  MA_ASSERT(ma_lock_mine() && c.status == MA_CACHE_NEW);
  c.status = MA_CACHE_JOINING;
  ma_os_at_thread_exit(ma_cache_retire, &c);
  c.own_gulp = ma_cache_registry != nullptr;
  if (c.own_gulp)
    ma_own_gulp_open(c.gulp_cursor, c.gulp_end);
  ma_registry_add(ma_cache_registry, c);
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
    c.limit[b] = (uint16_t)ma_cache_limit(b);
  c.status = MA_CACHE_ACTIVE;
}

// The newest blocks of the cache's list for bucket b beyond `keep`, found
// without the lock (the list is this thread's): following the links of
// blocks gone cold is the slow part of a batch, and other threads would
// wait for it.
struct ma_chain {
  ma_plain_header *first = nullptr, *last = nullptr;
  uint32_t n = 0;
};
ma_chain ma_cache_cut(const ma_thread_cache &c, uint32_t b, uint32_t keep) {
  const uint32_t n = c.count[b];
  if (n <= keep)
    return {};
  ma_chain k{c.head[b], c.head[b], n - keep};
  for (uint32_t i = 1; i < k.n; ++i)
    k.last = (ma_plain_header *)k.last->link;
  return k;
}

// The chain onto the bucket's free list at once (its blocks are marked
// free already); ma_lock held.
void ma_cache_give(ma_thread_cache &c, uint32_t b, const ma_chain &k)
    MA_REQUIRES(ma_lock) {
  MA_ASSERT(ma_lock_mine() && k.n <= c.count[b]);
  if (!k.n)
    return;
  MA_ASSERT(k.first == c.head[b] && k.last->state == MA_STATE_FREED);
  c.head[b] = (ma_plain_header *)k.last->link;
  c.count[b] = c.count[b] - k.n;
  MA_ASSERT(c.count[b] != 0 || !c.head[b]); // the count and the list agree
  ma_bucket &bucket = ma_buckets[b];
  k.last->link = (ma_word)bucket.free_list;
  bucket.free_list = k.first;
}

// A released block onto the cache, below its limit.
void ma_cache_put(ma_thread_cache &c, ma_plain_header *h, uint32_t b) {
  h->state = MA_STATE_FREED;
  h->link = (ma_word)c.head[b];
  c.head[b] = h;
  c.count[b] = c.count[b] + 1;
  MA_ASSERT(c.count[b] <= c.limit[b] && c.limit[b] <= ma_cache_most(b));
}

// The thread is ending: every cached block goes back to its bucket, and the
// releases that later destructors of the thread make go straight there.
void ma_cache_retire(void *arg) {
  auto &c = *(ma_thread_cache *)arg;
  ma_chain all[MA_FIRST_LARGE];
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
    all[b] = ma_cache_cut(c, b, 0);
  ma_lock_take();
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b) {
    c.limit[b] = 0;
    ma_cache_give(c, b, all[b]);
  }
  ma_registry_remove(ma_cache_registry, c);
  if (c.own_gulp) {
    ma_own_gulp_close(c.gulp_cursor, c.gulp_end);
    c.own_gulp = false;
  }
  c.status = MA_CACHE_RETIRED;
  ma_lock_drop();
}

} // namespace

// In a child of fork() only the forking thread lives on. The other
// threads' caches are memory the C library will reuse for new threads'
// stacks, so the registry forgets them at once; their blocks stay out of
// the child's lists for good (never handed out twice).
void ma_cache_after_fork() MA_NO_TSA {
  ma_thread_cache &c = ma_tcache();
  ma_cache_registry = nullptr;
  if (c.status == MA_CACHE_ACTIVE) {
    c.prev = c.next = nullptr;
    ma_cache_registry = &c;
  }
}

void *ma_cache_fill(uint32_t b, uint32_t size, int line, const char *file,
                    int exit_on_failure, ma_block_kind kind) {
  const uint32_t r = ma_round(size);
  ma_thread_cache &c = ma_tcache();
  const bool met = ma_lock_take_waited();
  if (c.status == MA_CACHE_NEW)
    ma_cache_join(c);
  if (c.status != MA_CACHE_ACTIVE)
    return ma_malloc_held(b, size, line, file, exit_on_failure, kind);
  c.refilled[b] = true;
  ma_bucket &bucket = ma_buckets[b];
  auto *h = (ma_plain_header *)bucket.free_list;
  bool refilled = false;
  if (!h && ma_init_finished() && ma_cfg.debug == 0) {
    // New blocks (plain mode): the one asked for and, when another thread
    // was in the table too, the run that follows it, from the cache's own
    // gulp (the table's for the first cache).
    // Their words are written once the lock is dropped: the blocks are
    // nobody else's, and their first touch may fault in fresh pages, which
    // other threads growing their own heaps would otherwise wait for.
    char *&cursor = c.own_gulp ? c.gulp_cursor : ma_heap.gulp_cursor;
    char *&end = c.own_gulp ? c.gulp_end : ma_heap.gulp_end;
    h = (ma_plain_header *)ma_gulp_carve(ma_footprint(bucket.size, false),
                                         cursor, end);
    if (!h) {
      ma_lock_drop();
      return ma_malloc_failed_or_end(r, b, line, file, exit_on_failure);
    }
    const ma_run run =
        ma_gulp_run(b, met ? ma_cache_run(b, false) - 1 : 0, cursor, end);
    ma_lock_drop();
    // In address order after the block asked for (the cache was empty).
    MA_ASSERT(c.count[b] == 0 && !c.head[b]);
    for (uint32_t i = run.n; i-- > 0;) {
      auto *g = (ma_plain_header *)(run.first + i * run.step);
      g->state = MA_STATE_FREED;
      g->link = (ma_word)c.head[b];
      c.head[b] = g;
    }
    c.count[b] = run.n;
    h->link = b;
    h->state = MA_STATE_ALLOCATED;
    ma_os_kept_settle();
    return h + 1;
  }
  if (h) {
    ma_pop(bucket, h, b);
  } else if (!(h = ma_refill(b))) {
    ma_lock_drop();
    return ma_malloc_failed_or_end(r, b, line, file, exit_on_failure);
  } else {
    refilled = true;
  }
  h->state = MA_STATE_ALLOCATED;
  // Read now: a first refill may run MA_init, which sets the level.
  if (ma_cfg.debug != 0) {
    void *payload =
        ma_record_allocation(file, (ma_block_header *)h, r, size, line, kind);
    ma_lock_drop();
    if (refilled)
      ma_os_kept_settle();
    return payload;
  }
  // Half a cache's worth at one taking of the lock, from the free list.
  uint32_t n = c.count[b], want = c.limit[b] / 2;
  for (; n < want && bucket.free_list; ++n) {
    auto *g = (ma_plain_header *)bucket.free_list;
    bucket.free_list = (void *)g->link;
    g->link = (ma_word)c.head[b];
    c.head[b] = g;
  }
  c.count[b] = n;
  MA_ASSERT(n <= c.limit[b]);
  ma_lock_drop();
  if (refilled)
    ma_os_kept_settle();
  return h + 1;
}

void ma_cache_spill(ma_plain_header *h, uint32_t b) {
  ma_thread_cache &c = ma_tcache();
  // (Only this thread changes its cache's status, and an ACTIVE cache's
  // limit.)
  if (c.status == MA_CACHE_ACTIVE &&
      ma_cache_limit_grows(c.limit[b], c.refilled[b], b)) {
    ma_cache_put(c, h, b);
    return;
  }
  const ma_chain k = c.status == MA_CACHE_ACTIVE
                         ? ma_cache_cut(c, b, c.limit[b] / 2)
                         : ma_chain{};
  ma_lock_take();
  if (c.status == MA_CACHE_NEW && ma_cfg.debug == 0)
    ma_cache_join(c);
  if (c.status == MA_CACHE_ACTIVE) {
    ma_cache_give(c, b, k);
    ma_cache_put(c, h, b);
  } else {
    ma_push(ma_buckets[b], h);
  }
  ma_lock_drop();
}

uint32_t ma_cache_held(uint32_t b) {
  if (b >= MA_FIRST_LARGE)
    return 0;
  uint32_t n = 0;
  for (ma_thread_cache *c = ma_cache_registry; c; c = c->next)
    n += c->count[b];
  return n;
}

bool ma_cache_give_back_one(uint32_t b) {
  ma_thread_cache &c = ma_tcache();
  if (b >= MA_FIRST_LARGE || !c.head[b])
    return false;
  ma_plain_header *h = c.head[b];
  c.head[b] = (ma_plain_header *)h->link;
  c.count[b] = c.count[b] - 1;
  ma_push(ma_buckets[b], h);
  return true;
}
