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

extern "C" void MA_dump_alloc_list(int list_all, FILE *stream) {
  if (ma_cfg.debug <= 0)
    return;
  FILE *out = stream ? stream : (FILE *)ma_cfg.trace_file;
  if (!out)
    return;
  // Also run at exit (the leak report), when other threads may still
  // allocate: the walk holds the lock, for a bounded wait.
  if (!ma_lock_take_bounded()) {
    ma_print("MA_dump_alloc_list: another thread is inside the allocator; "
             "the list is not written\n");
    return;
  }
  ma_find_live([&](ma_block_header *h) {
    if (list_all != 0 || !(h->flags & MA_TAGGED))
      fprintf(out, MA_ALLOC_LINE, (unsigned long)(h + 1), (int)h->requested,
              (int)h->line, h->file);
    return false;
  });
  ma_lock_drop();
}

extern "C" void MA_tag_allocated(void) {
  if (ma_cfg.debug <= 0)
    return;
  ma_find_live([](ma_block_header *h) {
    h->flags |= MA_TAGGED;
    return false;
  });
}

void ma_tag_block(const void *p) {
  if (ma_cfg.debug <= 0 || !p)
    return;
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
