// Block verification, heap walks and the fatal stop.
#include "ma_debug.h"

#include <cstdlib>

namespace {
// A walk that found nothing: the trace file (when tracing) and the messages.
// Serving a program's C heap, the message is news only when asked for, and
// never during start-up (the library's own reserve).
void ma_check_ok(const char *file, int line) {
  if (FILE *f = ma_cfg.trace_file; f && ma_cfg.trace != 0) {
    fprintf(f, "MA_CHECK OK in '%s' line %d\n", file, line);
    fflush(f);
  }
  if (!ma_cheap.on || (ma_cheap.verbose && ma_init_finished()))
    ma_print("MA_CHECK OK in '%s' line %d\n", file, line);
}
} // namespace

uint32_t ma_slack_damage(const ma_block_header *h, size_t size) {
  // Only bucket blocks have slack, so both figures fit in 32 bits.
  uint32_t from = (uint32_t)h->requested,
           to = ma_slack_end(from, (uint32_t)size);
  const uint64_t word = ma_slack_word();
  auto *p = (const uint8_t *)(h + 1);
  // Word by word from the one that holds the first slack byte, whose lower
  // bytes are the program's; bytes only where the bucket ends off a word.
  if (uint32_t at = from & ~7u; at + 8 <= to) {
    uint64_t mask = ~0ull << 8 * (from & 7);
    for (uint64_t w; at + 8 <= to; at += 8, mask = ~0ull) {
      memcpy(&w, p + at, 8);
      if (uint64_t diff = (w ^ word) & mask)
        return at + (uint32_t)__builtin_ctzll(diff) / 8;
    }
    from = at;
  }
  for (; from < to; ++from)
    if (p[from] != (uint8_t)(word >> 8 * (from & 7)))
      return from;
  return UINT32_MAX;
}

void ma_print_damage(ma_block_header *h, size_t size, const char *damage,
                     bool lock_held) {
  ma_unlocked_messages unlocked(lock_held);
  ma_print("%s", damage);
  if (damage == MA_SLACK_DAMAGE)
    ma_print("base 0x%08lx: offset=%d requested=%d\n", (unsigned long)(h + 1),
             (int)ma_slack_damage(h, size), (int)h->requested);
}

bool ma_check_block(size_t size, bool is_free, ma_word node, bool lock_held) {
  if (ma_cfg.debug == 0)
    return true;
  ma_block_header *h = ma_header_of_node(node);
  if (const char *damage = ma_block_damage(h, size, is_free)) {
    ma_print_damage(h, size, damage, lock_held);
    return false;
  }
  if (!is_free || !ma_cfg.stomp || h->line == 0)
    return true;

  // The reuse test: a free payload must still hold the release fill.
  auto *words = (const uint32_t *)(h + 1);
  uint32_t n = (uint32_t)(size / 4), w = 0;
  while (w < n && words[w] == MA_FREE_FILL)
    ++w;
  if (w == n)
    return true;
  ma_unlocked_messages unlocked(lock_held);
  ma_print("base 0x%08lx: offset=%d\n", (unsigned long)words, (int)(w * 4));
  ma_print("Free block reused at\n");
  ma_print("0x%08lx: '", (unsigned long)(words + w));
  for (uint32_t i = w; i < n && i < w + 4; ++i)
    ma_print("0x%08x ", words[i]);
  ma_print("'\n");
  return false;
}

ma_word ma_check_heap(bool check_live, bool check_free, bool lock_held) {
  for (uint32_t b = 0; b < ma_bucket_count; ++b) {
    const uint32_t size = ma_buckets[b].size;
    if (check_live)
      for (ma_word node = (ma_word)ma_buckets[b].alloc_list; node;
           node = ma_header_of_node(node)->list_next)
        if (!ma_check_block(size, false, node, lock_held))
          return node;
    if (check_free)
      for (auto *h = (ma_block_header *)ma_buckets[b].free_list; h;
           h = (ma_block_header *)h->link) {
        ma_word node = ma_node_of(h);
        if (!ma_check_block(size, true, node, lock_held))
          return node;
      }
  }
  if (check_live)
    for (ma_word node = (ma_word)ma_large.live; node;
         node = ma_header_of_node(node)->list_next)
      if (!ma_check_block(ma_header_of_node(node)->requested, false, node,
                          lock_held))
        return node;
  return 0;
}

void ma_periodic_check(bool check_live, bool check_free, const char *file,
                       int line) {
  // A fatal report in progress may allocate (its stacks' look-up): the walk
  // would find the same fault again and report it inside the first report.
  if (ma_cheap.stopped)
    return;
  if (++ma_heap.check_counter < ma_cfg.scatter)
    return;
  ma_heap.check_counter = 0;
  if (ma_word bad = ma_check_heap(check_live, check_free, true))
    ma_fatal_block(ma_header_of_node(bad), true);
  ma_unlocked_messages unlocked(true);
  ma_check_ok(file, line);
}

namespace {
// One stack of the site source, frame by frame, under a title. Runs without
// ma_lock: the source may look the frames up now, and that allocates.
void ma_print_stack(const char *title, uint32_t stack) {
  const MA_site_source *source = ma_site_source;
  if (!source || stack == 0)
    return;
  char text[512];
  ma_print("%s\n", title);
  for (int i = 0; source->frame(stack, i, text, sizeof text) > 0; ++i)
    ma_print("    #%d %s\n", i, text);
}

} // namespace

ma_block_sites ma_block_sites_of(ma_block_header *h) {
  ma_block_sites s{0, "unknown", 0, 0};
  if (h && ma_header_intact(h)) {
    s = {(int)h->line, h->file, ma_alloc_stack(h), 0};
    if (h->state == MA_STATE_FREED)
      s.release_stack = ma_release_stack(h);
  } else if (h && h->magic == MA_HEADER_MAGIC &&
             (const MA_site_source *)ma_site_source) {
    // Only the word next to the payload is wrong, as a write just before
    // the block leaves it: the stack numbers further up are the block's,
    // and the site source knows each number it gave (the file pointer is
    // still not trusted).
    s.alloc_stack = ma_alloc_stack(h);
    if (h->state == MA_STATE_FREED)
      s.release_stack = ma_release_stack(h);
  }
  return s;
}

ma_block_header *ma_live_block_around(const void *address) {
  if (!(const MA_site_source *)ma_site_source)
    return nullptr;
  auto *p = (const char *)address;
  auto around = [p](ma_word node, size_t size) {
    auto *payload = (const char *)(ma_header_of_node(node) + 1);
    return p > payload && p < payload + size;
  };
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    for (ma_word node = (ma_word)ma_buckets[b].alloc_list;
         node && ma_header_intact(ma_header_of_node(node));
         node = ma_header_of_node(node)->list_next)
      if (around(node, ma_buckets[b].size))
        return ma_header_of_node(node);
  for (ma_word node = (ma_word)ma_large.live;
       node && ma_header_intact(ma_header_of_node(node));
       node = ma_header_of_node(node)->list_next)
    if (around(node, ma_header_of_node(node)->requested))
      return ma_header_of_node(node);
  return nullptr;
}

// The stacks are read before any is looked up: the lookups make blocks of
// their own, which may reuse the very block the report is about.
void ma_fatal_sites(const ma_block_sites &s, bool lock_held) MA_NO_TSA {
  if (lock_held)
    ma_lock_drop();
  ma_cheap.stopped = true;
  if (ma_cfg.debug != 0) {
    ma_books_settle_quiet(); // the other threads' operations count too
    int operations = (int)ma_operation_count();
    ma_print("Memory allocated from %s line %d\n", s.file, s.line);
    ma_print_stack("Stack of this operation:", ma_site.stack);
    ma_print_stack("Stack of the allocation:", s.alloc_stack);
    ma_print_stack("Stack of the release:", s.release_stack);
    ma_print("Total memory operations %d\n", operations);
  }
  exit(1);
}

void ma_fatal(int line, const char *file, bool lock_held) MA_NO_TSA {
  ma_fatal_sites({line, file, 0, 0}, lock_held);
}

void ma_fatal_block(ma_block_header *h, bool lock_held) {
  ma_fatal_sites(ma_block_sites_of(h), lock_held);
}

void ma_print_block_sites(const ma_block_sites &s) {
  if (s.alloc_stack == 0)
    return;
  ma_print("Memory allocated from %s line %d\n", s.file, s.line);
  ma_print_stack("Stack of the allocation:", s.alloc_stack);
  ma_print_stack("Stack of the release:", s.release_stack);
}

extern "C" void MA_check(int line, const char *file) {
  if (ma_cfg.debug == 0)
    return;
  ma_books_settle_quiet();
  FILE *f = ma_cfg.trace_file;
  bool tracing = f && ma_cfg.trace != 0;
  if (tracing) {
    fprintf(f, "Doing MA_CHECK in line %d in '%s'\n", line, file);
    fflush(f);
  }
  ma_word bad = ma_check_heap(true, true, false);
  if (!bad)
    return ma_check_ok(file, line);
  if (tracing) {
    fprintf(f, "Checkit failed %ld %s\n", (long)line, file);
    fflush(f);
  }
  ma_print("Memory check failed in '%s' line %d\n", file, line);
  ma_fatal_block(ma_header_of_node(bad), false);
}

extern "C" void malloc_check_action_function(void) {
  MA_check(__LINE__, __FILE__);
}

extern "C" void MA_exit(void) {
  if (ma_cfg.debug != 0) {
    // exit() may run while other threads allocate: the walk holds the lock
    // (its messages too, so no thread changes a list under it). A run the
    // library stopped has reported its fault; serving a program's C heap,
    // the table is printed when asked for (tarn-run --stats). The stacks of
    // what the walk found are printed after it: looking them up allocates.
    bool stopped = ma_cheap.on && ma_cheap.stopped;
    if (!stopped && ma_lock_take_bounded()) {
      ma_books_settle_any();
      ma_word bad = ma_check_heap(true, true, false);
      ma_block_sites sites{};
      if (bad) {
        ma_print("Error at record: %p\n", (void *)bad);
        sites = ma_block_sites_of(ma_header_of_node(bad));
      }
      ma_lock_drop();
      if (bad)
        ma_print_block_sites(sites);
    } else if (!stopped) {
      ma_print("MA_exit: another thread is inside the allocator; the heap "
               "check is skipped\n");
    }
    if (ma_cfg.debug > 1 && !ma_cheap.on)
      MA_stats();
    ma_cfg.debug = 2;
    ma_cfg.chkalloc = 0;
    ma_cfg.chkfree = 0;
  }
  ma_cfg.trace = 0;
}
