// Debug mode's per-thread books (ma_books.h): the operations on them, their
// batches with the table, settling and handing back, a thread's end, fork.
#include "ma_books.h"

#include "ma_alloc.h"
#include "ma_cpu.h"
#include "ma_debug.h"
#include "ma_record.h"

#include <algorithm>

MA_OS_THREAD_LOCAL_DEFINE(ma_thread_books, ma_tbooks)

constinit ma_relaxed<bool> ma_books_active{false};

namespace {

// Every registered thread's books, newest first. Guarded by ma_lock.
constinit ma_thread_books *ma_books_registry MA_GUARDED_BY(ma_lock) = nullptr;

// The books serve once the process has a second thread. Where the system
// cannot tell, once a second thread makes debug operations: until then the
// table is the first thread's alone.
constinit std::atomic<uintptr_t> ma_books_first{0};
constinit ma_relaxed<bool> ma_books_threads{false};

bool ma_books_second_thread() {
  if (ma_os_tells_threads || ma_books_threads) [[likely]]
    return true;
  uintptr_t self = ma_os_thread_id(), first = 0;
  if (ma_books_first.compare_exchange_strong(first, self) || first == self)
    return false;
  ma_books_threads = true;
  return true;
}

// ---- the live set
// ------------------------------------------------------------

// Room for one more entry, the table at most a quarter full (half full, the
// books' operations ran 8 % slower at 1, 2 and 8 threads). The table is
// committed memory, never a block of the heap it serves. False when the system
// refuses a larger one.
bool ma_live_room(ma_live_set &s) {
  uint32_t slots = s.slot ? s.mask + 1 : 0;
  if (s.slot && (s.count + 1) * 4 <= slots)
    return true;
  uint32_t n = slots ? slots * 2 : 2048;
  void *mem;
  if (ma_os_commit(n * sizeof(ma_word), &mem) != 0)
    return false;
  auto *fresh = (ma_word *)mem;
  for (uint32_t i = 0; i < slots; ++i) {
    if (ma_word node = s.slot[i]) {
      uint32_t j = ma_live_hash(node) & (n - 1);
      while (fresh[j])
        j = (j + 1) & (n - 1);
      fresh[j] = node;
    }
  }
  if (s.slot)
    ma_os_uncommit(s.slot, slots * sizeof(ma_word));
  s.slot = fresh;
  s.mask = n - 1;
  return true;
}

// After ma_live_room. Inline here and in the erase, the soundness checks and
// the counting of a release: every one of the books' operations runs them,
// and as calls they cost the release about a fifth of its instructions.
[[gnu::always_inline]] inline void ma_live_insert(ma_live_set &s,
                                                  ma_word node) {
  uint32_t i = ma_live_hash(node) & s.mask;
  while (s.slot[i])
    i = (i + 1) & s.mask;
  s.slot[i] = node;
  ++s.count;
}

// Removes node; false when the set does not hold it. The entries after it
// move back (linear probing keeps no tombstones).
[[gnu::always_inline]] inline bool ma_live_erase(ma_live_set &s, ma_word node) {
  if (!s.count)
    return false;
  uint32_t i = ma_live_hash(node) & s.mask;
  while (s.slot[i] != node) {
    if (!s.slot[i])
      return false;
    i = (i + 1) & s.mask;
  }
  --s.count;
  for (uint32_t j = i;;) {
    j = (j + 1) & s.mask;
    ma_word other = s.slot[j];
    if (!other)
      break;
    // The entry at j stays unless its home slot lies cyclically in (i, j].
    uint32_t home = ma_live_hash(other) & s.mask;
    if (((j - home) & s.mask) >= ((j - i) & s.mask)) {
      s.slot[i] = other;
      i = j;
    }
  }
  s.slot[i] = 0;
  return true;
}

void ma_live_release(ma_live_set &s) {
  if (s.slot)
    ma_os_uncommit(s.slot, (s.mask + 1) * sizeof(ma_word));
  s = {};
}

// ---- settling and handing back
// ------------------------------------------------

// The high-water mark after a run of changes: the run placed at this moment,
// its highest point `peak` above the table's `base`.
inline void ma_raise(uint32_t &mark, uint32_t base, int32_t peak) {
  if (peak > 0 && base + (uint32_t)peak > mark)
    mark = base + (uint32_t)peak;
}

// The books' counter changes into the table.
void ma_books_settle(ma_thread_books &t) MA_REQUIRES(ma_lock, t.lock) {
  MA_ASSERT(ma_lock_mine() && t.lock.held.load(std::memory_order_relaxed));
  for (uint32_t dirty = t.dirty; dirty; dirty &= dirty - 1) {
    uint32_t b = (uint32_t)__builtin_ctz(dirty);
    ma_books_row &r = t.row[b];
    ma_bucket &bucket = ma_buckets[b];
    bucket.allocs += r.allocs;
    bucket.frees += r.frees;
    bucket.total_allocated += r.total_allocated;
    ma_raise(bucket.max_all, bucket.in_use, r.peak_in_use);
    bucket.in_use += (uint32_t)r.in_use;
    ma_raise(bucket.max_free, bucket.free_count, r.peak_free);
    bucket.free_count += (uint32_t)r.free_count;
    r.allocs = r.frees = r.total_allocated = 0;
    r.in_use = r.free_count = r.peak_in_use = r.peak_free = 0;
  }
  t.dirty = 0;
  ma_heap.alloc_ops = ma_heap.alloc_ops + t.alloc_ops;
  ma_heap.free_ops = ma_heap.free_ops + t.free_ops;
  t.alloc_ops = t.free_ops = 0;
}

// A live block at the head of its bucket's alloc_list.
void ma_books_link(ma_block_header *h) MA_REQUIRES(ma_lock) {
  ma_alloc_list_push(ma_buckets[h->link].alloc_list, h);
}

// Settled books' blocks into the table: the cached ones at the head of their
// free lists, in their order; the live ones at the head of their alloc_lists,
// oldest first so that the newest leads.
void ma_books_hand_back(ma_thread_books &t) MA_REQUIRES(ma_lock, t.lock) {
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b) {
    ma_books_row &r = t.row[b];
    if (!r.cache)
      continue;
    ma_plain_header *last = r.cache;
    while (last->link)
      last = (ma_plain_header *)last->link;
    last->link = (ma_word)ma_buckets[b].free_list;
    ma_buckets[b].free_list = r.cache;
    r.cache = nullptr;
    r.cached = 0;
  }
  ma_live_set &s = t.live;
  if (!s.count)
    return;
  // The nodes to the table's front, then each spread into a pair with its
  // allocation's age, from the last down (pair k's two slots lie at or
  // above slot k, past every node still to be read; the set is at most a
  // quarter full, so the pairs fit).
  uint32_t n = 0;
  for (uint32_t i = 0; i <= s.mask; ++i)
    if (ma_word node = s.slot[i]) {
      s.slot[i] = 0;
      s.slot[n++] = node;
    }
  MA_ASSERT(n == s.count && 2 * n <= s.mask + 1);
  struct aged {
    ma_word age; // allocations made after it
    ma_word node;
  };
  static_assert(sizeof(aged) == 2 * sizeof(ma_word));
  auto *pair = (aged *)s.slot;
  for (uint32_t k = n; k-- > 0;) {
    const ma_word node = s.slot[k];
    pair[k] = {t.seq - ma_header_of_node(node)->list_next, node};
  }
  std::sort(pair, pair + n,
            [](const aged &a, const aged &b) { return a.age > b.age; });
  for (uint32_t i = 0; i < n; ++i)
    ma_books_link(ma_header_of_node(pair[i].node));
  memset(s.slot, 0, 2 * n * sizeof(ma_word));
  s.count = 0;
}

void ma_books_retire(void *arg);

// Registers this thread's books; false when they cannot serve (ending, or
// the exit notice's own allocation is under way).
bool ma_books_join(ma_thread_books &t) {
  if (t.status != MA_BOOKS_NEW) [[likely]]
    return t.status == MA_BOOKS_ACTIVE;
  // Books serve only under settings that MA_init has finished reading.
  if (!ma_init_finished())
    return false;
  ma_lock_take();
  t.status = MA_BOOKS_JOINING;
  // The notice may allocate; that allocation takes the table's path.
  ma_os_at_thread_exit(ma_books_retire, &t);
  ma_books_take(t.lock);
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b)
    t.row[b].limit = (uint16_t)ma_cache_limit(b);
  ma_books_drop(t.lock);
  t.own_gulp = ma_books_registry != nullptr;
  if (t.own_gulp)
    ma_own_gulp_open(t.gulp_cursor, t.gulp_end);
  ma_registry_add(ma_books_registry, t);
  ma_books_active = true;
  t.status = MA_BOOKS_ACTIVE;
  ma_lock_drop();
  return true;
}

void ma_books_unregister(ma_thread_books &t) MA_REQUIRES(ma_lock) {
  ma_registry_remove(ma_books_registry, t);
  if (t.own_gulp) {
    ma_own_gulp_close(t.gulp_cursor, t.gulp_end);
    t.own_gulp = false;
  }
}

// The thread is ending: its books go back; releases that later destructors
// of the thread make take the table's path.
void ma_books_retire(void *arg) {
  auto &t = *(ma_thread_books *)arg;
  ma_lock_take();
  ma_books_take(t.lock);
  ma_books_settle(t);
  ma_books_hand_back(t);
  ma_live_release(t.live);
  ma_books_unregister(t);
  t.status = MA_BOOKS_RETIRED;
  ma_books_drop(t.lock);
  ma_lock_drop();
}

// Takes live block h from books t when they hold it: t settled, h onto its
// bucket's alloc_list.
bool ma_books_take_from(ma_thread_books &t, ma_block_header *h)
    MA_REQUIRES(ma_lock) {
  ma_books_take(t.lock);
  bool found = ma_live_erase(t.live, ma_node_of(h));
  if (found) {
    // Settled first, so that the block's allocation comes before its
    // release in the table's counts.
    ma_books_settle(t);
    ma_books_link(h);
  }
  ma_books_drop(t.lock);
  return found;
}

// Finds the books that hold live block h (another thread's, or this
// thread's own that it no longer finds) and takes it from them, so that the
// table's release path finds it on its list. False when no books hold it: it
// is on the list already, or not live. The books that held this thread's
// last such block are asked first (a consumer releases one producer's
// blocks, one after the other); the hint is followed only while the registry
// still holds those books.
bool ma_books_claim(ma_block_header *h) MA_REQUIRES(ma_lock) {
  if (h->link >= MA_FIRST_LARGE)
    return false;
  ma_thread_books *&hint = ma_tbooks().hint;
  for (ma_thread_books *t = ma_books_registry; hint && t; t = t->next)
    if (t == hint) {
      if (ma_books_take_from(*t, h))
        return true;
      break;
    }
  for (ma_thread_books *t = ma_books_registry; t; t = t->next)
    if (t != hint && ma_books_take_from(*t, h)) {
      hint = t;
      return true;
    }
  return false;
}

// What the table's release path would find nothing to report on: the
// checks that ma_free_debug runs under these settings. Read without a lock,
// so taken again under it before the table's path relies on it.
[[gnu::always_inline]] inline bool ma_release_sound(ma_block_header *h,
                                                    ma_block_kind kind) {
  if (h->magic != MA_HEADER_MAGIC || h->link >= ma_bucket_count ||
      h->state != MA_STATE_ALLOCATED)
    return false;
  ma_block_kind made = ma_kind_of(h);
  if (kind != MA_KIND_NONE && made != MA_KIND_NONE && made != kind)
    return false;
  if (ma_cfg.debug != 2 || ma_cfg.chkfree == 1)
    return !ma_block_damage(h, ma_bucket_sizes[h->link], false);
  return true;
}

// ---- batches
// ------------------------------------------------------------------

// An empty cache: its books settled, then up to half its limit from the
// bucket's free list, or, with that empty, one block made as the table's
// refill makes it (for the caller, who takes it next) and, when another
// thread was in the table too, the run that follows it in the gulp. False
// after a failed refill's report.
bool ma_books_fill(ma_thread_books &t, uint32_t b) MA_EXCLUDES(t.lock) {
  const bool met = ma_lock_take_waited();
  ma_books_take(t.lock);
  ma_books_settle(t);
  ma_books_row &r = t.row[b];
  r.refilled = true;
  ma_bucket &bucket = ma_buckets[b];
  for (uint32_t want = r.limit / 2u; r.cached < want && bucket.free_list;) {
    auto *g = (ma_plain_header *)bucket.free_list;
    bucket.free_list = (void *)g->link;
    g->link = (ma_word)r.cache;
    r.cache = g;
    ++r.cached;
  }
  MA_ASSERT(r.cached <= r.limit);
  if (!r.cache) {
    // The refill may report, and its output routine allocate: not under
    // the books' lock.
    ma_books_drop(t.lock);
    ma_plain_header *h = t.own_gulp
                             ? ma_refill_from(b, t.gulp_cursor, t.gulp_end)
                             : ma_refill(b);
    if (!h) {
      ma_lock_drop();
      return false;
    }
    ma_books_take(t.lock);
    // (Another thread's release may have put blocks on the cache meanwhile:
    // the bound holds.)
    const uint32_t room = r.cached + 1u < r.limit ? r.limit - 1u - r.cached : 0;
    const uint32_t most = met ? ma_cache_run(b, true) - 1 : 0;
    const ma_run run =
        ma_gulp_run(b, most < room ? most : room,
                    t.own_gulp ? t.gulp_cursor : ma_heap.gulp_cursor,
                    t.own_gulp ? t.gulp_end : ma_heap.gulp_end);
    // In address order: the block asked for first.
    for (uint32_t i = run.n; i-- > 0;) {
      auto *g = (ma_plain_header *)(run.first + i * run.step);
      g->state = MA_STATE_FREED;
      g->link = (ma_word)r.cache;
      r.cache = g;
    }
    h->state = MA_STATE_FREED;
    h->link = (ma_word)r.cache;
    r.cache = h;
    r.cached += run.n + 1;
    ma_books_drop(t.lock);
    ma_lock_drop();
    ma_os_kept_settle();
    return true;
  }
  ma_books_drop(t.lock);
  ma_lock_drop();
  return true;
}

// A cache above its limit: when the bucket was filled from the table since
// the last spill, the limit doubles instead (up to ma_cache_most: a thread
// whose releases and allocations balance would otherwise trade its blocks
// for others' through the list, until the threads' blocks share lines);
// else its older half goes to the head of the bucket's free list, so the
// blocks keep their order. The half is cut off under the
// books' lock alone (following the links of blocks gone cold is the slow
// part, and other threads would wait for it under ma_lock); the books are
// settled before the table's list grows, so that its free_count never falls
// below the list's length.
void ma_books_spill(ma_thread_books &t, uint32_t b) MA_EXCLUDES(t.lock) {
  ma_books_take(t.lock);
  ma_books_row &r = t.row[b];
  if (ma_cache_limit_grows(r.limit, r.refilled, b)) {
    ma_books_drop(t.lock);
    return;
  }
  uint32_t keep = r.limit / 2u;
  if (r.cached <= keep) {
    ma_books_drop(t.lock);
    return;
  }
  ma_plain_header *cut = r.cache;
  for (uint32_t i = 1; i < keep; ++i)
    cut = (ma_plain_header *)cut->link;
  auto *first = (ma_plain_header *)cut->link, *last = first;
  while (last->link)
    last = (ma_plain_header *)last->link;
  cut->link = 0;
  r.cached = keep;
  MA_ASSERT(first->state == MA_STATE_FREED && last->state == MA_STATE_FREED);
  ma_books_drop(t.lock);
  ma_lock_take();
  ma_books_take(t.lock);
  ma_books_settle(t);
  ma_books_drop(t.lock);
  ma_bucket &bucket = ma_buckets[b];
  last->link = (ma_word)bucket.free_list;
  bucket.free_list = first;
  ma_lock_drop();
}

// ---- the operations
// --------------------------------------------------------------

// An allocation on the books; null when they cannot take it (the caller goes
// the table's way), or `failed` after a failed refill's report.
void *ma_books_alloc(ma_thread_books &t, uint32_t r, uint32_t b, uint32_t size,
                     int line, const char *file, ma_block_kind kind,
                     bool &failed) {
  if (!ma_books_join(t))
    return nullptr;
  ma_books_take(t.lock);
  ma_books_row &row = t.row[b];
  if (row.cache) [[likely]] {
    // The block's slot in the live set and the line its slack guard starts
    // in: both cold, fetched together.
    ma_live_prefetch(t, ma_node_of((ma_block_header *)row.cache));
    __builtin_prefetch((char *)((ma_block_header *)row.cache + 1) + size, 1);
  }
  while (!row.cache)
    [[unlikely]] {
      ma_books_drop(t.lock);
      if (!ma_books_fill(t, b)) {
        failed = true;
        return nullptr;
      }
      ma_books_take(t.lock);
    }
  if (!ma_live_room(t.live)) [[unlikely]] {
    ma_books_drop(t.lock);
    return nullptr;
  }
  auto *h = (ma_block_header *)row.cache;
  MA_ASSERT(row.cached != 0 && h->state == MA_STATE_FREED);
  row.cache = (ma_plain_header *)h->link;
  --row.cached;
  h->link = b;
  h->state = MA_STATE_ALLOCATED;
  ++t.alloc_ops;
  t.dirty |= 1u << b;
  ++row.allocs;
  row.total_allocated += r;
  --row.free_count;
  if (++row.in_use > row.peak_in_use)
    row.peak_in_use = row.in_use;
  ma_live_insert(t.live, ma_node_of(h));
  h->list_next = ++t.seq;
  void *payload = ma_record_block(h, size, file, line, kind);
  ma_books_drop(t.lock);
  return payload;
}

// A release on books t of a live block they held (just taken from their
// set): counted in t's books, onto t's cache. True when the cache is now
// above its bound.
[[gnu::always_inline]] inline bool ma_books_release_held(ma_thread_books &t,
                                                         ma_block_header *h)
    MA_REQUIRES(t.lock) {
  const uint32_t b = (uint32_t)h->link;
  ++t.free_ops;
  ma_set_release_stack(h, ma_site.stack);
  if (ma_cfg.stomp && h->line != 0)
    ma_fill32(h + 1, ma_bucket_sizes[b], MA_FREE_FILL);
  ma_books_row &row = t.row[b];
  t.dirty |= 1u << b;
  --row.in_use;
  ++row.frees;
  if (++row.free_count > row.peak_free)
    row.peak_free = row.free_count;
  h->state = MA_STATE_FREED;
  h->link = (ma_word)row.cache;
  h->list_next = 0;
  row.cache = (ma_plain_header *)h;
  return ++row.cached > row.limit;
}

// A release of this thread's own live block on its books; false when they
// do not hold it.
bool ma_books_release(ma_thread_books &t, ma_block_header *h) {
  ma_books_take(t.lock);
  if (!ma_live_erase(t.live, ma_node_of(h))) {
    ma_books_drop(t.lock);
    return false;
  }
  const uint32_t b = (uint32_t)h->link;
  bool full = ma_books_release_held(t, h);
  ma_books_drop(t.lock);
  if (full)
    ma_books_spill(t, b);
  return true;
}

// A release of a block the books of this thread's hint hold (a consumer's
// release of its producer's blocks): counted in those books and put on
// their cache, as if their thread had released it, while their cache has
// room. The hint is followed only while the registry holds those books;
// their lock, taken before ma_lock is dropped, keeps them from retiring.
bool ma_books_release_hinted(ma_block_header *h) MA_EXCLUDES(ma_lock) {
  ma_thread_books *hint = ma_tbooks().hint;
  if (!hint)
    return false;
  ma_lock_take();
  ma_thread_books *t = ma_books_registry;
  while (t && t != hint)
    t = t->next;
  if (!t) {
    ma_lock_drop();
    return false;
  }
  ma_books_take(t->lock);
  ma_lock_drop();
  const uint32_t b = (uint32_t)h->link;
  bool done = t->row[b].cached < t->row[b].limit &&
              ma_live_erase(t->live, ma_node_of(h));
  if (done)
    ma_books_release_held(*t, h);
  ma_books_drop(t->lock);
  return done;
}

} // namespace

void ma_books_lock_wait(ma_books_lock &l) {
  for (unsigned spin = 0;; ++spin) {
    uint32_t expected = 0;
    if (l.held.load(std::memory_order_relaxed) == 0 &&
        l.held.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
    if (spin < 64)
      ma_cpu_pause();
    else
      ma_os_yield();
  }
}

void *ma_malloc_books(uint32_t b, uint32_t size, int line, const char *file,
                      int exit_on_failure, ma_block_kind kind) {
  const uint32_t r = ma_round(size);
  if (b < MA_FIRST_LARGE && ma_books_settings_allow() &&
      ma_books_second_thread()) {
    bool failed = false;
    if (void *p =
            ma_books_alloc(ma_tbooks(), r, b, size, line, file, kind, failed))
      return p;
    if (failed)
      return ma_malloc_failed_or_end(r, b, line, file, exit_on_failure);
  }
  ma_lock_take();
  ma_books_settle_for_table();
  return ma_malloc_held(b, size, line, file, exit_on_failure, kind);
}

void ma_free_books(void *block, int line, const char *file,
                   ma_block_kind kind) {
  auto *h = (ma_block_header *)block - 1;
  ma_thread_books &t = ma_tbooks();
  // Its slot in this thread's live set arrives while the block is checked.
  ma_live_prefetch(t, ma_node_of(h));
  // (Books exist only once MA_init has finished.)
  if (ma_books_active && ma_books_settings_allow() &&
      ma_release_sound(h, kind)) {
    if (h->link < MA_FIRST_LARGE &&
        ((t.status == MA_BOOKS_ACTIVE && ma_books_release(t, h)) ||
         ma_books_release_hinted(h)))
      return;
    // Another thread's block, or one of the table's: the table's path,
    // after the books that hold it have given it back (taking it from them
    // settles a race: only one release finds it). A block no books hold may
    // have been released meanwhile by another thread: a fault seen now is
    // reported with every thread's books back, as one lock would have.
    ma_lock_take();
    if (!ma_books_claim(h) && !ma_release_sound(h, kind))
      ma_books_settle_all();
    return ma_free_debug(block, line, file, kind);
  }
  ma_lock_take();
  ma_books_settle_any();
  return ma_free_debug(block, line, file, kind);
}

void ma_books_settle_all() {
  ma_thread_books *self = nullptr;
  for (ma_thread_books *t = ma_books_registry; t; t = t->next) {
    if (t == &ma_tbooks()) {
      self = t;
      continue;
    }
    ma_books_take(t->lock);
    ma_books_settle(*t);
    ma_books_hand_back(*t);
    ma_books_drop(t->lock);
  }
  if (self) {
    ma_books_take(self->lock);
    ma_books_settle(*self);
    ma_books_hand_back(*self);
    ma_books_drop(self->lock);
  }
}

void ma_books_settle_quiet() {
  if (!ma_books_active)
    return;
  if (!ma_lock_take_bounded())
    return;
  ma_books_settle_all();
  ma_lock_drop();
}

void ma_books_before_fork() {
  for (ma_thread_books *t = ma_books_registry; t; t = t->next)
    ma_books_take(t->lock);
}

void ma_books_after_fork_parent() {
  for (ma_thread_books *t = ma_books_registry; t; t = t->next)
    ma_books_drop(t->lock);
}

// The forking thread took every books lock: each thread's books are whole.
// The other threads' books are memory the child will reuse, so they go back
// and out of the registry now; the child's own thread keeps its (empty).
void ma_books_after_fork_child() {
  ma_thread_books &self = ma_tbooks();
  ma_lock_take(); // made anew, free: the child's only thread
  for (ma_thread_books *t = ma_books_registry, *next; t; t = next) {
    next = t->next;
    ma_books_settle(*t);
    ma_books_hand_back(*t);
    if (t != &self) {
      ma_live_release(t->live);
      if (t->own_gulp) {
        ma_own_gulp_close(t->gulp_cursor, t->gulp_end);
        t->own_gulp = false;
      }
    }
    ma_books_drop(t->lock);
  }
  ma_books_registry = nullptr;
  if (self.status == MA_BOOKS_ACTIVE) {
    self.prev = self.next = nullptr;
    ma_books_registry = &self;
  }
  ma_lock_drop();
}
