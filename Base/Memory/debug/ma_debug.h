// What the allocator core calls in the debug layer. Every routine here runs
// only while `debug` is non-zero, so none of it is on the plain hot path.
#ifndef MA_DEBUG_H
#define MA_DEBUG_H

#include "ma_core.h"

#include <bit>

// The value of the leading decimal digits of `text` (0 when there are none).
int ma_parse_number(const char *text);

// Run-time triggers, evaluated with ma_lock held against the operation count
// reached before the current operation is counted. Each is an inline test of
// its setting: every debug operation asks all of them, and a call each cost
// more than the rest of the bookkeeping.
void ma_trigger_stop_check() MA_REQUIRES(ma_lock);
void ma_trigger_file_check(const char *file, int line) MA_REQUIRES(ma_lock);
void ma_trigger_start_check() MA_REQUIRES(ma_lock);
inline void ma_trigger_stop() MA_REQUIRES(ma_lock) {
  if (ma_cfg.stop_op > 0) [[unlikely]]
    ma_trigger_stop_check();
}
inline void ma_trigger_file(const char *file, int line) MA_REQUIRES(ma_lock) {
  if (ma_cfg.trap_file) [[unlikely]]
    ma_trigger_file_check(file, line);
}
inline void ma_trigger_start() MA_REQUIRES(ma_lock) {
  if (ma_cfg.start_op > 0) [[unlikely]]
    ma_trigger_start_check();
}
// Never inlined, so a debugger can break on it; drops ma_lock around its
// message.
void MA_trap() MA_REQUIRES(ma_lock);

// Trace records written by the allocation and release paths; each drops
// ma_lock around its one line and its flush. Inline, the test of `trace`.
void ma_trace_alloc_write(const void *payload, ma_word requested, int line,
                          const char *file) MA_REQUIRES(ma_lock);
void ma_trace_free_write(const void *payload, int line, const char *file)
    MA_REQUIRES(ma_lock);
inline void ma_trace_alloc(const void *payload, ma_word requested, int line,
                           const char *file) MA_REQUIRES(ma_lock) {
  if (ma_cfg.trace != 0) [[unlikely]]
    ma_trace_alloc_write(payload, requested, line, file);
}
inline void ma_trace_free(const void *payload, int line, const char *file)
    MA_REQUIRES(ma_lock) {
  if (ma_cfg.trace != 0) [[unlikely]]
    ma_trace_free_write(payload, line, file);
}

// Sets the tagged bit of the live debug block whose payload starts at p, if
// p is one; anything else is left alone.
void ma_tag_block(const void *p);

// The first damage a debug block shows against its bucket's size and the
// state it should be in, as the message that reports it; null when sound.
// Inline: every debug release runs it.
inline bool ma_header_intact(ma_block_header *h) {
  return h->magic == MA_HEADER_MAGIC && h->user == (ma_word)(h + 1);
}
// The end of the guarded slack of a block with a kind (see MA_SLACK_GUARD).
inline uint32_t ma_slack_end(uint32_t from, uint32_t size) {
  // Ends at a word boundary, so that the fill and the check end in words
  // (or at the bucket's end, off a word only in the largest bucket).
  const uint32_t end = ((from + 7) & ~7u) + MA_SLACK_GUARD;
  return from >= size ? from : end < size ? end : size;
}
// The fill as a 64-bit word at an offset that is a multiple of 8; byte k of
// it is the byte at offset k (the layouts are little-endian).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
constexpr uint64_t ma_slack_word() {
  return (uint64_t)MA_SLACK_FILL << 32 | MA_SLACK_FILL;
}
// The fill's 8 bytes from any offset: the word turned by the offset's place
// in its word.
constexpr uint64_t ma_slack_word_at(uint32_t at) {
  return std::rotr(ma_slack_word(), (int)(8 * (at & 7)));
}
// The offset in the payload of the first slack byte that lost its fill, or
// UINT32_MAX when the slack is intact.
uint32_t ma_slack_damage(const ma_block_header *h, size_t size);

// A window of 16 bytes or more (at most 23) is covered by three words: one
// from the request's end, at any alignment, and the window's last two.
inline bool ma_slack_in_three(uint32_t from, uint32_t to) {
  return to - from >= 16;
}

// The guarded slack gets MA_SLACK_FILL, each byte by its offset in the
// payload. Stores only: the program's bytes below the request's end are
// neither read nor rewritten, and no load waits for the line to arrive (at
// every allocation that wait cost more than the rest of its bookkeeping).
inline void ma_slack_fill(void *payload, uint32_t requested, uint32_t size) {
  uint32_t from = requested, to = ma_slack_end(from, size);
  auto *p = (uint8_t *)payload;
  if (ma_slack_in_three(from, to)) [[likely]] {
    // The window's last two words share their place in a word.
    const uint64_t a = ma_slack_word_at(from), b = ma_slack_word_at(to);
    memcpy(p + from, &a, 8);
    memcpy(p + to - 16, &b, 8);
    memcpy(p + to - 8, &b, 8);
    return;
  }
  // A short window, cut by the bucket's end.
  const uint64_t word = ma_slack_word();
  uint32_t at = from;
  if (to - from >= 8) {
    const uint64_t first = ma_slack_word_at(from);
    memcpy(p + from, &first, 8);
    for (at = (from + 8) & ~7u; at + 8 <= to; at += 8)
      memcpy(p + at, &word, 8);
  }
  for (; at < to; ++at)
    p[at] = (uint8_t)(word >> 8 * (at & 7));
}

// The slack still holds its fill: the common window in three loads and no
// branch; a shorter one is read as the damage report reads it.
[[gnu::always_inline]] inline bool ma_slack_intact(const ma_block_header *h,
                                                   uint32_t size) {
  uint32_t from = (uint32_t)h->requested, to = ma_slack_end(from, size);
  if (!ma_slack_in_three(from, to)) [[unlikely]]
    return ma_slack_damage(h, size) == UINT32_MAX;
  auto *p = (const uint8_t *)(h + 1);
  uint64_t a, b, c;
  memcpy(&a, p + from, 8);
  memcpy(&b, p + to - 16, 8);
  memcpy(&c, p + to - 8, 8);
  const uint64_t last = ma_slack_word_at(to);
  return ((a ^ ma_slack_word_at(from)) | (b ^ last) | (c ^ last)) == 0;
}

inline constexpr const char MA_SLACK_DAMAGE[] = "Slack damage\n";

inline const char *ma_block_damage(ma_block_header *h, size_t size,
                                   bool is_free) {
  if (!ma_header_intact(h))
    return "Header damage\n";
  ma_block_trailer t = ma_trailer_read(h, size);
  if (t.magic != MA_TRAILER_MAGIC || t.owner != ma_node_of(h))
    return "Trailer damage\n";
  if (h->state != (is_free ? MA_STATE_FREED : MA_STATE_ALLOCATED))
    return "Bad magic number\n";
  // A live block of an unmodified program: not one byte past its request.
  if (!is_free && (h->flags & MA_KIND_MASK) && h->requested < size &&
      !ma_slack_intact(h, (uint32_t)size))
    return MA_SLACK_DAMAGE;
  return nullptr;
}

// Prints what ma_block_damage found (dropping ma_lock around it when
// lock_held); slack damage also names the first byte written past the
// request, in the words of the reuse report.
void ma_print_damage(ma_block_header *h, size_t size, const char *damage,
                     bool lock_held);

// A release by another family than the block's allocation (free of a new
// block, delete of a new[] one...) is a fatal stop naming the release site,
// ma_lock held. A block without a kind, and a release without one (MA_free,
// realloc's own), match any.
[[noreturn]] void ma_fatal_family_mismatch(ma_block_header *h,
                                           ma_block_kind kind, int line,
                                           const char *file)
    MA_RELEASE(ma_lock);
inline void ma_check_family(ma_block_header *h, ma_block_kind kind, int line,
                            const char *file) MA_REQUIRES(ma_lock) {
  if (ma_block_kind made = ma_kind_of(h);
      kind != MA_KIND_NONE && made != MA_KIND_NONE && made != kind) [[unlikely]]
    ma_fatal_family_mismatch(h, kind, line, file);
}

// Calls fn(header) for every live debug block, bucket by bucket from the
// head of each alloc_list, then the blocks above the largest bucket, until
// fn returns true; returns that header, or null. The walks run at quiet
// points or with ma_lock held.
template <typename Fn> ma_block_header *ma_find_live_in(ma_word node, Fn fn) {
  while (node) {
    ma_block_header *h = ma_header_of_node(node);
    if (fn(h))
      return h;
    node = h->list_next;
  }
  return nullptr;
}
template <typename Fn> ma_block_header *ma_find_live(Fn fn) {
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_block_header *h =
            ma_find_live_in((ma_word)ma_buckets[b].alloc_list, fn))
      return h;
  return ma_find_live_in((ma_word)ma_large.live, fn);
}

// Block verification. ma_check_block prints the failing step's message
// (dropping ma_lock around it when lock_held) and returns false.
bool ma_check_block(size_t size, bool is_free, ma_word node, bool lock_held);
ma_word ma_check_heap(bool check_live, bool check_free, bool lock_held);
void ma_periodic_check(bool check_live, bool check_free, const char *file,
                       int line) MA_REQUIRES(ma_lock);
// Drops ma_lock first when lock_held says it is held.
[[noreturn]] void ma_fatal(int line, const char *file,
                           bool lock_held) MA_NO_TSA;
// What a fatal report says of a block, read from its header at one moment.
struct ma_block_sites {
  int line;
  const char *file;
  uint32_t alloc_stack, release_stack;
};
ma_block_sites ma_block_sites_of(ma_block_header *h);
[[noreturn]] void ma_fatal_sites(const ma_block_sites &sites,
                                 bool lock_held) MA_NO_TSA;
// ma_fatal naming a block's recorded allocation site, which is read only
// while its header is intact (a damaged header's file pointer is not text).
[[noreturn]] void ma_fatal_block(ma_block_header *h, bool lock_held);
// With call stacks (a site source), the live block whose payload holds
// `address` past its start (a release of a pointer into a block), or null;
// a list stops at the first damaged header. ma_lock held.
ma_block_header *ma_live_block_around(const void *address) MA_REQUIRES(ma_lock);
// A block's allocation site and the site source's stacks of it, for a
// report that goes on; nothing for a block without a recorded stack.
void ma_print_block_sites(const ma_block_sites &sites);

#endif
