// Debug mode's per-thread books. Once a second thread makes debug
// operations, each thread allocates and releases its small-bucket blocks on
// state of its own, under a lock that only it takes on the common path:
//   - a bounded cache of free blocks per small bucket, its latest release at
//     the head (its bound grows as a plain cache's does), filled from and
//     spilled to the bucket's free list in batches
//     under ma_lock (so blocks are made, borrowed and wasted by the table's
//     rules; a thread's books that join while others are active make them
//     from a gulp of their own, as a plain cache does);
//   - the set of its live blocks, which stand for its part of the buckets'
//     alloc_lists (while they are there, list_prev is 0 and list_next holds
//     the allocation's number);
//   - the changes of each bucket's counters and of the operation counts
//     since its books were last settled, and the highest change after an
//     allocation (in_use) or a release (free_count), for the high-water marks.
// Settling adds a thread's changes to the table under ma_lock; every meeting
// with the table (a batch, a block claimed by another thread) settles first.
// Handing back also puts its cached blocks at the head of their buckets'
// free lists and its live blocks at the head of their alloc_lists, newest
// first: every observer (the checks, walks, listings, counts, statistics and
// the fatal stop's operation count) hands every thread's books back first,
// so it finds the table as one lock would have left it. A thread's end, and
// a fork's child for the threads it does not have, hand theirs back too.
//
// While a setting asks for what only one lock can give (a trigger, the
// trace, the heap walks of a debug level 2 check mode), every operation
// takes ma_lock and hands every thread's books back first: the operations
// then run one at a time, as without books.
#ifndef MA_BOOKS_H
#define MA_BOOKS_H

#include "ma_core.h"

// The books' lock: taken by its thread at each of its operations, and by
// another thread that settles the books or looks for a block in them.
// Taken after ma_lock, never around anything that can call the output
// routine or allocate, so it is never taken twice by one thread.
struct MA_CAPABILITY("mutex") ma_books_lock {
  std::atomic<uint32_t> held;
};
void ma_books_lock_wait(ma_books_lock &l);
inline void ma_books_take(ma_books_lock &l) MA_ACQUIRE(l) MA_NO_TSA {
  uint32_t expected = 0;
  if (!l.held.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[unlikely]]
    ma_books_lock_wait(l);
}
inline void ma_books_drop(ma_books_lock &l) MA_RELEASE(l) MA_NO_TSA {
  l.held.store(0, std::memory_order_release);
}

// One small bucket in a thread's books.
struct ma_books_row {
  ma_plain_header *cache; // free blocks, linked through `link`
  uint32_t cached;
  // The cache's bound, which grows as a plain cache's does (ma_cache.h):
  // doubled, up to ma_cache_most, instead of spilling when the bucket was
  // filled from the table since it last spilled.
  uint16_t limit;
  bool refilled;
  // changes since the last settling
  uint32_t allocs, frees, total_allocated;
  int32_t in_use, free_count;
  int32_t peak_in_use, peak_free; // highest in_use / free_count change
};

// The thread's live blocks: their list nodes in an open-addressed table of
// one word per slot, at most a quarter full, so that a search or an
// erase's back-shift seldom reads past the slot it starts on. A block's
// allocation number, by which they go back newest first, waits in its header's
// list_next word, written anyway.
struct ma_live_set {
  ma_word *slot; // 0: empty slot
  uint32_t mask; // slots - 1 (0 with no table)
  uint32_t count;
};

enum ma_books_status : uint8_t {
  MA_BOOKS_NEW,     // not in use, not registered
  MA_BOOKS_JOINING, // registering (a registration may allocate)
  MA_BOOKS_ACTIVE,  // in the registry
  MA_BOOKS_RETIRED, // the thread is ending: its books went back
};

struct ma_thread_books {
  ma_books_lock lock;
  ma_books_row row[MA_FIRST_LARGE] MA_GUARDED_BY(lock);
  ma_live_set live MA_GUARDED_BY(lock);
  ma_word seq MA_GUARDED_BY(lock); // the last allocation's number
  uint32_t alloc_ops MA_GUARDED_BY(lock);
  uint32_t free_ops MA_GUARDED_BY(lock);
  uint32_t dirty MA_GUARDED_BY(lock); // rows changed since the settling
  // Changed by its thread under ma_lock; read by its thread alone.
  ma_books_status status;
  // The books that held this thread's last release of another thread's
  // block; read by this thread, under ma_lock, while the registry holds it.
  ma_thread_books *hint;
  ma_thread_books *prev MA_GUARDED_BY(ma_lock); // the registry
  ma_thread_books *next MA_GUARDED_BY(ma_lock);
  // Books that joined while others were active carve their new blocks from
  // a gulp of their own, so that no two threads' blocks share a line.
  bool own_gulp MA_GUARDED_BY(ma_lock);
  char *gulp_cursor MA_GUARDED_BY(ma_lock);
  char *gulp_end MA_GUARDED_BY(ma_lock);
};
static_assert(MA_FIRST_LARGE <= 32, "one dirty bit per small bucket");

MA_OS_THREAD_LOCAL_DECLARE(ma_thread_books, ma_tbooks)

inline uint32_t ma_live_hash(ma_word node) {
  return (uint32_t)(((uint64_t)node * 0x9E3779B97F4A7C15ull) >> 32);
}

// The slot where node's search starts, asked for ahead of the search: the
// table is far larger than a core's caches and its slots are hit at random.
// Only the set's own thread changes where the table lies, so that thread
// reads it without the lock.
inline void ma_live_prefetch(const ma_thread_books &t, ma_word node) MA_NO_TSA {
  if (t.live.slot)
    __builtin_prefetch(&t.live.slot[ma_live_hash(node) & t.live.mask], 1);
}

// The settings let operations work on the books: none asks for the order
// of one lock (triggers, trace, walks inside operations).
inline bool ma_books_settings_allow() {
  if (!ma_cfg.rare) [[likely]]
    return true;
  if (ma_cfg.stop_op > 0 || ma_cfg.start_op > 0 || ma_cfg.trap_file)
    return false;
  if (ma_cfg.trace != 0 && ma_cfg.trace_file)
    return false;
  if (ma_cfg.debug == 2) {
    int a = ma_cfg.chkalloc, f = ma_cfg.chkfree;
    if (a == 2 || a == 3 || f == 2 || f == 3)
      return false;
  }
  return true;
}

// Debug mode with more than one thread (the slow paths of MA_rtns.cpp
// come here): small-bucket operations on the books when allowed, else the
// table's own paths under ma_lock, after handing the books back when the
// settings ask for it.
[[gnu::noinline]] void *ma_malloc_books(uint32_t bucket, uint32_t size,
                                        int line, const char *file,
                                        int exit_on_failure,
                                        ma_block_kind kind);
[[gnu::noinline]] void ma_free_books(void *block, int line, const char *file,
                                     ma_block_kind kind);

// For a debug operation on the table's own path: hands the books back when
// the settings ask for one lock's order.
inline void ma_books_settle_for_table() MA_REQUIRES(ma_lock) {
  if (ma_books_active && !ma_books_settings_allow()) [[unlikely]]
    ma_books_settle_all();
}
// Fork handlers: after ma_lock is taken, every thread's books lock; the
// parent drops them; the child hands every thread's books back and keeps
// its own thread's alone in the registry.
void ma_books_before_fork() MA_NO_TSA;
void ma_books_after_fork_parent() MA_NO_TSA;
void ma_books_after_fork_child() MA_NO_TSA;

#endif
