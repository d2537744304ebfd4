// The trace file's records and the listings of live blocks.
#include "ma_debug.h"

#include <cerrno>

namespace {
constexpr const char *MA_ALLOC_LINE = "alloc   0x%08lx %-6d %-4d %s\n";
constexpr const char *MA_FREE_LINE = "free    0x%08lx %-6d %-4d %s\n";

// One stdio call per line, so that lines of different threads never mix;
// written without ma_lock, as the output may block.
// Out of line: the call to fprintf needs a frame that the common case, with
// tracing off, should not pay for on every operation.
template <typename... A>
[[gnu::noinline]] void ma_trace_write(FILE *f, const char *format, A... args)
    MA_REQUIRES(ma_lock) {
  int saved = errno;
  ma_lock_drop();
  fprintf(f, format, args...);
  fflush(f);
  ma_lock_take();
  errno = saved;
}

template <typename... A>
[[gnu::always_inline]] inline void ma_trace_line(const char *format, A... args)
    MA_REQUIRES(ma_lock) {
  FILE *f = ma_cfg.trace_file;
  if (ma_cfg.trace != 0 && f) [[unlikely]]
    ma_trace_write(f, format, args...);
}
} // namespace

void ma_trace_alloc_write(const void *payload, ma_word requested, int line,
                          const char *file) {
  ma_trace_line(MA_ALLOC_LINE, (unsigned long)payload, (int)requested, line,
                file);
}

void ma_trace_free_write(const void *payload, int line, const char *file) {
  ma_trace_line(MA_FREE_LINE, (unsigned long)payload, 0, line, file);
}

extern "C" int MA_trace(int level) {
  ma_cfg.trace = ma_cfg.trace_file ? level : 0;
  return ma_cfg.trace;
}

extern "C" void MA_comment(const char *text) {
  FILE *f = ma_cfg.trace_file;
  if (ma_cfg.trace != 0 && f) {
    fprintf(f, "%s\n", text);
    fflush(f);
  }
}

namespace {
// The distinct stacks of the blocks a listing will write, collected under
// the lock, then looked up by the source without it. A listing of more
// stacks than the buffer holds has the rest looked up as it writes them.
constexpr size_t MA_PREPARED_STACKS = 8192;
uint32_t ma_prepared[MA_PREPARED_STACKS];

void ma_prepare_stacks(const MA_site_source *source, bool list_all) {
  size_t n = 0;
  if (!ma_lock_take_bounded())
    return;
  ma_books_settle_any();
  ma_find_live([&](ma_block_header *h) {
    uint32_t stack = ma_alloc_stack(h);
    if (stack && (list_all || !(h->flags & MA_TAGGED)))
      ma_prepared[n++] = stack;
    return n == MA_PREPARED_STACKS;
  });
  ma_lock_drop();
  char text[512];
  for (size_t i = 0; i < n; ++i) {
    source->suppressed(ma_prepared[i]);
    for (int f = 0; source->frame(ma_prepared[i], f, text, sizeof text) > 0;)
      ++f;
  }
}
} // namespace

extern "C" void MA_dump_alloc_list(int list_all, FILE *stream) {
  if (ma_cfg.debug <= 0)
    return;
  FILE *out = stream ? stream : (FILE *)ma_cfg.trace_file;
  if (!out)
    return;
  // Also run at exit (the leak report), when other threads may still
  // allocate: the walk holds the lock, for a bounded wait.
  // A block with a recorded stack is followed by its frames, one line each;
  // a leak listing leaves out the stacks the source suppresses. The source
  // looks the stacks up first, without the lock (looking up allocates, and
  // another thread inside the source may be waiting for the lock); the walk
  // that writes then finds them ready.
  const MA_site_source *source = ma_site_source;
  if (source)
    ma_prepare_stacks(source, list_all != 0);
  if (!ma_lock_take_bounded()) {
    ma_print("MA_dump_alloc_list: another thread is inside the allocator; "
             "the list is not written\n");
    return;
  }
  ma_books_settle_any();
  ma_find_live([&](ma_block_header *h) {
    if (list_all == 0 && (h->flags & MA_TAGGED))
      return false;
    uint32_t stack = source ? ma_alloc_stack(h) : 0;
    if (stack && list_all == 0 && source->suppressed(stack))
      return false;
    fprintf(out, MA_ALLOC_LINE, (unsigned long)(h + 1), (int)h->requested,
            (int)h->line, h->file);
    char text[512];
    for (int i = 0; stack && source->frame(stack, i, text, sizeof text) > 0;
         ++i)
      fprintf(out, "stack   #%d %s\n", i, text);
    return false;
  });
  ma_lock_drop();
}

extern "C" void MA_tag_allocated(void) {
  if (ma_cfg.debug <= 0)
    return;
  ma_books_settle_quiet();
  ma_find_live([](ma_block_header *h) {
    h->flags |= MA_TAGGED;
    return false;
  });
}

void ma_tag_block(const void *p) {
  if (ma_cfg.debug <= 0 || !p)
    return;
  ma_books_settle_quiet();
  // Found by its list, never by reading before p: p need not be ours.
  if (ma_block_header *h =
          ma_find_live([p](ma_block_header *x) { return x + 1 == p; }))
    h->flags |= MA_TAGGED;
}

extern "C" void MA_dump_tally_directive(const char *text) {
  FILE *f = ma_cfg.trace_file;
  if (ma_cfg.debug != 0 && f && ma_cfg.trace == 0)
    fprintf(f, "tally  0x0 0 0 %s\n", text);
}
