// Fuzz harness: the input is a sequence of operations over 1,024 slots,
// made through every allocation entry point of the bucket build (the MA_
// calls and the five routines handed to the hook library), releases,
// resizes, size queries, tagging, listings and heap checks, blocks of a
// foreign region and the free-list capacity query, with sizes up to 512 KiB.
// The first byte chooses the debug level and its settings. After every step the
// touched blocks must hold their contents, every block its capacity, and in
// debug mode the touched buckets' counters must agree with their lists and the
// live count with the slots; at the end of an input everything is released and
// the whole table is checked.
//
// One process runs many inputs, but a block's layout is fixed by the level
// it was made under: plain blocks, debug blocks and debug blocks with fill
// patterns each keep a table of their own, swapped in when an input asks
// for that kind. Between inputs no block of the harness is live, so only
// the free lists (and the 39 reserve blocks of the debug table) carry over.
#include "ma_alloc.h"
#include "ma_debug.h"
#include "tarn.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int ma_stub_calls; // the stand-in hook library

namespace {

[[noreturn]] void finding(const char *what, unsigned step) {
  fprintf(stderr, "fuzz_ops: %s (step %u)\n", what, step);
  abort();
}

// Messages the library may give while nothing is wrong.
int fuzz_output(const char *format, va_list args) {
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (strncmp(buf, "MA_CHECK OK in ", 15) != 0 &&
      strncmp(buf, "Free of NULL in ", 16) != 0) {
    fprintf(stderr, "fuzz_ops: unexpected message: %s", buf);
    abort();
  }
  return n;
}

// ---- one table per block layout ------------------------------------------

enum layout { PLAIN, DEBUG, DEBUG_STOMP, LAYOUTS };
ma_bucket tables[LAYOUTS][ma_bucket_count];
constexpr size_t TABLE_BYTES = sizeof tables[0];
int active = -1;

void activate(int l) {
  if (l == active)
    return;
  if (active >= 0)
    memcpy(tables[active], ma_buckets, TABLE_BYTES);
  memcpy(ma_buckets, tables[l], TABLE_BYTES);
  active = l;
}

uint32_t total_in_use() {
  uint32_t n = 0;
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    n += ma_buckets[b].in_use;
  return n;
}

// ---- slots ----------------------------------------------------------------

constexpr unsigned SLOTS = 1024;
constexpr uint32_t MAX_SIZE = 512 * 1024;
// Keeps a long run's memory bounded; with the fill patterns every heap walk
// reads every free payload, so that table stays smaller still.
constexpr uint64_t LIVE_CAP = 32u << 20, STOMP_LIVE_CAP = 2u << 20;
uint64_t live_cap = LIVE_CAP;

struct slot {
  uint8_t *p;
  uint32_t size; // bytes whose contents are known
  uint8_t seed;
};
slot slots[SLOTS];
unsigned live_slots;
uint64_t live_bytes;

// A slot's contents are a window into one long pattern, starting at its
// seed: filling and verifying are a memcpy and a memcmp.
uint8_t pattern_bytes[MAX_SIZE + 256];
void fill(slot &s) { memcpy(s.p, pattern_bytes + s.seed, s.size); }
bool holds(const slot &s, uint32_t upto) {
  return memcmp(s.p, pattern_bytes + s.seed, upto < s.size ? upto : s.size) ==
         0;
}

bool is_bucket_size(uint32_t cap) {
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_buckets[b].size == cap)
      return true;
  return false;
}

// The header's bucket index of a live block, under the current layout.
uint32_t bucket_of(const void *p) {
  if (ma_cfg.debug != 0)
    return (uint32_t)((const ma_block_header *)p - 1)->link;
  return (uint32_t)((const ma_plain_header *)p - 1)->link;
}

// A bucket's lists against its counters (debug), or its free list's states.
// Free lists grow long over a run, so a step walks them only every eighth
// time; the end of an input walks every bucket.
void check_bucket(uint32_t b, unsigned step, bool always = false) {
  if (b >= ma_bucket_count)
    finding("bucket index out of the table", step);
  if (!always && step % 8 != 0)
    return;
  const ma_bucket &k = ma_buckets[b];
  uint32_t nfree = 0;
  for (auto *h = (ma_plain_header *)k.free_list; h;
       h = (ma_plain_header *)h->link) {
    if (h->state != MA_STATE_FREED)
      finding("a free-list block is not marked free", step);
    if (++nfree > 10000000)
      finding("a free list does not end", step);
  }
  if (active == PLAIN) {
    if (k.alloc_list || k.in_use || k.free_count)
      finding("plain mode moved a debug list or counter", step);
    return;
  }
  uint32_t nlive = 0;
  for (ma_word node = (ma_word)k.alloc_list; node;
       node = ma_header_of_node(node)->list_next) {
    if (ma_header_of_node(node)->state != MA_STATE_ALLOCATED)
      finding("an alloc-list block is not marked live", step);
    if (++nlive > 10000000)
      finding("an alloc list does not end", step);
  }
  if (nfree != k.free_count || nlive != k.in_use)
    finding("a bucket's counters do not agree with its lists", step);
}

// ---- decoding ---------------------------------------------------------------

struct reader {
  const uint8_t *p, *end;
  bool more() const { return p < end; }
  uint32_t byte() { return p < end ? *p++ : 0; }
  uint32_t u16() { return byte() | byte() << 8; }
  uint32_t size() {
    uint32_t v = byte() | byte() << 8 | byte() << 16;
    // Mostly small requests; one in two large ones up to 512 KiB.
    return (v & 0x800000) ? (v & 0x7fffff) % (MAX_SIZE + 1) : (v & 0x7ff);
  }
};

FILE *devnull;

// A foreign region: blocks the library did not hand out, each with its size
// in the 32-bit word before it. Release leaves them alone, resize copies
// them, the size query reads that word.
constexpr unsigned FOREIGN = 64, FOREIGN_STRIDE = 1024;
alignas(16) uint8_t foreign_region[FOREIGN * FOREIGN_STRIDE];
uint8_t *foreign_block(unsigned k) {
  return foreign_region + k * FOREIGN_STRIDE + 16;
}
uint32_t foreign_size(unsigned k) { return 8 + k * 15; }
bool foreign_intact(unsigned k) {
  uint32_t size;
  memcpy(&size, foreign_block(k) - 4, 4);
  return size == foreign_size(k) &&
         memcmp(foreign_block(k), pattern_bytes + k, size) == 0;
}

// MA_check_freelist's answer, from the lists themselves.
int freelist_room(int count, uint32_t elem) {
  uint64_t sum = 0;
  uint32_t a = (elem + 7) & ~7u;
  for (uint32_t b = 0; b < ma_bucket_count; ++b) {
    if (ma_buckets[b].size < a)
      continue;
    for (auto *h = (ma_plain_header *)ma_buckets[b].free_list; h;
         h = (ma_plain_header *)h->link)
      sum += ma_buckets[b].size / elem;
  }
  return sum >= (uint64_t)count ? count : (int)sum;
}
uint8_t next_seed = 1;
const char *const FILES[] = {"a.c", "b.c", "fuzz.c"};

void take(slot &s, void *p, uint32_t size, unsigned step) {
  if (!p)
    finding("an allocation that fits failed", step);
  uint32_t cap = MA_msize(p);
  if (cap < size || !is_bucket_size(cap))
    finding("a block is smaller than asked for", step);
  if ((uintptr_t)p % MA_PLACEMENT != 0)
    finding("a block is not aligned", step);
  s = {(uint8_t *)p, size, next_seed++};
  fill(s);
  ++live_slots;
  live_bytes += size;
  check_bucket(bucket_of(p), step);
}

void release(slot &s, bool through_hook, unsigned step) {
  if (!holds(s, s.size))
    finding("a block lost its contents before release", step);
  uint32_t b = bucket_of(s.p);
  if (through_hook)
    ma_hook_free(s.p);
  else
    MA_free(s.p, 20, "fuzz.c");
  live_bytes -= s.size;
  --live_slots;
  s = {};
  check_bucket(b, step);
}

void run(const uint8_t *data, size_t n) {
  reader in{data, data + n};
  // The first byte: the level, its check modes, the fill patterns.
  uint32_t first = in.byte();
  int level = first % 3; // 0 plain, 1, 2
  bool stomp = level && (first & 0x80);
  int chkalloc = (first >> 2) & 3, chkfree = (first >> 4) & 3;
  static const int scatters[] = {1, 7, 64, 500};
  int scatter = scatters[(first >> 6) & 1 ? 3 : (first >> 3) & 3];
  if (stomp && level == 2 && scatter < 64)
    scatter = 64; // a walk reads every free payload word; keep it affordable
  activate(level == 0 ? PLAIN : stomp ? DEBUG_STOMP : DEBUG);
  live_cap = stomp ? STOMP_LIVE_CAP : LIVE_CAP;
  MA_var_debug_set(level);
  ma_cfg.stomp = stomp;
  MA_var_chkalloc_set(chkalloc);
  MA_var_chkfree_set(chkfree);
  MA_var_scatter_set(scatter);
  const uint32_t baseline = total_in_use();

  unsigned step = 0;
  while (in.more() && step < 4096) {
    ++step;
    uint32_t op = in.byte() % 20;
    slot &s = slots[in.u16() % SLOTS];
    const char *file = FILES[step % 3];
    switch (op) {
    case 0:
    case 1:
    case 2: { // allocate: MA_malloc, the hook's malloc, MA_calloc
      uint32_t size = in.size();
      if (s.p)
        release(s, op == 1, step);
      if (live_bytes + size > live_cap)
        break;
      void *p = op == 0   ? MA_malloc(size, (int)step, file, 0)
                : op == 1 ? ma_hook_malloc(size)
                          : nullptr;
      if (op == 2) {
        uint32_t count = in.byte() + 1, each = size / count;
        size = count * each;
        p = MA_calloc(count, each, (int)step, file, 0);
        if (p)
          for (uint32_t i = 0; i < size; ++i)
            if (((uint8_t *)p)[i] != 0)
              finding("calloc gave a block that is not zero", step);
      }
      take(s, p, size, step);
      break;
    }
    case 3: { // the hook's calloc, its product up to 512 KiB
      uint32_t count = in.u16() % 1025, each = in.u16() % 513;
      if (s.p)
        release(s, false, step);
      if (live_bytes + (uint64_t)count * each > live_cap)
        break;
      void *p = ma_hook_calloc(count, each);
      uint32_t size = count * each;
      if (p)
        for (uint32_t i = 0; i < size; ++i)
          if (((uint8_t *)p)[i] != 0)
            finding("the hook's calloc gave a block that is not zero", step);
      take(s, p, size, step);
      break;
    }
    case 4: { // from the free lists only
      uint32_t size = in.size();
      if (s.p)
        release(s, false, step);
      if (live_bytes + size > live_cap)
        break;
      int cap = -1;
      void *p = MA_malloc_from_freelist(size, &cap, (int)step, file);
      if (!p) {
        if (cap != 0)
          finding("an empty free-list request stored a capacity", step);
        break;
      }
      if ((uint32_t)cap != MA_msize(p))
        finding("from_freelist's capacity is not the block's", step);
      take(s, p, size, step);
      break;
    }
    case 5:
    case 6: { // resize: MA_realloc, the hook's realloc
      uint32_t size = in.size();
      if (live_bytes - s.size + size > live_cap)
        break;
      void *p = op == 5 ? MA_realloc(s.p, size, (int)step, file, 0)
                        : ma_hook_realloc(s.p, size);
      if (!p)
        finding("a resize that fits failed", step);
      if (!s.p) {
        take(s, p, size, step);
        break;
      }
      uint32_t kept = s.size < size ? s.size : size;
      slot moved = {(uint8_t *)p, kept, s.seed};
      if (!holds(moved, kept))
        finding("a resize lost the contents", step);
      if (MA_msize(p) < size)
        finding("a resized block is smaller than asked for", step);
      live_bytes = live_bytes - s.size + size;
      s = {(uint8_t *)p, size, next_seed++};
      fill(s);
      check_bucket(bucket_of(p), step);
      break;
    }
    case 7:
    case 8: // release, directly or through the hook
      if (s.p)
        release(s, op == 8, step);
      break;
    case 9: // size query, both ways
      if (s.p &&
          (MA_msize(s.p) < s.size || ma_hook_msize(s.p) != MA_msize(s.p)))
        finding("a size query is below the block's size", step);
      break;
    case 10:
      MA_tag_allocated();
      break;
    case 11:
      MA_dump_alloc_list(in.byte() & 1, devnull);
      break;
    case 12: // a whole walk costs as much as thousands of steps: seldom
      if (in.byte() % 8 == 0)
        MA_check((int)step, file);
      break;
    case 13: // resize to nothing keeps the block
      if (s.p && MA_realloc(s.p, 0, (int)step, file, 0) != s.p)
        finding("a resize to 0 moved the block", step);
      break;
    case 14:
      MA_free(nullptr, (int)step, file);
      break;
    case 15: // another non-zero level, or other check modes
      if (level) {
        MA_var_debug_set(1 + (in.byte() & 1));
        MA_var_chkalloc_set(in.byte() & 3);
        MA_var_chkfree_set(in.byte() & 3);
      }
      break;
    case 17: { // a foreign block: size query, release, resize into a slot
      unsigned k = in.u16() % FOREIGN;
      uint8_t *fb = foreign_block(k);
      uint32_t what = in.byte() % 4;
      if (what == 0 && (MA_msize(fb) != foreign_size(k) ||
                        ma_hook_msize(fb) != foreign_size(k)))
        finding("a foreign block's size is not its word", step);
      if (what == 1)
        MA_free(fb, (int)step, file);
      if (what == 2)
        ma_hook_free(fb);
      if (what == 3) {
        uint32_t size = in.size();
        if (s.p)
          release(s, false, step);
        if (live_bytes + size > live_cap)
          break;
        void *p = (in.byte() & 1) ? ma_hook_realloc(fb, size)
                                  : MA_realloc(fb, size, (int)step, file, 0);
        if (!p)
          finding("a foreign resize that fits failed", step);
        uint32_t room = MA_msize(p), old = foreign_size(k);
        uint32_t copied = old < room ? old : room;
        if (memcmp(p, fb, copied) != 0)
          finding("a foreign resize lost the contents", step);
        take(s, p, size, step);
      }
      if (!foreign_intact(k))
        finding("a foreign block was changed", step);
      break;
    }
    case 18: { // room on the free lists
      int count = (int)(in.u16() % 5000) + 1;
      uint32_t elem = in.size() + 1;
      if (MA_check_freelist(count, elem) != freelist_room(count, elem))
        finding("MA_check_freelist disagrees with the free lists", step);
      break;
    }
    default: // verify a block fully, and that the others still start right
      if (s.p && !holds(s, s.size))
        finding("a block lost its contents", step);
      break;
    }
    // Every step: the slot touched holds its contents; a few others too.
    if (s.p && !holds(s, s.size))
      finding("a block lost its contents", step);
    for (unsigned k = 0; k < 4; ++k) {
      const slot &o = slots[(step * 257 + k * 61) % SLOTS];
      if (o.p && !holds(o, 64))
        finding("another block lost its contents", step);
    }
    if (active != PLAIN && total_in_use() != baseline + live_slots)
      finding("live blocks and slots do not agree", step);
  }

  for (slot &s : slots)
    if (s.p)
      release(s, false, step);
  if (live_bytes != 0 || live_slots != 0)
    finding("the harness lost count of its blocks", step);
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    check_bucket(b, step, true);
  if (total_in_use() != baseline)
    finding("blocks are live that no slot holds", step);
  if (ma_cfg.debug != 0)
    MA_check(1, "fuzz.c");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (const char *v :
       {"MA_DEBUG", "MA_TRACE", "MA_SCATTER", "MA_ACHECK", "MA_FCHECK",
        "MA_TSTART", "MA_STOMP", "MA_START", "MA_STOP", "MA_LINE", "MA_FILE"})
    unsetenv(v);
  devnull = fopen("/dev/null", "w");
  for (uint32_t i = 0; i < sizeof pattern_bytes; ++i)
    pattern_bytes[i] = (uint8_t)(i * 7u + (i >> 8) + (i >> 16));
  MA_set_output(fuzz_output);
  for (auto &t : tables)
    memcpy(t, ma_buckets, TABLE_BYTES);
  for (unsigned k = 0; k < FOREIGN; ++k) {
    uint32_t size = foreign_size(k);
    memcpy(foreign_block(k) - 4, &size, 4);
    memcpy(foreign_block(k), pattern_bytes + k, size);
  }
  static void *regions[] = {foreign_region, nullptr};
  if (!kyMemSetCallbacks(regions, sizeof foreign_region) ||
      ma_stub_calls != 1 || !devnull)
    abort();
  // MA_init makes its reserve in the debug table, where it stays live.
  activate(DEBUG);
  MA_var_debug_set(1);
  MA_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
