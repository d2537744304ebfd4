// The allocator core's structures: the one internal header through which the
// debug layer reads the bucket table, the block layouts and the shared state.
//
// Lock comment (`ma_lock`):
//   ma_lock is one recursive lock, statically initialised. It guards the
//   bucket table's lists and counters, gulp_cursor and gulp_end,
//   memory_used, wasted, alloc_ops, free_ops and check_counter.
//   Taken by: MA_malloc (in its slow path, ma_malloc_slow, after the bucket
//   choice; the too-large report runs without it), MA_malloc_from_freelist,
//   MA_free (in ma_free_slow, after the null and foreign-region tests),
//   MA_check_freelist, the sited hook routines of debug mode (MA_rtns.cpp,
//   after the same tests, for the slow paths' own steps); never by the
//   inline fast paths. MA_calloc and MA_realloc
//   take it only inside MA_malloc and MA_free. Exceptions, plain mode only:
//   while the process has only ever had one thread, pops and pushes skip it
//   (for that thread the recursive lock would only count); with more threads,
//   small blocks come from and go to the thread's own cache (ma_cache.h),
//   which takes it only to move a batch between the cache and a free list,
//   to join the registry of caches and to retire at the thread's end.
//   Each cache's lists belong to its thread alone; its counts are read by
//   MA_check_freelist under the lock, and the registry is guarded by it.
//   Debug mode with more threads: small-bucket operations work on the
//   thread's books (ma_books.h), each under its own books lock, which its
//   thread takes uncontended; ma_lock is taken only for a batch between a
//   cache and a free list (the books settled first), to join and leave the
//   registry of books (guarded by ma_lock), and for a release of a block
//   that the thread's books do not hold (another thread's: the books that
//   held its last such block are looked up in the registry under ma_lock
//   and locked before ma_lock is dropped; else found and settled under
//   ma_lock). While a trigger, the trace or a level-2 check
//   mode with walks is set, every debug operation takes ma_lock and hands
//   every thread's books back first, so those run in one lock's order.
//   Order: ma_lock, then books locks one at a time (all of them at once only
//   for fork); a books lock is never held around the output routine, a
//   refill, MA_init or anything else that may allocate, so no thread takes
//   one it holds. Every reader of the table's lists and counters (the
//   walks, counts, listings, statistics, MA_malloc_from_freelist, the fatal
//   stop's count) hands every thread's books back under ma_lock first.
//   Dropped and taken again while held, so that the output routine and the
//   trace file are reached without it: around MA_init in ma_refill, every
//   trace-file line, MA_trap, the success message of a periodic check, the
//   message before each fatal stop, and the refill failure reports except the
//   first lines of a failed gulp (which the output routine sees with the lock
//   held; the lock is recursive, so an output routine may allocate).
//   While it is dropped other threads may change the table; an operation that
//   dropped it goes on with the table as it finds it. A block that an
//   allocation has taken is off its free list and marked allocated before
//   any gap, so no other thread can take it.
//   Taken with a bounded wait (ma_lock_take_bounded), the walk skipped with
//   one line when it does not come free: MA_exit's walk and
//   MA_dump_alloc_list (the leak report's list), which run at exit while
//   other threads may still be inside the allocator.
//   Not taken: MA_msize, MA_set_output, kyMemSetCallbacks, the settings and
//   their accessors (single words), and the walks that run at quiet points
//   (MA_check, MA_tag_allocated, MA_stats, MA_leak_report's own steps),
//   which take it only to hand the books back (for a bounded wait).
//   fork(): prepare waits for another thread's first reading of the
//   settings (not when the forking thread holds ma_lock), then takes the C
//   library's stream-list lock (with several threads), then ma_lock; the hook
//   library's bootstrap lock comes after both; then every thread's books
//   lock; the forking thread's signals stay blocked until the fork's own
//   handlers end. The parent drops the books locks before ma_lock. The
//   child re-creates ma_lock, forgets a settings claim of a thread it does
//   not have, then keeps only its own thread's cache in the registry and
//   hands every thread's books back (keeping its own thread's alone in
//   theirs), before its signals are unblocked (one set of handlers,
//   ma_os_protect_fork).
#ifndef MA_CORE_H
#define MA_CORE_H

#include "ma_bucket_table.h"
#include "ma_common.h"
#include "ma_platform.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The library describes its layouts in words; a word is a native pointer.
using ma_word = uintptr_t;

constexpr uint32_t MA_SMALL_LIMIT = 65536; // buckets below it carve gulps
constexpr uint32_t MA_GULP = 262144;
// The first bucket of MA_SMALL_LIMIT bytes or more, and the largest request.
constexpr uint32_t MA_FIRST_LARGE =
    ma_first_fit_in(MA_SMALL_LIMIT, 0, ma_bucket_count,
                    [](uint32_t i) { return ma_bucket_sizes[i]; });
constexpr uint32_t MA_MAX_REQUEST = ma_bucket_sizes[ma_bucket_count - 1];

constexpr ma_word MA_HEADER_MAGIC = 0x0E2C4A68;
constexpr ma_word MA_TRAILER_MAGIC = 0xF1D3B597;
constexpr ma_word MA_STATE_ALLOCATED = 0xF0E1D2C3;
constexpr ma_word MA_STATE_FREED = 0xB45A9678;
// Fill patterns work in 32-bit units on every build.
constexpr uint32_t MA_ALLOC_FILL = 0x01010101;
constexpr uint32_t MA_FREE_FILL = 0xDEADBEEF;

// Where headers lie: 8 on i386; 16 on x86-64, the ABI's malloc alignment.
constexpr size_t MA_PLACEMENT = sizeof(void *) == 8 ? 16 : 8;

struct ma_plain_header {
  ma_word link;  // live: bucket index; free: next free header or 0
  ma_word state; // MA_STATE_ALLOCATED or MA_STATE_FREED
};

struct ma_block_header {
  ma_word link;
  ma_word state;
  ma_word list_prev; // list nodes in the bucket's alloc_list
  ma_word list_next;
  const char *file; // caller's string, stored by pointer
  intptr_t line;
  ma_word flags; // bit 0 tagged; 1-3 the kind; then the two stack numbers
  ma_word requested;
  ma_word magic;
  ma_word user; // the payload address
};

struct ma_block_trailer {
  ma_word owner; // the block's list node
  ma_word magic;
};

static_assert(sizeof(ma_plain_header) == MA_PLAIN_WORDS * sizeof(ma_word));
static_assert(sizeof(ma_block_header) + sizeof(ma_block_trailer) ==
              MA_DEBUG_WORDS * sizeof(ma_word));

constexpr ma_word MA_TAGGED = 1;

// How a block served to an unmodified program was asked for, kept in bits
// 1-3 of `flags` (cleared, like the rest of the word, at each allocation).
// A block made by an MA_ entry point called directly, or while the hook
// library serves only the C heap (an application that engages the allocator
// itself), has no kind: it is released by any routine, its slack is not
// guarded, and every figure is the described one.
enum ma_block_kind : ma_word {
  MA_KIND_NONE = 0,
  MA_KIND_MALLOC = 1, // the C heap: malloc, calloc, realloc, the aligned forms
  MA_KIND_NEW = 2,    // operator new, every form
  MA_KIND_ARRAY = 3,  // operator new[], every form
};
constexpr unsigned MA_KIND_SHIFT = 1;
constexpr ma_word MA_KIND_MASK = (ma_word)7 << MA_KIND_SHIFT;

// A hook-made block's stacks, numbered by the site source: the allocation's
// and, once released, the release's, each in half of the bits above the
// kind (14 bits on i386, 30 on x86-64); a number too large for its field is
// kept as 0, unknown.
constexpr unsigned MA_STACK_SHIFT = 4;
constexpr unsigned MA_STACK_BITS = (sizeof(ma_word) * 8 - MA_STACK_SHIFT) / 2;
constexpr ma_word MA_STACK_MASK = ((ma_word)1 << MA_STACK_BITS) - 1;
inline ma_word ma_stack_field(uint32_t stack) {
  return stack <= MA_STACK_MASK ? stack : 0;
}
inline uint32_t ma_alloc_stack(const ma_block_header *h) {
  return (uint32_t)((h->flags >> MA_STACK_SHIFT) & MA_STACK_MASK);
}
inline uint32_t ma_release_stack(const ma_block_header *h) {
  return (uint32_t)((h->flags >> (MA_STACK_SHIFT + MA_STACK_BITS)) &
                    MA_STACK_MASK);
}
inline void ma_set_release_stack(ma_block_header *h, uint32_t stack) {
  constexpr unsigned at = MA_STACK_SHIFT + MA_STACK_BITS;
  h->flags = (h->flags & ~(MA_STACK_MASK << at)) | ma_stack_field(stack) << at;
}

// The site of the hook routine's request on this thread: its stack number
// and whether the site source made it for itself. Set by the hook routines
// before they call in and cleared after; read by the debug bookkeeping.
struct ma_site_state {
  uint32_t stack;
  bool internal;
};
[[gnu::tls_model(
    "initial-exec")]] extern constinit thread_local ma_site_state ma_site;
extern ma_relaxed<const MA_site_source *> ma_site_source;
// A new block's flags: its allocation stack, and tagged when the site source
// made it for itself.
inline ma_word ma_site_flags() {
  return ma_stack_field(ma_site.stack) << MA_STACK_SHIFT |
         (ma_site.internal ? MA_TAGGED : 0);
}
constexpr size_t MA_PLAIN_HEADER = sizeof(ma_plain_header);
constexpr size_t MA_DEBUG_HEADER = sizeof(ma_block_header);

inline ma_block_kind ma_kind_of(const ma_block_header *h) {
  return (ma_block_kind)((h->flags & MA_KIND_MASK) >> MA_KIND_SHIFT);
}

// The slack of a block with a kind (the bytes between the size the program
// asked for and the bucket's end) holds MA_SLACK_FILL from its allocation
// on, so a write of one byte past the request is seen at the release and by
// every walk. Bytes are filled by their offset in the payload, in 32-bit
// units like the other fills. The guard ends MA_SLACK_GUARD bytes past the
// word that holds the request's end (16 to 23 bytes): an overrun runs on
// from the end, the trailer still guards the bucket's end, and a whole slack
// (455 bytes for a 569-byte block) filled and checked at every operation
// cost more than the rest of the debug bookkeeping.
constexpr uint32_t MA_SLACK_FILL = 0xE7B3D1A9;
constexpr uint32_t MA_SLACK_GUARD = 16;

// Bytes a block occupies in its gulp or region, kept for life.
constexpr size_t ma_footprint(uint32_t size, bool debug) {
  size_t extra =
      debug ? MA_DEBUG_HEADER + sizeof(ma_block_trailer) : MA_PLAIN_HEADER;
  return ((size_t)size + extra + MA_PLACEMENT - 1) & ~(MA_PLACEMENT - 1);
}

// List nodes are the address of a debug header's list_prev word.
inline ma_word ma_node_of(ma_block_header *h) { return (ma_word)&h->list_prev; }
inline ma_block_header *ma_header_of_node(ma_word node) {
  return (ma_block_header *)(node - offsetof(ma_block_header, list_prev));
}

// A live debug block at the head of a list of live blocks (its bucket's
// alloc_list, or the large blocks' list; the caller holds the list's lock).
inline void ma_alloc_list_push(void *&alloc_list, ma_block_header *h) {
  ma_word node = ma_node_of(h);
  h->list_next = (ma_word)alloc_list;
  if (alloc_list)
    ma_header_of_node((ma_word)alloc_list)->list_prev = node;
  h->list_prev = 0;
  alloc_list = (void *)node;
}
// And off it again, wherever it is on it.
inline void ma_alloc_list_unlink(void *&alloc_list, ma_block_header *h) {
  if (h->list_prev)
    ma_header_of_node(h->list_prev)->list_next = h->list_next;
  else
    alloc_list = (void *)h->list_next;
  if (h->list_next)
    ma_header_of_node(h->list_next)->list_prev = h->list_prev;
  h->list_prev = h->list_next = 0;
}

// The trailer follows the bucket's whole payload, which need not keep word
// alignment (268,435,460 bytes), so it is read and written bytewise.
inline ma_block_trailer ma_trailer_read(ma_block_header *h, size_t size) {
  ma_block_trailer t;
  memcpy(&t, (char *)(h + 1) + size, sizeof t);
  return t;
}
inline void ma_trailer_write(ma_block_header *h, size_t size,
                             ma_block_trailer t) {
  memcpy((char *)(h + 1) + size, &t, sizeof t);
}

extern ma_os_lock ma_lock;

// Process-wide state of the bucket build (all zero at load). What every
// operation reads comes first; what operations write lies on cache lines of
// its own, so that one thread's write never takes away another thread's
// copy of a line that its fast path reads.
struct ma_heap_state {
  ma_relaxed<void **> foreign_regions;
  ma_relaxed<uint32_t> foreign_region_size;
  // The hull of the foreign regions, [foreign_lo, foreign_lo + foreign_span):
  // a release outside it is decided in one test (span 0 without regions).
  ma_relaxed<uintptr_t> foreign_lo;
  ma_relaxed<uintptr_t> foreign_span;
  // The hook library took the C++ operators too: the process is an
  // unmodified program (tarn-run's), whose blocks record their kind.
  ma_relaxed<bool> program_kinds;
  alignas(64) ma_relaxed<uint32_t> memory_used; // gulps + large footprints,
                                                // never falls
  char *gulp_cursor MA_GUARDED_BY(ma_lock);
  char *gulp_end MA_GUARDED_BY(ma_lock);
  ma_relaxed<uint32_t> wasted; // rests of abandoned gulps
  ma_relaxed<uint32_t> alloc_ops;
  ma_relaxed<uint32_t> free_ops;
  // periodic-check opportunities since the last walk
  int check_counter MA_GUARDED_BY(ma_lock);
};
extern ma_heap_state ma_heap;
extern ma_relaxed<bool> ma_engaged;
extern ma_relaxed<bool> ma_init_done;
extern ma_relaxed<MA_output_routine> ma_output;

// Internal invariants, checked in the sanitizer builds only: a failed one
// names itself on the standard error stream and aborts.
#ifdef TARN_INTERNAL_ASSERTS
[[noreturn]] void ma_assert_failed(const char *what, const char *file,
                                   int line);
#define MA_ASSERT(cond)                                                        \
  ((cond) ? (void)0 : ma_assert_failed(#cond, __FILE__, __LINE__))
#else
#define MA_ASSERT(cond) ((void)0)
#endif
// This thread holds ma_lock (for MA_ASSERT).
inline bool ma_lock_mine() {
  return ma_lock.owner.load(std::memory_order_relaxed) == ma_os_thread_id();
}

inline void ma_lock_take() MA_ACQUIRE(ma_lock) { ma_os_lock_acquire(&ma_lock); }
// Takes ma_lock; true when another thread held it, so that this thread
// had to wait.
inline bool ma_lock_take_waited() MA_ACQUIRE(ma_lock) MA_NO_TSA {
  if (ma_os_lock_try_acquire(&ma_lock))
    return false;
  ma_os_lock_acquire(&ma_lock);
  return true;
}
inline void ma_lock_drop() MA_RELEASE(ma_lock) { ma_os_lock_release(&ma_lock); }

// For the walks that may run while the process ends: exit() does not stop
// the other threads, one of which may be inside the allocator (or stay there:
// a thread parked by a failed request, one stopped in its output). They wait
// this long at most, then say so in one line and skip their work.
constexpr unsigned MA_END_WAIT_MS = 2000;
inline bool ma_lock_take_bounded() MA_TRY_ACQUIRE(true, ma_lock) {
  return ma_os_lock_acquire_within(&ma_lock, MA_END_WAIT_MS);
}

// Messages of a routine that holds ma_lock go out without it: dropped for
// the scope when `lock_held`, taken again at its end.
struct ma_unlocked_messages {
  bool held;
  explicit ma_unlocked_messages(bool lock_held) MA_NO_TSA : held(lock_held) {
    if (held)
      ma_lock_drop();
  }
  ~ma_unlocked_messages() MA_NO_TSA {
    if (held)
      ma_lock_take();
  }
};

// The registries of per-thread state (plain caches, debug books): doubly
// linked through `prev`/`next`, newest first, under ma_lock.
template <typename T>
void ma_registry_add(T *&head, T &node) MA_REQUIRES(ma_lock) {
  node.prev = nullptr;
  node.next = head;
  if (node.next)
    node.next->prev = &node;
  head = &node;
}
template <typename T>
void ma_registry_remove(T *&head, T &node) MA_REQUIRES(ma_lock) {
  if (node.prev)
    node.prev->next = node.next;
  else
    head = node.next;
  if (node.next)
    node.next->prev = node.prev;
  node.prev = node.next = nullptr;
}

// ---- the C heap of a program that tarn-run runs ----------------------------
// tarn-run sets MA_C_HEAP: the five hook routines then keep the C heap's
// contract (a refused request is null with ENOMEM and the run goes on, a
// request above the largest bucket is served, free(NULL) does nothing) and
// the library says nothing while nothing is wrong. Read by MA_init; a
// program that calls the entry points itself keeps the library's rules.
struct ma_cheap_state {
  ma_relaxed<bool> on;      // MA_C_HEAP
  ma_relaxed<bool> exits;   // MA_EXIT_ON_FAILURE: a refusal ends the run
  ma_relaxed<bool> verbose; // MA_VERBOSE: the heap walks' success lines
  ma_relaxed<bool> stopped; // the library ended the run at a fault
};
extern ma_cheap_state ma_cheap;

// Blocks above the largest bucket, served to the C heap only: each is a
// mapping of its own, returned to the system on release. Before the block's
// header (plain or debug, as for bucket blocks) lies its extent; the
// header's `link` is MA_LARGE_LINK, which is no bucket index and, being odd,
// no header address. A debug block's trailer follows its `size` bytes, and
// the live debug blocks form one list of their own, `ma_large.live`, walked
// by the checks and listings after the buckets' lists.
constexpr ma_word MA_LARGE_LINK = 0x1A7;
struct ma_large_extent {
  char *base;    // the mapping's start
  size_t mapped; // its length
  size_t size;   // the caller's request: the block's usable size
};
struct ma_large_state {
  void *live; // list node of the newest live debug block; ma_lock guards it
  std::atomic<size_t> made, released, bytes, peak_bytes; // for MA_stats
};
extern ma_large_state ma_large;
inline ma_large_extent *ma_large_extent_of(void *header) {
  return (ma_large_extent *)header - 1;
}

// The operation count that the triggers and ma_fatal use.
inline uint32_t ma_operation_count() {
  return ma_heap.alloc_ops + ma_heap.free_ops;
}

// Debug mode's per-thread books (ma_books.h): some thread's have been
// registered (never cleared).
extern ma_relaxed<bool> ma_books_active;
// Every thread's books back into the table (the caller's own last, so that
// its blocks lead the lists): what every reader of the table's lists and
// counters needs first; ma_lock held.
void ma_books_settle_all() MA_REQUIRES(ma_lock);
inline void ma_books_settle_any() MA_REQUIRES(ma_lock) {
  if (ma_books_active) [[unlikely]]
    ma_books_settle_all();
}
// For the walks at quiet points, which take no lock of their own: takes
// ma_lock for a bounded wait, hands every thread's books back, drops it.
void ma_books_settle_quiet();

// Every library message goes through here; silent without a routine.
int ma_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
int ma_vprint(const char *format, va_list args);

bool ma_in_foreign_region(const void *p);

// MA_init has run to its end. Until then other threads wait in MA_init, so
// no block is laid out under settings that are about to change.
bool ma_init_finished();
// Fork handlers (MA_init's side): before a fork, wait for another thread
// that is reading the settings to finish, so that the child, which will not
// have that thread, never waits for it; in the child, forget a reading
// begun by a thread the child does not have (the child reads them itself).
void ma_init_before_fork();
void ma_init_after_fork();
// Sets the emergency reserve aside (ma_oom.cpp): the last step of MA_init,
// once the settings that lay its blocks out are read.
void ma_make_reserve();

#endif
