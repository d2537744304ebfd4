// Per-thread caches of free blocks: in plain mode, once the process has a
// second thread, each thread pops and pushes small blocks on lists of its
// own, and meets the others under ma_lock only to move a batch between its
// cache and the bucket table. A block released by another thread than its
// allocator goes into the releasing thread's cache: blocks belong to
// buckets, never to threads, so no message has to travel back.
#ifndef MA_CACHE_H
#define MA_CACHE_H

#include "ma_core.h"

// Blocks a thread may hold per small bucket at first: about 64 KiB, at
// least 4 and at most 256. A full cache gives half of its blocks back; an
// empty one takes up to half of its limit from the bucket's free list.
constexpr uint32_t ma_cache_limit(uint32_t b) {
  uint32_t n = 65536 / ma_bucket_sizes[b];
  return n < 4 ? 4 : n > 256 ? 256 : n;
}
// A cache that reaches its limit for a bucket after it had to go to the
// table for blocks of that bucket since it last did so doubles that limit
// instead of giving blocks back, up to MA_CACHE_GROWTH times the first: a
// thread whose releases and allocations of a bucket balance would otherwise
// hand its blocks to the free list and take others' back, over and over,
// and the threads' working sets would come to share pages and lines. A
// thread that only releases a bucket (a consumer of another's blocks) or
// only allocates it never doubles, so what one thread passes to another
// waits in caches no longer than before.
constexpr uint32_t MA_CACHE_GROWTH = 8;
constexpr uint32_t ma_cache_most(uint32_t b) {
  return MA_CACHE_GROWTH * ma_cache_limit(b);
}
// That rule at an overflow of bucket b, for a plain cache and debug books
// alike: true when the limit doubled (nothing goes back to the table then).
inline bool ma_cache_limit_grows(uint16_t &limit, bool &refilled, uint32_t b) {
  const bool grow = refilled && limit < ma_cache_most(b);
  refilled = false;
  if (grow)
    limit = (uint16_t)(limit * 2);
  return grow;
}
static_assert(MA_CACHE_GROWTH * 256 <= UINT16_MAX, "limits are 16-bit");

// The blocks an empty cache whose bucket's free list is empty makes at one
// taking of the lock when it had to wait for it (another thread was in the
// table): the one asked for and those that follow it in the gulp, about
// MA_RUN_BYTES in all (at most half the limit). One at a time, threads that
// grow their heaps together would interleave their blocks block by block,
// so that every thread's working set spread over the others' pages and
// shared the cache lines at the blocks' boundaries. A thread that meets no
// other makes only the block asked for, so that while no other thread
// allocates, the free blocks and the gulps come out as without caches.
constexpr uint32_t MA_RUN_BYTES = 4096;
constexpr uint32_t ma_cache_run(uint32_t b, bool debug) {
  uint32_t n = MA_RUN_BYTES / (uint32_t)ma_footprint(ma_bucket_sizes[b], debug);
  uint32_t half = ma_cache_limit(b) / 2;
  return n < 1 ? 1 : n > half ? half : n;
}

enum ma_cache_status : uint8_t {
  MA_CACHE_NEW,     // not yet used: limits 0, not in the registry
  MA_CACHE_JOINING, // registering (a registration may allocate)
  MA_CACHE_ACTIVE,  // in the registry, limits set
  MA_CACHE_RETIRED, // the thread is ending: its blocks went back
};

struct ma_thread_cache {
  ma_plain_header *head[MA_FIRST_LARGE]; // linked through `link`
  // Read by MA_check_freelist from other threads, hence whole-word atomics.
  ma_relaxed<uint32_t> count[MA_FIRST_LARGE];
  // 0 unless ACTIVE, so that every push of a cache not in use falls into
  // the slow path.
  uint16_t limit[MA_FIRST_LARGE];
  // Whether the cache went to the table for blocks of the bucket since it
  // last reached its limit there (this thread's alone).
  bool refilled[MA_FIRST_LARGE];
  ma_cache_status status;
  // A cache that joins while another is active makes its new blocks from a
  // gulp of its own, so that one thread's blocks do not share pages and
  // cache lines with another's; the first uses the table's gulp. Under
  // ma_lock.
  bool own_gulp;
  char *gulp_cursor, *gulp_end;
  ma_thread_cache *prev, *next; // the registry, under ma_lock
};

// This thread's cache, ma_tcache(): reached without allocating, and alive
// until after the thread's exit call.
MA_OS_THREAD_LOCAL_DECLARE(ma_thread_cache, ma_tcache)

// Slow paths: an empty cache (from the allocation's slow path; ma_lock not
// held, takes it) and a full or unused one.
[[gnu::noinline]] void *ma_cache_fill(uint32_t bucket, uint32_t size, int line,
                                      const char *file, int exit_on_failure,
                                      ma_block_kind kind);
[[gnu::noinline]] void ma_cache_spill(ma_plain_header *h, uint32_t bucket);

// Blocks of bucket b held by every thread's cache; ma_lock held. Exact
// while no other thread allocates or releases.
uint32_t ma_cache_held(uint32_t b) MA_REQUIRES(ma_lock);
// For MA_malloc_from_freelist: moves one block of this thread's cache for
// bucket b to the head of the bucket's free list; ma_lock held. False when
// the cache has none.
bool ma_cache_give_back_one(uint32_t b) MA_REQUIRES(ma_lock);
// In a child of fork(), from the fork handlers: the registry keeps the
// forking thread's cache alone.
void ma_cache_after_fork();

#endif
